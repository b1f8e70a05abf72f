// The statistics lines of listen --stats and send --stats: a connection's counters
// (GetConnectionStats) and a channel's totals (GetChannelStats), as one JSON object a line for
// programs, or as a table for a person at a terminal. Pure functions of their arguments, any
// thread.
#pragma once

#include <norv/ipc.h>

#include <cstdint>
#include <string>
#include <vector>

namespace norv_tool {

// One connection as the statistics show it: its descriptor, its peer ("A.B.C.D:PORT", or ""
// once the connection ended) and its counters.
struct ConnectionRow {
    int fd = -1;
    std::string peer;
    norv::IPCConnectionStats stats{};
};

// The name of an end reason as the lines print it ("peer_closed", ...; "open" for 0, "unknown"
// for a value this tool does not know).
const char* EndReasonName(int reason);

// {"connection":FD,"peer":"...","packets_received":N,...}: every counter of the row, and the
// end reason's name once the connection ended. No line end.
std::string ConnectionJson(const ConnectionRow& row);
// {"channel":{"connections_open":N,...}}: every total. No line end.
std::string ChannelJson(const norv::IPCChannelStats& totals);

// The rows and the totals as a table: a header line, a line per connection, a line of the
// channel's totals; every line ends with '\n'.
std::string StatsTable(const std::vector<ConnectionRow>& rows, const norv::IPCChannelStats& totals);

// The row of record: its peer, asked of the library, and its counters.
ConnectionRow RowOf(IPCSocket1* record);

}  // namespace norv_tool
