"""Connections as Python sees them: the end as an item of recv(ends=True), Connection.close(),
what a Connection tells (peer, identity, ended), refusal of another channel's connection, the
exceptions of a peer gone and of a closed channel, and memory that stays flat however many
connections come and go (the records of ended ones are freed)."""
import pathlib
import array
import errno
import os
import signal
from typing import Any, List, Optional, Tuple

import pytest

import norv_ipc
from conftest import Channels, Pair, Recorder, budget, received, run_python, wait_for


def recv_until_end(ch: norv_ipc.PacketChannel
                   ) -> Tuple[List[norv_ipc.Packet], norv_ipc.Packet]:
    """The packets that came on ch up to the first end (recv(ends=True)), and that end."""
    packets: List[norv_ipc.Packet] = []
    while True:
        p = received(ch, 10, ends=True)
        assert p is not None
        if p.ended:
            return packets, p
        packets.append(p)


@pytest.mark.parametrize("how", ["the peer closes its channel", "the peer closes the connection"])
def test_recv_gives_the_end_after_the_last_packet_when_asked(pair: Pair, how: str) -> None:
    server, client, conn, accepted = pair
    for i in range(3):
        client.send(conn, b"p%d" % i, value1=i)
    if how == "the peer closes its channel":
        client.close()
    else:
        conn.close()
    packets, end = recv_until_end(server)
    assert [bytes(p.data) for p in packets] == [b"p0", b"p1", b"p2"]
    assert not any(p.ended for p in packets)
    assert end.connection == accepted and end.connection.ended and end.connection.closed
    assert (end.value1, end.value2, end.value3, bytes(end.data)) == (0, 0, 0, b"")
    # Without ends=True the end is passed over, as before.
    assert server.recv(timeout=0) is None


def test_without_ends_recv_passes_over_the_end(pair: Pair) -> None:
    server, client, conn, accepted = pair
    client.send(conn, b"last")
    client.close()
    assert bytes(received(server, 10).data) == b"last"
    assert wait_for(lambda: accepted.ended)
    assert server.recv(timeout=0.05) is None
    assert server.recv(timeout=0, ends=True) is None  # Taken already.


def test_connection_close_ends_one_connection_and_tells_no_end(pair: Pair, channels: Channels) -> None:
    server, client, conn, accepted = pair
    ends = Recorder()
    server.on_end(ends)
    other = client.connect(conn.port)  # A second connection.
    client.send(other, b"second")
    second = received(server, 10)
    accepted.close()
    accepted.close()  # Idempotent.
    assert accepted.closed and not accepted.ended
    with pytest.raises(BrokenPipeError):
        server.send(accepted, b"x")
    # The peer sees its end; the other connection serves on; no end is told here for it.
    packets, end = recv_until_end(client)
    assert end.connection == conn
    server.send(second.connection, b"still")
    assert bytes(received(client, 10).data) == b"still"
    assert ends.snapshot() == []
    with pytest.raises(BrokenPipeError):
        for _ in range(100):
            client.send(conn, b"y")


def test_a_connection_of_another_channel_is_refused(pair: Pair, channels: Channels) -> None:
    server, client, conn, accepted = pair
    third = channels()
    with pytest.raises(ValueError):
        third.send(conn, b"x")
    with pytest.raises(ValueError):
        client.send(accepted, b"x")


def test_what_a_connection_tells(pair: Pair) -> None:
    server, client, conn, accepted = pair
    assert conn.peer == ("127.0.0.1", conn.port)
    assert accepted.peer is not None and accepted.peer[1] == accepted.port
    assert conn.identity is None  # Plaintext.
    assert not conn.ended and not conn.closed and not conn.listener
    assert len({conn, accepted, conn}) == 2
    client.close()
    assert wait_for(lambda: accepted.ended)
    assert accepted.peer is not None  # Kept after the end.
    assert "ended" in repr(accepted)


