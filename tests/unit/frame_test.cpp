// The marker search and the marker-start rule at the edges of a range. Buffers are sized
// exactly, so a read past the range shows up under the address sanitizer.
#include "packet/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using norv::detail::FindMarker;
using norv::detail::kMarker;
using norv::detail::kMarkerSize;
using norv::detail::MarkerPrefixAtEnd;

const std::string kMarkerText(kMarker, kMarkerSize);

// A heap copy of bytes with no slack behind it.
std::vector<char> Exact(const std::string& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(FrameTest, FindsAMarkerAtTheLastPossiblePosition) {
    for (size_t before : {size_t{0}, size_t{1}, size_t{13}, size_t{100}}) {
        std::vector<char> buffer = Exact(std::string(before, 'k') + kMarkerText);
        EXPECT_EQ(FindMarker(buffer.data(), buffer.size()), buffer.data() + before);
        // One byte short: the marker no longer lies wholly within the range.
        EXPECT_EQ(FindMarker(buffer.data(), buffer.size() - 1), nullptr);
    }
}

TEST(FrameTest, FindsTheFirstOfOverlappingCandidates) {
    const std::string bytes = "kCommand" + kMarkerText + kMarkerText;
    std::vector<char> buffer = Exact(bytes);
    EXPECT_EQ(FindMarker(buffer.data(), buffer.size()), buffer.data() + 8);
    std::vector<char> nearMiss = Exact(kMarkerText.substr(0, 13) + "\x07" + kMarkerText.substr(1));
    EXPECT_EQ(FindMarker(nearMiss.data(), nearMiss.size()), nullptr);
    EXPECT_EQ(FindMarker(nearMiss.data(), 0), nullptr);
}

struct PrefixCase {
    std::string bytes;
    size_t keep;
};

TEST(FrameTest, MarkerPrefixAtEndKeepsOnlyAPossibleMarkerStart) {
    const std::vector<PrefixCase> cases = {
        {"", 0},
        {"x", 0},
        {"k", 1},
        {"kk", 1},
        {"junkkComm", 5},
        {kMarkerText.substr(0, 13), 13},
        {"abc" + kMarkerText.substr(0, 13), 13},
        {kMarkerText, 0},                         // A whole marker is found, not kept.
        {kMarkerText.substr(0, 10) + "kC", 2},    // A false start followed by a new one.
        {kMarkerText.substr(0, 12) + "\x07", 0},  // Wrong last byte of a would-be prefix.
    };
    for (const PrefixCase& c : cases) {
        std::vector<char> buffer = Exact(c.bytes);
        EXPECT_EQ(MarkerPrefixAtEnd(buffer.data(), buffer.size()), c.keep) << "'" << c.bytes << "'";
    }
}

}  // namespace
