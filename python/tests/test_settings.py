"""The set_... calls, each against what it changes: reconnect across a server restart, the
connect and idle timeouts, the heartbeat and its events, the peer filter and connection limits,
and the largest packet."""
import errno
import socket
import time
from typing import Any, Optional

import pytest

import norv_ipc
from conftest import Channels, Pair, Recorder, budget, received, wait_for


def kinds(events: Recorder, kind: int) -> Any:
    return [(c, t) for k, c, t in events.snapshot() if k == kind]


def test_reconnect_across_a_server_restart(channels: Channels) -> None:
    first = channels()
    port = first.listen(0).port
    client = channels()
    events = Recorder()
    client.on_event(events)
    client.set_connect_timeout(1.0)
    client.set_reconnect(0.02, 0.2)
    conn = client.connect(port)
    client.send(conn, b"one", value1=1)
    assert received(first, 10).data == b"one"

    first.close()
    second = channels()
    second.listen(port)  # The same port, over the old connections in TIME_WAIT.
    assert wait_for(lambda: kinds(events, norv_ipc.LISTEN_RECONNECTED), 20)
    again = kinds(events, norv_ipc.LISTEN_RECONNECTED)[0][0]
    assert again != conn and again.peer == ("127.0.0.1", port)
    client.send(again, b"two", value1=2)
    p = received(second, 10)
    assert (p.data, p.value1) == (b"two", 2)


def test_connect_timeout(channels: Channels) -> None:
    # A listener whose backlog is full lets the next SYN go unanswered.
    blocked = socket.socket()
    blocked.bind(("127.0.0.1", 0))
    blocked.listen(0)
    filler = socket.create_connection(blocked.getsockname(), timeout=budget(5))
    try:
        ch = channels()
        ch.set_connect_timeout(0.2)
        with pytest.raises(TimeoutError) as caught:
            ch.connect(blocked.getsockname()[1])
        assert caught.value.errno == errno.ETIMEDOUT
    finally:
        filler.close()
        blocked.close()


def test_idle_timeout_ends_a_silent_connection(channels: Channels) -> None:
    server = channels()
    server.set_idle_timeout(0.2)
    ended = Recorder()
    events = Recorder()
    server.on_end(ended)
    server.on_event(events)
    port = server.listen(0).port
    silent = socket.create_connection(("127.0.0.1", port), timeout=budget(5))
    try:
        assert ended.wait_count(1)
        assert kinds(events, norv_ipc.LISTEN_MESSAGE)
    finally:
        silent.close()


@pytest.mark.parametrize("skip", [False, True], ids=["sent", "skipped"])
def test_heartbeat_interval_and_skipping_it_from_on_event(channels: Channels, skip: bool) -> None:
    raw = socket.socket()
    raw.bind(("127.0.0.1", 0))
    raw.listen(1)
    try:
        ch = channels()
        ch.set_heartbeat_interval(0.05)
        events = Recorder()

        def on_event(kind: int, conn: Optional[norv_ipc.Connection], text: Optional[str]) -> Any:
            events(kind, conn, text)
            return kind == norv_ipc.LISTEN_HEARTBEAT_DUE and skip

        ch.on_event(on_event)
        ch.connect(raw.getsockname()[1])
        peer, _ = raw.accept()
        with peer:
            assert wait_for(lambda: len(kinds(events, norv_ipc.LISTEN_HEARTBEAT_DUE)) >= 3)
            assert kinds(events, norv_ipc.LISTEN_HEARTBEAT_TICK)
            ch.close()
            peer.settimeout(budget(5))
            received = b""
            while True:  # Up to the end of the connection, which close() made.
                part = peer.recv(4096)
                if not part:
                    break
                received += part
        if skip:
            assert received == b""
        else:
            assert len(received) >= 8 and received == b"\x16" * len(received)
    finally:
        raw.close()


