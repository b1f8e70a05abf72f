"""norv_ipc for asyncio: a PacketChannel whose receive is awaited on the event loop.

The loop is woken through the channel's descriptor (``fileno()``, watched with
``loop.add_reader`` while a ``recv()`` waits), never by a thread per call::

    async with norv_ipc.aio.PacketChannel() as channel:
        listener = channel.listen(0)
        async for packet in channel:          # packets, and the end of each connection
            if not packet.ended:
                await channel.send(packet.connection, packet.data)

``send`` returns once the packet is queued (the send queue, 4 MiB per connection by default),
so it does not wait for the peer; a full queue waits in the call (up to the send timeout), as
does ``close()`` while it writes what is queued (up to the linger). ``connect`` runs the
blocking connect on a thread of the module and awaits its descriptor.
"""
from __future__ import annotations

import asyncio
from collections import deque
from types import TracebackType
from typing import TYPE_CHECKING, Deque, Optional, Tuple, Type

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer

from . import ChannelClosed, Connection, Packet
from . import PacketChannel as _SyncChannel

__all__ = ["PacketChannel"]


class PacketChannel:
    """A norv_ipc.PacketChannel for asyncio. Settings and callbacks are those of ``channel``
    (the synchronous channel underneath); on_packet must stay unset, or recv() sees nothing.
    One event loop at a time awaits it."""

    def __init__(self, channel: Optional[_SyncChannel] = None) -> None:
        self._channel = channel if channel is not None else _SyncChannel()
        self._fd = self._channel.fileno()
        # The recv() calls waiting, oldest first, each with its ends flag.
        self._waiters: Deque[Tuple["asyncio.Future[Packet]", bool]] = deque()
        self._loop: Optional[asyncio.AbstractEventLoop] = None

    @property
    def channel(self) -> _SyncChannel:
        """The synchronous channel underneath: its setters, callbacks and closed."""
        return self._channel

    @property
    def closed(self) -> bool:
        return self._channel.closed

    def fileno(self) -> int:
        """Readable while packets (or ends) wait: for another event loop."""
        return self._fd

    def listen(self, port: int = 0, host: str = "127.0.0.1") -> Connection:
        """As PacketChannel.listen; it does not block."""
        return self._channel.listen(port, host)

    async def connect(self, port: int, host: str = "127.0.0.1") -> Connection:
        """As PacketChannel.connect. The blocking connect runs on a thread of the module, which
        wakes the loop through a descriptor when it is done; a cancelled connect closes the
        connection it makes."""
        job = self._channel._connect_start(port, host)
        if not job.done:
            loop = asyncio.get_running_loop()
            finished: "asyncio.Future[None]" = loop.create_future()
            fd = job.fileno()

            def readable() -> None:
                if not finished.done():
                    finished.set_result(None)

            loop.add_reader(fd, readable)
            try:
                await finished
            except BaseException:
                job.abandon()
                raise
            finally:
                loop.remove_reader(fd)
        return job.result()

    async def send(self, connection: Connection, data: ReadableBuffer, value1: int = 0,
                   value2: int = 0, value3: int = 0) -> None:
        """As PacketChannel.send: returns once the packet is queued."""
        self._channel.send(connection, data, value1, value2, value3)

    def try_send(self, connection: Connection, data: ReadableBuffer, value1: int = 0,
                 value2: int = 0, value3: int = 0) -> bool:
        """As PacketChannel.try_send: queues the packet or, when the connection's send queue
        lacks room, returns False at once; it never waits, so it is not awaited."""
        return self._channel.try_send(connection, data, value1, value2, value3)

    async def recv(self, ends: bool = False) -> Packet:
        """The next packet; with ends=True also the end of a connection (packet.ended).
        ChannelClosed once the channel is closed."""
        if not self._waiters:
            packet = self._channel.recv(0, ends)
            if packet is not None:
                return packet
        loop = asyncio.get_running_loop()
        future: "asyncio.Future[Packet]" = loop.create_future()
        self._waiters.append((future, ends))
        self._watch(loop)
        try:
            return await future
        finally:
            if not future.done() or future.cancelled():
                try:
                    self._waiters.remove((future, ends))
                except ValueError:
                    pass
            self._settle()

    def _watch(self, loop: asyncio.AbstractEventLoop) -> None:
        if self._loop is not loop:
            self._unwatch()
            self._loop = loop
            loop.add_reader(self._fd, self._readable)

    def _settle(self) -> None:
        # With no waiter the descriptor stays watched while it is quiet, so that the next
        # recv() costs no registration; once something waits for no one it is let go, or the
        # loop would be woken for it again and again.
        if not self._waiters and (self._channel.closed or self._channel._pending()):
            self._unwatch()

    def _unwatch(self) -> None:
        if self._loop is not None:
            self._loop.remove_reader(self._fd)
            self._loop = None

    def _readable(self) -> None:
        # Hands what waits to the waiters in order; the descriptor stays readable while
        # packets wait, so whatever is left for a later recv() wakes the loop again then.
        while self._waiters:
            future, ends = self._waiters[0]
            if future.done():
                self._waiters.popleft()
                continue
            try:
                packet = self._channel.recv(0, ends)
            except OSError as error:
                self._fail(error)
                return
            if packet is None:
                break
            self._waiters.popleft()
            future.set_result(packet)
        self._settle()

    def _fail(self, error: BaseException) -> None:
        self._unwatch()
        while self._waiters:
            future, _ = self._waiters.popleft()
            if not future.done():
                future.set_exception(error)

    def close(self) -> None:
        """Closes the channel (as PacketChannel.close); waiting recv() calls raise
        ChannelClosed."""
        self._unwatch()
        self._channel.close()
        self._fail(ChannelClosed(9, "the channel is closed"))

    async def __aenter__(self) -> "PacketChannel":
        return self

    async def __aexit__(self, exc_type: Optional[Type[BaseException]],
                        exc_value: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        self.close()

    def __aiter__(self) -> "PacketChannel":
        return self

    async def __anext__(self) -> Packet:
        """Packets and ends (packet.ended) until the channel is closed."""
        try:
            return await self.recv(ends=True)
        except ChannelClosed:
            raise StopAsyncIteration from None
