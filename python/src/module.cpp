// The Python module norv_ipc: PacketChannel, Connection and Packet over the library's packet
// channel, the event kinds, __version__, and the atexit hook that ends every channel before the
// interpreter goes.
#include <norv/ipc.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "channel.h"
#include "gil.h"

namespace py = pybind11;
using norv::python::Channel;
using norv::python::Connection;

namespace {

PyTypeObject* g_channelType = nullptr;
PyTypeObject* g_connectionType = nullptr;

// The C++ object inside an instance of a bound class (or of a Python subclass of it); null when
// its __init__ has not run.
template <class T>
T* Unwrap(PyObject* object) {
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    return instance->get_value_and_holder(nullptr, false).value_ptr<T>();
}

// The arguments of a fast call sorted into the slots of the parameter names: the positional ones
// first, then the keywords. False, with TypeError set, for too many, an unknown name or a
// parameter given twice; slots not given stay null.
template <size_t N>
bool SortArguments(const char* function, const char* const (&names)[N], PyObject* const* args,
                   Py_ssize_t count, PyObject* keywordNames, PyObject* (&given)[N]) {
    if (count > static_cast<Py_ssize_t>(N)) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", function, N,
                     N == 1 ? "" : "s", count);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        given[i] = args[i];
    }
    Py_ssize_t keywords = keywordNames != nullptr ? PyTuple_GET_SIZE(keywordNames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(keywordNames, k);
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
        if (given[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                         names[slot]);
            return false;
        }
        given[slot] = args[count + k];
    }
    return true;
}

