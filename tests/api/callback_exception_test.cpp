// Callbacks that throw: an exception that leaves the packet callback, SetPacketHandler's
// function, the end handler, the listen callback, SetListenHandler's function or
// ProcessReceiveData of a derived class stops at the library's boundary, is reported as the
// kind 4 text "callback exception: <what()>" ("unknown" for other types), and the thread goes on
// with the next packet or event. Each case runs in a child process of its own, so that an
// exception that ends the process (std::terminate) fails the case instead of the whole suite.
#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/packet_fixture.h"
#include "support/test_support.h"

namespace {

using norv_test::Budget;
using norv_test::Event;
using norv_test::EventLog;
using norv_test::PacketLog;
using norv_test::PlainClient;
using norv_test::WaitUntil;

// The child's verdict: a failed check says what and leaves with 1; success leaves with 0.
[[noreturn]] void Verdict(bool ok, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", ok ? "passed" : "FAILED", what.c_str());
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

bool HasText(EventLog& log, const std::string& text, IPCSocket1** socket = nullptr) {
    return log.WaitFor(
        [&](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.type == kListenMessage && e.message == text) {
                    if (socket != nullptr) {
                        *socket = e.socket;
                    }
                    return true;
                }
            }
            return false;
        },
        Budget(5000));
}

// The packet (value1) that the throwing packet callbacks throw on.
constexpr uint64_t kThrowOn = 1;

int ThrowingPacketCallback(IPCPacket1* packet) {
    uint64_t value = packet->value1;
    PacketLog::Callback(packet);
    if (value == kThrowOn) {
        throw std::runtime_error("packet boom");
    }
    return 0;
}

int ThrowingListenCallback(IPCServerListenData1* event) {
    EventLog::Callback(event);
    if (event->type == kListenAccepted) {
        throw std::logic_error("listen boom");
    }
    return 0;
}

// A server packet channel on 127.0.0.1 and one plain client that sends a frame of value1 1, then
// one of value1 2, after the server has accepted it.
struct Exchange {
    EventLog log;
    PacketLog packets;
    norv::IPCPacketChannel server;
    IPCSocket1* listener = nullptr;

    void Listen() { listener = server.CreateServer(0, "127.0.0.1"); }
    // Sends both frames; true when the second was delivered, after the first.
    bool SecondDelivered(PlainClient& client) {
        if (!client.Send(norv_test::Frame(1, 0, 0, "first")) ||
            !client.Send(norv_test::Frame(2, 0, 0, "second"))) {
            return false;
        }
        return packets.WaitFor(
            [](const std::vector<norv_test::Received>& all) {
                return all.size() >= 2 && all[0].value1 == 1 && all[1].value1 == 2;
            },
            Budget(5000));
    }
};

void PacketCallbackThrows() {
    Exchange x;
    x.server.SetPAsycServerListenCallback(EventLog::Callback);
    x.server.SetPAsycPacketCallback(ThrowingPacketCallback);
    x.Listen();
    PlainClient client(norv::IPCChannel::GetBoundPort(x.listener));
    bool second = x.SecondDelivered(client);
    IPCSocket1* socket = nullptr;
    bool reported = HasText(x.log, "callback exception: packet boom", &socket);
    Verdict(second && reported && socket != nullptr && socket != x.listener,
            "next packet delivered, exception reported with its connection");
}

void PacketHandlerThrows() {
    Exchange x;
    x.server.SetPAsycServerListenCallback(EventLog::Callback);
    x.server.SetPacketHandler([](IPCPacket1* packet) {
        uint64_t value = packet->value1;
        PacketLog::Callback(packet);
        if (value == kThrowOn) {
            throw 42;  // Not a std::exception.
        }
        return 0;
    });
    x.Listen();
    PlainClient client(norv::IPCChannel::GetBoundPort(x.listener));
    bool second = x.SecondDelivered(client);
    Verdict(second && HasText(x.log, "callback exception: unknown"),
            "next packet delivered, \"unknown\" reported");
}

void EndHandlerThrows() {
    Exchange x;
    x.server.SetPAsycServerListenCallback(EventLog::Callback);
    x.server.SetPAsycPacketCallback(PacketLog::Callback);
    std::atomic<int> ends{0};
    x.server.SetEndHandler([&](IPCSocket1*) {
        ends.fetch_add(1);
        throw std::runtime_error("end boom");
    });
    x.Listen();
    int port = norv::IPCChannel::GetBoundPort(x.listener);
    {
        PlainClient first(port);
        first.Send(norv_test::Frame(1, 0, 0, "first"));
    }
    bool reported = HasText(x.log, "callback exception: end boom");
    PlainClient second(port);
    second.Send(norv_test::Frame(2, 0, 0, "second"));
    bool delivered = x.packets.WaitForCount(2, Budget(5000));
    Verdict(reported && delivered && ends.load() == 1, "end reported, later connection served");
}

