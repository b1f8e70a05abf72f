"""Packet channels over TCP (IPv4) with norv_ipc's framing, reassembly, timeouts and reconnect.

``PacketChannel`` listens and/or connects, sends packets and receives them with ``recv()`` or
``on_packet()``; ``norv_ipc.aio.PacketChannel`` is the same channel for asyncio. Durations are
seconds (floats) everywhere. A channel is dead in a child process after ``os.fork()``: its calls
raise ``ChannelClosed`` and the child exits cleanly, while the parent's channel keeps serving.
"""
from ._norv_ipc import (
    DEFAULT_SEND_QUEUE as DEFAULT_SEND_QUEUE,
    LISTEN_ACCEPTED as LISTEN_ACCEPTED,
    LISTEN_ACCEPTING as LISTEN_ACCEPTING,
    LISTEN_HEARTBEAT_DUE as LISTEN_HEARTBEAT_DUE,
    LISTEN_HEARTBEAT_TICK as LISTEN_HEARTBEAT_TICK,
    LISTEN_MESSAGE as LISTEN_MESSAGE,
    LISTEN_RECONNECTED as LISTEN_RECONNECTED,
    LISTEN_REJECTED as LISTEN_REJECTED,
    LISTEN_SECURED as LISTEN_SECURED,
    SEND_QUEUE_DROP as SEND_QUEUE_DROP,
    SEND_QUEUE_END as SEND_QUEUE_END,
    SEND_QUEUE_WAIT as SEND_QUEUE_WAIT,
    TLS_VERIFY_NONE as TLS_VERIFY_NONE,
    TLS_VERIFY_OPTIONAL as TLS_VERIFY_OPTIONAL,
    TLS_VERIFY_REQUIRED as TLS_VERIFY_REQUIRED,
    ChannelClosed as ChannelClosed,
    EndReason as EndReason,
    Connection as Connection,
    Packet as Packet,
    PacketChannel as PacketChannel,
    TLSError as TLSError,
    __version__ as __version__,
)

__all__ = [
    "DEFAULT_SEND_QUEUE",
    "LISTEN_ACCEPTED",
    "LISTEN_ACCEPTING",
    "LISTEN_HEARTBEAT_DUE",
    "LISTEN_HEARTBEAT_TICK",
    "LISTEN_MESSAGE",
    "LISTEN_RECONNECTED",
    "LISTEN_REJECTED",
    "LISTEN_SECURED",
    "SEND_QUEUE_DROP",
    "SEND_QUEUE_END",
    "SEND_QUEUE_WAIT",
    "TLS_VERIFY_NONE",
    "TLS_VERIFY_OPTIONAL",
    "TLS_VERIFY_REQUIRED",
    "ChannelClosed",
    "EndReason",
    "Connection",
    "Packet",
    "PacketChannel",
    "TLSError",
    "__version__",
]
