// Connection records: making them, and the shutdown / close / send protocol on their descriptors.
#include "channel/record.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/activity.h"
#include "lock/lock_registry.h"
#include "lock/mutex_guard.h"

namespace norv::detail {
namespace {

RecordBlock* Block(IPCSocket1* record) {
    return reinterpret_cast<RecordBlock*>(record);
}

}  // namespace

IPCSocket1* NewRecord(int fd, int port, const char* host, int serverSide) {
    void* memory = std::malloc(sizeof(RecordBlock));
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, 0, sizeof(RecordBlock));
    RecordBlock* block = new (memory) RecordBlock;
    block->pub = IPCSocket1{};
    block->pub.port = port;
    block->pub.fd = fd;
    if (host != nullptr) {
        block->pub.host = strdup(host);
        if (block->pub.host == nullptr) {
            std::free(memory);
            return nullptr;
        }
    }
    block->pub.serverSide = serverSide;
    pthread_mutex_init(&block->fdMutex, nullptr);
    block->shut = false;
    block->released = false;
    block->sendMutex.store(nullptr, std::memory_order_relaxed);
    block->endWanted.store(false, std::memory_order_relaxed);
    block->appClosed.store(false, std::memory_order_relaxed);
    block->lastSentMs.store(MonotonicMilliseconds(), std::memory_order_relaxed);
    block->lastReceivedMs = MonotonicMilliseconds();
    return &block->pub;
}

void DeleteUnpublishedRecord(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    pthread_mutex_destroy(&block->fdMutex);
    std::free(block->pub.host);
    block->~RecordBlock();
    std::free(block);
}

void ShutdownRecord(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    MutexGuard hold(block->fdMutex);
    if (!block->released) {
        shutdown(record->fd, SHUT_RDWR);
        block->shut = true;
    }
}

void RequestEnd(IPCSocket1* record) {
    Block(record)->endWanted.store(true, std::memory_order_relaxed);
    ShutdownRecord(record);
}

bool IsShut(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    MutexGuard hold(block->fdMutex);
    return block->shut || block->released;
}

void ReleaseRecord(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    // A sender blocked on a full send buffer holds the send mutex; the shutdown makes its send()
    // fail at once, so the wait for the mutex below is short.
    ShutdownRecord(record);
    MutexGuard sending(*SendMutex(record));
    MutexGuard hold(block->fdMutex);
    if (!block->released) {
        block->released = true;
        // Not retried on EINTR: Linux has already released the descriptor, and a retry could
        // close one that another thread has just been given.
        close(record->fd);
    }
}

pthread_mutex_t* SendMutex(IPCSocket1* record) {
    RecordBlock* block = Block(record);
    pthread_mutex_t* m = block->sendMutex.load(std::memory_order_acquire);
    if (m == nullptr) {
        // Every thread gets the same mutex from the registry, so a racing store is harmless.
        m = AddressMutex(record);
        block->sendMutex.store(m, std::memory_order_release);
    }
    return m;
}

bool SendAllLocked(IPCSocket1* record, iovec* iov, size_t count) {
    RecordBlock* block = Block(record);
    // released only changes under the send mutex, which the caller holds.
    if (block->released) {
        return false;
    }
    size_t first = 0;
    do {
        ssize_t sent;
        if (count - first == 1) {
            // One buffer: send() spares the kernel reading a message header and a vector.
            sent = send(record->fd, iov[first].iov_base, iov[first].iov_len, MSG_NOSIGNAL);
        } else {
            msghdr msg{};
            msg.msg_iov = iov + first;
            msg.msg_iovlen = std::min<size_t>(count - first, IOV_MAX);
            sent = sendmsg(record->fd, &msg, MSG_NOSIGNAL);
        }
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (sent > 0) {
            block->lastSentMs.store(MonotonicMilliseconds(), std::memory_order_relaxed);
        }
        size_t left = static_cast<size_t>(sent);
        while (first < count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    } while (first < count);
    return true;
}

bool SendAll(IPCSocket1* record, iovec* iov, size_t count) {
    MutexGuard hold(*SendMutex(record));
    return SendAllLocked(record, iov, count);
}

}  // namespace norv::detail
