// A raw-bytes channel of one's own: LineChannel derives from norv::IPCChannel and turns the byte
// stream of every connection into text lines. A server LineChannel answers each "PING n" line
// with "PONG n"; a client LineChannel sends three pings and waits for the pongs. Ends by itself.
#include <norv/ipc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "socket_layer.h"

namespace {

class LineChannel : public norv::IPCChannel {
  public:
    explicit LineChannel(bool server) : server_(server) {}

    // The receive thread calls ProcessReceiveData until it has ended: stop it before the members
    // below go. Every class derived from IPCChannel does this first in its destructor.
    ~LineChannel() override { StopThreads(); }

    // The receive thread only, so pending_ needs no lock. data is valid during the call only.
    void ProcessReceiveData(IPCSocket1* socket, const char* data, int len) override {
        if (data == nullptr) {  // the connection ended (len 0): forget its partial line
            pending_.erase(socket);
            return;
        }
        std::string& bytes = pending_[socket];
        bytes.append(data, static_cast<size_t>(len));  // a chunk may hold part of a line, or many
        for (size_t end; (end = bytes.find('\n')) != std::string::npos; bytes.erase(0, end + 1)) {
            OnLine(socket, bytes.substr(0, end));
        }
    }

    bool SendLine(IPCSocket1* socket, const std::string& line) {
        std::string bytes = line + "\n";
        return WriteData(socket, &bytes[0], static_cast<int>(bytes.size()));
    }

    // Waits at most timeout for count lines to have arrived.
    bool WaitForLines(int count, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> hold(mutex_);
        return arrived_.wait_for(hold, timeout, [&] { return lines_ >= count; });
    }

  private:
    void OnLine(IPCSocket1* socket, const std::string& line) {
        std::printf("%s got \"%s\"\n", server_ ? "server" : "client", line.c_str());
        if (server_ && line.compare(0, 5, "PING ") == 0) {
            SendLine(socket, "PONG " + line.substr(5));  // sending from the receive thread is fine
        }
        std::lock_guard<std::mutex> hold(mutex_);
        ++lines_;
        arrived_.notify_all();
    }

    const bool server_;
    std::map<IPCSocket1*, std::string> pending_;  // receive thread only
    std::mutex mutex_;                            // guards lines_
    std::condition_variable arrived_;
    int lines_ = 0;
};

}  // namespace

int main() {
    SocketLayer sockets;  // Before every channel, gone after them.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    LineChannel server(true);
    IPCSocket1* listener = server.CreateServer(0, "127.0.0.1");
    if (listener == nullptr) {
        std::fprintf(stderr, "raw channel: cannot listen\n");
        return 1;
    }

    LineChannel client(false);
    IPCSocket1* connection =
        client.CreateClient(norv::IPCChannel::GetBoundPort(listener), "127.0.0.1");
    if (connection == nullptr) {
        std::fprintf(stderr, "raw channel: cannot connect\n");
        return 1;
    }
    // Three lines in one send: the receiver may get them in one chunk or several.
    const char pings[] = "PING 1\nPING 2\nPING 3\n";
    if (!client.WriteData(connection, const_cast<char*>(pings), sizeof pings - 1)) {
        std::fprintf(stderr, "raw channel: send failed\n");
        return 1;
    }
    bool ok = client.WaitForLines(3, std::chrono::seconds(5));
    std::printf("%s\n", ok ? "three pongs back" : "pongs missing");
    return ok ? 0 : 1;
}
