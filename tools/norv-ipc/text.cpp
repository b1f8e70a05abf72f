// The text forms of payloads, event texts and event kinds that the listen lines print.
#include "text.h"

#include <norv/ipc.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norv_tool {

namespace {

// The length of the UTF-8 sequence at data[i..length) when it is a valid one that is safe to
// show (2 to 4 bytes, shortest form, no surrogate, at most U+10FFFF, not a C1 control
// U+0080..U+009F, which terminals take as commands), else 0.
size_t Utf8Sequence(const unsigned char* data, uint64_t i, uint64_t length) {
    unsigned char lead = data[i];
    // Leads 0xc0 and 0xc1 could only start overlong forms and those from 0xf5 up only codes past
    // U+10FFFF, so they get 0, as do continuation bytes.
    size_t size = lead >= 0xc2 && lead <= 0xdf   ? 2
                  : lead >= 0xe0 && lead <= 0xef ? 3
                  : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                 : 0;
    // i is below length, so the subtraction cannot wrap; it must come before the reads of data[i +
    // k] below.
    if (size == 0 || length - i < size) {
        return 0;
    }
    // The mask keeps the lead's code bits: 0x1f for two bytes, 0x0f for three, 0x07 for four.
    uint32_t code = lead & (0x7f >> size);
    for (size_t k = 1; k < size; ++k) {
        if ((data[i + k] & 0xc0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
        code = (code << 6) | (data[i + k] & 0x3f);
    }
    // Indexed by size, the least code that needs that many bytes; entries 0 and 1 are fillers. e0
    // 80 af decodes to 0x2f, below 0x800, and is refused as overlong.
    const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[size] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
        code <= 0x9f) {
        return 0;
    }
    return size;
}

}  // namespace

std::string QuotedText(const char* data, uint64_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::string out = "\"";
    for (uint64_t i = 0; i < length; ++i) {
        unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (size_t size = c >= 0x80 ? Utf8Sequence(bytes, i, length) : 0) {
            // The sequence is copied whole, and i moves to its last byte because the loop adds one
            // more.
            out.append(data + i, size);
            i += size - 1;
        } else {
            // Only this one byte is escaped, and the scan goes on at the next, so a valid
            // character right after a bad byte still shows. The four characters and the NUL fill
            // the buffer.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string HexBytes(const char* data, uint64_t length) {
    std::string out;
    for (uint64_t i = 0; i < length; ++i) {
        // Room for a space, two digits and the NUL. The cast below keeps a byte such as 0xff from
        // being sign-extended into eight digits.
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x",
                      static_cast<unsigned char>(data[i]));
        out += byte;
    }
    return out;
}

const char* KindName(int type) {
    switch (type) {
        case kListenAccepting:
            return "accepting";
        case kListenAccepted:
            return "accepted";
        case kListenHeartbeatDue:
            return "heartbeat-due";
        case kListenHeartbeatTick:
            return "heartbeat-tick";
        case kListenMessage:
            return "message";
        case kListenReconnected:
            return "reconnected";
        case kListenSecured:
            return "secured";
        case kListenRejected:
            return "rejected";
    }
    return "unknown";
}

std::string ConnectErrorReason(const char* detail) {
    // The first character alone decides between number and text. An empty detail has its NUL
    // there, which is no digit, and comes back as "".
    if (std::isdigit(static_cast<unsigned char>(detail[0]))) {
        return std::strerror(std::atoi(detail));
    }
    return detail;
}

}  // namespace norv_tool
