// norv_ipc.PacketChannel's C++ side: the calls Python makes, the handlers the library's threads
// run, the queue between them, the connections (links), and the ending of channels at close, at
// interpreter exit and in a child process after fork.
//
// A packet goes one of two ways. With an on_packet callback, the dispatch thread takes the GIL,
// makes the Packet (its data a memoryview over the C packet's payload, which the Packet owns)
// and calls the callback. Without one, the dispatch thread appends the C packet to
// ChannelState::queue (no GIL) and recv() turns it into a Packet on the caller's thread. Either
// way the C packet is freed exactly once, by OwnedPacket or by the payload object.
#include "channel.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "gil.h"

namespace norv::python {

std::atomic<bool> g_running{true};
PyTypeObject* g_packetType = nullptr;
PyObject* g_channelClosed = nullptr;
PyObject* g_endReasonType = nullptr;

py::object EndReasonObject(int reason) {
    if (reason == 0) {
        return py::none();
    }
    py::int_ value(reason);
    if (g_endReasonType == nullptr) {
        return std::move(value);
    }
    try {
        return py::reinterpret_borrow<py::object>(g_endReasonType)(value);
    } catch (py::error_already_set& unknown) {
        // A reason newer than the enum: the number itself.
        return std::move(value);
    }
}
PyObject* g_tlsError = nullptr;

namespace {

// The number of forks this process descends from (raised in the child by the fork handler): a
// channel made in an earlier generation has no threads here.
std::atomic<unsigned> g_generation{0};

// Whether a library thread may still take the GIL to let go of its pinned thread state: cleared
// by the atexit hook once it has waited for every callback and helper, before it returns and the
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

// Wakes the waits for links no longer in use (Link::Retire). Leaf.
std::mutex g_useMutex;
std::condition_variable g_useDone;

// The innermost callback scope of this thread (a chain through outer_), or null.
thread_local const CallbackScope* t_scope = nullptr;

// Set on the thread that runs a connect for Python: where the TLS handshake's reason, or the
// resolver's, goes.
thread_local std::string* t_connectText = nullptr;

// Every Channel object alive, for the atexit hook. Guarded by g_registryMutex (leaf).
std::mutex g_registryMutex;
std::set<Channel*> g_channels;

// Threads of the module's own: destroyers of channels whose last reference went on one of their
// own threads (a close() or a release inside a callback: a thread cannot wait for itself), and
// the connects made for Python (so that the caller can be interrupted). Each sets its flag when
// done; the start of the next one joins those whose flag is set, so that the stacks of finished
// ones do not pile up in a long-running script, and the atexit hook joins the rest, also those
// that callbacks still running start while it waits. A destroyer starts only inside a
// CallbackScope and a connect only from Python, so none starts once the hook has seen the last
// scope end. Guarded by g_helpersMutex (leaf). In a child process after fork, the threads of the
// parent are not there: the list of that generation is dropped unjoined (g_helpersGeneration).
struct Helper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};
std::mutex g_helpersMutex;
std::vector<Helper> g_helpers;
unsigned g_helpersGeneration = 0;

// Under g_helpersMutex: forgets the parent's threads in a child (their handles are left, never
// destroyed: a joinable std::thread must not be).
void DropParentHelpersLocked() {
    unsigned now = g_generation.load();
    if (g_helpersGeneration != now) {
        auto* parents = new std::vector<Helper>();
        parents->swap(g_helpers);
        g_helpersGeneration = now;
    }
}

// Runs work on a helper thread and joins the helpers that have finished (without the GIL: a
// finished helper needs none, but the wait for its exit is no reason to hold it).
void StartHelper(std::function<void()> work) {
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> hold(g_helpersMutex);
        DropParentHelpersLocked();
        auto first = std::partition(g_helpers.begin(), g_helpers.end(), [](const Helper& helper) {
            return !helper.done->load(std::memory_order_acquire);
        });
        for (auto it = first; it != g_helpers.end(); ++it) {
            finished.push_back(std::move(it->thread));
        }
        g_helpers.erase(first, g_helpers.end());
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([work = std::move(work), done] {
            work();
            done->store(true, std::memory_order_release);
        });
        g_helpers.push_back(Helper{std::move(thread), std::move(done)});
    }
    if (finished.empty()) {
        return;
    }
    auto join = [&finished] {
        for (std::thread& helper : finished) {
            helper.join();
        }
    };
    if (PyGILState_Check() != 0) {
        WithoutGil(join);
    } else {
        join();
    }
}

// The fork handler of the child: only the thread that forked is there. The module's own locks
// may have been held by threads that are gone, so they are made afresh (nothing else may hold
// them now), the count of library threads in Python starts at none, and the generation says
// that every channel made before is dead here. Async-signal-safe: no allocation.
void AfterForkInChild() {
    new (&g_pythonUsersMutex) std::mutex();
    new (&g_pythonUsersLeft) std::condition_variable();
    new (&g_useMutex) std::mutex();
    new (&g_useDone) std::condition_variable();
    new (&g_helpersMutex) std::mutex();
    new (&g_registryMutex) std::mutex();
    g_pythonUsers.store(0);
    g_generation.fetch_add(1);
}

