// The statistics lines (stats.h): JSON objects of the counters' names in snake case, and the
// table a terminal shows.
#include "stats.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace norv_tool {

namespace {

// text as a JSON string: quotes, backslashes and control bytes escaped.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // The loop variable is unsigned so that bytes from 0x80 up compare as large values. As a
    // negative plain char they would pass the test for control bytes below; this way UTF-8 text
    // goes through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Appends ,"name":value.
void Field(std::string* out, const char* name, uint64_t value) {
    *out += ",\"";
    *out += name;
    *out += "\":" + std::to_string(value);
}
// Signed values have their own overload so that a negative one prints with its minus sign instead
// of as a huge unsigned number.
void Field(std::string* out, const char* name, int64_t value) {
    *out += ",\"";
    *out += name;
    *out += "\":" + std::to_string(value);
}
// Only the value is escaped. The name goes in as it stands, so it must need no JSON escaping.
void Field(std::string* out, const char* name, const std::string& value) {
    *out += ",\"";
    *out += name;
    *out += "\":" + JsonString(value);
}

}  // namespace

const char* EndReasonName(int reason) {
    static const char* const kNames[] = {
        "peer_closed",   "peer_reset",  "send_timeout",    "idle_timeout",
        "frame_refused", "closed_here", "tls_error",       "tls_truncated",
        "out_of_memory", "send_error",  "send_queue_full",
    };
    // Zero is no end at all, so it is answered before the table, which starts at kEndPeerClosed.
    if (reason == 0) {
        return "open";
    }
    // The names stand in the order of the end reasons' values, without gaps, from kEndPeerClosed
    // on. A new reason needs its name at the matching position, or every later name shifts. The
    // last entry, send_queue_full, is at index 10.
    const int at = reason - norv::kEndPeerClosed;
    if (at < 0 || at >= static_cast<int>(sizeof kNames / sizeof kNames[0])) {
        return "unknown";
    }
    return kNames[at];
}

std::string ConnectionJson(const ConnectionRow& row) {
    const norv::IPCConnectionStats& s = row.stats;
    // This first member is written by hand because Field puts a comma before its name, so
    // something must already precede it in the object.
    std::string out = "{\"connection\":" + std::to_string(row.fd);
    Field(&out, "peer", row.peer);
    Field(&out, "packets_received", s.packetsReceived);
    Field(&out, "packets_sent", s.packetsSent);
    Field(&out, "bytes_received", s.bytesReceived);
    Field(&out, "bytes_sent", s.bytesSent);
    Field(&out, "frames_refused", s.framesRefused);
    Field(&out, "heartbeats_received", s.heartbeatsReceived);
    Field(&out, "heartbeats_sent", s.heartbeatsSent);
    Field(&out, "send_queue_bytes", s.sendQueueBytes);
    Field(&out, "receive_queue_bytes", s.receiveQueueBytes);
    Field(&out, "system_unsent_bytes", s.systemUnsentBytes);
    Field(&out, "connected_at_ms", s.connectedAtMs);
    Field(&out, "last_received_ms", s.lastReceivedMs);
    Field(&out, "last_sent_ms", s.lastSentMs);
    // The round trip time is narrower than 64 bits and would convert equally well to the signed
    // and the unsigned overload of Field; the cast picks one and keeps the call from being
    // ambiguous.
    Field(&out, "rtt_us", static_cast<uint64_t>(s.rttMicroseconds));
    Field(&out, "tls_version", s.tlsVersion);
    Field(&out, "tls_suite", s.tlsSuite);
    // An open connection has no end_reason member at all, so a reader of the lines can test for
    // its presence. The name "open" is thus never printed here.
    if (s.endReason != 0) {
        Field(&out, "end_reason", std::string(EndReasonName(s.endReason)));
    }
    return out + "}";
}

