// The test main of the Windows build: Winsock is the application's to start (WSAStartup) before
// the first call into the library and to stop (WSACleanup) after the last, so a global test
// environment does both around the whole run. The rest is GoogleTest's own main.
#include <gtest/gtest.h>
#include <winsock2.h>

namespace {

class WinsockEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0) << "WSAStartup failed";
    }
    void TearDown() override { WSACleanup(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);
    return RUN_ALL_TESTS();
}