// How long a wait of recv() lasts before it looks for a signal (Ctrl-C) to raise, and a
// connect's: Ctrl-C ends a connect within this.
constexpr std::chrono::milliseconds kSignalSlice{200};
constexpr std::chrono::milliseconds kConnectSlice{20};
// A send waiting for room in a full send queue looks for a signal at least this often.
constexpr int kSendSliceMs = 50;

// Destroys the C++ channel once no call uses it: on the thread that lets go of it last, with the
// GIL released (the destructor waits for the channel's threads, which may be waiting for the
// GIL), or on a helper thread when that is one of the channel's own threads. In a child after
// fork the channel's threads are not there and it is never destroyed (see Channel::Close).
//
// Past the atexit hook the last reference may go on a daemon thread that Python ends while it
// unwinds out of a blocked call (a send freed by the close only after the hook returned): that
// thread holds no GIL, and PyGILState_Check cannot tell: finalization deleted the thread states,
// and late in it the check answers yes on any thread. No library thread takes the GIL after the
// hook, so the channel is then deleted with no look at the interpreter at all.
struct ChannelDeleter {
    std::shared_ptr<ChannelState> state;

    void operator()(IPCPacketChannel* channel) const {
        if (!g_statesReleasable.load()) {
            delete channel;
            return;
        }
        if (CallbackScope::Inside(state.get())) {
            StartHelper([channel] { delete channel; });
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

std::atomic<uint64_t> g_nextLinkId{1};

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

void RaiseClosed() {
    PyObject* args = Py_BuildValue("(is)", EBADF, "the channel is closed");
    if (args != nullptr) {
        PyErr_SetObject(g_channelClosed, args);
        Py_DECREF(args);
    }
    throw py::error_already_set();
}

int Milliseconds(py::handle seconds, const char* name) {
    if (seconds.is_none()) {
        return 0;
    }
    double value = PyFloat_AsDouble(seconds.ptr());
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    if (std::isnan(value) || value < 0) {
        PyErr_Format(PyExc_ValueError, "%s must be None or a number of seconds >= 0", name);
        throw py::error_already_set();
    }
    double ms = std::ceil(value * 1000.0);
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// ---- Link ---------------------------------------------------------------------------------------

IPCSocket1* Link::Use() {
    if (generation != g_generation.load()) {
        return nullptr;
    }
    inUse.fetch_add(1);
    IPCSocket1* now = record.load();
    if (now == nullptr) {
        Unuse();
    }
    return now;
}

void Link::Unuse() {
    if (inUse.fetch_sub(1) == 1 && record.load() == nullptr) {
        std::lock_guard<std::mutex> hold(g_useMutex);
        g_useDone.notify_all();
    }
}

void Link::KeepStats(IPCSocket1* kept, bool closingHere) {
    norv::IPCConnectionStats now{};
    norv::IPCChannel::GetConnectionStats(kept, &now);
    if (closingHere && __atomic_load_n(&kept->closed, __ATOMIC_ACQUIRE) == 0) {
        now.endReason = norv::kEndClosedHere;
    }
    std::lock_guard<std::mutex> hold(statsMutex);
    keptStats = std::move(now);
    statsKept = true;
}

void Link::Retire() {
    record.store(nullptr);
    if (inUse.load() == 0) {
        return;
    }
    auto wait = [this] {
        std::unique_lock<std::mutex> hold(g_useMutex);
        g_useDone.wait(hold, [this] { return inUse.load() == 0; });
    };
    if (PyGILState_Check() != 0) {
        WithoutGil(wait);
    } else {
        wait();
    }
}

// ---- ChannelState: the library threads' side ----------------------------------------------------

ChannelState::ChannelState() = default;

ChannelState::~ChannelState() {
    int fd = wakeFd.load();
    if (fd >= 0) {
        close(fd);
    }
}

void ChannelState::SignalLocked() {
    int fd = wakeFd.load(std::memory_order_relaxed);
    if (fd >= 0 && !signalled) {
        uint64_t one = 1;
        if (write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
            signalled = true;
        }
    }
}

void ChannelState::UnsignalLocked() {
    int fd = wakeFd.load(std::memory_order_relaxed);
    if (fd >= 0 && signalled && !closed) {
        uint64_t count = 0;
        if (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
            signalled = false;
        }
    }
}

std::shared_ptr<Link> ChannelState::NewLink(IPCSocket1* record, bool listener) {
    auto link = std::make_shared<Link>();
    link->owner = this;
    link->id = g_nextLinkId.fetch_add(1);
    link->listener = listener;
    link->channel = channel;
    link->generation = g_generation.load();
    if (listener) {
        link->port = IPCChannel::GetBoundPort(record);
    } else if (record->serverSide == 0) {
        // A client record keeps the address it was made for.
        link->peerHost = record->host != nullptr ? record->host : "";
        link->peerPort = record->port;
        link->port = record->port;
    } else {
        char host[128];  // An IPv6 address with its scope, or a Unix socket's path.
        int port = 0;
        if (IPCChannel::GetPeerAddress(record, host, sizeof host, &port) == 0) {
            link->peerHost = host;
            link->peerPort = port;
        }
        link->port = link->peerPort;
    }
    link->record.store(record);
    return link;
}

std::shared_ptr<Link> ChannelState::LinkOfLocked(IPCSocket1* record) {
    auto found = links.find(record);
    if (found != links.end()) {
        Link& link = *found->second;
        // A link closed by Python stays for the packets of its record still on their way (they
        // are dropped); a record whose closed mark is not set is a new one at the same address.
        bool stale = link.ended.load() || (link.closedHere.load() &&
                                           __atomic_load_n(&record->closed, __ATOMIC_ACQUIRE) == 0);
        if (!stale) {
            return found->second;
        }
    }
    std::shared_ptr<Link> made = NewLink(record, false);
    links[record] = made;
    return made;
}

std::shared_ptr<Link> ChannelState::EnterLocked(IPCSocket1* record, bool listener, bool adopt) {
    auto found = links.find(record);
    if (adopt && found != links.end() && !found->second->tombstone &&
        !found->second->ended.load() && !found->second->closedHere.load()) {
        // The packets of a new connection may reach the dispatch thread before its accept
        // event or its connect's return: they made its link (LinkOfLocked), which stays.
        return found->second;
    }
    if (found != links.end() && found->second->tombstone) {
        // The record ended before its maker got here, and may be gone: its link was made
        // at the end, while it was alive.
        std::shared_ptr<Link> ended = std::move(found->second);
        links.erase(found);
        ended->tombstone = false;
        return ended;
    }
    std::shared_ptr<Link> made = NewLink(record, listener);
    links[record] = made;
    return made;
}

py::object ChannelState::Wrap(const std::shared_ptr<Link>& link, bool cache) {
    if (link == nullptr) {
        return py::none();
    }
    auto found = objects.find(link.get());
    if (found != objects.end()) {
        return found->second;
    }
    py::object object = py::cast(link);
    if (!cache) {
        return object;
    }
    return objects.emplace(link.get(), std::move(object)).first->second;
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

}  // namespace norv::python

// The payload of a received packet, for its memoryview: owns the C packet and frees it (with the
// payload) when the last view goes. Read-only.
namespace {

struct PayloadObject {
    PyObject_HEAD IPCPacket1* packet;
};

void PayloadDealloc(PyObject* self) {
    norv::python::FreePacket()(reinterpret_cast<PayloadObject*>(self)->packet);
    Py_TYPE(self)->tp_free(self);
}

int PayloadGetBuffer(PyObject* self, Py_buffer* view, int flags) {
    IPCPacket1* packet = reinterpret_cast<PayloadObject*>(self)->packet;
    static char empty = 0;
    void* data = packet->data != nullptr ? packet->data : &empty;
    return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(packet->length), 1, flags);
}

PyBufferProcs g_payloadBuffer = {PayloadGetBuffer, nullptr};

}  // namespace

namespace norv::python {

PyTypeObject g_payloadType = [] {
    PyTypeObject type{};
    type.ob_base.ob_base.ob_refcnt = 1;  // Static: never freed.
    type.tp_name = "norv_ipc._Payload";
    type.tp_basicsize = sizeof(PayloadObject);
    type.tp_dealloc = PayloadDealloc;
    type.tp_as_buffer = &g_payloadBuffer;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "The payload of a received packet (the buffer behind Packet.data).";
    return type;
}();

py::object ChannelState::MakePacket(OwnedPacket packet, const std::shared_ptr<Link>& link,
                                    bool ended) {
    py::object made = py::reinterpret_steal<py::object>(PyStructSequence_New(g_packetType));
    if (!made) {
        throw py::error_already_set();
    }
    uint64_t value1 = 0;
    uint32_t value2 = 0;
    uint16_t value3 = 0;
    PyObject* data = nullptr;
    if (packet != nullptr) {
        value1 = packet->value1;
        value2 = packet->value2;
        value3 = packet->value3;
        auto* payload = PyObject_New(PayloadObject, &g_payloadType);
        if (payload != nullptr) {
            payload->packet = packet.release();
            data = PyMemoryView_FromObject(reinterpret_cast<PyObject*>(payload));
            Py_DECREF(payload);  // The view holds it; without a view it frees the packet.
        }
    } else {
        // An end: no payload.
        static PyObject* empty = PyMemoryView_FromMemory(const_cast<char*>(""), 0, PyBUF_READ);
        Py_XINCREF(empty);
        data = empty;
    }
    PyObject* items[] = {
        Wrap(link).release().ptr(),
        PyLong_FromUnsignedLongLong(value1),
        PyLong_FromUnsignedLong(value2),
        PyLong_FromUnsignedLong(value3),
        data,
        PyBool_FromLong(ended ? 1 : 0),
        ended ? EndReasonObject(link->endReason.load()).release().ptr()
              : py::none().release().ptr(),
        PyLong_FromLong(ended ? link->endError.load() : 0),
    };
    bool complete = true;
    for (Py_ssize_t i = 0; i < 8; ++i) {
        complete = complete && items[i] != nullptr;
        PyStructSequence_SET_ITEM(made.ptr(), i, items[i]);  // Null items are let go with it.
    }
    if (!complete) {
        throw py::error_already_set();
    }
    return made;
}
void ChannelState::Report(const char* where, py::error_already_set& error,
                          const std::shared_ptr<Link>& link) {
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
                fn(static_cast<int>(kListenMessage), Wrap(link, false), text);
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
            std::shared_ptr<Link> link;
            {
                std::lock_guard<std::mutex> hold(mutex);
                link = LinkOfLocked(packet->socket);
            }
            if (link->closedHere.load()) {
                return 0;  // Python closed the connection: nothing more of it is delivered.
            }
            try {
                py::object fn = packetFn;
                fn(MakePacket(std::move(packet), link, false));
            } catch (py::error_already_set& error) {
                Report("on_packet", error, link);
            } catch (const std::exception& error) {
                PyErr_SetString(PyExc_RuntimeError, error.what());
                py::error_already_set wrapped;
                Report("on_packet", wrapped, link);
            }
            return 0;
        }
    }
    {
        std::unique_lock<std::mutex> hold(mutex);
        if (closed) {
            return 0;
        }
        std::shared_ptr<Link> link = LinkOfLocked(packet->socket);
        if (link->closedHere.load()) {
            return 0;
        }
        queuedBytes += packet->length + kPacketOverhead;
        queue.push_back(Item{std::move(packet), std::move(link), false});
        queued.store(queue.size(), std::memory_order_release);
        SignalLocked();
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

void ChannelState::OnEnd(IPCSocket1* record, IPCEndReason reason, int code) {
    // The record is freed once this returns: its link lets go of it first, after every call
    // that uses it without the GIL.
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> hold(mutex);
        auto found = links.find(record);
        if (found != links.end()) {
            link = std::move(found->second);
            links.erase(found);
        } else if (!closed) {
            // Ended before its maker entered it: the maker takes this link, made now while the
            // record is alive, and the end is told as any other.
            link = NewLink(record, false);
            link->tombstone = true;
            links[record] = link;
        }
    }
    if (link == nullptr) {
        return;
    }
    if (IPCSocket1* kept = link->record.load()) {
        link->KeepStats(kept);  // In the end handler: the record lives until it returns.
    }
    int open = 0;  // A close by Python came first: its reason stands.
    if (link->endReason.compare_exchange_strong(open, static_cast<int>(reason))) {
        link->endError.store(code);
    }
    link->ended.store(true);
    link->Retire();
    CallbackScope scope(this);
    if (!scope.Entered()) {
        return;
    }
    if (link->closedHere.load()) {
        objects.erase(link.get());
        return;  // Python closed it itself: no end is told.
    }
    if (!pyClosed && endFn) {
        try {
            py::object fn = endFn;
            if (endFnTakesReason) {
                fn(Wrap(link), EndReasonObject(static_cast<int>(reason)), code);
            } else {
                fn(Wrap(link));
            }
        } catch (py::error_already_set& error) {
            Report("on_end", error, link);
        } catch (const std::exception& error) {
            PyErr_SetString(PyExc_RuntimeError, error.what());
            py::error_already_set wrapped;
            Report("on_end", wrapped, link);
        }
    }
    // Without on_packet, the end goes into the queue for recv() (which gives it with
    // ends=True), behind the connection's packets; its Connection object stays cached until
    // recv() reaches it.
    bool queuedEnd = false;
    if (!hasPacketFn.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(mutex);
        if (!closed) {
            queue.push_back(Item{nullptr, link, true});
            queued.store(queue.size(), std::memory_order_release);
            SignalLocked();
            ready.notify_one();
            queuedEnd = true;
        }
    }
    if (!queuedEnd) {
        objects.erase(link.get());
    }
}

int ChannelState::OnEvent(IPCServerListenData1* event) {
    if (event->type == kListenMessage && event->socket == nullptr && t_connectText != nullptr &&
        event->message != nullptr &&
        (std::strncmp(event->message, "TLS handshake", 13) == 0 ||
         std::strncmp(event->message, "connect error: resolve ", 23) == 0)) {
        *t_connectText = event->message;
    }
    // The event holds its record for the call: a new one is entered now, whatever Python does.
    std::shared_ptr<Link> link;
    bool entered = false;
    if (event->socket != nullptr) {
        std::lock_guard<std::mutex> hold(mutex);
        if (event->type == kListenAccepted || event->type == kListenReconnected) {
            if (!closed) {
                link = EnterLocked(event->socket, false, event->type == kListenAccepted);
                entered = true;
            }
        } else {
            auto found = links.find(event->socket);
            if (found != links.end()) {
                link = found->second;
                entered = true;
            }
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
            // A record met only here (a secured peer that may still be refused, the end of one
            // that is gone from the links) gets a link for this call alone.
            if (event->socket != nullptr && link == nullptr) {
                link = NewLink(event->socket, false);
            }
            try {
                py::object fn = eventFn;
                py::object text = event->message != nullptr ? py::object(py::str(event->message))
                                                            : py::object(py::none());
                py::object answer = fn(event->type, Wrap(link, entered), text);
                if ((event->type == kListenHeartbeatDue || event->type == kListenSecured) &&
                    PyObject_IsTrue(answer.ptr()) == 1) {
                    result = 1;
                }
            } catch (py::error_already_set& error) {
                Report("on_event", error, link);
            }
            if (link != nullptr && !entered) {
                link->Retire();  // Its record is not Python's after the call.
            }
        }
    }
    errno = saved;
    return result;
}

// ---- Channel: the Python caller's side ----------------------------------------------------------

Channel::Channel() : state_(std::make_shared<ChannelState>()), generation_(g_generation.load()) {
    if (!Running()) {
        throw std::runtime_error("norv_ipc: the interpreter is exiting");
    }
    std::shared_ptr<ChannelState> state = state_;
    IPCPacketChannel* made = WithoutGil([] { return new IPCPacketChannel(); });
    channel_ = std::shared_ptr<IPCPacketChannel>(made, ChannelDeleter{state});
    state->channel = channel_;
    // The module never keeps a record past its connection's end (see Link), so the library
    // may free them: memory stays flat however many connections come and go.
    channel_->SetFreeEndedRecords(true);
    // Sends return once queued, as pyzmq's do; set_send_queue(0) makes them synchronous.
    channel_->SetSendQueue(kDefaultSendQueue);
    state->sendQueueBytes.store(kDefaultSendQueue);
    state->sendQueuePolicy.store(kSendQueueWait);
    // Installed once, before any listen: the accept thread reads the listen handler only when
    // it starts. The handlers hold the state, not this object.
    channel_->SetListenHandler(
        [state](IPCServerListenData1* event) { return state->OnEvent(event); });
    channel_->SetPacketHandler([state](IPCPacket1* packet) { return state->OnPacket(packet); });
    channel_->SetEndHandler([state](IPCSocket1* record, IPCEndReason reason, int error) {
        state->OnEnd(record, reason, error);
    });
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
    state->objects.clear();
}

bool Channel::Closed() const {
    return channel_ == nullptr || generation_ != g_generation.load();
}

std::shared_ptr<IPCPacketChannel> Channel::Live() const {
    if (Closed()) {
        RaiseClosed();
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
        if (error == EBADF) {
            RaiseClosed();
        }
        RaiseErrno(error);
    }
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> hold(state_->mutex);
        link = state_->EnterLocked(record, true);
    }
    return state_->Wrap(link);
}

ConnectJob::~ConnectJob() {
    if (fd >= 0) {
        close(fd);
    }
}

bool ConnectJob::Done() {
    std::lock_guard<std::mutex> hold(mutex);
    return done;
}

void ConnectJob::Abandon() {
    bool made = false;
    {
        std::lock_guard<std::mutex> hold(mutex);
        abandoned = true;
        made = done && link != nullptr;
    }
    if (made) {
        Channel::CloseLink(*link);
    }
}

py::object ConnectJob::Result() {
    if (!Done()) {
        throw py::value_error("the connect is still in progress");
    }
    if (link == nullptr) {
        if (error == EBADF || (error == ECANCELED && state->pyClosed)) {
            RaiseClosed();
        }
        if ((error == EACCES || error == EPROTO) && !tlsText.empty()) {
            PyObject* args = Py_BuildValue("(is)", error, tlsText.c_str());
            if (args != nullptr) {
                PyErr_SetObject(g_tlsError, args);
                Py_DECREF(args);
            }
            throw py::error_already_set();
        }
        if (error == EHOSTUNREACH && tlsText.rfind("connect error: resolve ", 0) == 0) {
            // The resolver's own reason: OSError(EHOSTUNREACH, "resolve <name>: <reason>").
            PyObject* args = Py_BuildValue("(is)", error, tlsText.c_str() + 15);
            if (args != nullptr) {
                PyErr_SetObject(PyExc_OSError, args);
                Py_DECREF(args);
            }
            throw py::error_already_set();
        }
        RaiseErrno(error);
    }
    return state->Wrap(link);
}

std::shared_ptr<ConnectJob> Channel::StartConnect(int port, const std::string& host,
                                                  bool descriptor) {
    std::shared_ptr<IPCPacketChannel> channel = Live();
    std::shared_ptr<ChannelState> state = state_;
    auto job = std::make_shared<ConnectJob>();
    job->state = state;
    if (descriptor) {
        job->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (job->fd < 0) {
            RaiseErrno(errno);
        }
    }
    // CreateClient blocks until connected and can be stopped only by closing the channel; on
    // a thread of its own it leaves the caller free to take Ctrl-C, or its event loop to run.
    StartHelper([channel, state, job, port, host] {
        std::string text;
        t_connectText = &text;
        IPCSocket1* record = channel->CreateClient(port, host.c_str());
        int error = errno;
        t_connectText = nullptr;
        std::shared_ptr<Link> link;
        if (record != nullptr) {
            std::lock_guard<std::mutex> hold(state->mutex);
            link = state->EnterLocked(record, false, true);
            if (link->peerHost.empty()) {
                link->peerHost = host;  // The peer could not be read from the record.
                link->peerPort = port;
                link->port = port;
            }
        }
        bool abandoned = false;
        {
            std::lock_guard<std::mutex> hold(job->mutex);
            job->done = true;
            job->link = link;
            job->error = error;
            job->tlsText = text;
            abandoned = job->abandoned;
            job->doneCond.notify_all();
            if (job->fd >= 0) {
                uint64_t one = 1;
                // One write of 8 bytes to an eventfd that holds nothing yet cannot fail.
                [[maybe_unused]] ssize_t written = write(job->fd, &one, sizeof one);
            }
        }
        if (abandoned && link != nullptr) {
            LinkUse use(*link);
            if (use.record() != nullptr) {
                link->closedHere.store(true);
                channel->CloseClient(use.record());
            }
        }
    });
    return job;
}

py::object Channel::Connect(int port, const std::string& host) {
    std::shared_ptr<ConnectJob> job = StartConnect(port, host, false);
    for (;;) {
        bool done = WithoutGil([&] {
            std::unique_lock<std::mutex> hold(job->mutex);
            return job->doneCond.wait_for(hold, kConnectSlice, [&] { return job->done; });
        });
        if (done) {
            return job->Result();
        }
        if (PyErr_CheckSignals() != 0) {
            job->Abandon();
            throw py::error_already_set();
        }
    }
}

void Channel::Send(Link& link, py::handle data, py::handle value1, py::handle value2,
                   py::handle value3) {
    Write(link, data, value1, value2, value3, false);
}

bool Channel::TrySend(Link& link, py::handle data, py::handle value1, py::handle value2,
                      py::handle value3) {
    return Write(link, data, value1, value2, value3, true);
}

bool Channel::Write(Link& link, py::handle data, py::handle value1, py::handle value2,
                    py::handle value3, bool tryOnly) {
    IPCPacket1 packet{};
    packet.value1 = ToUnsigned(value1, UINT64_MAX, "value1");
    packet.value2 = static_cast<uint32_t>(ToUnsigned(value2, UINT32_MAX, "value2"));
    packet.value3 = static_cast<uint16_t>(ToUnsigned(value3, UINT16_MAX, "value3"));
    std::shared_ptr<IPCPacketChannel> channel = Live();
    if (link.owner != state_.get()) {
        throw py::value_error(tryOnly ? "try_send(): the connection belongs to another channel"
                                      : "send(): the connection belongs to another channel");
    }
    if (link.listener) {
        // A listening socket carries no packets: queued for it, the frame's failed write
        // would end the listener. ENOTCONN, as socket.send() on a listening socket.
        RaiseErrno(ENOTCONN);
    }
    std::optional<LinkUse> use;
    use.emplace(link);
    if (use->record() == nullptr) {
        RaiseErrno(EPIPE);  // The connection ended, or was closed.
    }
    packet.socket = use->record();
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
        throw py::error_already_set();
    }
    // The buffer stays exported (a bytearray cannot be resized) until it is released below.
    packet.data = static_cast<char*>(view.buf);
    packet.length = static_cast<uint64_t>(view.len);
    int error = 0;
    bool sent = false;
    if (tryOnly) {
        // It never waits: the GIL stays with the caller.
        sent = channel->TryWritePacket(packet.socket, packet.data, packet.length, packet.value1,
                                       packet.value2, packet.value3);
        error = errno;
    } else if (state_->sendQueueBytes.load() != 0 &&
               state_->sendQueuePolicy.load() == kSendQueueWait) {
        // Queued sends wait for room here rather than inside the library, so that Ctrl-C can
        // interrupt a send to a peer that stopped reading: the frame is queued whole or not at
        // all. The first try keeps to the library's own queueing (it never waits).
        sent = WithoutGil([&] {
            bool done = channel->TryWritePacket(packet.socket, packet.data, packet.length,
                                                packet.value1, packet.value2, packet.value3);
            error = errno;
            return done;
        });
        if (!sent && error == EAGAIN) {
            const int fd = packet.socket->fd;
            use.reset();  // Given back for the wait: an end need not wait for this call.
            try {
                sent = WaitAndQueue(link, fd, packet, &error);
            } catch (...) {
                PyBuffer_Release(&view);
                throw;
            }
        }
    } else {
        sent = WithoutGil([&] {
            bool done = channel->WritePacket(&packet);
            error = errno;
            return done;
        });
    }
    PyBuffer_Release(&view);
    if (sent) {
        return true;
    }
    if (Closed() || state_->closed) {
        RaiseClosed();
    }
    if (tryOnly && error == EAGAIN) {
        return false;  // No room in the connection's send queue: nothing was queued.
    }
    // The peer went away, or the library already let go of the descriptor: a broken pipe
    // either way, as a socket says.
    if (error == EBADF || error == ENOTCONN) {
        error = EPIPE;
    }
    RaiseErrno(error);
}

bool Channel::WaitAndQueue(Link& link, int fd, const IPCPacket1& packet, int* error) {
    using Clock = std::chrono::steady_clock;
    const int timeoutMs = state_->sendTimeoutMs.load();
    const Clock::time_point deadline = timeoutMs > 0
                                           ? Clock::now() + std::chrono::milliseconds(timeoutMs)
                                           : Clock::time_point::max();
    // After a wake that brought no room (the send thread had not written yet), the next waits
    // sleep for a growing time instead of on the socket, which may stay writable meanwhile.
    int backoffMs = 0;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            *error = ETIMEDOUT;
            return false;
        }
        int waitMs = kSendSliceMs;
        if (deadline != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            waitMs = static_cast<int>(std::min<int64_t>(waitMs, left));
        }
        const bool writable = WithoutGil([&] {
            if (backoffMs > 0) {
                poll(nullptr, 0, std::min(waitMs, backoffMs));
                return false;
            }
            // The socket turns writable as the peer takes bytes: the send thread then moves
            // queued bytes to it, which makes room.
            pollfd watch{fd, POLLOUT, 0};
            return poll(&watch, 1, waitMs) > 0;
        });
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();  // Nothing of the frame was queued.
        }
        std::shared_ptr<IPCPacketChannel> channel = Live();
        LinkUse use(link);
        if (use.record() == nullptr) {
            *error = EPIPE;
            return false;
        }
        bool sent = WithoutGil([&] {
            bool done = channel->TryWritePacket(use.record(), packet.data, packet.length,
                                                packet.value1, packet.value2, packet.value3);
            *error = errno;
            return done;
        });
        if (sent || *error != EAGAIN) {
            return sent;
        }
        if (writable || backoffMs > 0) {
            backoffMs = backoffMs == 0 ? 1 : std::min(backoffMs * 2, kSendSliceMs);
        }
    }
}

