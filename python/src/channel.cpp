// norv_ipc.PacketChannel's C++ side: the calls Python makes, the handlers the library's threads
// run, the queue between them, and the ending of channels at close and at interpreter exit.
//
// A packet goes one of two ways. With an on_packet callback, the dispatch thread takes the GIL,
// copies the payload into bytes, frees the C packet and calls the callback. Without one, the
// dispatch thread appends the C packet to ChannelState::queue (no GIL) and recv() turns it into a
// Packet on the caller's thread. Either way the C packet is freed exactly once, by OwnedPacket.
#include "channel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "gil.h"

namespace norv::python {

std::atomic<bool> g_running{true};
PyTypeObject* g_packetType = nullptr;

namespace {

// Whether a library thread may still take the GIL to let go of its pinned thread state: cleared
// by the atexit hook once it has waited for every callback and reaper, before it returns and the
// interpreter goes on to finalize.
std::atomic<bool> g_statesReleasable{true};

// The library's threads that hold or ask for the GIL (in a CallbackScope, or letting go of a
// pinned thread state). Each raises the count before it looks at g_running or
// g_statesReleasable, and the hook clears the flag before it looks at the count (all
// sequentially consistent): either the thread sees the flag cleared and keeps off the
// interpreter, or the hook sees the thread and waits for it. Guarded for the wait by
// g_pythonUsersMutex (leaf); the count itself is atomic.
std::atomic<int> g_pythonUsers{0};
std::mutex g_pythonUsersMutex;
std::condition_variable g_pythonUsersLeft;

void EnterPython() {
    g_pythonUsers.fetch_add(1);
}

void LeavePython() {
    if (g_pythonUsers.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> hold(g_pythonUsersMutex);
        g_pythonUsersLeft.notify_all();
    }
}

// Caller without the GIL: waits until no library thread holds or asks for it.
void WaitForPythonUsers() {
    std::unique_lock<std::mutex> hold(g_pythonUsersMutex);
    g_pythonUsersLeft.wait(hold, [] { return g_pythonUsers.load() == 0; });
}

// The innermost callback scope of this thread (a chain through outer_), or null.
thread_local const CallbackScope* t_scope = nullptr;

// Every Channel object alive, for the atexit hook. Guarded by g_registryMutex (leaf).
std::mutex g_registryMutex;
std::set<Channel*> g_channels;

// Threads that destroy channels whose last reference went on one of their own threads (a close()
// or a release inside a callback): a thread cannot wait for itself. Each sets its flag when its
// channel is gone; the start of the next one joins those whose flag is set, so that the stacks of
// finished ones do not pile up in a long-running script, and the atexit hook joins the rest,
// also those that callbacks still running start while it waits. A reaper starts only inside a
// CallbackScope, so none starts once the hook has seen the last scope end.
// Guarded by g_reapersMutex (leaf).
struct Reaper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};
std::mutex g_reapersMutex;
std::vector<Reaper> g_reapers;

// Destroys channel on a thread of its own, and joins the reapers that have finished (without the
// GIL: a finished reaper needs none, but the wait for its exit is no reason to hold it).
void Reap(IPCPacketChannel* channel) {
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> hold(g_reapersMutex);
        auto first = std::partition(g_reapers.begin(), g_reapers.end(), [](const Reaper& reaper) {
            return !reaper.done->load(std::memory_order_acquire);
        });
        for (auto it = first; it != g_reapers.end(); ++it) {
            finished.push_back(std::move(it->thread));
        }
        g_reapers.erase(first, g_reapers.end());
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([channel, done] {
            delete channel;
            done->store(true, std::memory_order_release);
        });
        g_reapers.push_back(Reaper{std::move(thread), std::move(done)});
    }
    if (finished.empty()) {
        return;
    }
    auto join = [&finished] {
        for (std::thread& reaper : finished) {
            reaper.join();
        }
    };
    if (PyGILState_Check() != 0) {
        WithoutGil(join);
    } else {
        join();
    }
}

// How long a wait of recv() lasts before it looks for a signal (Ctrl-C) to raise.
constexpr std::chrono::milliseconds kSignalSlice{200};

// Destroys the C++ channel once no call uses it: on the thread that lets go of it last, with the
// GIL released (the destructor waits for the channel's threads, which may be waiting for the
// GIL), or on a reaper thread when that is one of the channel's own threads.
struct ChannelDeleter {
    std::shared_ptr<ChannelState> state;

