"""norv_ipc.aio: a channel awaited on an asyncio loop, woken through its descriptor
(fileno()), never by a thread per call; and fileno() for other loops (readable while packets
wait)."""
import asyncio
import select
import socket
import threading
from typing import Any, Coroutine, List, Union

import pytest

import norv_ipc
import norv_ipc.aio
from conftest import Pair, budget, received


def run(coroutine: Coroutine[Any, Any, None]) -> Any:
    return asyncio.run(asyncio.wait_for(coroutine, budget(30)))


def test_an_echo_under_asyncio_with_async_for_and_ends() -> None:
    async def main() -> Any:
        async with norv_ipc.aio.PacketChannel() as server, \
                norv_ipc.aio.PacketChannel() as client:
            port = server.listen(0).port

            async def serve() -> Any:
                seen: List[Union[bytes, str]] = []
                async for packet in server:  # Packets, then the end of the connection.
                    if packet.ended:
                        assert packet.end_reason == norv_ipc.EndReason.PEER_CLOSED
                        seen.append("end")
                        return seen
                    seen.append(bytes(packet.data))
                    await server.send(packet.connection, packet.data, packet.value1 + 1)
                return seen

            serving = asyncio.ensure_future(serve())
            conn = await client.connect(port)
            for i in range(100):
                await client.send(conn, b"m%d" % i, value1=i)
                reply = await client.recv()
                assert (bytes(reply.data), reply.value1) == (b"m%d" % i, i + 1)
            conn.close()
            seen = await serving
            assert seen == [b"m%d" % i for i in range(100)] + ["end"]
        assert server.closed and client.closed

    run(main())


def test_waiters_are_served_in_order_and_no_thread_is_started_per_call() -> None:
    async def main() -> None:
        with norv_ipc.PacketChannel() as raw:
            server = norv_ipc.aio.PacketChannel(raw)
            sender = norv_ipc.PacketChannel()
            try:
                conn = sender.connect(server.listen(0).port)
                threads = threading.active_count()
                waiters = [asyncio.ensure_future(server.recv()) for _ in range(50)]
                await asyncio.sleep(0)
                for i in range(50):
                    sender.send(conn, b"", value1=i)
                got = await asyncio.gather(*waiters)
                assert [p.value1 for p in got] == list(range(50))
                for i in range(500):  # Each one awaited while nothing waits yet.
                    waiting = asyncio.ensure_future(server.recv())
                    await asyncio.sleep(0)
                    sender.send(conn, b"x", value1=i)
                    assert (await waiting).value1 == i
                assert threading.active_count() == threads
            finally:
                sender.close()

    run(main())


def test_a_cancelled_recv_loses_no_packet_and_close_ends_the_waiters() -> None:
    async def main() -> None:
        server = norv_ipc.aio.PacketChannel()
        sender = norv_ipc.PacketChannel()
        try:
            conn = sender.connect(server.listen(0).port)
            cancelled = asyncio.ensure_future(server.recv())
            await asyncio.sleep(0)
            cancelled.cancel()
            with pytest.raises(asyncio.CancelledError):
                await cancelled
            sender.send(conn, b"kept")
            assert bytes((await server.recv()).data) == b"kept"
            waiting = asyncio.ensure_future(server.recv())
            await asyncio.sleep(0)
            server.close()
            with pytest.raises(norv_ipc.ChannelClosed):
                await waiting
            with pytest.raises(norv_ipc.ChannelClosed):
                await server.recv()
            assert [p async for p in server] == []  # A closed channel ends iteration.
        finally:
            sender.close()
            server.close()

    run(main())


def test_fileno_is_readable_while_packets_wait(pair: Pair) -> None:
    server, client, conn, accepted = pair
    fd = server.fileno()
    assert fd == server.fileno()
    assert select.select([fd], [], [], 0)[0] == []
    for i in range(3):
        client.send(conn, b"r", value1=i)
    assert select.select([fd], [], [], budget(10))[0] == [fd]
    taken = [received(server, 10) for _ in range(3)]
    assert [p.value1 for p in taken] == [0, 1, 2]
    assert select.select([fd], [], [], 0)[0] == []  # Nothing waits any more.
    client.close()  # The end waits too, for recv(ends=True).
    assert select.select([fd], [], [], budget(10))[0] == [fd]
    assert received(server, 0, ends=True).ended
    assert select.select([fd], [], [], 0)[0] == []
    server.close()  # Readable once closed: a waiter wakes and finds it so.
    assert select.select([fd], [], [], 0)[0] == [fd]


def test_connect_under_asyncio_reports_refusals_and_a_cancel_closes_what_it_makes() -> None:
    async def main() -> None:
        async with norv_ipc.aio.PacketChannel() as ch:
            with socket.socket() as spare:  # A port nothing listens on.
                spare.bind(("127.0.0.1", 0))
                free_port = spare.getsockname()[1]
            with pytest.raises(ConnectionRefusedError):
                await ch.connect(free_port)
            # A connect to a full backlog waits; cancelling it leaves the loop free.
            with socket.socket() as full:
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
                try:
                    with pytest.raises(asyncio.TimeoutError):
                        await asyncio.wait_for(ch.connect(port), 0.2)
                finally:
                    for s in fillers:
                        s.close()

    run(main())
