// Request and reply: Request() waits for the reply to its own request, however many other threads
// have in flight on the connection; value1 carries the request's number, copied into the reply.
#include <norv/ipc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "socket_layer.h"

std::string Text(const IPCPacket1& p) {
    return std::string(p.data ? p.data : "", p.length);
}

// A client connection that matches replies to requests by number.
class Requester {
  public:
    explicit Requester(int port) {
        channel_.SetPacketHandler([this](IPCPacket1* packet) {
            norv::PacketPtr reply(packet);
            std::lock_guard<std::mutex> hold(mutex_);
            auto waiting = pending_.extract(reply->value1);  // Empty once given up on.
            if (!waiting.empty())
                waiting.mapped().set_value(Text(*reply));
        });
        connection_ = channel_.CreateClient(port, "127.0.0.1");
    }

    // The reply to text, or nothing when none came within timeout.
    std::optional<std::string> Request(const std::string& text, std::chrono::milliseconds timeout) {
        uint64_t number = next_.fetch_add(1);
        std::unique_lock<std::mutex> hold(mutex_);
        std::future<std::string> reply = pending_[number].get_future();
        hold.unlock();
        if (channel_.WritePacket(connection_, text.data(), text.size(), number) &&
            reply.wait_for(timeout) == std::future_status::ready) {
            return reply.get();
        }
        hold.lock();
        pending_.erase(number);  // A reply that comes later is dropped.
        return std::nullopt;
    }

  private:
    std::mutex mutex_;  // Guards pending_.
    std::map<uint64_t, std::promise<std::string>> pending_;
    std::atomic<uint64_t> next_{1};
    IPCSocket1* connection_ = nullptr;
    norv::IPCPacketChannel channel_;  // Last: it goes first, and its handler uses the rest.
};

int main() {
    SocketLayer sockets;
    norv::IPCPacketChannel server;  // Answers each request on its connection, with its number.
    server.SetPacketHandler([&server](IPCPacket1* packet) {
        norv::PacketPtr request(packet);
        std::string answer = "re: " + Text(*request);
        server.WritePacket(request->socket, answer.data(), answer.size(), request->value1);
    });
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    Requester client(listener != nullptr ? norv::IPCChannel::GetBoundPort(listener) : 0);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;  // Four threads of 25 requests each, in flight together.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&client, &wrong, t] {
            for (int i = 0; i < 25; ++i) {
                std::string text = "request " + std::to_string(t) + "." + std::to_string(i);
                if (client.Request(text, std::chrono::seconds(5)) != "re: " + text)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::printf("100 requests, %d without their reply\n", wrong.load());
    return wrong.load() == 0 ? 0 : 1;
}