    void operator()(IPCPacketChannel* channel) const {
        if (CallbackScope::Inside(state.get())) {
            Reap(channel);
            return;
        }
        if (PyGILState_Check() != 0) {
            WithoutGil([channel] { delete channel; });
        } else {
            delete channel;
        }
    }
};

uint64_t ToUnsigned(py::handle value, uint64_t most, const char* name) {
    unsigned long long number = PyLong_AsUnsignedLongLong(value.ptr());
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    if (number > most) {
        PyErr_Format(PyExc_OverflowError, "%s must be in 0..%llu", name,
                     static_cast<unsigned long long>(most));
        throw py::error_already_set();
    }
    return number;
}

}  // namespace

// ---- CallbackScope ------------------------------------------------------------------------------

namespace {

bool Finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// A thread state kept for the life of one of the library's threads: PyGILState_Ensure on a
// thread without one makes a thread state and its release deletes it again, which cost about
// 13 us per callback (on_packet at 75k packets/s). The first callback on the thread pins one
// (an Ensure never released) and the thread lets go of it when it ends, if the atexit hook has
// not yet returned (the hook waits for every such release it lets start); a thread state left
// after that is the interpreter's to clear.
class PinnedThreadState {
  public:
    void Pin() {
        if (!pinned_) {
            PyGILState_Ensure();
            PyEval_SaveThread();
            pinned_ = true;
        }
    }
    ~PinnedThreadState() {
        if (!pinned_) {
            return;
        }
        // Past the atexit hook the interpreter may be finalizing, and a thread that asks for
        // the GIL then is ended or left hanging by it: the thread state stays for the
        // interpreter to clear.
        EnterPython();
        if (g_statesReleasable.load() && Py_IsInitialized() != 0 && !Finalizing()) {
            PyEval_RestoreThread(PyGILState_GetThisThreadState());
            PyGILState_Release(PyGILState_UNLOCKED);  // Clears and deletes it, and the GIL goes.
        }
        LeavePython();
    }

  private:
    bool pinned_ = false;
};

thread_local PinnedThreadState t_threadState;

}  // namespace

CallbackScope::CallbackScope(const void* owner) : owner_(owner), outer_(t_scope) {
    EnterPython();
    if (!Running()) {
        LeavePython();
        return;
    }
    // A Python thread (the caller of a failed connect) has its own thread state already.
    if (PyGILState_GetThisThreadState() == nullptr) {
        t_threadState.Pin();
    }
    gil_ = PyGILState_Ensure();
    t_scope = this;
    entered_ = true;
}

CallbackScope::~CallbackScope() {
    if (!entered_) {
        return;
    }
    t_scope = outer_;
    PyGILState_Release(gil_);
    LeavePython();
}

bool CallbackScope::Inside(const void* owner) {
    for (const CallbackScope* scope = t_scope; scope != nullptr; scope = scope->outer_) {
        if (scope->owner_ == owner) {
            return true;
        }
    }
    return false;
}

// ---- helpers ------------------------------------------------------------------------------------

void FreePacket::operator()(IPCPacket1* packet) const {
    if (packet != nullptr) {
        std::free(packet->data);
        std::free(packet);
    }
}

void RaiseErrno(int error) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// ---- ChannelState: the library threads' side ----------------------------------------------------

py::object ChannelState::Wrap(IPCSocket1* record, bool cache) {
    if (record == nullptr) {
        return py::none();
    }
    auto found = connections.find(record);
    if (found != connections.end()) {
        return found->second;
    }
    Connection connection;
    connection.record = record;
    if (record->serverSide == 0) {
        // A client record keeps the address it was made for.
        connection.port = record->port;
        connection.peerHost = record->host != nullptr ? record->host : "";
        connection.peerPort = record->port;
    } else {
        bool known = false;
        {
            std::lock_guard<std::mutex> hold(peersMutex);
            auto peer = peers.find(record);
            if (peer != peers.end()) {
                connection.peerHost = peer->second.first;
                connection.peerPort = peer->second.second;
                known = true;
            }
        }
        char host[16];
        int port = 0;
        if (!known && IPCChannel::GetPeerAddress(record, host, sizeof host, &port) == 0) {
            connection.peerHost = host;
            connection.peerPort = port;
        }
        connection.port = connection.peerPort;
    }
    py::object object = py::cast(std::move(connection));
    if (!cache) {
        return object;
    }
    // Making the object may have let another thread in (the GIL is given up now and then):
    // whichever object entered first is the one.
    return connections.emplace(record, std::move(object)).first->second;
}

