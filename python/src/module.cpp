// The extension module norv_ipc._norv_ipc (the norv_ipc package re-exports it): PacketChannel,
// Connection and Packet over the library's packet channel, the exceptions, the event kinds,
// __version__, the atexit hook that ends every channel before the interpreter goes, and the
// fork handler that leaves a child's copies of them dead. One bind function per class.
#include <norv/ipc.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "channel.h"
#include "gil.h"

namespace py = pybind11;
using norv::python::Channel;
using norv::python::Link;

namespace {

// Both pointers are filled while the module is set up, by BindChannel and BindConnection, and
// serve the type checks of the fast-call methods, which get no argument checking from pybind11.
// They hold no reference of their own; the classes, as attributes of the module, keep the type
// objects alive.
PyTypeObject* g_channelType = nullptr;
PyTypeObject* g_connectionType = nullptr;

// The C++ object inside an instance of a bound class (or of a Python subclass of it); null when
// its __init__ has not run.
template <class T>
T* Unwrap(PyObject* object) {
    // The cast is unchecked, so the caller must first have proved with PyObject_TypeCheck that
    // object is an instance of the bound class or of a subclass. On any other object this would
    // read foreign memory as pybind11's instance layout.
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    // A null type asks for the first C++ value of the instance without a type lookup, which fits
    // because the type check came first. The false asks for no exception, so an instance without
    // its C++ object gives a null pointer that the caller must test.
    return instance->get_value_and_holder(nullptr, false).value_ptr<T>();
}

// The arguments of a fast call sorted into the slots of the parameter names: the positional ones
// first, then the keywords. False, with TypeError set, for too many, an unknown name or a
// parameter given twice; slots not given stay null.
template <size_t N>
bool SortArguments(const char* function, const char* const (&names)[N], PyObject* const* args,
                   Py_ssize_t count, PyObject* keywordNames, PyObject* (&given)[N]) {
    // This has to come before the copy below, since given has just N slots. send() with six
    // positional arguments has N = 5 and count = 6 and stops here with "takes at most 5 arguments
    // (6 given)".
    if (count > static_cast<Py_ssize_t>(N)) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", function, N,
                     N == 1 ? "" : "s", count);
        return false;
    }
    // The slots take borrowed references: nothing is counted up here, and nothing has to be
    // released on the error returns. The interpreter keeps the arguments alive until the fast call
    // returns.
    for (Py_ssize_t i = 0; i < count; ++i) {
        given[i] = args[i];
    }
    // The interpreter passes a null tuple for a call without keywords, so the size is asked for
    // only when there is one. count covers the positional arguments alone.
    Py_ssize_t keywords = keywordNames != nullptr ? PyTuple_GET_SIZE(keywordNames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(keywordNames, k);
        // N stands for "not found": the search loop runs while slot still equals N and so ends at
        // the first match, and a slot that is still N afterwards means an unknown name.
        size_t slot = N;
        for (size_t i = 0; i < N && slot == N; ++i) {
            if (PyUnicode_CompareWithASCIIString(name, names[i]) == 0) {
                slot = i;
            }
        }
        if (slot == N) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                         name);
            return false;
        }
        // A filled slot means that a positional argument already took the parameter. In send(c, d,
        // connection=x) the two positional ones fill slots 0 and 1, then the keyword finds slot 0
        // taken and the call fails.
        if (given[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                         names[slot]);
            return false;
        }
        // In a fast call the keyword values follow the positional ones in the same array, in the
        // order of the names. For send(c, d, value2=7), count is 2 and k is 0, so args[2], the 7,
        // goes to slot 3, and slot 2 (value1) stays null for the caller to fill with a default.
        given[slot] = args[count + k];
    }
    return true;
}

// The Channel of self, or null with TypeError set.
Channel* ChannelOf(PyObject* self, const char* function) {
    // The type check guards the cast inside Unwrap and has to stay in front of it. An object made
    // by PacketChannel.__new__(PacketChannel) alone passes the check but holds no Channel, so both
    // cases end in the same null and the same TypeError.
    Channel* channel = PyObject_TypeCheck(self, g_channelType) ? Unwrap<Channel>(self) : nullptr;
    if (channel == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s(): not an initialised PacketChannel", function);
    }
    return channel;
}