void Channel::SetSendQueue(uint64_t bytes) {
    Live()->SetSendQueue(bytes);
    state_->sendQueueBytes.store(bytes);
}

void Channel::SetSendTimeout(int milliseconds) {
    Live()->SetSendTimeout(milliseconds);
    state_->sendTimeoutMs.store(milliseconds > 0 ? milliseconds : 0);
}

void Channel::SetSendQueuePolicy(int policy) {
    if (policy != kSendQueueWait && policy != kSendQueueDrop && policy != kSendQueueEnd) {
        throw py::value_error(
            "set_send_queue_policy: policy must be SEND_QUEUE_WAIT, SEND_QUEUE_DROP or "
            "SEND_QUEUE_END");
    }
    Live()->SetSendQueuePolicy(policy);
    state_->sendQueuePolicy.store(policy);
}

py::object Channel::Recv(py::handle timeout, bool ends) {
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
    if (generation_ != g_generation.load()) {
        RaiseClosed();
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
                state->takenCount.store(state->taken.size(), std::memory_order_relaxed);
            } else {
                state->UnsignalLocked();
            }
            closed = state->closed;
        }
        if (!state->taken.empty()) {
            ChannelState::Item item = std::move(state->taken.front());
            state->taken.pop_front();
            state->takenCount.store(state->taken.size(), std::memory_order_relaxed);
            if (state->taken.empty() && state->wakeFd.load(std::memory_order_relaxed) >= 0) {
                std::lock_guard<std::mutex> hold(state->mutex);
                if (state->queue.empty()) {
                    state->UnsignalLocked();
                }
            }
            if (!item.end) {
                state->Took(item.packet->length + ChannelState::kPacketOverhead);
                return state->MakePacket(std::move(item.packet), item.link, false);
            }
            // The connection's last item: its Connection object leaves the cache.
            py::object made;
            if (ends) {
                made = state->MakePacket(nullptr, item.link, true);
            }
            state->objects.erase(item.link.get());
            if (ends) {
                return made;
            }
            continue;
        }
        if (closed) {
            RaiseClosed();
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

int Channel::FileNo() {
    Live();
    int fd = state_->wakeFd.load();
    if (fd >= 0) {
        return fd;
    }
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        RaiseErrno(errno);
    }
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->wakeFd.store(fd);
    if (!state_->queue.empty() || state_->takenCount.load() > 0 || state_->closed) {
        state_->SignalLocked();
    }
    return fd;
}