void ChannelState::Took(uint64_t bytes) {
    uint64_t left = takenBytes.fetch_sub(bytes) - bytes;
    // The dispatch thread raises roomWanted before it looks at the count, and this side lowers
    // the count before it looks at roomWanted (both sequentially consistent): a wait is never
    // missed. The notify is under the mutex, so that the waiter is either still before its look
    // or already waiting.
    if (left <= queueLimit / 2 && roomWanted.load()) {
        std::lock_guard<std::mutex> hold(mutex);
        room.notify_one();
    }
}

void ChannelState::Forget(IPCSocket1* record) {
    connections.erase(record);
    std::lock_guard<std::mutex> hold(peersMutex);
    peers.erase(record);
}

py::object ChannelState::MakePacket(OwnedPacket packet) {
    py::object made = py::reinterpret_steal<py::object>(PyStructSequence_New(g_packetType));
    if (!made) {
        throw py::error_already_set();
    }
    const char* data = packet->data != nullptr ? packet->data : "";
    PyObject* items[] = {
        Wrap(packet->socket).release().ptr(),
        PyLong_FromUnsignedLongLong(packet->value1),
        PyLong_FromUnsignedLong(packet->value2),
        PyLong_FromUnsignedLong(packet->value3),
        PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(packet->length)),
    };
    packet.reset();
    bool complete = true;
    for (Py_ssize_t i = 0; i < 5; ++i) {
        complete = complete && items[i] != nullptr;
        PyStructSequence_SET_ITEM(made.ptr(), i, items[i]);  // Null items are let go with it.
    }
    if (!complete) {
        throw py::error_already_set();
    }
    return made;
}

void ChannelState::Report(const char* where, py::error_already_set& error, IPCSocket1* record) {
    py::object trace = error.trace() ? py::object(error.trace()) : py::object(py::none());
    try {
        py::module_ traceback = py::module_::import("traceback");
        if (eventFn && !pyClosed && std::string(where) != "on_event") {
            py::object fn = eventFn;
            py::object lines =
                traceback.attr("format_exception")(error.type(), error.value(), trace);
            std::string text = std::string("exception in ") + where + ": " +
                               py::str("").attr("join")(lines).cast<std::string>();
            try {
                fn(static_cast<int>(kListenMessage), Wrap(record, false), text);
                return;
            } catch (py::error_already_set& failed) {
                // The event callback raised in turn: both go to standard error.
                py::object failedTrace =
                    failed.trace() ? py::object(failed.trace()) : py::object(py::none());
                traceback.attr("print_exception")(failed.type(), failed.value(), failedTrace);
            }
        }
        traceback.attr("print_exception")(error.type(), error.value(), trace);
    } catch (py::error_already_set& unprintable) {
        unprintable.discard_as_unraisable(where);
    }
}

int ChannelState::OnPacket(IPCPacket1* raw) {
    OwnedPacket packet(raw);
    if (hasPacketFn.load(std::memory_order_acquire)) {
        CallbackScope scope(this);
        if (scope.Entered() && !pyClosed && packetFn) {
            IPCSocket1* record = packet->socket;
            try {
                py::object fn = packetFn;
                fn(MakePacket(std::move(packet)));
            } catch (py::error_already_set& error) {
                Report("on_packet", error, record);
            } catch (const std::exception& error) {
                PyErr_SetString(PyExc_RuntimeError, error.what());
                py::error_already_set wrapped;
                Report("on_packet", wrapped, record);
            }
            return 0;
        }
    }
    {
        std::unique_lock<std::mutex> hold(mutex);
        if (closed) {
            return 0;
        }
        queuedBytes += packet->length + kPacketOverhead;
        queue.push_back(Item{std::move(packet), nullptr});
        queued.store(queue.size(), std::memory_order_release);
        ready.notify_one();
        // Past the limit this thread waits for recv() to take the queue down to half, so that
        // the library's own queue fills and its receive thread stops reading (TCP then slows
        // the peer), as with a slow on_packet callback.
        if (queueLimit != 0 && WaitingBytesLocked() > queueLimit) {
            roomWanted.store(true);
            room.wait(hold, [this] {
                return closed || WaitingBytesLocked() <= queueLimit / 2 ||
                       hasPacketFn.load(std::memory_order_acquire);
            });
            roomWanted.store(false);
        }
    }
    return 0;
}