std::string ChannelJson(const norv::IPCChannelStats& t) {
    std::string out = "{\"channel\":{";
    // The members are gathered apart from the opening brace because the first one, like the rest,
    // comes out of Field with a comma in front.
    std::string fields;
    Field(&fields, "connections_open", t.connectionsOpen);
    Field(&fields, "connections_accepted", t.connectionsAccepted);
    Field(&fields, "connections_refused", t.connectionsRefused);
    Field(&fields, "connections_ended", t.connectionsEnded);
    Field(&fields, "packets_received", t.packetsReceived);
    Field(&fields, "packets_sent", t.packetsSent);
    Field(&fields, "bytes_received", t.bytesReceived);
    Field(&fields, "bytes_sent", t.bytesSent);
    Field(&fields, "send_queue_high_water_bytes", t.sendQueueHighWaterBytes);
    Field(&fields, "receive_queue_high_water_bytes", t.receiveQueueHighWaterBytes);
    // Drops that first comma: ,"connections_open":1,... becomes "connections_open":1,... The
    // string is never empty here, since the calls above always add members. The two braces close
    // the inner and the outer object.
    return out + fields.substr(1) + "}}";
}

std::string StatsTable(const std::vector<ConnectionRow>& rows,
                       const norv::IPCChannelStats& totals) {
    std::string out;
    char line[512];
    // The widths here are repeated in the row format and, for the first six columns, in the totals
    // format. Change them together or the columns no longer line up.
    std::snprintf(line, sizeof line, "%-6s %-21s %10s %10s %12s %12s %9s %9s %9s %8s %7s\n", "fd",
                  "peer", "pkts in", "pkts out", "bytes in", "bytes out", "send q", "recv q",
                  "unsent", "rtt us", "hb i/o");
    out += line;
    for (const ConnectionRow& row : rows) {
        const norv::IPCConnectionStats& s = row.stats;
        // Both heartbeat counts share one column, so they are joined first and then padded as one
        // text: 2 received and 0 sent give "2/0", right-aligned in seven characters.
        std::string beats =
            std::to_string(s.heartbeatsReceived) + "/" + std::to_string(s.heartbeatsSent);
        // The TLS version follows the last column without a heading. Its separating space is
        // printed only when there is a version, so a row without one has no trailing blank.
        std::snprintf(line, sizeof line,
                      "%-6d %-21s %10" PRIu64 " %10" PRIu64 " %12" PRIu64 " %12" PRIu64 " %9" PRIu64
                      " %9" PRIu64 " %9" PRIu64 " %8u %7s%s%s\n",
                      row.fd, row.peer.c_str(), s.packetsReceived, s.packetsSent, s.bytesReceived,
                      s.bytesSent, s.sendQueueBytes, s.receiveQueueBytes, s.systemUnsentBytes,
                      s.rttMicroseconds, beats.c_str(), s.tlsVersion.empty() ? "" : " ",
                      s.tlsVersion.c_str());
        out += line;
    }
    // "total" and the empty text fill the fd and peer columns, which puts the four sums under the
    // packet and byte columns. The channel's other totals have no column of their own and follow
    // as words.
    std::snprintf(line, sizeof line,
                  "%-6s %-21s %10" PRIu64 " %10" PRIu64 " %12" PRIu64 " %12" PRIu64
                  "   open %" PRIu64 ", accepted %" PRIu64 ", refused %" PRIu64 ", ended %" PRIu64
                  "; queue high water: send %" PRIu64 ", receive %" PRIu64 "\n",
                  "total", "", totals.packetsReceived, totals.packetsSent, totals.bytesReceived,
                  totals.bytesSent, totals.connectionsOpen, totals.connectionsAccepted,
                  totals.connectionsRefused, totals.connectionsEnded,
                  totals.sendQueueHighWaterBytes, totals.receiveQueueHighWaterBytes);
    out += line;
    return out;
}

ConnectionRow RowOf(IPCSocket1* record) {
    ConnectionRow row;
    row.fd = record->fd;
    char host[16];
    int port = 0;
    // The peer stays "" unless the library returns 0, so a record whose address cannot be had
    // still gives a row with its descriptor and counters.
    if (norv::IPCChannel::GetPeerAddress(record, host, sizeof host, &port) == 0) {
        row.peer = std::string(host) + ":" + std::to_string(port);
    }
    norv::IPCChannel::GetConnectionStats(record, &row.stats);
    return row;
}

}  // namespace norv_tool
