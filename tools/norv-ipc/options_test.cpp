// The command lines of listen and send read into their settings: every option reaches its
// field, numbers are taken up to their limits and refused one past them, and the first error or
// --help ends the reading. The error texts here are the ones the tool prints after
// "norv-ipc listen: " or "norv-ipc send: ".
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norv_tool {
namespace {

using Args = std::vector<std::string>;

TEST(ToolOptionsTest, ListenDefaults) {
    ListenOptions options;
    std::string error;
    ASSERT_EQ(Parsed::kRun, ParseListen({"0"}, &options, &error));
    EXPECT_EQ("127.0.0.1", options.host);
    EXPECT_EQ(0, options.port);
    EXPECT_EQ("0", options.portText);
    EXPECT_FALSE(options.hex || options.raw || options.quiet || options.verbose || options.once);
    EXPECT_EQ(0u, options.count);
    EXPECT_EQ(0, options.timeouts.send + options.timeouts.connect + options.timeouts.idle);
    EXPECT_FALSE(options.tls.given);
    EXPECT_EQ("", options.allow);
    EXPECT_EQ(0, options.maxConnections);
    EXPECT_EQ(0, options.maxPerAddress);
    EXPECT_EQ(0, options.statsSeconds);
}

// The endpoint forms both commands take, as one argument (send also as HOST PORT).
struct EndpointCase {
    const char* text;
    const char* host;  // null: refused.
    const char* port;
};

TEST(ToolOptionsTest, EndpointFormsReachHostAndPort) {
    const EndpointCase cases[] = {
        {"127.0.0.1:5000", "127.0.0.1", "5000"},
        {"localhost:5000", "localhost", "5000"},
        {"db.example.test:1", "db.example.test", "1"},
        {"[::1]:5000", "[::1]", "5000"},
        {"[fe80::1%eth0]:7", "[fe80::1%eth0]", "7"},
        {"unix:/run/app.sock", "unix:/run/app.sock", "0"},
        {"unix:@app", "unix:@app", "0"},
        {"::1:5000", nullptr, nullptr},  // A bare IPv6 address needs its brackets.
        {"[::1]5000", nullptr, nullptr},
        {"local host:5000", nullptr, nullptr},
        {"unix:", nullptr, nullptr},
    };
    for (const EndpointCase& c : cases) {
        SendOptions send;
        std::string error;
        const Parsed parsed = ParseSend({c.text}, &send, &error);
        ListenOptions listen;
        std::string listenError;
        const Parsed listened = ParseListen({c.text}, &listen, &listenError);
        if (c.host == nullptr) {
            EXPECT_EQ(Parsed::kError, parsed) << c.text;
            EXPECT_EQ(Parsed::kError, listened) << c.text;
            continue;
        }
        ASSERT_EQ(Parsed::kRun, parsed) << c.text << ": " << error;
        EXPECT_EQ(c.host, send.host);
        EXPECT_EQ(c.port, send.portText);
        ASSERT_EQ(Parsed::kRun, listened) << c.text << ": " << listenError;
        EXPECT_EQ(c.host, listen.host);
        EXPECT_EQ(c.port, listen.portText);
    }
    EXPECT_EQ("[::1]:5000", EndpointText("::1", "5000"));
    EXPECT_EQ("[::1]:5000", EndpointText("[::1]", "5000"));
    EXPECT_EQ("unix:@app", EndpointText("unix:@app", "0"));
    EXPECT_EQ("localhost:1", EndpointText("localhost", "1"));
}

TEST(ToolOptionsTest, ListenTakesEveryOption) {
    ListenOptions options;
    std::string error;
    Args args = {"--host",
                 "0.0.0.0",
                 "--hex",
                 "--count",
                 "18446744073709551615",
                 "--once",
                 "--verbose",
                 "--send-timeout",
                 "1",
                 "--connect-timeout",
                 "2",
                 "--idle-timeout",
                 "2147483647",
                 "--tls-cert",
                 "c.pem",
                 "--tls-key",
                 "k.pem",
                 "--tls-ca",
                 "ca.pem",
                 "--tls-verify",
                 "optional",
                 "--tls-name",
                 "name",
                 "--allow",
                 "10.0.0.0/8",
                 "--max-connections",
                 "2147483647",
                 "--max-per-address",
                 "3",
                 "--stats",
                 "86400",
                 "0065535"};
    ASSERT_EQ(Parsed::kRun, ParseListen(args, &options, &error)) << error;
    EXPECT_EQ("0.0.0.0", options.host);
    EXPECT_EQ(65535, options.port);
    EXPECT_EQ("0065535", options.portText);  // The lines name the port as it was given.
    EXPECT_TRUE(options.hex);
    EXPECT_TRUE(options.once);
    EXPECT_TRUE(options.verbose);
    EXPECT_EQ(UINT64_MAX, options.count);
    EXPECT_EQ(1, options.timeouts.send);
    EXPECT_EQ(2, options.timeouts.connect);
    EXPECT_EQ(2147483647, options.timeouts.idle);
    EXPECT_TRUE(options.tls.given);
    EXPECT_EQ("c.pem", options.tls.options.certificateFile);
    EXPECT_EQ("k.pem", options.tls.options.keyFile);
    EXPECT_EQ("ca.pem", options.tls.options.caFile);
    EXPECT_EQ(norv::kTlsVerifyOptional, options.tls.options.verifyPeer);
    EXPECT_EQ("name", options.tls.options.serverName);
    EXPECT_EQ("10.0.0.0/8", options.allow);
    EXPECT_EQ(2147483647, options.maxConnections);
    EXPECT_EQ(3, options.maxPerAddress);
    EXPECT_EQ(86400, options.statsSeconds);
}

TEST(ToolOptionsTest, SendDefaultsAndLimits) {
    SendOptions options;
    std::string error;
    ASSERT_EQ(Parsed::kRun, ParseSend({"127.0.0.1", "1"}, &options, &error)) << error;
    EXPECT_EQ("127.0.0.1", options.host);
    EXPECT_EQ(1, options.port);
    EXPECT_FALSE(options.value1Given || options.raw || options.quiet || options.progress ||
                 options.stats);
    EXPECT_FALSE(options.file.has_value());
    EXPECT_EQ(0u, options.chunk);
    EXPECT_EQ(0u, options.queue);
    EXPECT_EQ(0, options.reconnectFirst);
    EXPECT_EQ(0, options.reconnectMax);

    options = SendOptions();
    Args args = {"--value1",
                 "18446744073709551615",
                 "--value2",
                 "4294967295",
                 "--value3",
                 "65535",
                 "--file",
                 "",
                 "--raw",
                 "--chunk",
                 "18446744073709551615",
                 "--quiet",
                 "--progress",
                 "--stats",
                 "--reconnect",
                 "1,2147483647",
                 "--queue",
                 "1",
                 "--tls-verify",
                 "none",
                 "10.1.2.3",
                 "65535"};
    ASSERT_EQ(Parsed::kRun, ParseSend(args, &options, &error)) << error;
    EXPECT_EQ(UINT64_MAX, options.values[0]);
    EXPECT_EQ(UINT32_MAX, options.values[1]);
    EXPECT_EQ(UINT16_MAX, options.values[2]);
    EXPECT_TRUE(options.value1Given);
    ASSERT_TRUE(options.file.has_value());  // An empty name is a name: opening it fails.
    EXPECT_EQ("", *options.file);
    EXPECT_TRUE(options.raw && options.quiet && options.progress && options.stats);
    EXPECT_EQ(UINT64_MAX, options.chunk);
    EXPECT_EQ(1, options.reconnectFirst);
    EXPECT_EQ(2147483647, options.reconnectMax);
    EXPECT_EQ(1u, options.queue);
    EXPECT_TRUE(options.tls.given);
    EXPECT_EQ(norv::kTlsVerifyNone, options.tls.options.verifyPeer);
    EXPECT_EQ("10.1.2.3", options.host);
    EXPECT_EQ(65535, options.port);
}

// value1 0 given is still given: an empty packet keeps value1 0 then.
TEST(ToolOptionsTest, SendValue1GivenAsZero) {
    SendOptions options;
    std::string error;
    ASSERT_EQ(Parsed::kRun, ParseSend({"--value1", "0", "127.0.0.1", "9"}, &options, &error));
    // values[0] is 0 by default too, so this flag alone tells the two cases apart. For an empty
    // packet SendOne sends value1 0 when it is set and value1 1 when it is not.
    EXPECT_TRUE(options.value1Given);
    EXPECT_EQ(0u, options.values[0]);
}

// One command line that must not run, and how its reading ends. A new case needs only a new row in
// the table below.
struct RefusedCase {
    // Also the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    bool listen;  // Else send.
    Args args;
    Parsed result;
    std::string error;  // For kError.
};

// GoogleTest prints a parameter with this operator when a case fails; without it the message would
// show the raw bytes of the struct. It has to stay in the namespace of RefusedCase to be found.
std::ostream& operator<<(std::ostream& out, const RefusedCase& c) {
    return out << c.name;
}

// Empty because the cases share no set-up; it only ties the row type to the TEST_P below.
class ToolOptionsRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Runs once for each row, with settings and an error string of its own, so no row depends on
// another or on their order.
TEST_P(ToolOptionsRefusedTest, EndsReading) {
    const RefusedCase& c = GetParam();
    std::string error;
    Parsed result = Parsed::kRun;
    // The settings are local to each branch and dropped: for a line that ends early only the
    // result and the error text count.
    if (c.listen) {
        ListenOptions options;
        result = ParseListen(c.args, &options, &error);
    } else {
        SendOptions options;
        result = ParseSend(c.args, &options, &error);
    }
    EXPECT_EQ(c.result, result);
    // A row for kHelp must leave the error string empty, as it was before the call. For kError the
    // whole text is compared, so rewording a message in the parser means changing its row here.
    EXPECT_EQ(c.result == Parsed::kError ? c.error : std::string(), error);
}

const std::string kIntMax = "2147483647";
// 2^31, the first number an int cannot hold. Cut to 32 bits it would turn into -2147483648, so it
// has to be refused before it is narrowed.
const std::string kIntMaxPlusOne = "2147483648";
const std::string kU64Max = "18446744073709551615";
// 2^64, the first number a uint64_t cannot hold. Adding up its digits without an overflow check
// ends in 1844674407370955161 * 10 + 6, which wraps to 0, so the check has to come before that
// last step.
const std::string kU64MaxPlusOne = "18446744073709551616";

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolOptionsRefusedTest,
    ::testing::Values(
        // --help wins over what follows it, not over an error before it.
        RefusedCase{"ListenHelpFirst", true, {"--help", "--bogus"}, Parsed::kHelp, ""},
        RefusedCase{"ListenShortHelp", true, {"-h"}, Parsed::kHelp, ""},
        RefusedCase{"ListenErrorBeforeHelp",
                    true,
                    {"--bogus", "--help"},
                    Parsed::kError,
                    "unknown option '--bogus' (see norv-ipc listen --help)"},
        RefusedCase{"SendHelpAfterPositionals", false, {"127.0.0.1", "1", "-h"}, Parsed::kHelp, ""},
        RefusedCase{"SendErrorBeforeHelp",
                    false,
                    {"--value3", "x", "--help"},
                    Parsed::kError,
                    "--value3 needs a number 0 .. 65535"},
        // Numbers: no sign, no space, no suffix, nothing past the limit.
        RefusedCase{"ListenPortPastLimit",
                    true,
                    {"65536"},
                    Parsed::kError,
                    "bad port '65536': expected 0 .. 65535"},
        RefusedCase{"ListenPortWithPlus",
                    true,
                    {"+1"},
                    Parsed::kError,
                    "bad port '+1': expected 0 .. 65535"},
        RefusedCase{
            "ListenPortEmpty", true, {""}, Parsed::kError, "bad port '': expected 0 .. 65535"},
        RefusedCase{"ListenNegativeIsAPort",
                    true,
                    {"-1"},
                    Parsed::kError,
                    "bad port '-1': expected 0 .. 65535"},
        RefusedCase{"ListenCountPastLimit",
                    true,
                    {"--count", kU64MaxPlusOne, "0"},
                    Parsed::kError,
                    "--count needs a number of packets 1 .. " + kU64Max},
        RefusedCase{"ListenTimeoutPastLimit",
                    true,
                    {"--idle-timeout", kIntMaxPlusOne, "0"},
                    Parsed::kError,
                    "--idle-timeout needs milliseconds 0 .. " + kIntMax},
        RefusedCase{"ListenTimeoutWithSpace",
                    true,
                    {"--send-timeout", " 5", "0"},
                    Parsed::kError,
                    "--send-timeout needs milliseconds 0 .. " + kIntMax},
        RefusedCase{"ListenMaxPastLimit",
                    true,
                    {"--max-per-address", kIntMaxPlusOne, "0"},
                    Parsed::kError,
                    "--max-per-address needs a number 0 .. " + kIntMax},
        RefusedCase{"ListenStatsPastADay",
                    true,
                    {"--stats", "86401", "0"},
                    Parsed::kError,
                    "--stats needs seconds 1 .. 86400"},
        RefusedCase{"SendValue1PastLimit",
                    false,
                    {"--value1", kU64MaxPlusOne, "127.0.0.1", "1"},
                    Parsed::kError,
                    "--value1 needs a number 0 .. " + kU64Max},
        RefusedCase{"SendValue2PastLimit",
                    false,
                    {"--value2", "4294967296", "127.0.0.1", "1"},
                    Parsed::kError,
                    "--value2 needs a number 0 .. 4294967295"},
        RefusedCase{"SendPortZero",
                    false,
                    {"127.0.0.1", "0"},
                    Parsed::kError,
                    "bad port '0': expected 1 .. 65535"},
        RefusedCase{"SendChunkZero",
                    false,
                    {"--raw", "--chunk", "0", "127.0.0.1", "1"},
                    Parsed::kError,
                    "--chunk needs a number of bytes 1 .. " + kU64Max},
        RefusedCase{"SendQueueZero",
                    false,
                    {"--queue", "0", "127.0.0.1", "1"},
                    Parsed::kError,
                    "--queue needs a number of bytes 1 .. " + kU64Max},
        // --reconnect FIRST,MAX: both 1 .. INT_MAX, FIRST <= MAX, one comma.
        RefusedCase{
            "SendReconnectOneNumber",
            false,
            {"--reconnect", "5", "127.0.0.1", "1"},
            Parsed::kError,
            "--reconnect needs FIRST_MS,MAX_MS: 1 .. " + kIntMax + " each, FIRST_MS <= MAX_MS"},
        RefusedCase{
            "SendReconnectFirstZero",
            false,
            {"--reconnect", "0,5", "127.0.0.1", "1"},
            Parsed::kError,
            "--reconnect needs FIRST_MS,MAX_MS: 1 .. " + kIntMax + " each, FIRST_MS <= MAX_MS"},
        RefusedCase{
            "SendReconnectFirstAboveMax",
            false,
            {"--reconnect", "6,5", "127.0.0.1", "1"},
            Parsed::kError,
            "--reconnect needs FIRST_MS,MAX_MS: 1 .. " + kIntMax + " each, FIRST_MS <= MAX_MS"},
        RefusedCase{
            "SendReconnectThreeNumbers",
            false,
            {"--reconnect", "1,2,3", "127.0.0.1", "1"},
            Parsed::kError,
            "--reconnect needs FIRST_MS,MAX_MS: 1 .. " + kIntMax + " each, FIRST_MS <= MAX_MS"},
        // A value missing at the end of the line.
        RefusedCase{"ListenTlsValueMissing",
                    true,
                    {"0", "--tls-ca"},
                    Parsed::kError,
                    "missing value after --tls-ca"},
        RefusedCase{"ListenAllowMissing",
                    true,
                    {"0", "--allow"},
                    Parsed::kError,
                    "missing LIST after --allow"},
        RefusedCase{"SendTlsVerifyUnknown",
                    false,
                    {"--tls-verify", "some", "127.0.0.1", "1"},
                    Parsed::kError,
                    "--tls-verify needs none, optional or required"},
        // Positionals and the checks that need the whole line.
        RefusedCase{"ListenTwoPorts", true, {"1", "2"}, Parsed::kError, "unexpected argument '2'"},
        RefusedCase{"ListenRawAndHex",
                    true,
                    {"--hex", "--raw", "0"},
                    Parsed::kError,
                    "--raw and --hex exclude each other"},
        RefusedCase{"ListenHostNotAnAddressOrName",
                    true,
                    {"--host", "local host", "0"},
                    Parsed::kError,
                    "bad host 'local host': expected an IPv4 or IPv6 address, a host name, "
                    "unix:PATH or unix:@NAME"},
        RefusedCase{"ListenBadPortBeforeBadHost",
                    true,
                    {"--host", "x", "x"},
                    Parsed::kError,
                    "bad port 'x': expected 0 .. 65535"},
        RefusedCase{"SendBadHostBeforeBadPort",
                    false,
                    {"x!", "x"},
                    Parsed::kError,
                    "bad host 'x!': expected an IPv4 or IPv6 address, a host name, unix:PATH "
                    "or unix:@NAME"},
        RefusedCase{"SendThreePositionals",
                    false,
                    {"127.0.0.1", "1", "2"},
                    Parsed::kError,
                    "unexpected argument '2'"},
        RefusedCase{"SendFileTookTheHost",
                    false,
                    {"--file", "127.0.0.1", "5000"},
                    Parsed::kError,
                    "missing PORT after HOST '5000'; --file took '127.0.0.1' as its file name "
                    "(see norv-ipc send --help)"},
        RefusedCase{"SendChunkWithoutRaw",
                    false,
                    {"--chunk", "4", "127.0.0.1", "1"},
                    Parsed::kError,
                    "--chunk cuts the input of --raw: add --raw"},
        RefusedCase{"SendDoubleDashIsAnOption",
                    false,
                    {"--", "127.0.0.1", "1"},
                    Parsed::kError,
                    "unknown option '--' (see norv-ipc send --help)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace norv_tool