void ChannelState::OnEnd(IPCSocket1* record) {
    CallbackScope scope(this);
    if (!scope.Entered()) {
        return;
    }
    if (!pyClosed && endFn) {
        try {
            py::object fn = endFn;
            fn(Wrap(record));
        } catch (py::error_already_set& error) {
            Report("on_end", error, record);
        } catch (const std::exception& error) {
            PyErr_SetString(PyExc_RuntimeError, error.what());
            py::error_already_set wrapped;
            Report("on_end", wrapped, record);
        }
    }
    // Packets of the connection still waiting for recv() need its Connection: the cache entry
    // goes when recv() reaches this point of the queue.
    bool behind = false;
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (!closed && (!queue.empty() || !taken.empty())) {
            queue.push_back(Item{nullptr, record});
            queued.store(queue.size(), std::memory_order_release);
            behind = true;
        }
    }
    if (!behind) {
        Forget(record);
    }
}

int ChannelState::OnEvent(IPCServerListenData1* event) {
    if (event->type == kListenAccepted && event->socket != nullptr) {
        char host[16];
        int port = 0;
        if (IPCChannel::GetPeerAddress(event->socket, host, sizeof host, &port) == 0) {
            std::lock_guard<std::mutex> hold(peersMutex);
            peers[event->socket] = {host, port};
        }
    }
    if (!hasEventFn.load(std::memory_order_acquire)) {
        return 0;
    }
    int saved = errno;  // The caller of a failed connect reads errno after the event.
    int result = 0;
    {
        CallbackScope scope(this);
        if (scope.Entered() && !pyClosed && eventFn) {
            try {
                py::object fn = eventFn;
                bool ended = event->socket != nullptr &&
                             __atomic_load_n(&event->socket->closed, __ATOMIC_ACQUIRE) != 0;
                py::object text = event->message != nullptr ? py::object(py::str(event->message))
                                                            : py::object(py::none());
                // A secured peer may still be refused: its record enters no cache yet.
                bool secured = event->type == kListenSecured;
                py::object answer = fn(event->type, Wrap(event->socket, !ended && !secured), text);
                if ((event->type == kListenHeartbeatDue || secured) &&
                    PyObject_IsTrue(answer.ptr()) == 1) {
                    result = 1;
                }
            } catch (py::error_already_set& error) {
                Report("on_event", error, event->socket);
            }
        }
    }
    errno = saved;
    return result;
}

// ---- Channel: the Python caller's side ----------------------------------------------------------

Channel::Channel() : state_(std::make_shared<ChannelState>()) {
    if (!Running()) {
        throw std::runtime_error("norv_ipc: the interpreter is exiting");
    }
    std::shared_ptr<ChannelState> state = state_;
    IPCPacketChannel* made = WithoutGil([] { return new IPCPacketChannel(); });
    channel_ = std::shared_ptr<IPCPacketChannel>(made, ChannelDeleter{state});
    // Installed once, before any listen: the accept thread reads the listen handler only when
    // it starts. The handlers hold the state, not this object.
    channel_->SetListenHandler(
        [state](IPCServerListenData1* event) { return state->OnEvent(event); });
    channel_->SetPacketHandler([state](IPCPacket1* packet) { return state->OnPacket(packet); });
    channel_->SetEndHandler([state](IPCSocket1* record) { state->OnEnd(record); });
    std::lock_guard<std::mutex> hold(g_registryMutex);
    g_channels.insert(this);
}

Channel::~Channel() {
    {
        std::lock_guard<std::mutex> hold(g_registryMutex);
        g_channels.erase(this);
    }
    std::shared_ptr<ChannelState> state = state_;
    Close();
    state->packetFn = py::object();
    state->endFn = py::object();
    state->eventFn = py::object();
    state->connections.clear();
}

std::shared_ptr<IPCPacketChannel> Channel::Live() const {
    if (channel_ == nullptr) {
        RaiseErrno(EBADF);
    }
    return channel_;
}

