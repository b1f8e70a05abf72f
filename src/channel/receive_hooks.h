// What a layer built on the channel (the packet channel) asks of the channel's receive loop,
// as an event loop offers a before-sleep hook: the loop tells the layer when its reading
// pauses, and asks it whether it may read at all.
#ifndef NORV_CHANNEL_RECEIVE_HOOKS_H
#define NORV_CHANNEL_RECEIVE_HOOKS_H

namespace norv::detail {

// Installed on the channel object whose receive loop serves the layer (see
// ChannelThreads::SetReceiveHooks); it must outlive that loop. Receive thread only.
class ReceiveHooks {
  public:
    // The loop's reading pauses: no connection has bytes ready at once, or the loop is about to
    // raise a listen event, wait, or end. What the layer kept back from the reads before (parsed
    // packets) goes on now. behind: a read since the last pause filled the whole buffer, so the
    // loop is behind its peers rather than waiting for them.
    virtual void ReadingPaused(bool behind) = 0;

    // True while the loop must not read: the layer holds as much as it may. The layer makes the
    // loop's wait return (ChannelThreads::WakeReceiveLoop) once it may read again; the loop also
    // asks again at least once a second.
    virtual bool ReadsHeld() = 0;

  protected:
    ~ReceiveHooks() = default;
};

}  // namespace norv::detail

#endif  // NORV_CHANNEL_RECEIVE_HOOKS_H
