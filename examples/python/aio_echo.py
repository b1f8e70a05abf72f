#!/usr/bin/python3
"""An echo server and its client under asyncio with norv_ipc.aio, in one process and one event
loop: the server answers every packet with its payload, the client sends a few and prints the
echoes, and the server sees the client's end.

The channel wakes the loop through its descriptor (loop.add_reader): no thread is started for a
recv, and a thousand waiting coroutines cost a thousand futures.
"""
import asyncio
import sys
from typing import List

import norv_ipc.aio


async def serve(server: norv_ipc.aio.PacketChannel) -> None:
    """Echoes until the first connection ends."""
    async for packet in server:
        if packet.ended:
            print("client %s:%d has gone" % (packet.connection.peer or ("?", 0)))
            return
        await server.send(packet.connection, packet.data, packet.value1)


async def ask(port: int, texts: List[str]) -> int:
    async with norv_ipc.aio.PacketChannel() as client:
        connection = await client.connect(port)
        for number, text in enumerate(texts, 1):
            await client.send(connection, text.encode(), value1=number)
            reply = await asyncio.wait_for(client.recv(), 5)
            print("echo %d: %s" % (reply.value1, bytes(reply.data).decode(errors="replace")))
    return 0


async def main() -> int:
    async with norv_ipc.aio.PacketChannel() as server:
        serving = asyncio.ensure_future(serve(server))
        status = await ask(server.listen(0).port, ["hello", "world"])
        await asyncio.wait_for(serving, 5)
    return status


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
