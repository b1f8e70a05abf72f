// A connection's end as a state machine: each way through it keeps the first reason and error,
// an end asked after the connection left open changes nothing, the descriptor flags survive
// every transition, and a moved end leaves its source open.
#include "channel/connection_end.h"

#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace {

using norv::kEndIdleTimeout;
using norv::kEndPeerClosed;
using norv::kEndPeerReset;
using norv::kEndSendError;
using norv::kEndSendTimeout;
using norv::detail::ConnectionEnd;
using norv::detail::EndState;
using norv::detail::kEndNone;

// The steps a path takes, in order.
enum Step { kAsk, kMeet, kLinger, kRelease };

struct Path {
    const char* name;
    std::vector<Step> steps;
    EndState state;
    int reason;
    int error;
};

// Asks carry kEndSendTimeout/ETIMEDOUT, meets kEndPeerReset/ECONNRESET: which one a path ends
// with shows which reason won.
void Take(ConnectionEnd* end, Step step) {
    switch (step) {
        case kAsk:
            end->Ask(kEndSendTimeout, ETIMEDOUT);
            break;
        case kMeet:
            end->Meet(kEndPeerReset, ECONNRESET);
            break;
        case kLinger:
            end->StartLinger();
            break;
        case kRelease:
            end->Release();
            break;
    }
}

TEST(ConnectionEndTest, EachPathKeepsTheFirstReasonAndError) {
    const Path paths[] = {
        {"open", {}, EndState::kOpen, kEndNone, 0},
        {"asked", {kAsk}, EndState::kEndAsked, kEndSendTimeout, ETIMEDOUT},
        {"asked twice", {kAsk, kAsk}, EndState::kEndAsked, kEndSendTimeout, ETIMEDOUT},
        {"peer's end met", {kMeet}, EndState::kEndMet, kEndPeerReset, ECONNRESET},
        {"asked, then met", {kAsk, kMeet}, EndState::kEndMet, kEndSendTimeout, ETIMEDOUT},
        {"met, then asked", {kMeet, kAsk}, EndState::kEndMet, kEndPeerReset, ECONNRESET},
        {"lingering", {kAsk, kMeet, kLinger}, EndState::kLingering, kEndSendTimeout, ETIMEDOUT},
        {"asked while lingering",
         {kAsk, kMeet, kLinger, kAsk},
         EndState::kLingering,
         kEndSendTimeout,
         ETIMEDOUT},
        {"released after the linger",
         {kAsk, kMeet, kLinger, kRelease},
         EndState::kReleased,
         kEndSendTimeout,
         ETIMEDOUT},
        {"released when met", {kMeet, kRelease}, EndState::kReleased, kEndPeerReset, ECONNRESET},
        {"released open (a listener)", {kRelease}, EndState::kReleased, kEndNone, 0},
        {"asked after release", {kRelease, kAsk}, EndState::kReleased, kEndNone, 0},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        ConnectionEnd end;
        for (Step step : path.steps) {
            Take(&end, step);
        }
        EXPECT_EQ(end.State(), path.state);
        EXPECT_EQ(end.Reason(), path.reason);
        EXPECT_EQ(end.Error(), path.error);
        EXPECT_EQ(end.Ending(), path.state != EndState::kOpen);
    }
}

TEST(ConnectionEndTest, OnlyTheFirstAskAsksAndTheFlagsSurviveEveryTransition) {
    ConnectionEnd end;
    end.MarkShut();
    EXPECT_TRUE(end.Ask(kEndIdleTimeout));
    EXPECT_FALSE(end.Ask(kEndSendError, EPIPE));
    end.MarkReset();
    end.Meet(kEndPeerClosed, 0);
    end.StartLinger();
    end.Release();
    EXPECT_TRUE(end.Shut());
    EXPECT_TRUE(end.EndsWithReset());
    EXPECT_EQ(end.Reason(), kEndIdleTimeout);

    // Moved: the target has it all, the source is open again.
    ConnectionEnd moved(std::move(end));
    EXPECT_EQ(moved.State(), EndState::kReleased);
    EXPECT_TRUE(moved.Shut());
    EXPECT_EQ(end.State(), EndState::kOpen);  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(end.Shut());
}

}  // namespace
