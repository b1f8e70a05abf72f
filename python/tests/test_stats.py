"""Connection.stats() and PacketChannel.stats(): the counters of a known exchange as dicts on
both ends, with the default send queue and without one; the reason once a connection ended, kept
after its record went; and the channel's totals against its connections."""
import time

import pytest

import norv_ipc
from conftest import Channels, received, wait_for

HEADER = 36


@pytest.mark.parametrize("send_queue", [norv_ipc.DEFAULT_SEND_QUEUE, 0],
                         ids=["queued", "direct"])
def test_both_ends_count_an_exchange_and_its_end(channels: Channels, send_queue: int) -> None:
    server, client = channels(), channels()
    for ch in (server, client):
        ch.set_send_queue(send_queue)
        ch.set_heartbeat_interval(0)
    listener = server.listen(0)
    conn = client.connect(listener.port)
    payloads = [b"x" * n for n in (1, 100, 5000)]
    for data in payloads:
        client.send(conn, data)
    echoed = [received(server, 10) for _ in payloads]
    assert [bytes(p.data) for p in echoed] == payloads
    accepted = echoed[0].connection
    for p in echoed:
        server.send(accepted, p.data)
    for _ in payloads:
        received(client, 10)
    wire = sum(HEADER + len(d) for d in payloads)
    assert wait_for(lambda: accepted.stats()["send_queue_bytes"] == 0 and
                    conn.stats()["bytes_received"] == wire)

    ours, theirs = conn.stats(), accepted.stats()
    for side in (ours, theirs):
        assert side["packets_sent"] == side["packets_received"] == len(payloads)
        assert side["bytes_sent"] == side["bytes_received"] == wire
        assert side["heartbeats_received"] == side["heartbeats_sent"] == 0
        assert side["frames_refused"] == side["receive_queue_bytes"] == 0
        assert side["tls_version"] == side["tls_suite"] == ""
        assert side["end_reason"] is None
        # The monotonic clock of time.monotonic(), in milliseconds.
        assert 0 < side["connected_at_ms"] <= side["last_received_ms"] <= time.monotonic() * 1000
    totals = server.stats()
    assert (totals["connections_open"], totals["connections_accepted"]) == (1, 1)
    assert totals["packets_received"] == theirs["packets_received"]
    assert totals["bytes_sent"] == theirs["bytes_sent"]

    # The client ends the connection: both ends name the reason, also once the records went.
    conn.close()
    assert wait_for(lambda: accepted.ended)
    assert conn.stats()["end_reason"] == norv_ipc.EndReason.CLOSED_HERE
    assert accepted.stats()["end_reason"] == norv_ipc.EndReason.PEER_CLOSED
    assert accepted.stats()["bytes_received"] == wire
    assert wait_for(lambda: server.stats()["connections_ended"] == 1)
    after = server.stats()
    assert (after["connections_open"], after["bytes_received"]) == (0, wire)


def test_the_counters_after_the_peers_channel_closed(channels: Channels) -> None:
    server, client = channels(), channels()
    listener = server.listen(0)
    conn = client.connect(listener.port)
    client.send(conn, b"counted")
    accepted = received(server, 10).connection
    client.close()
    # The end reached the server, which keeps the counters; the closed channel has none left.
    assert wait_for(lambda: accepted.ended)
    assert accepted.stats()["packets_received"] == 1
    assert accepted.stats()["end_reason"] == norv_ipc.EndReason.PEER_CLOSED
    for closed in (conn.stats, client.stats):
        with pytest.raises(norv_ipc.ChannelClosed):
            closed()
    assert listener.stats()["packets_received"] == 0  # A listener counts nothing.