py::object Channel::Listen(int port, const std::string& host) {
    std::shared_ptr<IPCPacketChannel> channel = Live();
    int error = 0;
    IPCSocket1* record = WithoutGil([&] {
        IPCSocket1* made = channel->CreateServer(port, host.c_str());
        error = errno;
        return made;
    });
    if (record == nullptr) {
        RaiseErrno(error);
    }
    Connection listener;
    listener.record = record;
    listener.listener = true;
    listener.port = IPCChannel::GetBoundPort(record);
    py::object object = py::cast(std::move(listener));
    state_->connections[record] = object;
    return object;
}

py::object Channel::Connect(int port, const std::string& host) {
    std::shared_ptr<IPCPacketChannel> channel = Live();
    int error = 0;
    IPCSocket1* record = WithoutGil([&] {
        IPCSocket1* made = channel->CreateClient(port, host.c_str());
        error = errno;
        return made;
    });
    if (record == nullptr) {
        RaiseErrno(error);
    }
    return state_->Wrap(record);
}

void Channel::Send(const Connection& connection, py::handle data, py::handle value1,
                   py::handle value2, py::handle value3) {
    IPCPacket1 packet{};
    packet.value1 = ToUnsigned(value1, UINT64_MAX, "value1");
    packet.value2 = static_cast<uint32_t>(ToUnsigned(value2, UINT32_MAX, "value2"));
    packet.value3 = static_cast<uint16_t>(ToUnsigned(value3, UINT16_MAX, "value3"));
    packet.socket = connection.record;
    std::shared_ptr<IPCPacketChannel> channel = Live();
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
        throw py::error_already_set();
    }
    // The buffer stays exported (a bytearray cannot be resized) until it is released below.
    packet.data = static_cast<char*>(view.buf);
    packet.length = static_cast<uint64_t>(view.len);
    int error = 0;
    bool sent = WithoutGil([&] {
        bool done = channel->WritePacket(&packet);
        error = errno;
        return done;
    });
    PyBuffer_Release(&view);
    if (!sent) {
        RaiseErrno(error);
    }
}

