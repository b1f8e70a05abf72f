// Calls into the library before the application started Winsock: each fails cleanly (a null
// record, -1 or false with errno WSANOTINITIALISED), and a channel made then can still be closed
// and destroyed. This program has a main of its own that never calls WSAStartup.
#include <gtest/gtest.h>
#include <norv/ipc.h>
#include <winsock2.h>

#include <cerrno>
#include <cstdio>

namespace {

TEST(NoWinsockTest, CallsThatNeedASocketFailWithWsaNotInitialised) {
    norv::IPCPacketChannel channel;
    struct Case {
        const char* call;
        bool (*failed)(norv::IPCPacketChannel&);
    };
    const Case cases[] = {
        {"CreateServer",
         [](norv::IPCPacketChannel& c) { return c.CreateServer(0, "127.0.0.1") == nullptr; }},
        {"CreateClient",
         [](norv::IPCPacketChannel& c) { return c.CreateClient(9, "127.0.0.1") == nullptr; }},
        {"GetNewSocket",
         [](norv::IPCPacketChannel&) { return norv::IPCChannel::GetNewSocket() < 0; }},
        {"GetFreeNativePort",
         [](norv::IPCPacketChannel&) { return norv::IPCChannel::GetFreeNativePort() < 0; }},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_TRUE(c.failed(channel)) << c.call;
        EXPECT_EQ(errno, WSANOTINITIALISED) << c.call;
    }
    std::fflush(stdout);  // GetFreeNativePort prints its failure.
}

TEST(NoWinsockTest, ChannelMadeBeforeStartupClosesAndIsDestroyed) {
    auto* channel = new norv::IPCPacketChannel;
    EXPECT_FALSE(channel->IsClose());
    IPCPacket1 packet{};
    packet.data = const_cast<char*>("x");
    packet.length = 1;
    EXPECT_FALSE(channel->WritePacket(&packet));  // No connection: a null socket.
    channel->Close();
    EXPECT_TRUE(channel->IsClose());
    delete channel;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // No WSAStartup: Winsock stays unstarted for the whole run, which is what is tested.
    return RUN_ALL_TESTS();
}
