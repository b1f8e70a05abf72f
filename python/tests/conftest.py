"""Shared helpers of the norv_ipc module's tests: bounded waits, channels that are closed after
each test, the test payloads, and the C++ programs the interop tests talk to."""
import os
import subprocess
import sys
import threading
import time
from typing import Any, Callable, Iterator, List, Tuple

import pytest

import norv_ipc

# A server channel, a client channel, the client's connection and the server's side of it.
Pair = Tuple[norv_ipc.PacketChannel, norv_ipc.PacketChannel, norv_ipc.Connection,
             norv_ipc.Connection]
# Makes a channel that is closed when the test ends.
Channels = Callable[[], norv_ipc.PacketChannel]

# Time budgets scale with NORV_TEST_TIME_SCALE, as the C++ tests' do.
SCALE = float(os.environ.get("NORV_TEST_TIME_SCALE", "1"))


def budget(seconds: float) -> float:
    return seconds * SCALE


def wait_for(condition: Callable[[], object], seconds: float = 10.0,
             step: float = 0.005) -> bool:
    """True once condition() is true, polled until the budget runs out; False after it."""
    deadline = time.monotonic() + budget(seconds)
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def received(ch: norv_ipc.PacketChannel, seconds: float = 10.0,
             ends: bool = False) -> norv_ipc.Packet:
    """The next packet (or end) of ch, which must come within the budget."""
    p = ch.recv(timeout=budget(seconds), ends=ends)
    assert p is not None, "nothing within %.1f s" % budget(seconds)
    return p


def payload(length: int) -> bytes:
    """The bytes the interop peers agree on: byte i is ((i % 251) * 7 + length) % 251."""
    block = bytes(((i * 7) + length) % 251 for i in range(251))
    return (block * (length // 251 + 1))[:length]


class Recorder:
    """Collects what callbacks are given, from any thread, and waits for it."""

    def __init__(self) -> None:
        self.items: List[Any] = []
        self.lock = threading.Lock()

    def __call__(self, *args: Any) -> None:
        with self.lock:
            self.items.append(args if len(args) != 1 else args[0])

    def snapshot(self) -> List[Any]:
        with self.lock:
            return list(self.items)

    def wait_count(self, count: int, seconds: float = 10.0) -> bool:
        return wait_for(lambda: len(self.snapshot()) >= count, seconds)


@pytest.fixture
def channels() -> Iterator[Channels]:
    """Makes channels on demand; every one is closed when the test ends, also when it fails."""
    made: List[norv_ipc.PacketChannel] = []

    def make() -> norv_ipc.PacketChannel:
        ch = norv_ipc.PacketChannel()
        made.append(ch)
        return ch

    yield make
    for ch in made:
        ch.close()


@pytest.fixture
def pair(channels: Channels) -> Pair:
    """A server channel listening on 127.0.0.1, a client channel connected to it, and the
    server's side of that connection (taken from the first packet, which the client sends)."""
    server = channels()
    listener = server.listen(0)
    client = channels()
    conn = client.connect(listener.port)
    client.send(conn, b"hello", value1=1)
    first = server.recv(timeout=budget(10))
    assert first is not None and first.data == b"hello"
    return server, client, conn, first.connection


def program(variable: str) -> str:
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        pytest.skip("%s is not set (run the tests through ctest)" % variable)
    return path


def run_python(code: str, seconds: float = 30.0) -> "subprocess.CompletedProcess[str]":
    """Runs code in a python3 of its own (this one's module path) and returns the process."""
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=budget(seconds))
