// The address texts the endpoints take (ParseHost), the texts they give back (AddressText,
// PeerText), and the peer filter's items (ParsePeerRule, RuleMatches) with the per-address
// count's keys: each a table of texts and what they must come to.
#include "channel/address.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <net/if.h>
#endif

namespace {

using norv::detail::HostKind;
using norv::detail::net::SocketAddress;

// Rows whose kind is not kAddress carry nullptr and 0 for text and family, because the test
// returns before it reads them.
struct HostCase {
    const char* host;
    int port;
    HostKind kind;
    const char* text;  // AddressText of the address, for kAddress; null: not checked.
    int family;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the row when a
// test fails. The null check is needed because one row passes a null host, and streaming a null
// char pointer is undefined.
void PrintTo(const HostCase& c, std::ostream* os) {
    *os << (c.host != nullptr ? c.host : "(null)") << " port " << c.port;
}

class ParseHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(ParseHostTest, ReadsTheHostAsDocumented) {
    const HostCase& c = GetParam();
    SocketAddress address{};
    // ASSERT leaves the test on a wrong kind, so the checks below never read an address that
    // ParseHost did not report as one.
    ASSERT_EQ(norv::detail::ParseHost(c.host, c.port, &address), c.kind);
    if (c.kind != HostKind::kAddress) {
        return;
    }
    EXPECT_EQ(address.Family(), c.family);
    char text[128] = {};
    ASSERT_TRUE(norv::detail::AddressText(address, text, sizeof text));
    EXPECT_STREQ(text, c.text);
    if (c.family != AF_UNIX) {
        EXPECT_EQ(norv::detail::PortOf(address), c.port);
    }
}

// The port is checked along with the host: 0 and 65535 pass, while -1 and 65536 make even a good
// literal invalid, and 70000 does the same to "localhost". Brackets go with IPv6 literals only and
// must come as a pair, with nothing after them. A name is reported as kName, with no address to
// compare.
const HostCase kHosts[] = {
    {"127.0.0.1", 5000, HostKind::kAddress, "127.0.0.1", AF_INET},
    {"0.0.0.0", 0, HostKind::kAddress, "0.0.0.0", AF_INET},
    {"::1", 65535, HostKind::kAddress, "::1", AF_INET6},
    {"[::1]", 1, HostKind::kAddress, "::1", AF_INET6},
    {"::", 7, HostKind::kAddress, "::", AF_INET6},
    {"[2001:db8::5]", 80, HostKind::kAddress, "2001:db8::5", AF_INET6},
    {"fe80::1%1", 80, HostKind::kAddress, "fe80::1%1", AF_INET6},
    {"[fe80::1%1]", 80, HostKind::kAddress, "fe80::1%1", AF_INET6},
    // A mapped address is shown in its IPv4 form.
    {"::ffff:10.1.2.3", 9, HostKind::kAddress, "10.1.2.3", AF_INET6},
    {"localhost", 80, HostKind::kName, nullptr, 0},
    {"db-1.example.test", 80, HostKind::kName, nullptr, 0},
    {"name_with_underscore", 80, HostKind::kName, nullptr, 0},
    {"trailing.dot.", 80, HostKind::kName, nullptr, 0},
    // Refused: unreadable, or readable two ways.
    {nullptr, 80, HostKind::kInvalid, nullptr, 0},
    {"", 80, HostKind::kInvalid, nullptr, 0},
    {"255.255.255.255", 80, HostKind::kInvalid, nullptr, 0},
    {"127.1", 80, HostKind::kInvalid, nullptr, 0},
    {"127.0.0.010", 80, HostKind::kInvalid, nullptr, 0},
    {"0x7f.0.0.1", 80, HostKind::kInvalid, nullptr, 0},
    {"256.0.0.1", 80, HostKind::kInvalid, nullptr, 0},
    {"127.0.0.1:80", 80, HostKind::kInvalid, nullptr, 0},
    {"[127.0.0.1]", 80, HostKind::kInvalid, nullptr, 0},
    {"[::1", 80, HostKind::kInvalid, nullptr, 0},
    {"::1]", 80, HostKind::kInvalid, nullptr, 0},
    {"[::1]:80", 80, HostKind::kInvalid, nullptr, 0},
    {"fe80::1%no-such-interface-9", 80, HostKind::kInvalid, nullptr, 0},
    {"local host", 80, HostKind::kInvalid, nullptr, 0},
    {"a..b", 80, HostKind::kInvalid, nullptr, 0},
    {"garbage!", 80, HostKind::kInvalid, nullptr, 0},
    {"127.0.0.1", 65536, HostKind::kInvalid, nullptr, 0},
    {"::1", -1, HostKind::kInvalid, nullptr, 0},
    {"localhost", 70000, HostKind::kInvalid, nullptr, 0},
#if defined(_WIN32)
    {"unix:/tmp/x.sock", 0, HostKind::kUnsupported, nullptr, 0},
    {"unix:@name", 0, HostKind::kUnsupported, nullptr, 0},
#else
    // Unix sockets ignore the port, whatever it is.
    {"unix:/tmp/x.sock", 70000, HostKind::kAddress, "/tmp/x.sock", AF_UNIX},
    {"unix:relative.sock", 0, HostKind::kAddress, "relative.sock", AF_UNIX},
    {"unix:@norv-name", -1, HostKind::kAddress, "@norv-name", AF_UNIX},
    {"unix:", 0, HostKind::kInvalid, nullptr, 0},
    {"unix:@", 0, HostKind::kInvalid, nullptr, 0},
#endif
};

// Runs the test body once for each row. The tests are numbered by row index, so a row put in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Hosts, ParseHostTest, ::testing::ValuesIn(kHosts));

#if !defined(_WIN32)
TEST(ParseHostTest, TakesAScopeByInterfaceNameAndRefusesAPathTooLongForTheSystem) {
    SocketAddress address{};
    ASSERT_EQ(norv::detail::ParseHost("fe80::1%lo", 1, &address), HostKind::kAddress);
    char text[64] = {};
    ASSERT_TRUE(norv::detail::AddressText(address, text, sizeof text));
    // A scope given by name comes back as the interface's number. That number belongs to the
    // machine, so the expected text is built at run time: if "lo" has index 1, it is "fe80::1%1".
    EXPECT_EQ(std::string(text), "fe80::1%" + std::to_string(if_nametoindex("lo")));

    // The "unix:" prefix does not count towards the length: the slash and 106 letters make 107
    // bytes, and the terminator fills the 108th. One more letter leaves no room for the
    // terminator, so that path must be refused.
    const std::string longest = "unix:/" + std::string(106, 'p');  // 107 bytes and the 0.
    EXPECT_EQ(norv::detail::ParseHost(longest.c_str(), 0, &address), HostKind::kAddress);
    EXPECT_EQ(norv::detail::ParseHost((longest + "p").c_str(), 0, &address), HostKind::kInvalid);
    // Only a socket with a path in the file system gives a path here. An abstract name and a host
    // that is no Unix socket both give null.
    EXPECT_STREQ(norv::detail::UnixSocketPath("unix:/run/a.sock"), "/run/a.sock");
    EXPECT_EQ(norv::detail::UnixSocketPath("unix:@abstract"), nullptr);
    EXPECT_EQ(norv::detail::UnixSocketPath("127.0.0.1"), nullptr);
}
#endif

TEST(LocalhostTest, NamesBothLoopbacksWithoutTheResolver) {
    // The vector is shared by all three passes, so the size check of 2 also proves that each call
    // replaces the earlier contents instead of adding to them.
    std::vector<SocketAddress> found;
    // Case and one trailing dot make no difference to the name.
    for (const char* name : {"localhost", "LocalHost", "localhost."}) {
        ASSERT_TRUE(norv::detail::LocalhostAddresses(name, 8080, &found)) << name;
        ASSERT_EQ(found.size(), 2u);
        char first[64] = {};
        char second[64] = {};
        ASSERT_TRUE(norv::detail::AddressText(found[0], first, sizeof first));
        ASSERT_TRUE(norv::detail::AddressText(found[1], second, sizeof second));
        EXPECT_STREQ(first, "127.0.0.1");
        EXPECT_STREQ(second, "::1");
        EXPECT_EQ(norv::detail::PortOf(found[1]), 8080);
    }
    // The whole name must match; starting with "localhost" is not enough.
    EXPECT_FALSE(norv::detail::LocalhostAddresses("localhost.example", 1, &found));
}

// A peer as the accept thread sees it, from an address literal (port 4242).
norv::detail::PeerKey Peer(const char* host) {
    SocketAddress address{};
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(norv::detail::ParseHost(host, 4242, &address), HostKind::kAddress) << host;
    return norv::detail::MakePeerKey(address, -1);
}

// Builds the key by hand, since a Unix peer is told apart by its credentials and not by a literal
// that ParseHost could read. The fixed pid turns up again in the PeerText check below.
norv::detail::PeerKey UnixPeer(uint32_t uid, uint32_t gid) {
    norv::detail::PeerKey key{};
    key.family = AF_UNIX;
    key.credentials = true;
    key.uid = uid;
    key.gid = gid;
    key.pid = 77;
    return key;
}

// Rows with valid false leave both lists empty, so no peer is matched against a rule that failed
// to parse.
struct RuleCase {
    const char* rule;
    bool valid;
    std::vector<const char*> matching;     // Literals it lets in ("uid:N"/"gid:N" for Unix).
    std::vector<const char*> notMatching;  // Literals it keeps out.
};

void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.rule;
}

// The id that is not named is set to 999, a value no rule in the table uses, so it cannot cause a
// match. "gid:1000" becomes uid 999 with gid 1000, which the rule "uid:1000" must keep out.
norv::detail::PeerKey KeyOf(const char* who) {
    unsigned id = 0;
    // The test is on the count of converted fields, not on the id, so "uid:0" is taken as a real
    // id. An address literal converts nothing and falls through to Peer.
    if (std::sscanf(who, "uid:%u", &id) == 1) {
        return UnixPeer(id, 999);
    }
    if (std::sscanf(who, "gid:%u", &id) == 1) {
        return UnixPeer(999, id);
    }
    return Peer(who);
}

class PeerRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PeerRuleTest, MatchesExactlyItsPeers) {
    const RuleCase& c = GetParam();
    norv::detail::PeerRule rule;
    // The parser takes the item as a begin and end pair, so the end is passed explicitly.
    const char* end = c.rule + std::strlen(c.rule);
    ASSERT_EQ(norv::detail::ParsePeerRule(c.rule, end, &rule), c.valid);
    for (const char* who : c.matching) {
        EXPECT_TRUE(norv::detail::RuleMatches(rule, KeyOf(who))) << who;
    }
    for (const char* who : c.notMatching) {
        EXPECT_FALSE(norv::detail::RuleMatches(rule, KeyOf(who))) << who;
    }
}