// The Channel of self, or null with TypeError set.
Channel* ChannelOf(PyObject* self, const char* function) {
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
    try {
        return call();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (py::builtin_exception& error) {
        error.set_error();  // ValueError, TypeError, ... as pybind11 names them.
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

constexpr const char* kSendDoc =
    "send(connection, data, value1=0, value2=0, value3=0)\n"
    "Sends one packet of the bytes-like data with the three values on connection. Blocks\n"
    "(without the GIL) until every byte went out, or with set_send_queue until it is queued.\n"
    "OSError with errno on failure.";

// PacketChannel.send and recv are plain fast-call methods: they are the calls a loop makes for
// every message, and the generic argument handling of a bound function took about a quarter of
// a send.
PyObject* FastSend(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* names) {
    static const char* const kNames[] = {"connection", "data", "value1", "value2", "value3"};
    PyObject* given[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    if (!SortArguments("send", kNames, args, count, names, given)) {
        return nullptr;
    }
    if (given[0] == nullptr || given[1] == nullptr) {
        PyErr_SetString(PyExc_TypeError, "send() needs connection and data");
        return nullptr;
    }
    if (!PyObject_TypeCheck(given[0], g_connectionType)) {
        PyErr_SetString(PyExc_TypeError, "send(): connection must be a norv_ipc.Connection");
        return nullptr;
    }
    Channel* channel = ChannelOf(self, "send");
    if (channel == nullptr) {
        return nullptr;
    }
    const Connection* connection = Unwrap<Connection>(given[0]);
    if (connection == nullptr) {
        PyErr_SetString(PyExc_TypeError, "send(): not an initialised Connection");
        return nullptr;
    }
    static PyObject* zero = PyLong_FromLong(0);
    return Guarded([&] {
        channel->Send(*connection, given[1], given[2] != nullptr ? given[2] : zero,
                      given[3] != nullptr ? given[3] : zero, given[4] != nullptr ? given[4] : zero);
        Py_RETURN_NONE;
    });
}

constexpr const char* kRecvDoc =
    "recv(timeout=None)\n"
    "The next packet that arrived while no on_packet callback was set, or None after timeout\n"
    "seconds (None: wait for one). Waits without the GIL. OSError(EBADF) once the channel is\n"
    "closed.";

PyObject* FastRecv(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* names) {
    static const char* const kNames[] = {"timeout"};
    PyObject* given[1] = {nullptr};
    if (!SortArguments("recv", kNames, args, count, names, given)) {
        return nullptr;
    }
    Channel* channel = ChannelOf(self, "recv");
    if (channel == nullptr) {
        return nullptr;
    }
    return Guarded([&] {
        return channel->Recv(given[0] != nullptr ? py::handle(given[0]) : py::handle(Py_None))
            .release()
            .ptr();
    });
}

std::string Describe(const Connection& connection) {
    std::string text = "<norv_ipc.Connection ";
    if (connection.listener) {
        text += "listening port=" + std::to_string(connection.port);
    } else if (!connection.peerHost.empty()) {
        text += "peer=" + connection.peerHost + ":" + std::to_string(connection.peerPort);
    } else {
        text += "peer unknown";
    }
    char record[32];
    std::snprintf(record, sizeof record, " at %p>", static_cast<void*>(connection.record));
    return text + record;
}

}  // namespace

PYBIND11_MODULE(norv_ipc, m) {
    m.doc() =
        "Packet channels over TCP (IPv4), speaking the norv_ipc packet protocol with the\n"
        "library's own framing, reassembly, timeouts and reconnect.";
    m.attr("__version__") = norv::IPCVersion();

    // The kinds of on_event(kind, connection, text).
    m.attr("LISTEN_ACCEPTING") = static_cast<int>(kListenAccepting);
    m.attr("LISTEN_ACCEPTED") = static_cast<int>(kListenAccepted);
    m.attr("LISTEN_HEARTBEAT_DUE") = static_cast<int>(kListenHeartbeatDue);
    m.attr("LISTEN_HEARTBEAT_TICK") = static_cast<int>(kListenHeartbeatTick);
    m.attr("LISTEN_MESSAGE") = static_cast<int>(kListenMessage);
    m.attr("LISTEN_RECONNECTED") = static_cast<int>(kListenReconnected);
    m.attr("LISTEN_REJECTED") = static_cast<int>(kListenRejected);
    m.attr("LISTEN_SECURED") = static_cast<int>(kListenSecured);
    // set_tls(verify_peer=...).
    m.attr("TLS_VERIFY_NONE") = norv::kTlsVerifyNone;
    m.attr("TLS_VERIFY_OPTIONAL") = norv::kTlsVerifyOptional;
    m.attr("TLS_VERIFY_REQUIRED") = norv::kTlsVerifyRequired;

    py::class_<Connection>(m, "Connection",
                           "One endpoint of a channel: its listening socket or a connection. "
                           "Made by the channel; compared and hashed by identity of the endpoint.")
        .def_property_readonly(
            "port", [](const Connection& c) { return c.port; },
            "The bound port of a listener; the peer's port of a connection.")
        .def_property_readonly(
            "peer",
            [](const Connection& c) -> py::object {
                if (c.peerHost.empty()) {
                    return py::none();
                }
                return py::make_tuple(c.peerHost, c.peerPort);
            },
            "(host, port) of the peer; None for a listener.")
        .def_property_readonly(
            "listener", [](const Connection& c) { return c.listener; },
            "Whether this is the channel's listening socket.")
        .def(
            "__eq__",
            [](const Connection& c, py::object other) -> py::object {
                if (!py::isinstance<Connection>(other)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                return py::bool_(c.record == other.cast<const Connection&>().record);
            },
            py::is_operator())
        .def(
            "__ne__",
            [](const Connection& c, py::object other) -> py::object {
                if (!py::isinstance<Connection>(other)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                return py::bool_(c.record != other.cast<const Connection&>().record);
            },
            py::is_operator())
        .def("__hash__", [](const Connection& c) { return std::hash<const void*>()(c.record); })
        .def(
            "peer_identity",
            [](const Connection& c) {
                char text[512];
                if (norv::IPCChannel::GetPeerIdentity(c.record, text, sizeof text) != 0) {
                    norv::python::RaiseErrno(errno);
                }
                return std::string(text);
            },
            "The verified certificate of a TLS peer, \"sha256=<hex>;subject=<name>\", also "
            "after the connection ended. OSError: ENOTCONN for a plaintext connection, ENOENT "
            "when the peer sent none.")
        .def("__repr__", &Describe);

    static PyStructSequence_Field packetFields[] = {
        {"connection", "The Connection it arrived on."},
        {"value1", "0 .. 2**64-1"},
        {"value2", "0 .. 2**32-1"},
        {"value3", "0 .. 2**16-1"},
        {"data", "The payload (bytes)."},
        {nullptr, nullptr},
    };
    static PyStructSequence_Desc packetDesc = {
        "norv_ipc.Packet", "A received packet: three values and the payload as bytes.",
        packetFields, 5};
    norv::python::g_packetType = PyStructSequence_NewType(&packetDesc);
    if (norv::python::g_packetType == nullptr) {
        throw py::error_already_set();
    }
    // The module's reference, and one for the life of the process (packets are made from it).
    Py_INCREF(norv::python::g_packetType);
    m.attr("Packet") =
        py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(norv::python::g_packetType));

    py::class_<Channel>(m, "PacketChannel",
                        "A packet channel: listens and/or connects, sends packets, and receives "
                        "them with recv() or on_packet(). Its threads start with it; close() (or "
                        "the end of a with block) ends them.")
        .def(py::init<>())
        .def("listen", &Channel::Listen, py::arg("port") = 0, py::arg("host") = "127.0.0.1",
             "Listens on host:port (0: the system picks; Connection.port tells) and returns "
             "the listener's Connection. OSError with errno on failure.")
        .def(
            "connect", &Channel::Connect, py::arg("port"), py::arg("host") = "127.0.0.1",
            "Connects to host:port and returns the Connection. Blocks (without the GIL) until "
            "connected. OSError with errno on failure (ConnectionRefusedError, TimeoutError, ...).")
        .def("on_packet", &Channel::SetPacketFn, py::arg("fn"),
             "fn(packet) on the channel's dispatch thread for every packet, in arrival order, "
             "instead of recv(); None returns to recv().")
        .def("on_end", &Channel::SetEndFn, py::arg("fn"),
             "fn(connection) on the dispatch thread when a connection ended, after its last "
             "packet; None: ends are not told.")
        .def("on_event", &Channel::SetEventFn, py::arg("fn"),
             "fn(kind, connection, text) for the listen events (LISTEN_* kinds), on the "
             "library's threads; exceptions raised by callbacks come as LISTEN_MESSAGE. For "
             "LISTEN_HEARTBEAT_DUE a true result skips the heartbeat.")
        .def("close", &Channel::Close,
             "Closes every connection and the listener and waits for the channel's threads "
             "(from one of its own callbacks it does not wait). No callback starts after it.")
        .def_property_readonly("closed", &Channel::Closed)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Channel& channel, py::args) { channel.Close(); })
        .def(
            "set_send_timeout", [](Channel& c, int ms) { c.Live()->SetSendTimeout(ms); },
            py::arg("ms"),
            "A send that cannot hand its bytes over within ms fails with TimeoutError; 0: none.")
        .def(
            "set_connect_timeout", [](Channel& c, int ms) { c.Live()->SetConnectTimeout(ms); },
            py::arg("ms"),
            "connect() gives up after ms with TimeoutError; 0: the system's timeout.")
        .def(
            "set_idle_timeout", [](Channel& c, int ms) { c.Live()->SetIdleTimeout(ms); },
            py::arg("ms"),
            "A connection silent for ms is ended; heartbeats keep quiet ones alive. 0: off.")
        .def(
            "set_reconnect",
            [](Channel& c, int first, int most) { c.Live()->SetReconnect(first, most); },
            py::arg("first"), py::arg("max"),
            "Connections made by connect() that end are made again, with delays doubling "
            "from first to max ms; each new one comes as LISTEN_RECONNECTED. 0: off.")
        .def(
            "set_send_queue", [](Channel& c, uint64_t bytes) { c.Live()->SetSendQueue(bytes); },
            py::arg("bytes"),
            "With bytes > 0 a send returns once its packet is queued (up to bytes per "
            "connection; a full queue waits up to the send timeout), and the channel's send "
            "thread writes the queues out; close() writes what is queued first. 0: each send "
            "waits until the system has taken its bytes (the default).")
        .def(
            "set_linger", [](Channel& c, int ms) { c.Live()->SetLinger(ms); }, py::arg("ms"),
            "Every end this side makes shuts the write side first: the peer gets every byte "
            "sent before the end, and the descriptor is closed on the peer's end or after ms "
            "(default 1000; 0: at once, and a peer still sending gets a reset).")
        .def(
            "set_tls",
            [](Channel& c, bool enabled, const std::string& certificate_file,
               const std::string& key_file, const std::string& ca_file, int verify_peer,
               const std::string& server_name, const std::string& groups,
               const py::object& key_password) {
                norv::IPCTlsOptions options;
                options.certificateFile = certificate_file;
                options.keyFile = key_file;
                options.caFile = ca_file;
                options.verifyPeer = verify_peer;
                options.serverName = server_name;
                options.groups = groups.c_str();
                std::string password;  // SetTls keeps no pointer into the options.
                if (!key_password.is_none()) {
                    password = key_password.cast<std::string>();
                    options.keyPassword = password.c_str();
                }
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
            "set_handshake_timeout", [](Channel& c, int ms) { c.Live()->SetHandshakeTimeout(ms); },
            py::arg("ms"),
            "Accepted TLS connections not secured within ms are refused (default 10000).")
        .def(
            "set_heartbeat_interval",
            [](Channel& c, int ms) { c.Live()->SetHeartbeatInterval(ms); }, py::arg("ms"),
            "The heartbeat period of client connections (default 30000); 0: no heartbeat.")
        .def(
            "set_peer_filter",
            [](Channel& c, const std::string& allowed) {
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
        .def("set_queue_limit", &Channel::SetQueueLimit, py::arg("bytes"),
             "Payload bytes that may wait, for on_packet or for recv(), before the channel "
             "stops reading until they are taken down to half (TCP then slows the peers); "
             "default 64 MiB, 0: no limit.")
        .def(
            "set_max_packet_size",
            [](Channel& c, uint64_t bytes) { c.Live()->SetMaxPacketSize(bytes); }, py::arg("bytes"),
            "Largest payload a peer may announce; a larger one ends its connection. 0: none.");

    g_channelType = reinterpret_cast<PyTypeObject*>(py::type::of<Channel>().ptr());
    g_connectionType = reinterpret_cast<PyTypeObject*>(py::type::of<Connection>().ptr());
    static PyMethodDef sendMethod = {
        "send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FastSend)),
        METH_FASTCALL | METH_KEYWORDS, kSendDoc};
    py::object send =
        py::reinterpret_steal<py::object>(PyDescr_NewMethod(g_channelType, &sendMethod));
    if (!send) {
        throw py::error_already_set();
    }
    py::type::of<Channel>().attr("send") = send;
    static PyMethodDef recvMethod = {
        "recv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FastRecv)),
        METH_FASTCALL | METH_KEYWORDS, kRecvDoc};
    py::object recv =
        py::reinterpret_steal<py::object>(PyDescr_NewMethod(g_channelType, &recvMethod));
    if (!recv) {
        throw py::error_already_set();
    }
    py::type::of<Channel>().attr("recv") = recv;

    // Before the interpreter is torn down: no thread of the library may ask for the GIL after.
    py::module_::import("atexit").attr("register")(py::cpp_function(&Channel::CloseAll));
}
