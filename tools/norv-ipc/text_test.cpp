// The text forms of the listen lines: what shows as it is, what is escaped, and which UTF-8 a
// terminal may be given (no overlong form, surrogate, code past U+10FFFF or C1 control).
#include "text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace norv_tool {
namespace {

struct QuotedCase {
    const char* name;
    std::string bytes;
    std::string shown;
};

std::ostream& operator<<(std::ostream& out, const QuotedCase& c) {
    return out << c.name;
}

class QuotedTextTest : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedTextTest, Shows) {
    const QuotedCase& c = GetParam();
    EXPECT_EQ(c.shown, QuotedText(c.bytes.data(), c.bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedTextTest,
    ::testing::Values(
        QuotedCase{"Empty", "", "\"\""}, QuotedCase{"Ascii", "hello world~", "\"hello world~\""},
        QuotedCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        QuotedCase{"NamedControls", "\n\r\t", "\"\\n\\r\\t\""},
        QuotedCase{"OtherControls", std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
        QuotedCase{"TwoBytes", "\xc3\xa9", "\"\xc3\xa9\""},                   // U+00E9
        QuotedCase{"ThreeBytes", "\xe2\x82\xac", "\"\xe2\x82\xac\""},         // U+20AC
        QuotedCase{"FourBytes", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600
        QuotedCase{"LastCodePoint", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        QuotedCase{"FirstAfterC1", "\xc2\xa0", "\"\xc2\xa0\""},  // U+00A0
        QuotedCase{"C1Control", "\xc2\x85", "\"\\xc2\\x85\""},   // U+0085
        QuotedCase{"LastC1Control", "\xc2\x9f", "\"\\xc2\\x9f\""},
        QuotedCase{"OverlongTwo", "\xc0\xaf", "\"\\xc0\\xaf\""},
        QuotedCase{"OverlongThree", "\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},
        QuotedCase{"OverlongFour", "\xf0\x8f\xbf\xbf", "\"\\xf0\\x8f\\xbf\\xbf\""},
        QuotedCase{"Surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // U+D800
        QuotedCase{"PastLastCodePoint", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
        QuotedCase{"LeadF5", "\xf5\x80\x80\x80", "\"\\xf5\\x80\\x80\\x80\""},
        QuotedCase{"LoneContinuation", "a\x80", "\"a\\x80\""},
        QuotedCase{"BadContinuation", "\xe2\x82x", "\"\\xe2\\x82x\""},
        // A sequence cut by the end of the bytes shown (a payload cut after 256 bytes).
        QuotedCase{"CutAtTheEnd", "ab\xe2\x82", "\"ab\\xe2\\x82\""},
        QuotedCase{"ValidAfterInvalid", "\xff\xc3\xa9", "\"\\xff\xc3\xa9\""}),
    [](const ::testing::TestParamInfo<QuotedCase>& info) { return info.param.name; });

// The length passed is the end: bytes past it are never read or shown.
TEST(QuotedTextTest, StopsAtTheLength) {
    const char bytes[] = "\xe2\x82\xac";
    EXPECT_EQ("\"\\xe2\\x82\"", QuotedText(bytes, 2));
}

TEST(HexBytesTest, SpacedLowerCasePairs) {
    EXPECT_EQ("", HexBytes("", 0));
    EXPECT_EQ("00", HexBytes("\0", 1));
    EXPECT_EQ("41 ff 0a", HexBytes("A\xff\n", 3));
}

// The errno number of "connect error: N" by its text; a resolver's text as it stands.
TEST(ConnectErrorReasonTest, NumberOrText) {
    EXPECT_EQ(std::strerror(ECONNREFUSED), ConnectErrorReason("111"));
    EXPECT_EQ("resolve nothing.test: Name or service not known",
              ConnectErrorReason("resolve nothing.test: Name or service not known"));
    EXPECT_EQ("", ConnectErrorReason(""));
}

}  // namespace
}  // namespace norv_tool
