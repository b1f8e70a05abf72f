// The marker search and the marker-start rule at the edges of a range. Buffers are sized
// exactly, so a read past the range shows up under the address sanitizer.
#include "packet/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using norv::detail::FindCommandHeader;
using norv::detail::kCommandMagic;
using norv::detail::kMarkerSize;
using norv::detail::MarkerPrefixAtEnd;

const std::string kMarker(kCommandMagic, kMarkerSize);

// A heap copy of bytes with no slack behind it.
std::vector<char> Exact(const std::string& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(FrameTest, FindsAMarkerAtTheLastPossiblePosition) {
    for (size_t before : {size_t{0}, size_t{1}, size_t{13}, size_t{100}}) {
        std::vector<char> buffer = Exact(std::string(before, 'k') + kMarker);
        EXPECT_EQ(FindCommandHeader(buffer.data(), buffer.size()), buffer.data() + before);
        // One byte short: the marker no longer lies wholly within the range.
        EXPECT_EQ(FindCommandHeader(buffer.data(), buffer.size() - 1), nullptr);
    }
}

TEST(FrameTest, FindsTheFirstOfOverlappingCandidates) {
    const std::string bytes = "kCommand" + kMarker + kMarker;
    std::vector<char> buffer = Exact(bytes);
    EXPECT_EQ(FindCommandHeader(buffer.data(), buffer.size()), buffer.data() + 8);
    std::vector<char> nearMiss = Exact(kMarker.substr(0, 13) + "\x07" + kMarker.substr(1));
    EXPECT_EQ(FindCommandHeader(nearMiss.data(), nearMiss.size()), nullptr);
    EXPECT_EQ(FindCommandHeader(nearMiss.data(), 0), nullptr);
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
        {kMarker.substr(0, 13), 13},
        {"abc" + kMarker.substr(0, 13), 13},
        {kMarker, 0},                         // A whole marker is found, not kept.
        {kMarker.substr(0, 10) + "kC", 2},    // A false start followed by a new one.
        {kMarker.substr(0, 12) + "\x07", 0},  // Wrong last byte of a would-be prefix.
    };
    for (const PrefixCase& c : cases) {
        std::vector<char> buffer = Exact(c.bytes);
        EXPECT_EQ(MarkerPrefixAtEnd(buffer.data(), buffer.size()), c.keep) << "'" << c.bytes << "'";
    }
}

}  // namespace