def test_peer_filter_and_connection_limits_reject_peers(channels: Channels) -> None:
    server = channels()
    with pytest.raises(OSError) as caught:
        server.set_peer_filter("10.0.0.300")
    assert caught.value.errno == errno.EINVAL
    events = Recorder()
    server.on_event(events)
    port = server.listen(0).port
    client = channels()
    ended = Recorder()
    client.on_end(ended)

    server.set_peer_filter("10.0.0.0/8")
    client.connect(port)
    assert ended.wait_count(1)
    assert wait_for(lambda: kinds(events, norv_ipc.LISTEN_REJECTED))
    assert "rejected 127.0.0.1:" in kinds(events, norv_ipc.LISTEN_REJECTED)[0][1]

    server.set_peer_filter("127.0.0.1")
    server.set_connection_limits(1, 0)
    kept = client.connect(port)
    client.send(kept, b"in")
    assert received(server, 10).data == b"in"
    client.connect(port)
    assert ended.wait_count(2)
    assert wait_for(lambda: len(kinds(events, norv_ipc.LISTEN_REJECTED)) == 2)


def test_max_packet_size_ends_a_connection_that_announces_more(pair: Pair) -> None:
    server, client, conn, accepted = pair
    server.set_max_packet_size(1000)
    events = Recorder()
    ended = Recorder()
    server.on_event(events)
    server.on_end(ended)
    client.send(conn, b"k" * 1000)
    assert len(received(server, 10).data) == 1000
    client.send(conn, b"k" * 2000)
    assert ended.wait_count(1)
    assert ended.snapshot() == [accepted]
    assert any(t == "Packet refused: length 2000 is over the limit 1000"
               for _, t in kinds(events, norv_ipc.LISTEN_MESSAGE))
    assert server.recv(timeout=0) is None


def test_send_queue_returns_at_once_and_close_writes_it_out(channels: Channels) -> None:
    server = channels()
    port = server.listen(0).port
    client = channels()
    client.set_send_queue(1 << 20)
    conn = client.connect(port)
    for i in range(2000):
        client.send(conn, b"q" * 100, value1=i)
    client.close()  # What is queued goes out before the end.
    got = [received(server, 10) for _ in range(2000)]
    assert [p.value1 for p in got] == list(range(2000))


def test_a_full_send_queue_waits_up_to_the_send_timeout(channels: Channels) -> None:
    server = channels()
    server.set_queue_limit(1 << 16)  # No one calls recv(): the server stops reading.
    port = server.listen(0).port
    client = channels()
    client.set_send_queue(1 << 20)
    client.set_send_timeout(0.2)
    conn = client.connect(port)
    with pytest.raises(TimeoutError) as caught:
        for _ in range(10000):  # Bounded: the queue and the socket buffers hold a few MB.
            client.send(conn, b"f" * 65536)
    assert caught.value.errno == errno.ETIMEDOUT


@pytest.mark.parametrize("policy, error", [
    (norv_ipc.SEND_QUEUE_WAIT, TimeoutError),
    (norv_ipc.SEND_QUEUE_DROP, BlockingIOError),
    (norv_ipc.SEND_QUEUE_END, BrokenPipeError),
], ids=["wait", "drop", "end"])
def test_a_full_send_queue_under_each_policy(channels: Channels, policy: int,
                                             error: type) -> None:
    """try_send() refuses a packet the full queue lacks room for, at once and whatever the
    policy, and the connection goes on; send() then waits (up to the send timeout), is refused,
    or ends the connection, as the policy says."""
    server = channels()
    server.set_queue_limit(1 << 16)  # No one calls recv(): the server stops reading.
    port = server.listen(0).port
    client = channels()
    client.set_send_queue(1 << 20)
    client.set_send_timeout(0.2)
    client.set_send_queue_policy(policy)
    conn = client.connect(port)
    block = b"f" * 65536
    # Bounded: the queue and the socket buffers hold a few MB. Only the refused call is timed:
    # the send thread may free room right after it, so a next call may be queued again.
    for _ in range(10000):
        start = time.monotonic()
        if client.try_send(conn, block) is False:
            break
    else:
        pytest.fail("try_send() never found the queue full")
    assert time.monotonic() - start < budget(0.1)
    assert not conn.closed
    with pytest.raises(error):
        for _ in range(10000):
            client.send(conn, block)
    if policy == norv_ipc.SEND_QUEUE_END:
        end = received(client, 10, ends=True)
        assert end.ended and end.connection == conn and conn.ended
    else:
        assert not conn.closed
        client.try_send(conn, b"")  # Still a live connection: no error, room or not.


