"""PacketChannel's calls from one Python thread: sending and receiving, recv() and its timeout,
Connection and Packet, the errors as OSError with the header's errno values, closing, and memory."""
import errno
import gc
import inspect
import os
import resource
import socket
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Tuple, Type

import pytest

import norv_ipc
from conftest import Channels, Pair, Recorder, budget, received, wait_for


def test_version_is_the_library_version() -> None:
    assert norv_ipc.__version__.count(".") == 2
    assert all(part.isdigit() for part in norv_ipc.__version__.split("."))


def test_packets_carry_values_and_payload_both_ways(pair: Pair) -> None:
    server, client, conn, accepted = pair
    cases = [(b"", 0, 0, 0), (b"\0", 1, 2, 3), (b"abc" * 1000, 2**64 - 1, 2**32 - 1, 2**16 - 1)]
    for data, v1, v2, v3 in cases:
        client.send(conn, data, value1=v1, value2=v2, value3=v3)
        got = received(server, 10)
        assert (got.data, got.value1, got.value2, got.value3) == (data, v1, v2, v3)
        # A view over the received buffer, without a copy; bytes() makes one.
        assert type(got.data) is memoryview and got.data.readonly
        assert bytes(got.data) == data
        assert got.connection == accepted
        server.send(got.connection, data, v1, v2, v3)
        back = received(client, 10)
        assert (back.data, back.value1, back.value2, back.value3) == (data, v1, v2, v3)
        assert back.connection == conn


def test_send_takes_any_bytes_like_object(pair: Pair) -> None:
    server, client, conn, _ = pair
    for data in (bytearray(b"ba"), memoryview(b"xmvx")[1:3], b"by"):
        client.send(conn, data)
        assert received(server, 10).data == bytes(data)


@pytest.mark.parametrize("kwargs, error", [
    ({"data": "text"}, TypeError),
    ({"data": b"", "value1": -1}, OverflowError),
    ({"data": b"", "value1": 2**64}, OverflowError),
    ({"data": b"", "value2": 2**32}, OverflowError),
    ({"data": b"", "value3": 2**16}, OverflowError),
    ({"data": b"", "value1": 1.5}, TypeError),
    ({"data": b"", "colour": 1}, TypeError),
    ({}, TypeError),
])
def test_send_refuses_what_does_not_fit_the_frame(pair: Pair, kwargs: Dict[str, Any], error: Type[BaseException]) -> None:
    _, client, conn, _ = pair
    with pytest.raises(error):
        client.send(conn, **kwargs)


def test_send_arguments_by_position_and_name(pair: Pair) -> None:
    server, client, conn, _ = pair
    client.send(conn, b"p", 1, 2, 3)
    client.send(data=b"k", value3=6, connection=conn, value2=5, value1=4)
    got = [received(server, 10) for _ in range(2)]
    assert [(p.data, p.value1, p.value2, p.value3) for p in got] == [(b"p", 1, 2, 3),
                                                                    (b"k", 4, 5, 6)]
    untyped: Any = client  # The calls below are wrong on purpose.
    bad_calls: List[Callable[[], object]] = [
        lambda: untyped.send("not a connection", b""),
        lambda: untyped.send(conn, b"", 1, 2, 3, 4),
        lambda: untyped.send(conn, b"", 1, value1=1),
    ]
    for bad in bad_calls:
        with pytest.raises(TypeError):
            bad()


