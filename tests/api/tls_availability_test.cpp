// SetTls where the library may lack TLS: every Windows build, and NORV_IPC_TLS OFF. There it
// fails with ENOTSUP and changes nothing; null (plaintext) is always accepted, and
// GetPeerIdentity of a plaintext connection gives ENOTCONN either way.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <cerrno>

#include "support/channel_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::PlainClient;

class TlsAvailabilityTest : public norv_test::LoopbackTest {};

TEST_F(TlsAvailabilityTest, PlaintextWorksWhateverTheBuild) {
    StartServer();
    norv::IPCTlsOptions options;
    options.certificateFile = "/nonexistent/server.crt";
    options.keyFile = "/nonexistent/server.key";
    errno = 0;
    EXPECT_FALSE(server_->SetTls(&options));
#if defined(_WIN32)
    EXPECT_EQ(errno, ENOTSUP);
#else
    // With TLS the files are unreadable; without it, there is no TLS at all.
    EXPECT_TRUE(errno == EINVAL || errno == ENOTSUP) << errno;
#endif
    EXPECT_TRUE(server_->SetTls(nullptr));
    std::vector<PlainClient> clients;
    IPCSocket1* accepted = ConnectPlain(&clients);
    ASSERT_NE(accepted, nullptr);
    char text[256];
    EXPECT_EQ(norv::IPCChannel::GetPeerIdentity(accepted, text, sizeof text), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(norv::IPCChannel::GetPeerIdentity(nullptr, text, sizeof text), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log_.Count(kListenSecured), 0u);
}

}  // namespace