py::object Channel::Recv(py::handle timeout) {
    using Clock = std::chrono::steady_clock;
    bool forever = timeout.is_none();
    Clock::time_point deadline = Clock::time_point::max();
    if (!forever) {
        double seconds = PyFloat_AsDouble(timeout.ptr());
        if (seconds == -1.0 && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        if (std::isnan(seconds) || seconds < 0) {
            throw py::value_error("timeout must be None or a number of seconds >= 0");
        }
        // Past a year it waits as None does.
        if (seconds < 365.0 * 24 * 3600) {
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
        }
    }
    // The caller's reference to this object keeps state_ for the length of the call.
    ChannelState* state = state_.get();
    for (;;) {
        bool closed = false;
        if (state->taken.empty()) {
            // The whole queue at once: one holding of the mutex per batch, not per packet.
            std::lock_guard<std::mutex> hold(state->mutex);
            if (!state->queue.empty()) {
                state->taken.swap(state->queue);
                state->queued.store(0, std::memory_order_relaxed);
                state->takenBytes.fetch_add(state->queuedBytes, std::memory_order_relaxed);
                state->queuedBytes = 0;
            }
            closed = state->closed;
        }
        if (!state->taken.empty()) {
            ChannelState::Item item = std::move(state->taken.front());
            state->taken.pop_front();
            if (item.packet != nullptr) {
                state->Took(item.packet->length + ChannelState::kPacketOverhead);
                return state->MakePacket(std::move(item.packet));
            }
            state->Forget(item.ended);
            continue;
        }
        if (closed) {
            RaiseErrno(EBADF);
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return py::none();
        }
        Clock::time_point until = deadline - now > kSignalSlice ? now + kSignalSlice : deadline;
        // With set_busy_poll, the queue is watched for up to that long before the sleep.
        const std::chrono::microseconds poll(state->busyPollUs.load(std::memory_order_relaxed));
        WithoutGil([&] {
            if (poll.count() > 0) {
                Clock::time_point end = std::min(until, now + poll);
                do {
                    if (state->queued.load(std::memory_order_acquire) > 0) {
                        return true;
                    }
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } while (Clock::now() < end);
            }
            std::unique_lock<std::mutex> hold(state->mutex);
            return state->ready.wait_until(hold, until,
                                           [&] { return !state->queue.empty() || state->closed; });
        });
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

namespace {

void CheckCallable(const py::object& fn) {
    if (!fn.is_none() && PyCallable_Check(fn.ptr()) == 0) {
        throw py::type_error("the callback must be callable or None");
    }
}

}  // namespace

void Channel::SetPacketFn(py::object fn) {
    CheckCallable(fn);
    state_->packetFn = fn.is_none() ? py::object() : fn;
    state_->hasPacketFn.store(!fn.is_none(), std::memory_order_release);
    if (!fn.is_none()) {
        // A dispatch thread waiting for room goes on to the callback.
        std::lock_guard<std::mutex> hold(state_->mutex);
        state_->room.notify_all();
    }
}

void Channel::SetQueueLimit(uint64_t bytes) {
    std::shared_ptr<IPCPacketChannel> channel = Live();
    channel->SetQueueLimit(bytes);
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->queueLimit = bytes;
    state_->room.notify_all();
}

void Channel::SetBusyPoll(double seconds) {
    if (std::isnan(seconds)) {
        throw py::value_error("set_busy_poll: seconds must be a number");
    }
    // Within what the library takes (0 to kMaxBusyPollSeconds), as whole microseconds.
    constexpr double kMaxBusyPollSeconds = 0.1;
    const double clamped = std::min(std::max(seconds, 0.0), kMaxBusyPollSeconds);
    const int us = static_cast<int>(clamped * 1e6 + 0.5);
    std::shared_ptr<IPCPacketChannel> channel = Live();
    channel->SetBusyPoll(us);
    state_->busyPollUs.store(us, std::memory_order_relaxed);
}

void Channel::SetEndFn(py::object fn) {
    CheckCallable(fn);
    state_->hasEndFn.store(!fn.is_none(), std::memory_order_release);
    state_->endFn = fn.is_none() ? py::object() : std::move(fn);
}

void Channel::SetEventFn(py::object fn) {
    CheckCallable(fn);
    state_->hasEventFn.store(!fn.is_none(), std::memory_order_release);
    state_->eventFn = fn.is_none() ? py::object() : std::move(fn);
}

void Channel::Close() {
    if (channel_ == nullptr) {
        return;
    }
    // Only locals from here on: while the GIL is released below, another thread may release
    // the last reference to this object.
    std::shared_ptr<ChannelState> state = state_;
    std::shared_ptr<IPCPacketChannel> channel = std::move(channel_);
    state->pyClosed = true;
    std::deque<ChannelState::Item> dropped;
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->closed = true;
        dropped.swap(state->queue);
        state->queued.store(0, std::memory_order_relaxed);
        state->queuedBytes = 0;
        state->takenBytes.store(0, std::memory_order_relaxed);
    }
    state->ready.notify_all();
    state->room.notify_all();
    WithoutGil([&] {
        channel->Close();
        dropped.clear();
    });
    state->connections.clear();
    state->taken.clear();
    // Waits for the channel's threads, unless other calls still use it (the last of them
    // does), or this runs on one of them (a reaper does).
    channel.reset();
}

void Channel::CloseAll() {
    g_running.store(false, std::memory_order_release);
    for (;;) {
        Channel* open = nullptr;
        {
            std::lock_guard<std::mutex> hold(g_registryMutex);
            for (Channel* channel : g_channels) {
                if (!channel->Closed()) {
                    open = channel;
                    break;
                }
            }
        }
        if (open == nullptr) {
            break;
        }
        // The GIL is held from the look above until Close() has taken its locals, so the
        // object cannot go in between.
        open->Close();
    }
    // Callbacks that were running or asking for the GIL finish (and may drop a channel's last
    // reference, which starts a reaper); no new one starts. Then the reapers go, and the
    // releases of thread states by the threads they end.
    WithoutGil([] {
        for (;;) {
            WaitForPythonUsers();
            std::vector<Reaper> reapers;
            {
                std::lock_guard<std::mutex> hold(g_reapersMutex);
                reapers.swap(g_reapers);
            }
            if (reapers.empty()) {
                break;
            }
            for (Reaper& reaper : reapers) {
                reaper.thread.join();
            }
        }
        g_statesReleasable.store(false);
        WaitForPythonUsers();
    });
}

}  // namespace norv::python