// The result of call() (a new reference), or null with the Python error set. Only the exceptions
// that mean a failure are turned into Python errors; anything else (the unwinding of a thread
// that the interpreter ends at exit) passes on.
template <class F>
PyObject* Guarded(F&& call) {
    // The order of the handlers matters: both pybind11 exceptions derive from std::exception, so
    // with the general handler first a ValueError or an OSError would reach Python as a plain
    // RuntimeError. The fast-call methods need this wrapper because the interpreter calls them
    // directly, without pybind11's own translation of exceptions.
    try {
        return call();
    } catch (py::error_already_set& error) {
        // The exception object carries the Python error it was thrown with; restore() hands that
        // back to the interpreter, type and traceback included, where the null returned below
        // makes the caller look for it.
        error.restore();
    } catch (py::builtin_exception& error) {
        error.set_error();  // ValueError, TypeError, ... as pybind11 names them.
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    // Reached only from a handler, so a Python error is set by now. A null without one would make
    // the interpreter raise SystemError.
    return nullptr;
}

// The first line, closed by "--" and an empty line, is the form from which CPython takes the
// signature that help() and inspect.signature show. Nothing ties it to the code: the names and
// their order must be kept equal to kNames in FastWrite, and the defaults to the zero used there.
constexpr const char* kSendDoc =
    "send($self, connection, data, value1=0, value2=0, value3=0)\n--\n\n"
    "Sends one packet of data (any object of the buffer protocol) with the three values on\n"
    "connection. Returns once it is queued (the send queue, 4 MiB by default; a full one\n"
    "waits, up to the send timeout, or as set_send_queue_policy says), or with\n"
    "set_send_queue(0) once every byte went out; the GIL is released while it waits.\n"
    "BlockingIOError for a full queue under SEND_QUEUE_DROP; BrokenPipeError or\n"
    "ConnectionResetError when the connection is gone; ChannelClosed when the channel is;\n"
    "OSError(ENOTCONN) for the listener's Connection; ValueError for a connection of another\n"
    "channel.";

constexpr const char* kTrySendDoc =
    "try_send($self, connection, data, value1=0, value2=0, value3=0)\n--\n\n"
    "Queues one packet on connection's send queue, whole or not at all, and never waits (not\n"
    "for room, not for the peer, not for another thread's send): True once queued, False when\n"
    "the queue lacks room for it (nothing queued; the connection goes on), whatever\n"
    "set_send_queue_policy says. For a fan-out that skips a client that stops reading.\n"
    "OSError(ENOTSUP) after set_send_queue(0); otherwise the errors of send().";

// PacketChannel.send, try_send and recv are plain fast-call methods: they are the calls a loop
// makes for every message, and the generic argument handling of a bound function took about a
// quarter of a send. send and try_send share their arguments; function names the one called.
template <bool kTry>
PyObject* FastWrite(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* names) {
    // The order here is the order of positional arguments and fixes the meaning of each index of
    // given below: 0 connection, 1 data, 2 to 4 the three values. A new parameter needs its name
    // here, a larger given, and an entry in both doc strings.
    static const char* const kNames[] = {"connection", "data", "value1", "value2", "value3"};
    const char* function = kTry ? "try_send" : "send";
    PyObject* given[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    if (!SortArguments(function, kNames, args, count, names, given)) {
        return nullptr;
    }
    // SortArguments does not know which parameters are required; it leaves a missing one null.
    // connection and data must be tested here, before they are used as objects.
    if (given[0] == nullptr || given[1] == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() needs connection and data", function);
        return nullptr;
    }
    // Must precede the Unwrap of given[0] below, which takes the object's layout on trust.
    // Subclasses of Connection pass.
    if (!PyObject_TypeCheck(given[0], g_connectionType)) {
        PyErr_Format(PyExc_TypeError, "%s(): connection must be a norv_ipc.Connection", function);
        return nullptr;
    }
    Channel* channel = ChannelOf(self, function);
    if (channel == nullptr) {
        return nullptr;
    }
    // The Link is borrowed from the Connection object, which the caller's argument reference keeps
    // alive for the whole call, also while a waiting send has given up the GIL.
    Link* connection = Unwrap<Link>(given[0]);
    if (connection == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s(): not an initialised Connection", function);
        return nullptr;
    }
    // Made on the first call, under the GIL, and kept for the life of the process, so that a send
    // with omitted values creates no new object for them. Each of the two instantiations of the
    // template has its own.
    static PyObject* zero = PyLong_FromLong(0);
    // Send and TrySend report failures as C++ exceptions, and these must not pass into the
    // interpreter's C code. Guarded turns them into a Python error and a null result. The captures
    // by reference are fine because the lambda runs before this function returns.
    return Guarded([&]() -> PyObject* {
        py::handle value1 = given[2] != nullptr ? given[2] : zero;
        py::handle value2 = given[3] != nullptr ? given[3] : zero;
        py::handle value3 = given[4] != nullptr ? given[4] : zero;
        // A full queue is an ordinary answer for try_send: it comes back as the Python value
        // False, not as an exception. send has no such answer, so its result is None and
        // everything else is an error.
        if (kTry) {
            return PyBool_FromLong(
                channel->TrySend(*connection, given[1], value1, value2, value3) ? 1 : 0);
        }
        channel->Send(*connection, given[1], value1, value2, value3);
        Py_RETURN_NONE;
    });
}

// The first line is the signature that Python's help shows, as for send; its names and defaults
// must match kNames and the handling of missing arguments in FastRecv.
constexpr const char* kRecvDoc =
    "recv($self, timeout=None, ends=False)\n--\n\n"
    "The next packet that arrived while no on_packet callback was set, or None after timeout\n"
    "seconds (None: wait for one; 0: do not wait). With ends=True the end of a connection comes\n"
    "as a Packet of its own, after the connection's last packet, with ended True and empty\n"
    "data. Waits without the GIL; Ctrl-C interrupts it. ChannelClosed once the channel is\n"
    "closed.";

// Both parameters are optional, so unlike in FastWrite no slot is tested for being required: a
// missing timeout becomes None, which waits without limit, and a missing ends becomes false.
PyObject* FastRecv(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* names) {
    static const char* const kNames[] = {"timeout", "ends"};
    PyObject* given[2] = {nullptr, nullptr};
    if (!SortArguments("recv", kNames, args, count, names, given)) {
        return nullptr;
    }
    Channel* channel = ChannelOf(self, "recv");
    if (channel == nullptr) {
        return nullptr;
    }
    // Any object is accepted and judged by its truth value. A __bool__ that raises gives -1 with
    // the Python error already set, so that case returns null directly and must not be mistaken
    // for true.
    int ends = given[1] != nullptr ? PyObject_IsTrue(given[1]) : 0;
    if (ends < 0) {
        return nullptr;
    }
    return Guarded([&] {
        // release() passes the reference held by the returned object on to the interpreter. With
        // ptr() alone the temporary would drop its reference at the end of the statement and
        // Python would receive an object that may already be freed.
        return channel
            ->Recv(given[0] != nullptr ? py::handle(given[0]) : py::handle(Py_None), ends != 0)
            .release()
            .ptr();
    });
}

std::string Describe(const Link& link) {
    std::string text = "<norv_ipc.Connection ";
    if (link.listener) {
        text += "listening port=" + std::to_string(link.port);
    } else if (!link.peerHost.empty()) {
        text += "peer=" + link.peerHost + ":" + std::to_string(link.peerPort);
    } else {
        text += "peer unknown";
    }
    // ended is tested first, so a connection that Python closed and that has also ended shows "
    // ended"; " closed" appears only between the two.
    if (link.ended.load()) {
        text += " ended";
    } else if (link.closedHere.load()) {
        text += " closed";
    }
    return text + " #" + std::to_string(link.id) + ">";
}

// The constants: the kinds of on_event(kind, connection, text), set_tls(verify_peer=...) and
// set_send_queue_policy(policy).
void BindConstants(py::module_& m) {
    // The event kinds are cast so that Python gets plain ints, which needs no enum type registered
    // with pybind11.
    m.attr("LISTEN_ACCEPTING") = static_cast<int>(kListenAccepting);
    m.attr("LISTEN_ACCEPTED") = static_cast<int>(kListenAccepted);
    m.attr("LISTEN_HEARTBEAT_DUE") = static_cast<int>(kListenHeartbeatDue);
    m.attr("LISTEN_HEARTBEAT_TICK") = static_cast<int>(kListenHeartbeatTick);
    m.attr("LISTEN_MESSAGE") = static_cast<int>(kListenMessage);
    m.attr("LISTEN_RECONNECTED") = static_cast<int>(kListenReconnected);
    m.attr("LISTEN_REJECTED") = static_cast<int>(kListenRejected);
    m.attr("LISTEN_SECURED") = static_cast<int>(kListenSecured);
    m.attr("TLS_VERIFY_NONE") = norv::kTlsVerifyNone;
    m.attr("TLS_VERIFY_OPTIONAL") = norv::kTlsVerifyOptional;
    m.attr("TLS_VERIFY_REQUIRED") = norv::kTlsVerifyRequired;
    m.attr("DEFAULT_SEND_QUEUE") = norv::python::kDefaultSendQueue;
    m.attr("SEND_QUEUE_WAIT") = norv::kSendQueueWait;
    m.attr("SEND_QUEUE_DROP") = norv::kSendQueueDrop;
    m.attr("SEND_QUEUE_END") = norv::kSendQueueEnd;
}

// norv_ipc.EndReason: IPCEndReason as an IntEnum, its names without the k prefix in Python's
// style. Kept for the life of the process (the end packets are given its members).
void BindEndReason(py::module_& m) {
    // The table is the full list of members: a reason added to the library gets no name in Python
    // until it has a row here.
    const std::pair<const char*, norv::IPCEndReason> reasons[] = {
        {"PEER_CLOSED", norv::kEndPeerClosed},
        {"PEER_RESET", norv::kEndPeerReset},
        {"SEND_TIMEOUT", norv::kEndSendTimeout},
        {"IDLE_TIMEOUT", norv::kEndIdleTimeout},
        {"FRAME_REFUSED", norv::kEndFrameRefused},
        {"CLOSED_HERE", norv::kEndClosedHere},
        {"TLS_ERROR", norv::kEndTlsError},
        {"TLS_TRUNCATED", norv::kEndTlsTruncated},
        {"OUT_OF_MEMORY", norv::kEndOutOfMemory},
        {"SEND_ERROR", norv::kEndSendError},
        {"SEND_QUEUE_FULL", norv::kEndSendQueueFull},
    };
    // The functional form of IntEnum takes (name, value) pairs. Each value is the library's own
    // number, so EndReason.PEER_CLOSED compares equal to the int of kEndPeerClosed.
    py::list members;
    for (const auto& [name, value] : reasons) {
        members.append(py::make_tuple(name, static_cast<int>(value)));
    }
    // Without the module argument, enum would guess the home of the class from the calling Python
    // frame, which is not this module's. The name given here is where pickle looks the class up
    // again, so the package has to export EndReason.
    py::object type = py::module_::import("enum").attr("IntEnum")("EndReason", members,
                                                                  py::arg("module") = "norv_ipc");
    type.attr("__doc__") =
        "Why a connection ended: Packet.end_reason of an end, and on_end's reason.";
    // inc_ref() adds a reference that belongs to the global and is not given back, so the pointer
    // stays valid after the local variable goes and even if someone deletes the module's
    // attribute.
    norv::python::g_endReasonType = type.inc_ref().ptr();
    m.attr("EndReason") = type;
}

// ChannelClosed and TLSError, both OSError subclasses (errno and strerror as OSError's).
void BindErrors(py::module_& m) {
    // The call returns a new reference, which the global keeps for code that raises the exception
    // later. With OSError as the base, existing handlers for OSError catch it, and the two
    // arguments errno and strerror fill the attributes of those names.
    norv::python::g_channelClosed = PyErr_NewExceptionWithDoc(
        "norv_ipc.ChannelClosed",
        "A call on a closed channel (errno EBADF), or on a channel of the parent process in a "
        "child after fork.",
        PyExc_OSError, nullptr);
    norv::python::g_tlsError = PyErr_NewExceptionWithDoc(
        "norv_ipc.TLSError",
        "connect() failed in the TLS handshake: errno EACCES (a certificate failed the check) "
        "or EPROTO; strerror carries the library's reason, with the verify text.",
        PyExc_OSError, nullptr);
    // A null result comes with a Python error set; error_already_set picks that up, and the import
    // of the module fails with it. Going on would leave a null type for later raises.
    if (norv::python::g_channelClosed == nullptr || norv::python::g_tlsError == nullptr) {
        throw py::error_already_set();
    }
    // The borrow takes a second reference for the module's attribute, so the one held by the
    // global stays its own. A steal here would leave both relying on a single reference.
    m.attr("ChannelClosed") = py::reinterpret_borrow<py::object>(norv::python::g_channelClosed);
    m.attr("TLSError") = py::reinterpret_borrow<py::object>(norv::python::g_tlsError);
}

// Connection.stats(): the counters by name; end_reason None while the connection is open.
py::dict ConnectionStatsDict(const norv::IPCConnectionStats& s) {
    // Serves both the live counters and the kept ones, so stats() has the same keys before and
    // after the end of a connection. The keys are also listed in the doc string of
    // Connection.stats, which has to follow a change here.
    py::dict d;
    d["packets_received"] = s.packetsReceived;
    d["packets_sent"] = s.packetsSent;
    d["bytes_received"] = s.bytesReceived;
    d["bytes_sent"] = s.bytesSent;
    d["frames_refused"] = s.framesRefused;
    d["heartbeats_received"] = s.heartbeatsReceived;
    d["heartbeats_sent"] = s.heartbeatsSent;
    d["send_queue_bytes"] = s.sendQueueBytes;
    d["receive_queue_bytes"] = s.receiveQueueBytes;
    d["system_unsent_bytes"] = s.systemUnsentBytes;
    d["connected_at_ms"] = s.connectedAtMs;
    d["last_received_ms"] = s.lastReceivedMs;
    d["last_sent_ms"] = s.lastSentMs;
    d["rtt_us"] = s.rttMicroseconds;
    d["tls_version"] = s.tlsVersion;
    d["tls_suite"] = s.tlsSuite;
    // Goes through the same helper as Connection.end_reason, so both give an EndReason member, or
    // None while the connection is open.
    d["end_reason"] = norv::python::EndReasonObject(static_cast<int>(s.endReason));
    return d;
}

// The counters of link: read from its record while it is Python's, else as they were kept
// when its end was told or Connection.close() ended it. ChannelClosed when there are none: its
// channel closed first (or it is a connection of the parent process).
py::dict LinkStats(Link& link) {
    {
        // The block ends the LinkUse before statsMutex is taken, so this function does not hold
        // both at once. The record pointer belongs to the scope of use and must not be carried out
        // of it.
        norv::python::LinkUse use(link);
        if (use.record() != nullptr) {
            norv::IPCConnectionStats now{};
            norv::IPCChannel::GetConnectionStats(use.record(), &now);
            return ConnectionStatsDict(now);
        }
    }
    // The lock covers the test of statsKept and the reading of keptStats together, so that the
    // counters are not read while another thread is still writing them. The wait happens with the
    // GIL held; a thread that owns statsMutex elsewhere must not ask for the GIL before letting
    // go, or the two would block each other.
    std::lock_guard<std::mutex> hold(link.statsMutex);
    // RaiseClosed leaves by an exception. Without this test a connection with no record and no
    // kept counters would return a dict of values that nobody filled in.
    if (!link.statsKept) {
        norv::python::RaiseClosed();
    }
    return ConnectionStatsDict(link.keptStats);
}

// PacketChannel.stats(): the channel's totals by name.
py::dict ChannelStatsDict(Channel& channel) {
    // The braces start every total at zero, so a field that the library leaves alone does not show
    // stray memory.
    norv::IPCChannelStats t{};
    // Live() is what raises ChannelClosed on a closed channel, before any dict is built. Its
    // result is a temporary that lasts to the end of this statement, hence the copy into t.
    channel.Live()->GetChannelStats(&t);
    py::dict d;
    d["connections_open"] = t.connectionsOpen;
    d["connections_accepted"] = t.connectionsAccepted;
    d["connections_refused"] = t.connectionsRefused;
    d["connections_ended"] = t.connectionsEnded;
    d["packets_received"] = t.packetsReceived;
    d["packets_sent"] = t.packetsSent;
    d["bytes_received"] = t.bytesReceived;
    d["bytes_sent"] = t.bytesSent;
    d["send_queue_high_water_bytes"] = t.sendQueueHighWaterBytes;
    d["receive_queue_high_water_bytes"] = t.receiveQueueHighWaterBytes;
    return d;
}

void BindConnection(py::module_& m) {
    // The shared_ptr holder lets the channel's C++ side and Python own a Link together, so a
    // Connection object stays readable after its connection is gone. No constructor is bound:
    // Python code gets these objects from a channel. The properties for state that changes later
    // read it with load(), since other threads may write it meanwhile.
    py::class_<Link, std::shared_ptr<Link>>(
        m, "Connection",
        "One endpoint of a channel: its listening socket or a connection. Made by the channel; "
        "compared and hashed by identity of the endpoint.")
        .def_property_readonly(
            "port", [](const Link& c) { return c.port; },
            "The bound port of a listener; the peer's port of a connection.")
        .def_property_readonly(
            "peer",
            [](const Link& c) -> py::object {
                // The test is on the host, not on listener, so a connection whose peer address is
                // unknown gives None as well, in step with "peer unknown" in its repr.
                if (c.peerHost.empty()) {
                    return py::none();
                }
                return py::make_tuple(c.peerHost, c.peerPort);
            },
            "(host, port) of the peer; None for a listener. Kept after the end.")
        .def_property_readonly(
            "listener", [](const Link& c) { return c.listener; },
            "Whether this is the channel's listening socket.")
        .def_property_readonly(
            "end_reason",
            [](const Link& c) {
                // A connection Python closed tells CLOSED_HERE once the library ended it.
                return norv::python::EndReasonObject(c.endReason.load());
            },
            "Why the connection ended (an EndReason); None while open.")
        .def_property_readonly(
            "end_error", [](const Link& c) { return c.endError.load(); },
            "The system's error code (errno) behind the end; 0 while open and where none.")
        .def_property_readonly(
            "ended", [](const Link& c) { return c.ended.load(); },
            "Whether the connection ended (the peer went, or the channel ended it).")
        .def_property_readonly(
            "closed", [](const Link& c) { return c.record.load() == nullptr; },
            "Whether the connection can no longer be used: ended, closed, or its channel "
            "closed.")
        .def_property_readonly(
            "identity",
            [](Link& c) -> py::object {
                // use has to live until the identity has been copied out, because GetPeerIdentity
                // works on its record. Every failure becomes None here, whatever its cause;
                // peer_identity() makes the same call and tells the causes apart by errno.
                norv::python::LinkUse use(c);
                char text[512];
                if (use.record() == nullptr ||
                    norv::IPCChannel::GetPeerIdentity(use.record(), text, sizeof text) != 0) {
                    return py::none();
                }
                return py::str(text);
            },
            "The verified certificate of a TLS peer, \"sha256=<hex>;subject=<name>\"; None for a "
            "plaintext or ended connection, or a peer that sent none.")
        .def(
            "peer_identity",
            [](Link& c) {
                // The same steps as in identity, with each failure raised. The missing record has
                // to be tested by itself, since no library call has set errno at that point and
                // the code is therefore given by hand.
                norv::python::LinkUse use(c);
                if (use.record() == nullptr) {
                    norv::python::RaiseErrno(ENOTCONN);
                }
                char text[512];
                if (norv::IPCChannel::GetPeerIdentity(use.record(), text, sizeof text) != 0) {
                    // errno still holds the reason of the failed call here; another call placed in
                    // between could overwrite it.
                    norv::python::RaiseErrno(errno);
                }
                // The text is copied into a string because the buffer is local to this lambda.
                return std::string(text);
            },
            "As identity, raising OSError: ENOTCONN for a plaintext or ended connection, ENOENT "
            "when the peer sent none.")
        .def("stats", &LinkStats,
             "The connection's counters as a dict: packets_received, packets_sent, "
             "bytes_received and bytes_sent (the stream's bytes, headers and heartbeats "
             "included, before encryption), frames_refused, heartbeats_received, "
             "heartbeats_sent, send_queue_bytes, receive_queue_bytes, system_unsent_bytes "
             "(what the system has not had acknowledged), connected_at_ms, last_received_ms "
             "and last_sent_ms (time.monotonic() * 1000; 0 for never), rtt_us (the system's "
             "smoothed round trip), tls_version and tls_suite (\"\" for plaintext), and "
             "end_reason (an EndReason, as Connection.end_reason; None while open). After its "
             "end or close(), the counters as they were then; ChannelClosed when its channel "
             "closed before (and for a connection of the parent process after fork).")
        .def("close", &Channel::CloseLink,
             "Ends this connection (its queued sends are written first, within the linger); no "
             "end is told for it, and its packets still on their way are dropped. Waits for "
             "sends in progress on it. Does nothing on a listener or a connection already gone.")
        .def(
            "__eq__",
            [](const Link& c, py::object other) -> py::object {
                // NotImplemented, not False, lets Python try the other operand's comparison first.
                // If that declines too, Python falls back to object identity, so connection == 5
                // is still False. The test also keeps the cast below from throwing for a foreign
                // type.
                if (!py::isinstance<Link>(other)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                // Two different Python or C++ objects with the same id are equal. __hash__ below
                // is computed from the same id, which dicts and sets rely on: a change of what
                // equality compares must change the hash too.
                return py::bool_(c.id == other.cast<const Link&>().id);
            },
            py::is_operator())
        .def(
            "__ne__",
            [](const Link& c, py::object other) -> py::object {
                // Written out as the mirror of __eq__ on the same ids, so the two cannot both be
                // true for one pair. For a foreign type Python falls back to identity, and
                // connection != 5 is True.
                if (!py::isinstance<Link>(other)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                return py::bool_(c.id != other.cast<const Link&>().id);
            },
            py::is_operator())
        .def("__hash__", [](const Link& c) { return std::hash<uint64_t>()(c.id); })
        .def("__repr__", &Describe);
    // Can be taken only now that the class exists. FastWrite compares against it, and no send can
    // run before this, as the module is still being imported.
    g_connectionType = reinterpret_cast<PyTypeObject*>(py::type::of<Link>().ptr());
}

void BindPacket(py::module_& m) {
    // The position of a row is the index by which the field of a Packet is set and read, so
    // reordering rows means changing the code that fills packets as well. The row of nulls ends
    // the table, which carries no count.
    static PyStructSequence_Field packetFields[] = {
        {"connection", "The Connection it arrived on."},
        {"value1", "0 .. 2**64-1"},
        {"value2", "0 .. 2**32-1"},
        {"value3", "0 .. 2**16-1"},
        {"data",
         "The payload: a read-only memoryview over the received buffer, which lives as "
         "long as a view of it (bytes(packet.data) copies it)."},
        {"ended", "True for the end of the connection (recv(ends=True)); data is empty then."},
        {"end_reason", "Why the connection ended (an EndReason) for an end; None for a packet."},
        {"end_error",
         "The system's error code (errno) behind the end; 0 for a packet and where none."},
        {nullptr, nullptr},
    };
    // The 5 splits the eight fields: the first five are the items of the tuple, and ended,
    // end_reason and end_error can be reached by attribute only. So len(packet) is 5 and
    // "connection, v1, v2, v3, data = packet" works; raising the number would break such unpacking
    // in callers.
    static PyStructSequence_Desc packetDesc = {
        "norv_ipc.Packet",
        "A received packet: three values and the payload; a tuple of the first five fields.",
        packetFields, 5};
    norv::python::g_packetType = PyStructSequence_NewType(&packetDesc);
    // PyType_Ready has to run before the first object of that static type is made. The || skips it
    // when the first step failed, and in both cases the Python error that error_already_set needs
    // is already set.
    if (norv::python::g_packetType == nullptr || PyType_Ready(&norv::python::g_payloadType) != 0) {
        throw py::error_already_set();
    }
    // The module's reference, and one for the life of the process (packets are made from it).
    Py_INCREF(norv::python::g_packetType);
    m.attr("Packet") =
        py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(norv::python::g_packetType));
}

// A setter of the C++ channel that takes milliseconds, bound as one that takes seconds.
template <void (norv::IPCChannel::*Setter)(int)>
void BindSeconds(py::class_<Channel>& type, const char* name, const char* doc) {
    // The setter is a template argument, so each use gets its own lambda with the call built in.
    // name is captured as a bare pointer and read on every later call, so it must live as long as
    // the class; string literals do.
    type.def(
        name,
        [name](Channel& c, py::object seconds) {
            // The conversion comes first, so a bad duration raises before the channel is touched.
            // In the next line get() is needed because ->* works on a plain pointer, and the
            // temporary from Live() lasts until the call has returned.
            int ms = norv::python::Milliseconds(seconds, name);
            (c.Live().get()->*Setter)(ms);
        },
        py::arg("seconds"), doc);
}

// norv_ipc._ConnectJob: a connect in progress for an event loop (norv_ipc.aio).
void BindConnectJob(py::module_& m) {
    // An event loop gets a job from _connect_start(), watches fileno() until it is readable, and
    // then takes the Connection or the error from result(). A caller that stops waiting uses
    // abandon(), so that a connection made too late does not stay open unowned. No constructor is
    // bound, so Python cannot make an empty job.
    py::class_<norv::python::ConnectJob, std::shared_ptr<norv::python::ConnectJob>>(
        m, "_ConnectJob", "A connect in progress (PacketChannel._connect_start).")
        .def(
            "fileno", [](const norv::python::ConnectJob& job) { return job.fd; },
            "Readable once the connect is done.")
        .def_property_readonly("done", &norv::python::ConnectJob::Done)
        .def("result", &norv::python::ConnectJob::Result,
             "The Connection, or the connect's error raised, once done.")
        .def("abandon", &norv::python::ConnectJob::Abandon,
             "Leaves the connect: what it makes, now or later, is closed.");
}

void BindChannel(py::module_& m) {
    // No holder type is named, so the Python object alone owns its Channel and destroys it with
    // the last reference. That can happen on whichever thread drops the reference, a callback
    // thread included.
    py::class_<Channel> type(m, "PacketChannel",
                             "A packet channel: listens and/or connects, sends packets, and "
                             "receives them with recv() or on_packet(). Its threads start with "
                             "it; close() (or the end of a with block) ends them.");
    // send, try_send and recv are absent from this chain on purpose: they are put on the class as
    // fast-call methods at the end of the function. __exit__ returns nothing, which Python reads
    // as false, so an exception raised in a with block goes on after the channel is closed.
    type.def(py::init<>())
        .def("listen", &Channel::Listen, py::arg("port") = 0, py::arg("host") = "127.0.0.1",
             "Listens on host:port (0: the system picks; Connection.port tells) and returns "
             "the listener's Connection. host: an IPv4 or IPv6 address (\"::\" takes both "
             "families), a host name, \"unix:PATH\" or \"unix:@NAME\" (port ignored). "
             "OSError with errno on failure.")
        .def("connect", &Channel::Connect, py::arg("port"), py::arg("host") = "127.0.0.1",
             "Connects to host:port and returns the Connection. host as for listen(); a name "
             "is resolved within the connect timeout. Blocks (without the GIL) until "
             "connected; Ctrl-C interrupts it. OSError with errno on failure "
             "(ConnectionRefusedError, TimeoutError, OSError(EHOSTUNREACH, 'resolve NAME: "
             "reason') for a name that resolves to nothing, ...), TLSError for a failed "
             "handshake.")
        .def(
            "_connect_start",
            [](Channel& c, int port, const std::string& host) {
                return c.StartConnect(port, host, true);
            },
            py::arg("port"), py::arg("host") = "127.0.0.1",
            "connect() for an event loop: starts it and returns at once; the job's descriptor "
            "is readable once it is done (norv_ipc.aio).")
        .def("_pending", &Channel::Pending,
             "Whether recv(timeout=0) would find a packet or an end now, or the channel is "
             "closed (what fileno() says, without a system call).")
        .def("fileno", &Channel::FileNo,
             "A descriptor that is readable while packets (or ends) wait for recv(), for an "
             "event loop (selectors, asyncio's add_reader); the channel's own, closed with it. "
             "Never read it: recv(timeout=0) takes what waits.")
        .def("on_packet", &Channel::SetPacketFn, py::arg("fn"),
             "fn(packet) on the channel's dispatch thread for every packet, in arrival order, "
             "instead of recv(); None returns to recv().")
        .def("on_end", &Channel::SetEndFn, py::arg("fn"),
             "fn(connection, reason, error) on the dispatch thread when a connection ended, "
             "after its last packet: reason an EndReason, error the errno behind it (0 where "
             "none). A fn without three positional parameters (one taking only the connection, or "
             "*args) is called with the connection alone. None: ends "
             "are not told.")
        .def("on_event", &Channel::SetEventFn, py::arg("fn"),
             "fn(kind, connection, text) for the listen events (LISTEN_* kinds), on the "
             "library's threads; exceptions raised by callbacks come as LISTEN_MESSAGE. For "
             "LISTEN_HEARTBEAT_DUE a true result skips the heartbeat.")
        .def("close", &Channel::Close,
             "Closes every connection and the listener (queued sends are written first, within "
             "the linger) and waits for the channel's threads (from one of its own callbacks it "
             "does not wait). No callback starts after it.")
        .def_property_readonly("closed", &Channel::Closed)
        .def("stats", &ChannelStatsDict,
             "The channel's totals as a dict: connections_open, connections_accepted, "
             "connections_refused, connections_ended, packets_received, packets_sent, "
             "bytes_received, bytes_sent (over every connection, ended ones included), "
             "send_queue_high_water_bytes and receive_queue_high_water_bytes (the most one "
             "connection's send queue and the packet queue held). ChannelClosed once closed.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Channel& channel, py::args) { channel.Close(); })
        .def(
            "set_reconnect",
            [](Channel& c, py::object first, py::object most) {
                // Both durations are converted before the library is called, so an invalid second
                // one leaves the previous setting as it was. first=0.5 and max=30 arrive as 500
                // and 30000. The texts "first" and "max" are the names of the Python parameters.
                int firstMs = norv::python::Milliseconds(first, "first");
                int mostMs = norv::python::Milliseconds(most, "max");
                c.Live()->SetReconnect(firstMs, mostMs);
            },
            py::arg("first"), py::arg("max"),
            "Connections made by connect() that end are made again, with delays doubling "
            "from first to max seconds; each new one comes as LISTEN_RECONNECTED. 0: off.")
        .def(
            "set_send_queue", [](Channel& c, uint64_t bytes) { c.SetSendQueue(bytes); },
            py::arg("bytes"),
            "A send returns once its packet is queued, up to bytes per connection (default "
            "DEFAULT_SEND_QUEUE, 4 MiB; a full queue waits up to the send timeout), and the "
            "channel's send thread writes the queues out; close() writes what is queued first. "
            "0: each send waits until the system has taken its bytes.")
        .def(
            "set_tls",
            [](Channel& c, bool enabled, const std::string& certificate_file,
               const std::string& key_file, const std::string& ca_file, int verify_peer,
               const std::string& server_name, const std::string& groups,
               const py::object& key_password) {
                // The options are built anew on every call, so nothing carries over from an
                // earlier set_tls(): an argument left out goes back to its default. groups is
                // passed as a pointer into the argument string, which pybind11 keeps until the
                // call returns.
                norv::IPCTlsOptions options;
                options.certificateFile = certificate_file;
                options.keyFile = key_file;
                options.caFile = ca_file;
                options.verifyPeer = verify_peer;
                options.serverName = server_name;
                options.groups = groups.c_str();
                // Declared outside the if because options.keyPassword points into it: a string
                // local to the if block would be gone before SetTls reads it.
                std::string password;  // SetTls keeps no pointer into the options.
                // With None the field keeps the value that IPCTlsOptions gives it, which is how
                // "no password" is told from one that was passed.
                if (!key_password.is_none()) {
                    password = key_password.cast<std::string>();
                    options.keyPassword = password.c_str();
                }
                // A null pointer switches TLS off, so with enabled=False the other arguments have
                // no effect, though pybind11 still converts them and refuses wrong types.
                if (!c.Live()->SetTls(enabled ? &options : nullptr)) {
                    norv::python::RaiseErrno(errno);
                }
            },
            py::kw_only(), py::arg("enabled") = true, py::arg("certificate_file") = "",
            py::arg("key_file") = "", py::arg("ca_file") = "",
            py::arg("verify_peer") = norv::kTlsVerifyRequired, py::arg("server_name") = "",
            py::arg("groups") = "", py::arg("key_password") = py::none(),
            "TLS for later listen() and connect() calls (files in PEM; ca_file empty: the "
            "system's trust store, for a side without certificate only; \"system\": that "
            "store named; server_name: the name a client checks and sends as SNI; groups: the "
            "key exchange groups, \"\" for X25519:P-256:P-384; key_password: the password "
            "of an encrypted key_file, EKEYREJECTED when wrong). "
            "enabled=False: plaintext again. OSError: EINVAL for a bad file or setting, "
            "ENOTSUP without TLS in the library. A listener raises LISTEN_SECURED for each peer "
            "it verified; a true result from on_event refuses that peer.")
        .def(
            "set_peer_filter",
            [](Channel& c, const std::string& allowed) {
                // A false result means that the list was not accepted and errno says why; it has
                // to be read before other calls are made.
                if (!c.Live()->SetPeerFilter(allowed.c_str())) {
                    norv::python::RaiseErrno(errno);
                }
            },
            py::arg("allowed"),
            "Only peers in the comma-separated IPv4 addresses and CIDR blocks may connect "
            "(\"\": everyone); a refused one comes as LISTEN_REJECTED. OSError(EINVAL) for "
            "a bad list, which leaves the previous filter.")
        .def(
            "set_connection_limits",
            [](Channel& c, int per_channel, int per_address) {
                c.Live()->SetConnectionLimits(per_channel, per_address);
            },
            py::arg("per_channel"), py::arg("per_address"),
            "At most per_channel accepted connections at once, and per_address from one peer "
            "address; 0: no limit.")
        .def("set_busy_poll", &Channel::SetBusyPoll, py::arg("seconds"),
             "For up to seconds (a float, e.g. 50e-6) after its last work, each thread of the "
             "channel, and recv() before it sleeps, looks for new work on the CPU: lower "
             "latency for request-reply traffic at the price of a CPU kept busy, as with "
             "Linux's SO_BUSY_POLL. 0 (the default): every wait sleeps at once. At most 0.1.")
        .def("set_send_queue_policy", &Channel::SetSendQueuePolicy, py::arg("policy"),
             "What send() does when its connection's send queue lacks room for the packet: "
             "SEND_QUEUE_WAIT (the default) waits for room, up to the send timeout; "
             "SEND_QUEUE_DROP raises BlockingIOError (EAGAIN) at once, nothing queued, and the "
             "connection goes on (a fan-out that drops for a slow client); SEND_QUEUE_END raises "
             "BrokenPipeError and ends that connection (its queued packets are dropped; its end "
             "follows, as for the peer's). try_send() never waits, whatever the policy. "
             "ValueError for another value; no effect after set_send_queue(0).")
        .def("set_queue_limit", &Channel::SetQueueLimit, py::arg("bytes"),
             "Payload bytes that may wait, for on_packet or for recv(), before the channel "
             "stops reading until they are taken down to half (TCP then slows the peers); "
             "default 64 MiB, 0: no limit.")
        .def(
            "set_max_packet_size",
            [](Channel& c, uint64_t bytes) { c.Live()->SetMaxPacketSize(bytes); }, py::arg("bytes"),
            "Largest payload a peer may announce; a larger one ends its connection. 0: none.");
    // Every duration in seconds (a float, as socket.settimeout takes; None or 0: none), rounded
    // up to the library's milliseconds.
    type.def(
        "set_send_timeout",
        [](Channel& c, py::object seconds) {
            // Not bound through BindSeconds, whose template takes members of norv::IPCChannel
            // only: this calls Channel's own SetSendTimeout. Going to the library's setter
            // directly would pass the wrapper by.
            c.SetSendTimeout(norv::python::Milliseconds(seconds, "set_send_timeout"));
        },
        py::arg("seconds"),
        "A send that cannot hand its bytes over (or, with the send queue, find room) within "
        "seconds fails with TimeoutError; None or 0: none. Ctrl-C interrupts a send waiting "
        "for room (its packet is not queued).");
    // From here on one instantiation per setter: set_connect_timeout(2.5) calls
    // SetConnectTimeout(2500). A setter fits only if it is a member of norv::IPCChannel that takes
    // one int of milliseconds and returns nothing.
    BindSeconds<&norv::IPCChannel::SetConnectTimeout>(
        type, "set_connect_timeout",
        "connect() gives up after seconds with TimeoutError; None or 0: the system's timeout.");
    BindSeconds<&norv::IPCChannel::SetIdleTimeout>(
        type, "set_idle_timeout",
        "A connection silent for seconds is ended; heartbeats keep quiet ones alive. 0: off.");
    BindSeconds<&norv::IPCChannel::SetLinger>(
        type, "set_linger",
        "Every end this side makes shuts the write side first: the peer gets every byte sent "
        "before the end, and the descriptor is closed on the peer's end or after seconds "
        "(default 1.0; 0: at once, and a peer still sending gets a reset).");
    BindSeconds<&norv::IPCChannel::SetHandshakeTimeout>(
        type, "set_handshake_timeout",
        "Accepted TLS connections not secured within seconds are refused (default 10.0).");
    BindSeconds<&norv::IPCChannel::SetHeartbeatInterval>(
        type, "set_heartbeat_interval",
        "The heartbeat period of client connections (default 30.0); 0: no heartbeat.");

    // Has to be set before the descriptors below are made, as PyDescr_NewMethod takes the type
    // they belong to; ChannelOf uses it later on every fast call.
    g_channelType = reinterpret_cast<PyTypeObject*>(py::type::of<Channel>().ptr());
    // The fast-call methods, in place of what pybind11 would make.
    static PyMethodDef fastMethods[] = {
        {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FastWrite<false>)),
         METH_FASTCALL | METH_KEYWORDS, kSendDoc},
        {"try_send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FastWrite<true>)),
         METH_FASTCALL | METH_KEYWORDS, kTrySendDoc},
    };
    // A method descriptor keeps the pointer to its PyMethodDef and does not copy it, which is why
    // these tables are static. The flags must match the signature of the functions: METH_FASTCALL
    // with METH_KEYWORDS makes the interpreter pass the argument array, the positional count and
    // the tuple of names that FastWrite expects.
    for (PyMethodDef& method : fastMethods) {
        py::object bound =
            py::reinterpret_steal<py::object>(PyDescr_NewMethod(g_channelType, &method));
        // Null comes with the Python error set, so the import fails here and no class with a
        // missing method is left behind.
        if (!bound) {
            throw py::error_already_set();
        }
        // Set as an ordinary attribute of the class, so the method is found like any other, and a
        // Python subclass can override it and reach this one through super().
        py::type::of<Channel>().attr(method.ml_name) = bound;
    }
    static PyMethodDef recvMethod = {
        "recv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FastRecv)),
        METH_FASTCALL | METH_KEYWORDS, kRecvDoc};
    // The same steps as for send and try_send, for a table of one entry that has to be static for
    // the same reason.
    py::object recv =
        py::reinterpret_steal<py::object>(PyDescr_NewMethod(g_channelType, &recvMethod));
    if (!recv) {
        throw py::error_already_set();
    }
    py::type::of<Channel>().attr("recv") = recv;
}

}  // namespace

// Runs once per import with the GIL held; an exception from any step makes the import fail. The
// fork handler and the atexit hook come last, when everything is bound. Python runs atexit
// functions in reverse order of registration, so one that a program registers after importing this
// module runs before CloseAll and still finds its channels open.
PYBIND11_MODULE(_norv_ipc, m) {
    m.doc() =
        "Packet channels over TCP (IPv4), speaking the norv_ipc packet protocol with the\n"
        "library's own framing, reassembly, timeouts and reconnect. Import norv_ipc.";
    // The version is the library's own, asked for at import, so there is no second number to keep
    // in step here.
    m.attr("__version__") = norv::IPCVersion();
    // Connection and _ConnectJob are bound before PacketChannel, whose methods return them:
    // pybind11 writes the signatures into the doc strings when a method is defined, and a class
    // not yet registered would appear there under its C++ name.
    BindConstants(m);
    BindErrors(m);
    BindEndReason(m);
    BindConnection(m);
    BindPacket(m);
    BindConnectJob(m);
    BindChannel(m);
    // The classes are the package's.
    for (const char* name : {"Connection", "PacketChannel"}) {
        // Makes repr and error texts name the classes as norv_ipc.Connection and
        // norv_ipc.PacketChannel. Packet, the exceptions and EndReason are not in the list because
        // they were given the package's name when they were made.
        m.attr(name).attr("__module__") = "norv_ipc";
    }
    // A child after fork finds every channel of its parent dead (no thread of it is there).
    Channel::WatchForks();
    // Before the interpreter is torn down: no thread of the library may ask for the GIL after.
    py::module_::import("atexit").attr("register")(py::cpp_function(&Channel::CloseAll));
}
