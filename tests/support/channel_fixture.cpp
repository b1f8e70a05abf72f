// Fixtures for the raw-bytes channel suites.
#include "support/channel_fixture.h"

#if !defined(_WIN32)
#include <fcntl.h>
#endif

#include <algorithm>

#include "support/sockets.h"

namespace norv_test {

// Records what a channel's receive loop delivers and lets a test wait for it or pause it.
// RecordingChannel passes each delivery to a DeliveryLog, which appends it under a mutex and wakes
// the waiters; they recheck the whole list, so a wait begun after the delivery still succeeds. A
// second mutex and condition variable can then park the loop inside that same call. LoopbackTest
// counts descriptors and threads, runs a listening channel, finds accepted sockets through the
// event log, and expects both counts back once the channel is destroyed.
void DeliveryLog::Add(IPCSocket1* socket, const char* data, int len) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (data == nullptr) {
        deliveries_.push_back(Delivery{socket, true, std::string()});
    } else {
        // The explicit length keeps zero bytes inside a chunk.
        deliveries_.push_back(Delivery{socket, false, std::string(data, static_cast<size_t>(len))});
    }
    changed_.notify_all();
}

// Returns a copy, so the caller can walk it unlocked while the receive thread keeps appending.
std::vector<Delivery> DeliveryLog::All() {
    std::lock_guard<std::mutex> hold(mutex_);
    return deliveries_;
}

std::string DeliveryLog::Bytes(IPCSocket1* socket) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string out;
    for (const Delivery& d : deliveries_) {
        if (d.socket == socket) {
            out += d.bytes;
        }
    }
    return out;
}

size_t DeliveryLog::Ends(IPCSocket1* socket) {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<size_t>(
        std::count_if(deliveries_.begin(), deliveries_.end(),
                      [socket](const Delivery& d) { return d.end && d.socket == socket; }));
}

size_t DeliveryLog::TotalEnds() {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<size_t>(std::count_if(deliveries_.begin(), deliveries_.end(),
                                             [](const Delivery& d) { return d.end; }));
}

// done runs with mutex_ held, so it must use only the list it is given: calling back into this log
// would lock the mutex twice. At timeout the result is done's final answer.
bool DeliveryLog::WaitFor(const std::function<bool(const std::vector<Delivery>&)>& done,
                          std::chrono::milliseconds budget) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, budget, [&] { return done(deliveries_); });
}

bool DeliveryLog::WaitForBytes(IPCSocket1* socket, size_t size, std::chrono::milliseconds budget) {
    return WaitFor(
        [socket, size](const std::vector<Delivery>& all) {
            // Summed afresh on each wake, since one request may arrive in several chunks: 4096 and
            // 904 bytes together satisfy a size of 5000.
            size_t n = 0;
            for (const Delivery& d : all) {
                n += d.socket == socket ? d.bytes.size() : 0;
            }
            return n >= size;
        },
        budget);
}

bool DeliveryLog::WaitForEnd(IPCSocket1* socket, std::chrono::milliseconds budget) {
    return WaitFor(
        [socket](const std::vector<Delivery>& all) {
            return std::any_of(all.begin(), all.end(),
                               [socket](const Delivery& d) { return d.end && d.socket == socket; });
        },
        budget);
}

RecordingChannel::RecordingChannel() : log_(std::make_shared<DeliveryLog>()) {}

// The hold flags are not copied, so a hold armed on the source does not carry over.
RecordingChannel::RecordingChannel(const RecordingChannel& other)
    : norv::IPCChannel(other), log_(std::make_shared<DeliveryLog>()) {}

RecordingChannel& RecordingChannel::operator=(const RecordingChannel& other) {
    norv::IPCChannel::operator=(other);
    return *this;
}

RecordingChannel::~RecordingChannel() {
    // A held receive loop could never be joined.
    Release();
    // Must happen here, not in a base destructor: the receive thread uses log_ and the hold
    // members, which are destroyed once this body ends.
    StopThreads();
}

