// What the handshakes of accepted TLS connections share, between the listener's acceptor and
// the process-wide pool of handshake threads (handshake_pool.cpp), whose threads each serve
// many handshakes (tls_acceptor.cpp).
#ifndef NORV_TLS_HANDSHAKE_H
#define NORV_TLS_HANDSHAKE_H

#include <norv/ipc.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "lock/mutex_guard.h"
#include "tls/tls.h"
#include "tls/tls_session.h"

namespace norv::detail {

// What the handshakes of one TLS listener share. Made by its accept thread, which hands it
// every admitted connection and at its end stops and frees it (StopTlsAcceptor).
class TlsAcceptor {
  public:
    TlsAcceptor(TlsListenerSide* listenerSide, TlsContext* context)
        : side(listenerSide), context_(context) {
        pthread_cond_init(&over_, nullptr);
    }

    ~TlsAcceptor() {
        pthread_cond_destroy(&over_);
        Unref(context_);
    }

    bool Stopping() const { return side->Stopping(); }

    // The options for a new handshake, referenced: the channel's of the moment (a reload
    // takes effect here), or, when the channel dropped TLS, the last ones this listener had.
    TlsContext* Options() EXCLUDES(mutex_) {
        TlsContext* now = side->CurrentContext();
        MutexGuard hold(mutex_);
        if (now != nullptr) {
            Unref(context_);
            context_ = now;
        }
        return context_ != nullptr ? Ref(context_) : nullptr;
    }

    // A handshake of this listener was handed to the pool; throws std::bad_alloc (counted
    // nothing then) when the pool thread has no room for it.
    void Add(IPCSocket1* record);

    // A handshake of this listener is over (its events raised): the last use of the acceptor
    // by its pool thread.
    void Finished() EXCLUDES(mutex_) {
        MutexGuard hold(mutex_);
        if (--inFlight_ == 0) {
            pthread_cond_broadcast(&over_);
        }
    }

    // No more records come: waits until every handshake handed over is over. They finish, or,
    // when the channel stops, end at once (the pool threads are woken to see that).
    void Stop() EXCLUDES(mutex_);

    TlsListenerSide* const side;  // The listener's; outlives the acceptor.

  private:
    Mutex mutex_;  // Guards the fields below. Leaf.
    // The options of the last handshake begun (referenced); first those the listener was made
    // with.
    TlsContext* context_ GUARDED_BY(mutex_);
    int inFlight_ GUARDED_BY(mutex_) = 0;  // Handed to the pool and not over yet.
    pthread_cond_t over_;                  // Signalled when inFlight_ falls to 0.
};

// One thread of the handshake pool and the handshakes it serves (tls_acceptor.cpp).
class HandshakeWorker;

// A worker whose thread runs, or null when its wake pipe or thread cannot be made.
HandshakeWorker* StartHandshakeWorker();
// Ends the worker's thread and waits for it, then frees it: the handshakes it was given end at
// once, without events. No handshake may be handed to it any more.
void StopHandshakeWorker(HandshakeWorker* worker);
// How busy the worker is at now (MonotonicMilliseconds()), for the pool's choice. Any thread.
int64_t HandshakeWorkerLoad(const HandshakeWorker* worker, int64_t now);
// Hands record's handshake to the worker, without waiting; throws std::bad_alloc (nothing
// taken) when memory runs out. On an accept thread.
void HandToWorker(HandshakeWorker* worker, TlsAcceptor* acceptor, IPCSocket1* record);
// Makes the worker look at its handshakes now (a channel that stops). Any thread.
void WakeHandshakeWorker(HandshakeWorker* worker);

}  // namespace norv::detail

#endif  // NORV_TLS_HANDSHAKE_H
