// The receive loop's reads, as a scope that code called from the loop can defer work to. The
// packet layer uses it to queue the packets parsed from many chunks in one holding of the queue
// mutex, and to wake the dispatch thread once for them rather than once per chunk.
#ifndef NORV_CHANNEL_RECEIVE_PASS_H
#define NORV_CHANNEL_RECEIVE_PASS_H

#include <vector>

namespace norv::detail {

// Open on the receive thread while its loop runs. Deferred work runs whenever no connection has
// bytes ready at once (before the loop waits), before the loop raises a listen event (so that
// whatever was parsed before an event is handed on before it), and when the pass closes.
// Receive thread only.
class ReceivePass {
  public:
    using Work = void (*)(void* context);

    ReceivePass() = default;
    ReceivePass(const ReceivePass&) = delete;
    ReceivePass& operator=(const ReceivePass&) = delete;

    // The pass open on the calling thread, or null.
    static ReceivePass* Current();

    // Makes this the calling thread's open pass; Close() runs what was deferred and restores
    // the pass that was open before.
    void Open();
    void Close();

    // Runs work(context) once, at the latest when the pass closes.
    void Defer(Work work, void* context) { deferred_.push_back(Item{work, context}); }
    // Runs everything deferred so far, in the order it was deferred.
    void RunDeferred();

    // The loop notes a read that filled its whole buffer: more bytes were probably waiting, so
    // the receive thread is behind its peers rather than waiting for them. Forgotten each time
    // the deferred work has run.
    void NoteFullRead() { fullRead_ = true; }
    bool SawFullRead() const { return fullRead_; }

  private:
    struct Item {
        Work work;
        void* context;
    };
    std::vector<Item> deferred_;  // Kept between passes so that a pass allocates nothing.
    ReceivePass* outer_ = nullptr;
    bool fullRead_ = false;  // Since the deferred work last ran.
};

// Opens pass for the lifetime of the guard.
class ReceivePassScope {
  public:
    explicit ReceivePassScope(ReceivePass& pass) : pass_(pass) { pass_.Open(); }
    ~ReceivePassScope() { pass_.Close(); }
    ReceivePassScope(const ReceivePassScope&) = delete;
    ReceivePassScope& operator=(const ReceivePassScope&) = delete;

  private:
    ReceivePass& pass_;
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_RECEIVE_PASS_H