def test_send_and_recv_name_the_call_and_the_argument_in_their_type_errors(pair: Pair) -> None:
    server, client, conn, _ = pair
    untyped_client: Any = client  # The calls below are wrong on purpose.
    untyped_server: Any = server
    cases: List[Tuple[Callable[[], object], str]] = [
        (lambda: untyped_client.send(conn, b"", 1, 2, 3, 4),
         r"send\(\) takes at most 5 arguments"),
        (lambda: untyped_client.send(conn, b"", colour=1),
         r"send\(\) got an unexpected keyword argument 'colour'"),
        (lambda: untyped_client.send(conn, b"", 1, value1=1),
         r"send\(\) got multiple values for argument 'value1'"),
        (lambda: untyped_client.send(conn), r"send\(\) needs connection and data"),
        (lambda: untyped_server.recv(1, True, 2), r"recv\(\) takes at most 2 arguments "),
        (lambda: untyped_server.recv(colour=1),
         r"recv\(\) got an unexpected keyword argument 'colour'"),
        (lambda: untyped_server.recv(0, timeout=0),
         r"recv\(\) got multiple values for argument 'timeout'"),
        (lambda: untyped_client.try_send(conn, b"", 1, 2, 3, 4),
         r"try_send\(\) takes at most 5 arguments"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError, match=message):
            call()
    # Nothing was sent by the calls refused.
    assert server.recv(timeout=0) is None
    # The fast-call methods state their signatures, as the other methods' docs do.
    methods: List[Callable[..., Any]] = [client.send, client.try_send, server.recv]
    assert [list(inspect.signature(method).parameters) for method in methods] == [
        ["connection", "data", "value1", "value2", "value3"],
        ["connection", "data", "value1", "value2", "value3"], ["timeout", "ends"]]


def test_send_on_the_listener_is_refused_and_the_listener_serves_on(channels: Channels) -> None:
    # listen() gives the listening socket's Connection, which carries no packets: sending on
    # it raises as socket.send() does on a listening socket, and the listener stays.
    server = channels()
    listener = server.listen(0)
    for send in (server.send, server.try_send):
        with pytest.raises(OSError) as caught:
            send(listener, b"x")
        assert caught.value.errno == errno.ENOTCONN
    client = channels()
    conn = client.connect(listener.port)
    client.send(conn, b"still listening")
    assert received(server).data == b"still listening"


def test_recv_waits_returns_none_on_timeout_and_none_waits_for_good(channels: Channels) -> None:
    ch = channels()
    start = time.monotonic()
    assert ch.recv(timeout=0) is None
    assert ch.recv(timeout=0.2) is None
    assert time.monotonic() - start >= 0.2
    with pytest.raises(ValueError):
        ch.recv(timeout=-1)
    untyped: Any = ch  # The calls below are wrong on purpose.
    bad_calls: List[Callable[[], object]] = [
        lambda: untyped.recv(1, True, 2), lambda: untyped.recv(colour=1),
        lambda: untyped.recv("soon")]
    for bad in bad_calls:
        with pytest.raises(TypeError):
            bad()
    # timeout=None waits until a packet comes, however late.
    listener = ch.listen(0)
    sender = channels()
    conn = sender.connect(listener.port)
    timer = threading.Timer(0.3, lambda: sender.send(conn, b"late"))
    timer.start()
    try:
        assert ch.recv().data == b"late"
    finally:
        timer.join()


def test_close_wakes_a_recv_waiting_on_another_thread(channels: Channels) -> None:
    ch = channels()
    outcome = Recorder()

    def wait() -> None:
        try:
            ch.recv()
        except OSError as e:
            outcome(e.errno)

    waiter = threading.Thread(target=wait)
    waiter.start()
    ch.close()
    waiter.join(budget(5))
    assert not waiter.is_alive()
    assert outcome.snapshot() == [errno.EBADF]


def test_connection_identity_port_and_peer(pair: Pair) -> None:
    server, client, conn, accepted = pair
    assert conn.peer == ("127.0.0.1", conn.port)
    assert not conn.listener
    assert accepted.peer is not None
    assert accepted.peer[0] == "127.0.0.1" and accepted.port == accepted.peer[1]
    # One endpoint, one key, whatever object stands for it.
    client.send(conn, b"again")
    again = received(server, 10).connection
    assert again == accepted and hash(again) == hash(accepted)
    assert len({accepted, again, conn}) == 2
    assert accepted != conn and (accepted == "x") is False
    assert "127.0.0.1" in repr(accepted)


@pytest.mark.parametrize("listen_host, connect_host, peer", [
    ("::1", "::1", "::1"),
    ("::", "127.0.0.1", "127.0.0.1"),
    ("127.0.0.1", "localhost", "127.0.0.1"),
    # An accepted Unix peer has no address.
    ("unix:@norv-py-{pid}", "unix:@norv-py-{pid}", None),
])
def test_every_address_form_carries_packets(channels: Channels, listen_host: str,
                                             connect_host: str, peer: Optional[str]) -> None:
    server, client = channels(), channels()
    listen_host = listen_host.format(pid=os.getpid())
    connect_host = connect_host.format(pid=os.getpid())
    listener = server.listen(0, listen_host)
    conn = client.connect(listener.port, connect_host)
    client.send(conn, b"hello")
    got = received(server, 10)
    assert bytes(got.data) == b"hello"
    accepted = got.connection.peer
    assert (accepted[0] if accepted is not None else None) == peer


def test_listener_port_is_the_bound_port(channels: Channels) -> None:
    ch = channels()
    listener = ch.listen(port=0, host="127.0.0.1")
    assert listener.listener and listener.peer is None
    probe = socket.create_connection(("127.0.0.1", listener.port), timeout=budget(5))
    probe.close()


@pytest.mark.parametrize("port, host, code", [
    (0, "local host", errno.EINVAL),
    (70000, "127.0.0.1", errno.EINVAL),
    (-1, "127.0.0.1", errno.EINVAL),
    (0, "192.0.2.1", errno.EADDRNOTAVAIL),
])
def test_listen_errors(channels: Channels, port: int, host: str, code: int) -> None:
    with pytest.raises(OSError) as caught:
        channels().listen(port, host)
    assert caught.value.errno == code


def test_listen_on_a_port_in_use_and_twice(channels: Channels) -> None:
    first = channels()
    listener = first.listen(0)
    with pytest.raises(OSError) as caught:
        channels().listen(listener.port)
    assert caught.value.errno == errno.EADDRINUSE
    with pytest.raises(OSError) as caught:
        first.listen(0)
    assert caught.value.errno == errno.EALREADY


def test_connect_errors(channels: Channels) -> None:
    ch = channels()
    spare = socket.socket()
    spare.bind(("127.0.0.1", 0))
    free_port = spare.getsockname()[1]
    spare.close()
    with pytest.raises(ConnectionRefusedError) as caught:
        ch.connect(free_port)
    assert caught.value.errno == errno.ECONNREFUSED
    for port, host in ((70000, "127.0.0.1"), (1, "not an address")):
        with pytest.raises(OSError) as failed:
            ch.connect(port, host)
        assert failed.value.errno == errno.EINVAL


def test_calls_on_a_closed_channel_raise_ebadf(pair: Pair) -> None:
    server, client, conn, _ = pair
    client.close()
    client.close()  # Idempotent.
    assert client.closed
    calls: List[Callable[[], object]] = [
        lambda: client.send(conn, b"x"), lambda: client.connect(1), lambda: client.listen(0),
        lambda: client.recv(0), lambda: client.set_send_timeout(0.001)]
    for call in calls:
        with pytest.raises(OSError) as caught:
            call()
        assert caught.value.errno == errno.EBADF


def test_send_on_an_ended_connection_raises_the_system_errno(pair: Pair) -> None:
    server, client, conn, accepted = pair
    ended = Recorder()
    client.on_end(ended)
    server.close()
    assert ended.wait_count(1)
    assert ended.snapshot() == [conn]
    with pytest.raises(OSError) as caught:
        for _ in range(100):  # The first sends may still reach the system's buffer.
            client.send(conn, b"x" * 1000)
    assert caught.value.errno in (errno.EBADF, errno.EPIPE, errno.ECONNRESET, errno.ENOTCONN)


def test_with_block_closes(channels: Channels) -> None:
    with norv_ipc.PacketChannel() as ch:
        ch.listen(0)
    assert ch.closed


def test_received_payloads_are_freed_once_and_outlive_the_channel(channels: Channels) -> None:
    """A packet's bytes stay valid after its channel is gone, packets left in the queue are freed
    with it, and a stream of payloads does not grow the process."""
    server = norv_ipc.PacketChannel()
    listener = server.listen(0)
    client = channels()
    conn = client.connect(listener.port)
    chunk = b"m" * 65536
    for _ in range(8):
        client.send(conn, chunk)
    kept = [received(server, 10) for _ in range(4)]
    for _ in range(8):
        client.send(conn, chunk)  # Left in the queue at close.
    server.close()
    del server
    gc.collect()
    assert all(p.data == chunk for p in kept)

    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return  # AddressSanitizer holds freed memory back for a while: the process grows.
    server = channels()
    listener = server.listen(0)
    conn = client.connect(listener.port)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(3000):  # 196 MB through, one packet held at a time.
        client.send(conn, chunk)
        p = received(server, 10)
        assert len(p.data) == len(chunk)
    del p
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kib < 32 * 1024


def test_recv_takes_a_stream_larger_than_the_queue_limit(channels: Channels) -> None:
    """The dispatch thread waits for room while recv() works the queue down; every packet comes
    through, in order, however the sizes fall against the limit."""
    server = channels()
    server.set_queue_limit(48 * 1024)
    port = server.listen(0).port
    client = channels()
    client.set_send_queue(1 << 20)
    conn = client.connect(port)
    sizes = [(i * 977) % 3000 for i in range(20000)]
    def send_all() -> None:
        for i, n in enumerate(sizes):
            client.send(conn, b"s" * n, value1=i)

    sender = threading.Thread(target=send_all)
    sender.start()
    try:
        for i, n in enumerate(sizes):
            p = received(server, 10)
            assert p is not None, "packet %d of %d did not come" % (i, len(sizes))
            assert (p.value1, len(p.data)) == (i, n)
    finally:
        server.close()
        sender.join(budget(10))