def test_a_peer_gone_and_a_closed_channel_raise_their_own_errors(pair: Pair) -> None:
    server, client, conn, accepted = pair
    server.close()
    assert wait_for(lambda: conn.ended)
    with pytest.raises((BrokenPipeError, ConnectionResetError)):
        client.send(conn, b"x")
    client.close()
    with pytest.raises(norv_ipc.ChannelClosed) as caught:
        client.send(conn, b"x")
    assert isinstance(caught.value, OSError) and caught.value.errno == errno.EBADF
    with pytest.raises(norv_ipc.ChannelClosed):
        client.recv(0)


def test_payloads_are_views_that_keep_their_buffer(pair: Pair) -> None:
    server, client, conn, accepted = pair
    client.send(conn, array.array("H", [1, 2, 3]))  # Any object of the buffer protocol.
    p = received(server, 10)
    view = p.data
    assert view.readonly and view.nbytes == 6
    del p
    assert view.cast("H").tolist() == [1, 2, 3]  # The view keeps the buffer alive.
    with pytest.raises(TypeError):
        view[0] = 9
    copy = bytes(view)
    view.release()
    assert copy == array.array("H", [1, 2, 3]).tobytes()


def rss_kib() -> Any:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.mark.parametrize("echo,send_queue", [
    (False, None),  # Connect and close, with the default send queue.
    (True, None),   # One frame each way on every connection, through the send queues.
    (True, 0),      # The same, sends synchronous.
])
def test_memory_stays_flat_over_ten_thousand_connections(channels: Channels, echo: bool, send_queue: Optional[int]) -> None:
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer holds freed memory back: the process grows")
    server = channels()
    client = channels()
    if send_queue is not None:
        server.set_send_queue(send_queue)
        client.set_send_queue(send_queue)
    port = server.listen(0).port

    def cycle() -> None:
        conn = client.connect(port)
        if echo:
            client.send(conn, b"e" * 64)
            p = received(server, 10)
            server.send(p.connection, p.data)
            assert received(client, 10) is not None
        conn.close()
        _, end = recv_until_end(server)
        assert end.connection.ended

    for _ in range(1000):  # The allocator's and the interpreter's own first growth.
        cycle()
    before = rss_kib()
    for _ in range(10000):
        cycle()
    grown = rss_kib() - before
    # 640 B a cycle kept would be 6250 KiB; a bound well under it, above the allocator's noise.
    assert grown < 1024, "%d KiB more after 10,000 connections" % grown


def test_ctrl_c_interrupts_a_connect_that_waits(tmp_path: pathlib.Path) -> None:
    """A connect to a listener whose backlog is full waits (the SYNs are dropped); SIGINT ends
    it with KeyboardInterrupt within 0.1 s, and the channel closes at once after."""
    done = run_python("""
import os, signal, socket, threading, time, norv_ipc
full = socket.socket()
full.bind(("127.0.0.1", 0))
full.listen(0)
port = full.getsockname()[1]
fillers = []
for _ in range(4):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    fillers.append(s)
ch = norv_ipc.PacketChannel()
sent = []
def interrupt():
    time.sleep(0.3)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    ch.connect(port)
    raise SystemExit("connected to a full backlog")
except KeyboardInterrupt:
    print("%.4f" % (time.monotonic() - sent[0]))
start = time.monotonic()
ch.close()
print("%.4f" % (time.monotonic() - start))
""")
    assert done.returncode == 0, done.stderr
    took, closing = (float(line) for line in done.stdout.split())
    assert took < 0.1 * budget(1), took
    assert closing < budget(1), closing


def _peer_closes(server: norv_ipc.PacketChannel, client: norv_ipc.PacketChannel,
                 conn: norv_ipc.Connection) -> None:
    conn.close()


def _frame_too_large(server: norv_ipc.PacketChannel, client: norv_ipc.PacketChannel,
                     conn: norv_ipc.Connection) -> None:
    client.send(conn, b"x" * 100)


def _silence(server: norv_ipc.PacketChannel, client: norv_ipc.PacketChannel,
             conn: norv_ipc.Connection) -> None:
    pass


