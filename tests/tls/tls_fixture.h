// The TLS suites' shared pieces: an inbox that a packet channel's handlers feed, the frames
// of a stream without its heartbeats, payloads, and the fixture that runs a TLS listener and
// client on 127.0.0.1 with the test PKI (skipped with the reason where openssl is missing).
#ifndef NORV_TESTS_TLS_TLS_FIXTURE_H
#define NORV_TESTS_TLS_TLS_FIXTURE_H

#include <gtest/gtest.h>
#include <norv/ipc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tls/tls_support.h"

namespace norv_tls {

using norv::IPCPacketChannel;
using norv::IPCTlsOptions;
using norv_test::Budget;
using norv_test::TestPki;

struct Packet {
    IPCSocket1* socket;
    uint64_t value1;
    std::string payload;
};

// The frames of a byte stream a channel's client connection sent, without the 8-byte
// heartbeats (0x16 each) between them: the connection sends one after every heartbeat period
// in which it sent nothing (30 s by default), which a test on a loaded machine may well span.
// Bytes after the last whole frame are kept as they are.
inline std::string WithoutHeartbeats(const std::string& stream) {
    static const std::string kHeartbeat(8, '\x16');
    constexpr size_t kHeader = 36;
    std::string frames;
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.compare(at, kHeartbeat.size(), kHeartbeat) == 0) {
            at += kHeartbeat.size();
            continue;
        }
        uint64_t length = 0;
        if (stream.size() - at >= kHeader) {
            std::memcpy(&length, stream.data() + at + 28, sizeof length);
        }
        if (stream.size() - at < kHeader || stream.size() - at - kHeader < length) {
            frames.append(stream, at, std::string::npos);
            break;
        }
        frames.append(stream, at, kHeader + static_cast<size_t>(length));
        at += kHeader + static_cast<size_t>(length);
    }
    return frames;
}

// Where got differs from want, for a failure message that shows it.
inline std::string FirstDifference(const std::string& got, const std::string& want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        ++at;
    }
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           "; first difference at byte " + std::to_string(at);
}

// What one channel received and raised: its packet and listen handlers feed it.
class Inbox {
  public:
    void AddPacket(IPCPacket1* p) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (p->data != nullptr || p->value1 != 0) {
            packets_.push_back(Packet{p->socket, p->value1, std::string(p->data, p->length)});
        }
        changed_.notify_all();
    }
    void AddEvent(IPCServerListenData1* e) {
        if (std::getenv("NORV_TLS_TRACE") != nullptr) {
            std::fprintf(stderr, "event %d %s\n", e->type, e->message ? e->message : "");
        }
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        events_.push_back(
            norv_test::Event{e->type, e->socket, e->tick, e->message != nullptr ? e->message : ""});
        changed_.notify_all();
    }
    bool Wait(const std::function<bool()>& done, std::chrono::milliseconds budget) {
        std::unique_lock<std::recursive_mutex> hold(mutex_);
        return changed_.wait_for(hold, budget, done);
    }
    bool WaitPackets(size_t n) {
        return Wait([&] { return packets_.size() >= n; }, Budget(10000));
    }
    // Forgets what arrived so far, for a test that runs several cases in turn.
    void Clear() {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        packets_.clear();
        events_.clear();
    }
    // The first event of type, waited for; its text.
    std::string WaitEvent(int type) {
        std::string text = "(none)";
        Wait(
            [&] {
                for (const auto& e : events_) {
                    if (e.type == type) {
                        text = e.message;
                        return true;
                    }
                }
                return false;
            },
            Budget(10000));
        return text;
    }
    size_t Count(int type) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        size_t n = 0;
        for (const auto& e : events_) {
            n += e.type == type;
        }
        return n;
    }
    std::vector<norv_test::Event> Events() {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        return events_;
    }
    std::vector<Packet> Packets() {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        return packets_;
    }

  private:
    // Recursive: Wait's predicates may count.
    std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Packet> packets_;
    std::vector<norv_test::Event> events_;
};

// A packet channel whose handlers feed an inbox; echo sends every packet back.
inline std::unique_ptr<IPCPacketChannel> MakeChannel(Inbox* inbox, bool echo = false) {
    auto channel = std::make_unique<IPCPacketChannel>();
    IPCPacketChannel* self = channel.get();
    channel->SetListenHandler([inbox](IPCServerListenData1* e) {
        inbox->AddEvent(e);
        return 0;
    });
    channel->SetPacketHandler([inbox, echo, self](IPCPacket1* p) {
        inbox->AddPacket(p);
        if (echo && p->data != nullptr) {
            self->WritePacket(p);
        }
        std::free(p->data);
        std::free(p);
        return 0;
    });
    return channel;
}

inline std::string Payload(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return s;
}

class TlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        pki_ = TestPki::Get(&reason);
        if (pki_ == nullptr) {
            GTEST_SKIP() << reason;
        }
    }

    // Makes server_ (unless the test made it) listen with options on host (127.0.0.1 unless
    // set); fills listener_ and port_.
    void Listen(const IPCTlsOptions* options, bool echo = true) {
        if (!server_) {
            server_ = MakeChannel(&serverInbox_, echo);
        }
        ASSERT_TRUE(server_->SetTls(options));
        listener_ = server_->CreateServer(0, host_.c_str());
        ASSERT_NE(listener_, nullptr);
        port_ = norv::IPCChannel::GetBoundPort(listener_);
    }
    IPCSocket1* Connect(const IPCTlsOptions* options, int* code = nullptr) {
        if (!client_) {
            client_ = MakeChannel(&clientInbox_);
        }
        EXPECT_TRUE(client_->SetTls(options));
        client_->SetConnectTimeout(static_cast<int>(Budget(5000).count()));
        errno = 0;
        IPCSocket1* record = client_->CreateClient(port_, connectHost_.c_str());
        if (code != nullptr) {
            *code = errno;
        }
        return record;
    }
    static std::string Identity(IPCSocket1* record) {
        char text[512];
        if (norv::IPCChannel::GetPeerIdentity(record, text, sizeof text) != 0) {
            return "error " + std::to_string(errno);
        }
        return text;
    }

    const TestPki* pki_ = nullptr;
    Inbox serverInbox_;
    Inbox clientInbox_;
    // Clients before servers: the channels go in reverse order of declaration.
    std::unique_ptr<IPCPacketChannel> server_;
    std::unique_ptr<IPCPacketChannel> client_;
    IPCSocket1* listener_ = nullptr;
    int port_ = 0;
    std::string host_ = "127.0.0.1";         // Where Listen listens,
    std::string connectHost_ = "127.0.0.1";  // and where Connect connects.
};

}  // namespace norv_tls

#endif  // NORV_TESTS_TLS_TLS_FIXTURE_H