bool Channel::Pending() const {
    return Closed() || !state_->taken.empty() || state_->queued.load(std::memory_order_acquire) > 0;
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
    // In a child after fork the mutex may have been held by a thread of the parent.
    if (!fn.is_none() && generation_ == g_generation.load()) {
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
    // A callback with three positional parameters (connection, reason, error) is given the
    // reason; any other (one that takes only the connection, as before reasons were told, or
    // only *args) keeps being called with the connection alone, and so does one whose
    // signature cannot be read.
    bool takesReason = false;
    if (!fn.is_none()) {
        try {
            py::module_ inspect = py::module_::import("inspect");
            py::object positionalOnly = inspect.attr("Parameter").attr("POSITIONAL_ONLY");
            py::object positional = inspect.attr("Parameter").attr("POSITIONAL_OR_KEYWORD");
            py::object parameters = inspect.attr("signature")(fn).attr("parameters");
            int count = 0;
            for (py::handle parameter : parameters.attr("values")()) {
                py::object kind = parameter.attr("kind");
                if (kind.equal(positionalOnly) || kind.equal(positional)) {
                    ++count;
                }
            }
            takesReason = count >= 3;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) {
                throw;
            }
        }
    }
    state_->endFnTakesReason = takesReason;
    state_->hasEndFn.store(!fn.is_none(), std::memory_order_release);
    state_->endFn = fn.is_none() ? py::object() : std::move(fn);
}