# How the server's side of a connection ends, the server's settings, and the reason and errno
# its end gives.
END_CASES = [
    ("peer closed", {}, _peer_closes, norv_ipc.EndReason.PEER_CLOSED, 0),
    ("idle timeout", {"set_idle_timeout": 0.2}, _silence, norv_ipc.EndReason.IDLE_TIMEOUT,
     errno.ETIMEDOUT),
    ("frame refused", {"set_max_packet_size": 10}, _frame_too_large,
     norv_ipc.EndReason.FRAME_REFUSED, None),
]


@pytest.mark.parametrize("name,settings,end,reason,error", END_CASES,
                         ids=[case[0] for case in END_CASES])
def test_an_end_tells_its_reason(channels: Channels, name: str, settings: Any, end: Any,
                                 reason: norv_ipc.EndReason, error: Optional[int]) -> None:
    server = channels()
    for setter, value in settings.items():
        getattr(server, setter)(value)
    told = Recorder()
    server.on_end(lambda c, r, e: told((c, r, e)))  # The three-argument form.
    listener = server.listen(0)
    client = channels()
    conn = client.connect(listener.port)
    client.send(conn, b"hi")
    first = received(server, 10)
    assert first.end_reason is None and first.end_error == 0  # A packet, not an end.
    assert first.connection.end_reason is None  # Open.
    end(server, client, conn)
    _, item = recv_until_end(server)
    assert isinstance(item.end_reason, norv_ipc.EndReason)
    assert item.end_reason == reason, item.end_reason
    assert item.connection.end_reason == reason
    if error is not None:
        assert item.end_error == error
    assert told.wait_count(1)
    assert told.snapshot()[0] == (item.connection, reason, item.end_error)


def test_a_connection_closed_here_tells_closed_here_and_old_end_callbacks_still_work(
        pair: Pair) -> None:
    server, client, conn, accepted = pair
    old = Recorder()
    client.on_end(old)  # Takes *args: called with the connection alone, as before.
    accepted.close()
    assert wait_for(lambda: accepted.end_reason == norv_ipc.EndReason.CLOSED_HERE)
    assert wait_for(lambda: conn.end_reason == norv_ipc.EndReason.PEER_CLOSED)
    assert old.wait_count(1) and old.snapshot()[0] == conn
    assert norv_ipc.EndReason.PEER_CLOSED.name == "PEER_CLOSED"


def test_ctrl_c_interrupts_a_send_waiting_for_room_and_queues_nothing_of_it() -> None:
    """A send to a peer that stopped reading waits for room in the full send queue; SIGINT
    ends it with KeyboardInterrupt within 0.1 s, and the stream holds whole frames only: the
    peer, reading again, gets every frame sent before it and the next one, intact."""
    done = run_python("""
import os, signal, threading, time, norv_ipc
server = norv_ipc.PacketChannel()
server.set_queue_limit(64 * 1024)  # Unread packets past this stop the reading.
listener = server.listen(0)
client = norv_ipc.PacketChannel()
client.set_send_queue(64 * 1024)
conn = client.connect(listener.port)
frame = bytes(range(256)) * 64
progress = [time.monotonic()]
sent = []
def interrupt():
    # Once the sends stopped making progress for a while, the queue is full.
    deadline = time.monotonic() + 60
    while time.monotonic() - progress[0] < 0.5 and time.monotonic() < deadline:
        time.sleep(0.05)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
n = 0
try:
    while n < 100000:
        client.send(conn, frame, value1=n)
        n += 1
        progress[0] = time.monotonic()
    raise SystemExit("never blocked")
except KeyboardInterrupt:
    print("%.4f" % (time.monotonic() - sent[0]))
# Waits until the server reads again below.
last = threading.Thread(target=client.send, args=(conn, frame, n))
last.start()
got = 0
while got <= n:
    p = server.recv(timeout=30)
    assert p is not None, "frame %d missing" % got
    assert p.value1 == got and p.data == frame, (p.value1, got)
    got += 1
last.join()
assert server.recv(timeout=0) is None
print(got)
client.close()
server.close()
""", 120)
    assert done.returncode == 0, done.stderr
    took, count = done.stdout.split()
    assert float(took) < 0.1 * budget(1), took
    assert int(count) > 1
