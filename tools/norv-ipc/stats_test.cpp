// The statistics lines of --stats: the JSON objects name every counter, escape the texts they
// carry and give the end only once there is one; the table has a line per connection and the
// channel's totals.
#include "stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norv_tool {
namespace {

// Builds one connection row by hand and checks the texts made from it, so no socket or channel is
// needed. The row sets a few counters to distinct values and leaves the others at zero, which lets
// a test tell a swapped field from a correct one. It is an ended connection; the JSON test clears
// the end reason on a copy to get the open form. Channel totals are filled in separately, and the
// table test puts both together. The end reason names are also tested directly, at both ends of
// their range.
ConnectionRow SecuredRow() {
    ConnectionRow row;
    row.fd = 7;
    row.peer = "127.0.0.1:40000";
    row.stats.packetsReceived = 3;
    row.stats.bytesSent = 4096;
    row.stats.heartbeatsReceived = 2;
    row.stats.rttMicroseconds = 55;
    row.stats.tlsVersion = "TLSv1.3";
    // The quotes inside the suite name make the JSON test go through the escaping of text values.
    row.stats.tlsSuite = "TLS_\"odd\"";
    row.stats.endReason = norv::kEndSendQueueFull;
    return row;
}

TEST(StatsLinesTest, ConnectionJsonCarriesEveryCounterAndTheEndOnceThereIsOne) {
    ConnectionRow row = SecuredRow();
    // Zero stands for a connection that is still open; the field is an enumeration, hence the
    // cast.
    row.stats.endReason = static_cast<norv::IPCEndReason>(0);
    const std::string open = ConnectionJson(row);
    // Finding the text at position 0 makes this a prefix check, which also fixes the order of the
    // first three members.
    EXPECT_EQ(
        open.rfind("{\"connection\":7,\"peer\":\"127.0.0.1:40000\",\"packets_received\":3,", 0), 0u)
        << open;
    // These members are looked for one by one, wherever they stand, so their order is free. The
    // zero ones matter too: a counter must be printed even when nothing was counted.
    for (const char* field :
         {"\"packets_sent\":0", "\"bytes_received\":0", "\"bytes_sent\":4096",
          "\"frames_refused\":0", "\"heartbeats_received\":2", "\"heartbeats_sent\":0",
          "\"send_queue_bytes\":0", "\"receive_queue_bytes\":0", "\"system_unsent_bytes\":0",
          "\"connected_at_ms\":0", "\"last_received_ms\":0", "\"last_sent_ms\":0", "\"rtt_us\":55",
          "\"tls_version\":\"TLSv1.3\"", "\"tls_suite\":\"TLS_\\\"odd\\\"\""}) {
        EXPECT_NE(open.find(field), std::string::npos) << field << " in " << open;
    }
    EXPECT_EQ(open.back(), '}');
    EXPECT_EQ(open.find("end_reason"), std::string::npos);
    const std::string ended = ConnectionJson(SecuredRow());
    // The comma before and the brace after make sure that the end reason is the last member of the
    // object.
    EXPECT_NE(ended.find(",\"end_reason\":\"send_queue_full\"}"), std::string::npos) << ended;
}

TEST(StatsLinesTest, ChannelJsonAndTheTable) {
    norv::IPCChannelStats totals{};
    totals.connectionsOpen = 1;
    totals.connectionsAccepted = 4;
    totals.packetsReceived = 3;
    totals.receiveQueueHighWaterBytes = 900;
    // The whole object is compared, so adding, renaming or reordering a total means changing this
    // text as well.
    EXPECT_EQ(ChannelJson(totals),
              "{\"channel\":{\"connections_open\":1,\"connections_accepted\":4,"
              "\"connections_refused\":0,\"connections_ended\":0,\"packets_received\":3,"
              "\"packets_sent\":0,\"bytes_received\":0,\"bytes_sent\":0,"
              "\"send_queue_high_water_bytes\":0,\"receive_queue_high_water_bytes\":900}}");
    const std::string table = StatsTable({SecuredRow()}, totals);
    std::vector<std::string> lines;
    // Splits at each newline and leaves out the newline itself. Text after the last newline would
    // not be collected, so the count of three holds only if the totals line is terminated too.
    for (size_t at = 0, next; (next = table.find('\n', at)) != std::string::npos; at = next + 1) {
        lines.push_back(table.substr(at, next - at));
    }
    ASSERT_EQ(lines.size(), 3u) << table;
    // "fd" is padded to six characters and followed by one space, so the second column starts at
    // the eighth character; the row with descriptor 7 below has the same layout.
    EXPECT_EQ(lines[0].rfind("fd     peer", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("7      127.0.0.1:40000", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" 2/0 TLSv1.3"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("total", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("open 1, accepted 4, refused 0, ended 0"), std::string::npos)
        << lines[2];
}

TEST(StatsLinesTest, EndReasonNames) {
    EXPECT_STREQ(EndReasonName(norv::kEndPeerClosed), "peer_closed");
    EXPECT_STREQ(EndReasonName(norv::kEndSendQueueFull), "send_queue_full");
    EXPECT_STREQ(EndReasonName(0), "open");
    // Values on either side of the table must give "unknown" rather than an index outside it.
    EXPECT_STREQ(EndReasonName(-1), "unknown");
    EXPECT_STREQ(EndReasonName(norv::kEndSendQueueFull + 1), "unknown");
}

}  // namespace
}  // namespace norv_tool