def test_try_send_and_the_policy_refuse_what_does_not_fit(pair: Pair) -> None:
    server, client, conn, accepted = pair
    with pytest.raises(ValueError):
        client.set_send_queue_policy(3)
    with pytest.raises(ValueError):
        client.try_send(accepted, b"x")  # A connection of the other channel.
    client.set_send_queue(0)
    with pytest.raises(OSError) as caught:
        client.try_send(conn, b"x")
    assert caught.value.errno == errno.ENOTSUP
    client.set_send_queue(norv_ipc.DEFAULT_SEND_QUEUE)
    assert client.try_send(conn, b"x", value1=7) is True
    got = received(server)
    assert (got.data, got.value1) == (b"x", 7)



@pytest.mark.parametrize("linger_ms", [0, 300])
def test_linger_holds_close_for_a_peer_that_does_not_end(channels: Channels, linger_ms: int) -> None:
    """close() ends the connection with a FIN and, while the peer keeps its side open, waits for
    it at most the linger before the descriptor goes."""
    server = channels()
    server.set_linger(linger_ms / 1000)
    accepted = Recorder()
    server.on_event(lambda k, c, t: accepted(c) if k == norv_ipc.LISTEN_ACCEPTED else None)
    port = server.listen(0).port
    peer = socket.create_connection(("127.0.0.1", port), timeout=budget(5))
    try:
        assert accepted.wait_count(1)
        start = time.monotonic()
        server.close()
        took = time.monotonic() - start
        assert peer.recv(16) == b""  # The end, after everything sent before it.
    finally:
        peer.close()
    if linger_ms:
        assert linger_ms / 1000 * 0.9 <= took < budget(5)
    else:
        assert took < 0.25 * budget(1)


@pytest.mark.parametrize("seconds", [50e-6, 0.1, 5.0, 0, -1.0])
def test_busy_poll_keeps_exchanges_going_at_any_setting(pair: Pair, seconds: float) -> None:
    # Any value is taken (cut to 0..0.1 s); round trips go on as without it.
    server, client, conn, accepted = pair
    server.set_busy_poll(seconds)
    client.set_busy_poll(seconds)
    for i in range(50):
        client.send(conn, b"ping", value1=i)
        got = server.recv(timeout=budget(10))
        assert got is not None and (got.data, got.value1) == (b"ping", i)
        server.send(got.connection, b"pong", value1=i)
        back = client.recv(timeout=budget(10))
        assert back is not None and (back.data, back.value1) == (b"pong", i)


def test_busy_poll_refuses_what_is_not_a_number(pair: Pair) -> None:
    server = pair[0]
    with pytest.raises(ValueError):
        server.set_busy_poll(float("nan"))
    with pytest.raises(TypeError):
        server.set_busy_poll("50us")  # type: ignore[arg-type]


def test_recv_sleeps_by_default_and_polls_only_as_long_as_set(pair: Pair) -> None:
    # An empty queue: recv() costs (almost) no CPU while it waits, by default; with a busy poll
    # it watches for at most that long before each sleep (it sleeps in slices of 200 ms, so
    # three polls here). How much of a poll's time a busy machine gives it is not checked.
    server = pair[0]
    start = time.process_time()
    assert server.recv(timeout=0.5) is None
    assert time.process_time() - start < 0.1
    server.set_busy_poll(0.02)
    start = time.process_time()
    assert server.recv(timeout=0.5) is None
    assert time.process_time() - start < 0.4
