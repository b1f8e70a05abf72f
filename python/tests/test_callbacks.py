"""The callbacks on the library's threads: on_packet, on_end and on_event, exceptions raised in
them, closing and dropping a channel from inside them, and the GIL around calls that block."""
import errno
import gc
import mmap
import threading
import time
from typing import Any, Dict, Optional

import pytest

import norv_ipc
from conftest import Channels, Pair, Recorder, budget, received, run_python, wait_for


def test_on_packet_delivers_in_order_then_none_returns_to_recv(pair: Pair) -> None:
    server, client, conn, _ = pair
    got = Recorder()
    server.on_packet(lambda p: got((p.value1, p.data, threading.current_thread() is
                                    threading.main_thread())))
    for i in range(200):
        client.send(conn, b"%d" % i, value1=i)
    assert got.wait_count(200)
    assert [v for v, _, _ in got.snapshot()] == list(range(200))
    assert all(d == b"%d" % v for v, d, _ in got.snapshot())
    assert not any(on_main for _, _, on_main in got.snapshot())
    server.on_packet(None)
    client.send(conn, b"queued", value1=7)
    p = received(server, 10)
    assert (p.value1, p.data) == (7, b"queued")
    assert len(got.snapshot()) == 200


def test_on_end_comes_after_the_last_packet_and_an_empty_packet_is_a_packet(pair: Pair) -> None:
    server, client, conn, accepted = pair
    seen = Recorder()
    server.on_packet(lambda p: seen(("packet", p.data, p.value1, p.value2, p.value3)))
    server.on_end(lambda c: seen(("end", c)))
    client.send(conn, b"")  # Three zero values and no payload: still a packet.
    client.send(conn, b"last")
    client.close()
    assert seen.wait_count(3)
    assert seen.snapshot() == [("packet", b"", 0, 0, 0, ), ("packet", b"last", 0, 0, 0),
                               ("end", accepted)]


def test_on_end_in_queue_mode_follows_the_packets_into_the_queue(pair: Pair) -> None:
    server, client, conn, accepted = pair
    ended = Recorder()
    server.on_end(ended)
    for i in range(50):
        client.send(conn, b"q", value1=i)
    client.close()
    assert ended.wait_count(1)
    # Every packet was queued before the end was told, and keeps its Connection.
    values = [received(server, 0) for _ in range(50)]
    assert [p.value1 for p in values] == list(range(50))
    assert all(p.connection == accepted for p in values)
    assert ended.snapshot() == [accepted]


def test_on_event_reports_the_listen_events(channels: Channels) -> None:
    server = channels()
    events = Recorder()
    server.on_event(events)
    listener = server.listen(0)
    client = channels()
    conn = client.connect(listener.port)
    assert wait_for(lambda: any(k == norv_ipc.LISTEN_ACCEPTED for k, _, _ in events.snapshot()))
    accepted = [c for k, c, _ in events.snapshot() if k == norv_ipc.LISTEN_ACCEPTED][0]
    # An accepted connection's peer is the client's end, with the client's own port.
    assert accepted.peer == ("127.0.0.1", accepted.port) and accepted.port != listener.port
    assert any(k == norv_ipc.LISTEN_ACCEPTING and c == listener for k, c, _ in events.snapshot())
    assert any(k == norv_ipc.LISTEN_MESSAGE and isinstance(t, str)
               for k, _, t in events.snapshot())
    # The failed connect's event comes before connect() raises, from the thread that makes the
    # connect for the caller (so that Ctrl-C reaches the caller meanwhile).
    refused = Recorder()
    client.on_event(lambda k, c, t: refused((k, c, t)))
    with pytest.raises(ConnectionRefusedError):
        client.connect(1)
    assert (norv_ipc.LISTEN_MESSAGE, None,
            "connect error: %d" % errno.ECONNREFUSED) in refused.snapshot()


def test_an_exception_in_a_callback_goes_to_on_event_and_the_channel_goes_on(pair: Pair) -> None:
    server, client, conn, accepted = pair
    events = Recorder()
    server.on_event(events)
    got = Recorder()

    def fails_on_odd(p: norv_ipc.Packet) -> None:
        if p.value1 % 2:
            raise ValueError("odd packet %d" % p.value1)
        got(p.value1)

    server.on_packet(fails_on_odd)
    server.on_end(lambda c: 1 / 0)
    for i in range(6):
        client.send(conn, b"", value1=i)
    assert got.wait_count(3)
    client.close()
    assert wait_for(lambda: len(reports(events)) == 4)
    assert got.snapshot() == [0, 2, 4]
    texts = [t for _, t in reports(events)]
    assert all("Traceback" in t for t in texts)
    assert ["ValueError: odd packet %d" % i in t for i, t in zip((1, 3, 5), texts)] == [True] * 3
    assert "ZeroDivisionError" in texts[3] and texts[3].startswith("exception in on_end")
    assert all(c == accepted for c, _ in reports(events))


def reports(events: Recorder) -> Any:
    return [(c, t) for k, c, t in events.snapshot()
            if k == norv_ipc.LISTEN_MESSAGE and t.startswith("exception in ")]


def test_without_an_event_handler_the_traceback_is_printed() -> None:
    result = run_python("""
import norv_ipc, threading
done = threading.Event()
def fails(p):
    try:
        raise RuntimeError("from the callback")
    finally:
        done.set()
with norv_ipc.PacketChannel() as server, norv_ipc.PacketChannel() as client:
    server.on_packet(fails)
    conn = client.connect(server.listen(0).port)
    client.send(conn, b"x")
    assert done.wait(10)
    # An event handler that raises in turn: both tracebacks are printed.
    def bad_event(kind, conn, text):
        if text.startswith("exception in"):
            raise KeyError("from on_event")
    server.on_event(bad_event)
    done.clear()
    client.send(conn, b"y")
    assert done.wait(10)
print("still running")
""")
    assert result.returncode == 0, result.stderr
    assert "still running" in result.stdout
    assert result.stderr.count("Traceback") >= 3
    assert "RuntimeError: from the callback" in result.stderr
    assert "KeyError: 'from on_event'" in result.stderr