void Channel::SetEventFn(py::object fn) {
    CheckCallable(fn);
    state_->hasEventFn.store(!fn.is_none(), std::memory_order_release);
    state_->eventFn = fn.is_none() ? py::object() : std::move(fn);
}

void Channel::CloseLink(Link& link) {
    std::shared_ptr<IPCPacketChannel> channel = link.channel.lock();
    if (channel == nullptr || link.listener) {
        return;
    }
    {
        LinkUse use(link);
        if (use.record() == nullptr || link.closedHere.exchange(true)) {
            return;  // Ended, closed already, or its channel is closed or of the parent.
        }
        // This side ends it: that reason stands, whatever the peer does meanwhile (the library
        // tells no end for a connection the application closed).
        int open = 0;
        link.endReason.compare_exchange_strong(open, static_cast<int>(kEndClosedHere));
        // In use meanwhile: the end of the connection waits for this call.
        WithoutGil([&] {
            // Before the close: once it returned, the library may free the record at any time.
            link.KeepStats(use.record(), true);
            channel->CloseClient(use.record());
        });
    }
    link.Retire();
    // No end is told for it: its Connection object leaves the cache now. The state is alive:
    // the channel's handlers hold it.
    auto* state = const_cast<ChannelState*>(link.owner);
    state->objects.erase(&link);
    WithoutGil([&] { channel.reset(); });
}

