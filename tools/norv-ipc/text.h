// How the tool shows what it received: payloads and event texts as quoted text or hex bytes,
// and the names of the listen events. Pure functions of their arguments, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace norv_tool {

// The bytes as a quoted C-style string: printable ASCII and valid UTF-8 as they are (see
// Utf8Sequence), '"' and '\\' escaped with a backslash, \n \r \t by name, every other byte as
// \xHH.
std::string QuotedText(const char* data, uint64_t length);

// The bytes as two-digit lower-case hex numbers separated by single spaces ("" for none).
std::string HexBytes(const char* data, uint64_t length);

// The name of a listen event kind (kListen...) as the listen lines print it, "unknown" for a
// kind this tool does not know.
const char* KindName(int type);

// Why a connect failed, from what follows "connect error: " in the library's text: the errno
// number's text ("111" -> "Connection refused"), or the text itself when it is not a number
// ("resolve NAME: REASON" for a host name that resolved to nothing).
std::string ConnectErrorReason(const char* detail);

}  // namespace norv_tool
