// Fixtures for the raw-bytes channel suites: a concrete IPCChannel that records what its receive
// loop hands to ProcessReceiveData, and a test base that runs a listening channel on 127.0.0.1
// and proves in TearDown that no descriptor or thread was left behind.
#ifndef NORV_TESTS_SUPPORT_CHANNEL_FIXTURE_H
#define NORV_TESTS_SUPPORT_CHANNEL_FIXTURE_H

#include <gtest/gtest.h>
#include <norv/ipc.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace norv_test {

// One ProcessReceiveData call: a chunk, or the end of the connection (data null, len 0).
struct Delivery {
    IPCSocket1* socket;
    bool end;
    std::string bytes;
};

// What a RecordingChannel received. Held by shared_ptr so that a test can read it after the
// channel is gone (its threads joined), when no further call can come.
class DeliveryLog {
  public:
    void Add(IPCSocket1* socket, const char* data, int len);  // Receive thread.

    std::vector<Delivery> All();
    // The chunks of socket, concatenated.
    std::string Bytes(IPCSocket1* socket);
    // End-of-connection calls for socket.
    size_t Ends(IPCSocket1* socket);
    size_t TotalEnds();
    bool WaitFor(const std::function<bool(const std::vector<Delivery>&)>& done,
                 std::chrono::milliseconds budget);
    bool WaitForBytes(IPCSocket1* socket, size_t size, std::chrono::milliseconds budget);
    bool WaitForEnd(IPCSocket1* socket, std::chrono::milliseconds budget);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};

// A concrete channel for tests. It can hold its receive loop still inside ProcessReceiveData
// (HoldNextChunk), so that a test can act while the loop is known to be between two passes.
class RecordingChannel : public norv::IPCChannel {
  public:
    RecordingChannel();
    // A copy shares the source's connections; it gets a log of its own, which stays empty
    // since a copy runs no receive loop.
    RecordingChannel(const RecordingChannel& other);
    RecordingChannel& operator=(const RecordingChannel& other);
    ~RecordingChannel() override;

    void ProcessReceiveData(IPCSocket1* socket, const char* data, int len) override;

    DeliveryLog& log() { return *log_; }
    std::shared_ptr<DeliveryLog> shared_log() { return log_; }

    // The next chunk is recorded, then its ProcessReceiveData waits until Release() (or the
    // channel's destruction).
    void HoldNextChunk();
    // True once the receive loop waits in a held chunk.
    bool WaitUntilHeld(std::chrono::milliseconds budget);
    void Release();

    // The connection set, read under LockClientSocket.
    size_t SetSize();
    bool InSet(IPCSocket1* record);

  private:
    std::shared_ptr<DeliveryLog> log_;
    std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    bool hold_next_ = false;
    bool held_ = false;
};

// A listening RecordingChannel on 127.0.0.1 with the event log as its listen callback, and a
// check that every descriptor and thread a test made is gone when it ends.
class LoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // Destroys server_ first, then compares descriptor and thread counts with SetUp's.
    void TearDown() override;

    // Makes server_ listen on a system-chosen port; fills listener_ and port_.
    void StartServer();
    // The socket of the n-th (1-based) kListenAccepted event, waited for; null when it did not
    // come in time. Clients connected one after another map to records in that order.
    IPCSocket1* AcceptedRecord(size_t n);
    // A plain client connected to port_ and the record it was accepted as.
    IPCSocket1* ConnectPlain(std::vector<PlainClient>* clients);

    EventLog log_;
    std::unique_ptr<RecordingChannel> server_;
    IPCSocket1* listener_ = nullptr;
    int port_ = 0;

  private:
    int base_fds_ = 0;
    int base_threads_ = 0;
};

// Socket state as the system reports it.
bool KeepAliveOn(int fd);
bool Blocking(int fd);
// The local port of fd, and the peer's port.
int LocalPort(int fd);
int PeerPort(int fd);
// Bytes that can be read from fd at once, without waiting (MSG_PEEK).
size_t Pending(int fd);

}  // namespace norv_test

#endif  // NORV_TESTS_SUPPORT_CHANNEL_FIXTURE_H