def test_close_from_inside_its_own_callback(pair: Pair) -> None:
    server, client, conn, _ = pair
    closed = threading.Event()

    def close_here(p: norv_ipc.Packet) -> None:
        server.close()
        closed.set()

    server.on_packet(close_here)
    client.send(conn, b"close")
    assert closed.wait(budget(10))
    assert server.closed
    with pytest.raises(OSError):
        server.send(conn, b"x")


def thread_count() -> Any:
    """Threads: of /proc/self/status."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads: in /proc/self/status")


def thread_stacks() -> Any:
    """The thread stacks mapped in this process, as /proc/self/maps shows them: an anonymous
    read-write mapping of 64 KiB or more right above a guard page of its own. A thread that
    ended but was never joined keeps its stack there, which the thread count does not show."""
    spans = []
    with open("/proc/self/maps") as f:
        for line in f:
            fields = line.split()
            low, high = (int(x, 16) for x in fields[0].split("-"))
            spans.append((low, high, fields[1], len(fields) > 5))
    count = 0
    for (low, high, mode, _), (above_low, above_high, above_mode, named) in zip(spans, spans[1:]):
        if (mode == "---p" and high - low == mmap.PAGESIZE and high == above_low and
                above_mode == "rw-p" and not named and above_high - above_low >= (64 << 10)):
            count += 1
    return count


def close_inside_a_callback(server: norv_ipc.PacketChannel, port: int) -> None:
    """A channel that connects to server and closes itself in the callback of the first packet
    it receives; returns once that callback ran."""
    ch = norv_ipc.PacketChannel()
    try:
        closed = threading.Event()
        holder = {"channel": ch}  # Let go of in the callback: no cycle keeps the object.

        def close_here(p: norv_ipc.Packet) -> None:
            holder.pop("channel").close()
            closed.set()

        ch.on_packet(close_here)
        ch.send(ch.connect(port), b"x")
        first = received(server, 10)
        assert first is not None
        server.send(first.connection, b"close")
        assert closed.wait(budget(10))
    finally:
        ch.close()


def test_closes_inside_callbacks_leave_neither_threads_nor_their_stacks(channels: Channels) -> None:
    """Each close inside a callback destroys its channel on a thread of its own: those threads
    are joined as they finish, not kept (with their stacks) until the interpreter exits."""
    server = channels()
    port = server.listen(0).port
    threads = thread_count()
    for _ in range(10):  # The cache of freed thread stacks fills first.
        close_inside_a_callback(server, port)
    assert wait_for(lambda: thread_count() <= threads + 2), thread_count()
    stacks = thread_stacks()
    for _ in range(60):
        close_inside_a_callback(server, port)
    # At most the last reaper or two may still be at work; every channel's own threads are gone.
    assert wait_for(lambda: thread_count() <= threads + 2), thread_count()
    # Kept stacks would be one more for each close.
    assert wait_for(lambda: thread_stacks() < stacks + 15), (stacks, thread_stacks())


def test_the_last_reference_dropped_inside_a_callback(channels: Channels) -> None:
    """The callback holds the only reference to its channel and lets go of it there."""
    client = channels()
    done = threading.Event()
    holder: Dict[str, norv_ipc.PacketChannel] = {}

    def drop(p: norv_ipc.Packet) -> None:
        holder.clear()  # The channel goes here, on its own dispatch thread.
        done.set()

    server = norv_ipc.PacketChannel()
    port = server.listen(0).port
    server.on_packet(drop)
    holder["server"] = server
    del server
    ended = Recorder()
    client.on_end(ended)
    conn = client.connect(port)
    client.send(conn, b"x")
    assert done.wait(budget(10))
    gc.collect()
    # The channel was closed and its threads stopped: the connection ends.
    assert ended.wait_count(1)
    assert ended.snapshot() == [conn]


def test_blocking_calls_release_the_gil(channels: Channels) -> None:
    ch = channels()
    ticks = [0]
    stop = threading.Event()

    def count() -> None:
        while not stop.is_set():
            ticks[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = ticks[0]
        ch.recv(timeout=0.3)
        during_recv = ticks[0] - before
    finally:
        stop.set()
        counter.join()
    assert during_recv > 1000


def test_a_blocked_send_releases_the_gil_and_times_out(channels: Channels) -> None:
    """set_queue_limit stops the server's reads while its callback waits; the client's sends
    fill the socket buffers, block without the GIL, and end with TimeoutError (set_send_timeout)."""
    server = channels()
    release = threading.Event()
    server.set_queue_limit(1 << 16)
    server.on_packet(lambda p: release.wait(budget(30)))
    listener = server.listen(0)
    client = channels()
    client.set_send_timeout(0.3)
    conn = client.connect(listener.port)
    other_thread_ran = threading.Event()
    timer = threading.Timer(0.1, other_thread_ran.set)
    timer.start()
    chunk = b"b" * 65536
    try:
        with pytest.raises(TimeoutError) as caught:
            for _ in range(10000):  # Bounded: the buffers hold a few MB at most.
                client.send(conn, chunk)
        assert caught.value.errno == errno.ETIMEDOUT
        assert other_thread_ran.is_set()
    finally:
        release.set()
        timer.join()