const RuleCase kRules[] = {
    {"127.0.0.1", true, {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2", "::1", "uid:0"}},
    {"10.1.0.0/16", true, {"10.1.2.3", "::ffff:10.1.255.255"}, {"10.2.0.1", "uid:0"}},
    {"0.0.0.0/0", true, {"1.2.3.4", "::ffff:1.2.3.4"}, {"::1", "uid:0"}},
    {"::1", true, {"::1"}, {"::2", "127.0.0.1", "::ffff:127.0.0.1", "uid:0"}},
    {"2001:db8::/32", true, {"2001:db8::1", "2001:db8:ffff::9"}, {"2001:db9::1", "10.0.0.1"}},
    {"::/0", true, {"::1", "2001:db8::1"}, {"127.0.0.1", "uid:1"}},
    // An IPv4-mapped block is the IPv4 block it maps: a dual-stack listener's IPv4 peers.
    {"::ffff:10.0.0.0/104", true, {"10.9.9.9", "::ffff:10.1.1.1"}, {"11.0.0.1"}},
    {"uid:1000", true, {"uid:1000"}, {"uid:1001", "gid:1000", "127.0.0.1"}},
    {"gid:0", true, {"gid:0"}, {"gid:1", "uid:0"}},
    {"127.0.0.1/8", false, {}, {}},
    {"2001:db8::1/32", false, {}, {}},
    {"::1/129", false, {}, {}},
    {"10.0.0.0/33", false, {}, {}},
    {"127.0.0.010", false, {}, {}},
    {"[::1]", false, {}, {}},
    {"uid:", false, {}, {}},
    {"uid:01", false, {}, {}},
    {"uid:-1", false, {}, {}},
    {"gid:12x", false, {}, {}},
    {"localhost", false, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Rules, PeerRuleTest, ::testing::ValuesIn(kRules));

TEST(PeerKeyTest, CountsIPv6PeersByTheirSlash64AndUnixPeersByUid) {
    using norv::detail::CountKeyOf;
    // Both addresses share the first four groups, 2001:db8:1:2, which are the 64 bits that count.
    // The next check changes the fourth group and must give another key.
    EXPECT_EQ(CountKeyOf(Peer("2001:db8:1:2::1")), CountKeyOf(Peer("2001:db8:1:2:ffff::9")));
    EXPECT_NE(CountKeyOf(Peer("2001:db8:1:2::1")), CountKeyOf(Peer("2001:db8:1:3::1")));
    // A mapped address has to be turned into IPv4 before any cut to 64 bits: its first 64 bits are
    // all zero, so otherwise every mapped peer would share one count.
    EXPECT_EQ(CountKeyOf(Peer("::ffff:10.0.0.1")), CountKeyOf(Peer("10.0.0.1")));
    EXPECT_NE(CountKeyOf(Peer("10.0.0.1")), CountKeyOf(Peer("10.0.0.2")));
    // 0.0.0.1 and ::1/64's neighbours stay apart from each other.
    EXPECT_NE(CountKeyOf(Peer("0.0.0.0")), CountKeyOf(Peer("::1")));
    // The gid plays no part in the count, so one user with two groups is still counted once.
    EXPECT_EQ(CountKeyOf(UnixPeer(5, 1)), CountKeyOf(UnixPeer(5, 2)));
    EXPECT_NE(CountKeyOf(UnixPeer(5, 1)), CountKeyOf(UnixPeer(6, 1)));

    char text[64] = {};
    // IPv6 is bracketed to keep the port apart from the address's own colons; a mapped peer prints
    // as plain IPv4 and needs no brackets.
    norv::detail::PeerText(Peer("::1"), text, sizeof text);
    EXPECT_STREQ(text, "[::1]:4242");
    norv::detail::PeerText(Peer("::ffff:10.0.0.1"), text, sizeof text);
    EXPECT_STREQ(text, "10.0.0.1:4242");
    norv::detail::PeerText(UnixPeer(1000, 1000), text, sizeof text);
    EXPECT_STREQ(text, "unix:uid=1000,pid=77:0");
}

TEST(AddressTextTest, RefusesABufferTooSmallAndLeavesItAsItWas) {
    SocketAddress address{};
    ASSERT_EQ(norv::detail::ParseHost("2001:db8::1", 1, &address), HostKind::kAddress);
    // "2001:db8::1" has 11 characters, so this buffer is one byte short for the terminator, and
    // the 12 bytes of the later one are an exact fit.
    char text[11];
    // The filler makes a partial write visible: had the failed call stored any text or an empty
    // string, the first byte would no longer be 'x'.
    std::memset(text, 'x', sizeof text);
    // Cleared first so that ENOSPC can only come from the call below.
    errno = 0;
    EXPECT_FALSE(norv::detail::AddressText(address, text, sizeof text));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(text[0], 'x');
    char fits[12] = {};
    EXPECT_TRUE(norv::detail::AddressText(address, fits, sizeof fits));
    EXPECT_STREQ(fits, "2001:db8::1");
}

}  // namespace