void RecordingChannel::ProcessReceiveData(IPCSocket1* socket, const char* data, int len) {
    // Logged before any hold, so a test that sees the loop held also finds the chunk in the log.
    // An end-of-connection call neither waits nor uses up an armed hold.
    log_->Add(socket, data, len);
    if (data == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> hold(hold_mutex_);
    if (!hold_next_) {
        return;
    }
    // One request holds one chunk; later chunks pass until HoldNextChunk is called again.
    hold_next_ = false;
    held_ = true;
    hold_changed_.notify_all();
    // Bounded, so that a test that forgets to release cannot hang the suite.
    hold_changed_.wait_for(hold, Budget(20000), [this] { return !held_; });
    // Still true after a timeout; cleared so that WaitUntilHeld does not report a loop that has
    // moved on.
    held_ = false;
}

void RecordingChannel::HoldNextChunk() {
    std::lock_guard<std::mutex> hold(hold_mutex_);
    hold_next_ = true;
}

bool RecordingChannel::WaitUntilHeld(std::chrono::milliseconds budget) {
    std::unique_lock<std::mutex> hold(hold_mutex_);
    return hold_changed_.wait_for(hold, budget, [this] { return held_; });
}

void RecordingChannel::Release() {
    std::lock_guard<std::mutex> hold(hold_mutex_);
    // Also cancels a hold that no chunk has used yet, which could otherwise park the loop during
    // destruction.
    hold_next_ = false;
    held_ = false;
    hold_changed_.notify_all();
}

size_t RecordingChannel::SetSize() {
    LockClientSocket();
    size_t n = clientSockets->size();
    UnlockClientSocket();
    return n;
}

bool RecordingChannel::InSet(IPCSocket1* record) {
    LockClientSocket();
    bool in = clientSockets->count(record) != 0;
    UnlockClientSocket();
    return in;
}

void LoopbackTest::SetUp() {
    base_fds_ = OpenDescriptorCount();
    base_threads_ = ThreadCount();
}

void LoopbackTest::TearDown() {
    server_.reset();
    // A joined thread can linger in /proc for a moment after pthread_join returned.
    bool settled = WaitUntil(
        [this] { return OpenDescriptorCount() == base_fds_ && ThreadCount() == base_threads_; },
        Budget(2000));
    EXPECT_TRUE(settled) << "descriptors " << OpenDescriptorCount() << " (at start " << base_fds_
                         << "), threads " << ThreadCount() << " (at start " << base_threads_ << ")";
}

// A failed ASSERT returns from this function only; the calling test goes on unless it checks for a
// fatal failure.
void LoopbackTest::StartServer() {
    server_ = std::make_unique<RecordingChannel>();
    server_->SetPAsycServerListenCallback(EventLog::Callback);
    listener_ = server_->CreateServer(0, "127.0.0.1");
    ASSERT_NE(listener_, nullptr);
    port_ = BoundPort(listener_);
    ASSERT_GT(port_, 0);
}

IPCSocket1* LoopbackTest::AcceptedRecord(size_t n) {
    IPCSocket1* found = nullptr;
    log_.WaitFor(
        [n, &found](const std::vector<Event>& events) {
            size_t seen = 0;
            for (const Event& e : events) {
                if (e.type == kListenAccepted && ++seen == n) {
                    found = e.socket;
                    return true;
                }
            }
            return false;
        },
        Budget(5000));
    return found;
}

IPCSocket1* LoopbackTest::ConnectPlain(std::vector<PlainClient>* clients) {
    clients->emplace_back(port_);
    if (clients->back().fd() < 0) {
        return nullptr;
    }
    // The vector's size serves as the accept number, so every connection to this listener must
    // come through the same vector, one after another.
    return AcceptedRecord(clients->size());
}

bool KeepAliveOn(int fd) {
    int value = 0;
    return norv_test::sock::GetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, &value) == 0 && value != 0;
}

#if defined(_WIN32)
// Winsock can set a socket's blocking mode but not report it; a socket the test cannot read
// the mode of counts as blocking, so only the Linux build checks this.
bool Blocking(int fd) {
    (void)fd;
    return true;
}
#else
// A descriptor whose flags cannot be read counts as not blocking.
bool Blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) == 0;
}
#endif

int LocalPort(int fd) {
    return BoundPort(fd);
}

int PeerPort(int fd) {
    sockaddr_in address{};
    if (norv_test::sock::PeerAddress(fd, &address) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

// Capped by the buffer: with 100000 bytes waiting the result is at most 65536. Zero can also mean
// that the peer closed or the call failed.
size_t Pending(int fd) {
    char buffer[65536];
#if defined(_WIN32)
    // Without MSG_DONTWAIT: peek only at what is there.
    u_long waiting = 0;
    if (ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &waiting) != 0 || waiting == 0) {
        return 0;
    }
    int n = recv(static_cast<SOCKET>(fd), buffer, sizeof buffer, MSG_PEEK);
#else
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
#endif
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace norv_test
