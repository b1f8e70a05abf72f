// Descriptors across exec: a program started while a channel runs inherits none of the
// channel's sockets, so the channel's close ends its connections and frees its port even while
// that program still runs.
#include <gtest/gtest.h>

#if defined(_WIN32)
// Windows has no exec and no numbered descriptors to inherit; the library's sockets are made
// with handles that no child inherits, which socket_util_test checks there.
TEST(CloseOnExecTest, ChildInheritsNoChannelSocketAndHoldsNoPortOpen) {
    GTEST_SKIP() << "needs posix_spawn and a child's descriptor table (Linux only); on Windows "
                    "the sockets' no-inherit flag is checked by SocketUtilTest";
}
#else
#include <fcntl.h>
#include <norv/ipc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace {

using norv_test::Budget;
using norv_test::PlainClient;
using norv_test::WaitUntil;

// A running norv_fd_probe whose standard input and output are pipes of this process (made
// close-on-exec, so the probe inherits only the ends it was given). The destructor closes the
// probe's input, which ends it, and reaps it: on every way out of a test, failures included.
class FdProbe {
  public:
    FdProbe() = default;
    FdProbe(const FdProbe&) = delete;
    FdProbe& operator=(const FdProbe&) = delete;

    ~FdProbe() {
        CloseInput();
        if (out_ >= 0) {
            close(out_);
        }
        if (pid_ > 0 && !WaitUntil([this] { return !Running(); }, Budget(5000))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the probe with the descriptor numbers fds on its command line.
    bool Start(const std::vector<int>& fds) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return false;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        std::vector<std::string> args{NORV_FD_PROBE_PATH};
        for (int fd : fds) {
            args.push_back(std::to_string(fd));
        }
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the target: the probe keeps exactly these two.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (spawned != 0) {
            pid_ = 0;
            return false;
        }
        return true;
    }

    // The probe's answer for every descriptor ("open" or "closed"), read up to its "ready"
    // line; empty when the line did not come within budget.
    std::map<int, std::string> Report(std::chrono::milliseconds budget) {
        auto until = std::chrono::steady_clock::now() + budget;
        std::string text;
        while (text.find("ready\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
                return {};
            }
            char buffer[256];
            ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                return {};
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        std::map<int, std::string> report;
        size_t at = 0;
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = text.substr(at, end - at);
            size_t space = line.find(' ');
            if (space != std::string::npos) {
                report[std::stoi(line.substr(0, space))] = line.substr(space + 1);
            }
        }
        return report;
    }

    // True while the probe has not ended; reaps it once it has.
    bool Running() {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            return true;
        }
        pid_ = 0;
        return false;
    }

    void CloseInput() {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
    }

  private:
    pid_t pid_ = 0;
    int in_ = -1;   // The probe's standard input: it ends when this is closed.
    int out_ = -1;  // The probe's standard output.
};

TEST(CloseOnExecTest, ChildInheritsNoChannelSocketAndHoldsNoPortOpen) {
    norv_test::EventLog events;
    auto channel = std::make_unique<norv::IPCPacketChannel>();
    channel->SetPAsycServerListenCallback(norv_test::EventLog::Callback);
    IPCSocket1* listener = channel->CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener, nullptr);
    const int port = norv_test::BoundPort(listener);
    // The channel connects to itself: it holds the client connection and its accepted end.
    IPCSocket1* client = channel->CreateClient(port, "127.0.0.1");
    ASSERT_NE(client, nullptr);
    // A plain peer, to see whether its accepted end really closes with the channel.
    PlainClient peer(port);
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(WaitUntil([&] { return events.Count(kListenAccepted) == 2; }, Budget(5000)));

    std::map<int, std::string> expected;
    channel->LockClientSocket();
    for (IPCSocket1* record : *channel->clientSockets) {
        expected[record->fd] = "closed";
    }
    channel->UnlockClientSocket();
    ASSERT_EQ(expected.size(), 3u);
    expected[listener->fd] = "closed";
    int fresh = norv::IPCChannel::GetNewSocket();
    ASSERT_GE(fresh, 0);
    expected[fresh] = "closed";
    // The way to hand a socket on: clear its flag. It also shows that the probe sees what it
    // inherits.
    int handed = norv::IPCChannel::GetNewSocket();
    ASSERT_GE(handed, 0);
    ASSERT_EQ(fcntl(handed, F_SETFD, 0), 0);
    expected[handed] = "open";

    std::vector<int> fds;
    for (const auto& entry : expected) {
        fds.push_back(entry.first);
    }
    {
        FdProbe probe;
        ASSERT_TRUE(probe.Start(fds));
        EXPECT_EQ(probe.Report(Budget(5000)), expected);

        // With the probe still running, the channel's end closes the peer's connection and
        // frees the port at once.
        channel.reset();
        ASSERT_TRUE(probe.Running());
        EXPECT_TRUE(peer.WaitForEof(Budget(5000)));
        norv::IPCPacketChannel again;
        EXPECT_NE(again.CreateServer(port, "127.0.0.1"), nullptr);
        EXPECT_TRUE(probe.Running());
    }
    close(fresh);
    close(handed);
}

}  // namespace
#endif