void ListenCallbackThrows() {
    Exchange x;
    x.server.SetPAsycServerListenCallback(ThrowingListenCallback);
    x.server.SetPAsycPacketCallback(PacketLog::Callback);
    x.Listen();
    PlainClient client(norv::IPCChannel::GetBoundPort(x.listener));
    bool second = x.SecondDelivered(client);
    // The report goes through the same callback, which does not throw on kind 4.
    bool reported = HasText(x.log, "callback exception: listen boom");
    // The accept thread goes on: a second connection is accepted and served.
    PlainClient other(norv::IPCChannel::GetBoundPort(x.listener));
    other.Send(norv_test::Frame(3, 0, 0, "third"));
    bool third = x.packets.WaitForCount(3, Budget(5000));
    // The accept thread raises kListenAccepted after the connection entered the set, so its
    // packets may be delivered first.
    bool accepted = x.log.WaitFor(
        [](const std::vector<Event>& events) {
            return std::count_if(events.begin(), events.end(),
                                 [](const Event& e) { return e.type == kListenAccepted; }) == 2;
        },
        Budget(5000));
    Verdict(second && reported && third && accepted, "accept thread went on after the throw");
}

void ListenHandlerThrows() {
    Exchange x;
    std::atomic<int> thrown{0};
    // Throws on every event: the report of each throw, raised through it as well, is dropped.
    x.server.SetListenHandler([&](IPCServerListenData1* event) -> int {
        EventLog::Callback(event);
        thrown.fetch_add(1);
        throw std::runtime_error("handler boom");
    });
    x.server.SetPAsycPacketCallback(PacketLog::Callback);
    x.Listen();
    PlainClient client(norv::IPCChannel::GetBoundPort(x.listener));
    bool second = x.SecondDelivered(client);
    bool reported = HasText(x.log, "callback exception: handler boom");
    Verdict(second && reported && thrown.load() >= 2, "served despite a handler that throws");
}

// A raw channel whose ProcessReceiveData throws on the first chunk of each connection.
class ThrowingRawChannel : public norv::IPCChannel {
  public:
    ~ThrowingRawChannel() override { StopThreads(); }
    void ProcessReceiveData(IPCSocket1* socket, const char* data, int len) override {
        (void)socket;
        if (data == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> hold(mutex);
        if (!threw) {
            threw = true;
            throw std::runtime_error("raw boom");
        }
        received.append(data, static_cast<size_t>(len));
    }
    std::mutex mutex;
    bool threw = false;
    std::string received;
};

void ProcessReceiveDataThrows() {
    EventLog log;
    ThrowingRawChannel server;
    server.SetPAsycServerListenCallback(EventLog::Callback);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    PlainClient client(norv::IPCChannel::GetBoundPort(listener));
    client.Send("a", 1);
    bool reported = HasText(log, "callback exception: raw boom");
    client.Send("bc", 2);
    bool next = WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(server.mutex);
            return server.received == "bc";
        },
        Budget(5000));
    Verdict(reported && next, "next chunk handed on after the throw");
}

struct ThrowingCase {
    const char* name;
    void (*run)();
};

void PrintTo(const ThrowingCase& c, std::ostream* out) {
    *out << c.name;
}

const ThrowingCase kCases[] = {
    {"PacketCallback", PacketCallbackThrows}, {"PacketHandler", PacketHandlerThrows},
    {"EndHandler", EndHandlerThrows},         {"ListenCallback", ListenCallbackThrows},
    {"ListenHandler", ListenHandlerThrows},   {"ProcessReceiveData", ProcessReceiveDataThrows},
};

class CallbackExceptionTest : public ::testing::TestWithParam<ThrowingCase> {};

TEST_P(CallbackExceptionTest, IsReportedAndTheThreadGoesOn) {
#if !GTEST_HAS_DEATH_TEST || defined(_WIN32)
    GTEST_SKIP() << "runs each case in a child process (GoogleTest's death tests), which this "
                    "build does not have";
#else
    // The child runs this binary afresh up to the case, with none of the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(GetParam().run(), ::testing::ExitedWithCode(0), "passed");
#endif
}

INSTANTIATE_TEST_SUITE_P(Callbacks, CallbackExceptionTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ThrowingCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