void Channel::Close() {
    if (channel_ == nullptr) {
        return;
    }
    if (generation_ != g_generation.load()) {
        // A channel of the parent, in a child after fork: its threads are not here, and its
        // locks may have been held by them. Nothing of the library is touched; the C++ channel
        // and what its handlers hold are left as they are, and only Python's references go.
        new std::shared_ptr<IPCPacketChannel>(std::move(channel_));
        state_->pyClosed = true;
        state_->objects.clear();
        state_->taken.clear();
        return;
    }
    // Only locals from here on: while the GIL is released below, another thread may release
    // the last reference to this object.
    std::shared_ptr<ChannelState> state = state_;
    std::shared_ptr<IPCPacketChannel> channel = std::move(channel_);
    state->pyClosed = true;
    std::deque<ChannelState::Item> dropped;
    std::vector<std::shared_ptr<Link>> links;
    {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->closed = true;
        dropped.swap(state->queue);
        state->queued.store(0, std::memory_order_relaxed);
        state->queuedBytes = 0;
        state->takenBytes.store(0, std::memory_order_relaxed);
        for (auto& entry : state->links) {
            links.push_back(std::move(entry.second));
        }
        state->links.clear();
        // Waiters on fileno() wake, and find the channel closed.
        int fd = state->wakeFd.load();
        if (fd >= 0 && !state->signalled) {
            uint64_t one = 1;
            if (write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
                state->signalled = true;
            }
        }
    }
    // No new call may use a record. A call in progress on another thread keeps its record
    // from being freed by the close: the records of this close are then kept.
    bool inUse = false;
    for (const std::shared_ptr<Link>& link : links) {
        link->record.store(nullptr);
        inUse = inUse || link->inUse.load() > 0;
    }
    if (inUse) {
        channel->SetFreeEndedRecords(false);
    }
    state->ready.notify_all();
    state->room.notify_all();
    WithoutGil([&] {
        channel->Close();
        for (const std::shared_ptr<Link>& link : links) {
            link->Retire();
        }
        dropped.clear();
    });
    state->objects.clear();
    state->taken.clear();
    state->takenCount.store(0);
    // Waits for the channel's threads, unless other calls still use it (the last of them
    // does), or this runs on one of them (a helper does).
    channel.reset();
}

void Channel::CloseAll() {
    g_running.store(false, std::memory_order_release);
    for (;;) {
        Channel* open = nullptr;
        {
            std::lock_guard<std::mutex> hold(g_registryMutex);
            for (Channel* channel : g_channels) {
                if (channel->channel_ != nullptr) {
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
    // reference, which starts a helper); no new one starts. Then the helpers go, and the
    // releases of thread states by the threads they end.
    WithoutGil([] {
        for (;;) {
            WaitForPythonUsers();
            std::vector<Helper> helpers;
            {
                std::lock_guard<std::mutex> hold(g_helpersMutex);
                DropParentHelpersLocked();
                helpers.swap(g_helpers);
            }
            if (helpers.empty()) {
                break;
            }
            for (Helper& helper : helpers) {
                helper.thread.join();
            }
        }
        g_statesReleasable.store(false);
        WaitForPythonUsers();
    });
}

void Channel::WatchForks() {
    static bool installed = [] {
        return pthread_atfork(nullptr, nullptr, &AfterForkInChild) == 0;
    }();
    (void)installed;
}

}  // namespace norv::python
