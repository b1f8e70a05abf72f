"""The module against the C++ side, both ways: a C++ packet channel (norv_py_peer) and the tool
(norv-ipc), with every header field at its extremes and payloads from 0 B to 16 MiB."""
import pathlib
import contextlib
import hashlib
import os
import re
import select
import subprocess
import sys
import time
from typing import Any, List, Match, Optional, Tuple

import pytest

import norv_ipc
from conftest import Channels, budget, payload, program, received


def found(match: Optional[Match[bytes]]) -> Match[bytes]:
    assert match is not None
    return match

MAX64, MAX32, MAX16 = 2**64 - 1, 2**32 - 1, 2**16 - 1
# (value1, value2, value3, payload length): each field at 0, 1 and its largest, and the lengths
# around the header size, the receive thread's chunk, a read, and large frames.
CASES = [
    (0, 0, 0, 0), (MAX64, MAX32, MAX16, 0), (1, 1, 1, 1), (MAX64, 0, MAX16, 35),
    (0, MAX32, 0, 36), (2**63, 2**31, 2**15, 37), (7, 8, 9, 4095), (MAX64, MAX32, MAX16, 4096),
    (3, 0, 0, 65535), (0, 0, 3, 65536), (2**32, 2**16, 2**8, 1 << 20), (MAX64, MAX32, MAX16, 16 << 20),
]


def spawn(args: Any) -> Any:
    return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


@contextlib.contextmanager
def running(args: Any) -> Any:
    """A program started for one test, killed (if it still runs) and waited for when the test
    ends, also when it fails."""
    process = spawn(args)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()


def read_line(process: Any, stream: Any, seconds: float = 30) -> Any:
    """The next line the program writes on stream (its stdout or stderr), within the budget: a
    program that hangs before it fails the test then, not at ctest's timeout. Read a byte at a
    time from the descriptor, so that nothing after the line is held in a buffer that a later
    communicate() would not see."""
    fd = stream.fileno()
    deadline = time.monotonic() + budget(seconds)
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        assert left > 0, "no line from %s within %.1f s (so far %r)" % (
            os.path.basename(process.args[0]), budget(seconds), line)
        readable, _, _ = select.select([fd], [], [], left)
        if readable:
            byte = os.read(fd, 1)
            assert byte, "%s closed its output before a line (so far %r)" % (
                os.path.basename(process.args[0]), line)
            line += byte
    return line


def finish(process: Any, seconds: float = 60, given: Any = None) -> Any:
    try:
        out, err = process.communicate(input=given, timeout=budget(seconds))
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    return process.returncode, out, err


def test_a_silent_program_fails_the_read_in_time_and_is_killed() -> None:
    args = [sys.executable, "-c", "import sys; sys.stdin.read()"]  # Writes nothing, never ends.
    with pytest.raises(AssertionError, match="no line"):
        with running(args) as silent:
            read_line(silent, silent.stdout, seconds=0.5)
    assert silent.returncode is not None


def test_python_client_and_a_cpp_echo_server(channels: Channels) -> None:
    with running([program("NORV_PY_PEER"), "serve"]) as peer:
        port = int(read_line(peer, peer.stdout).split()[1])
        ch = channels()
        conn = ch.connect(port)
        for v1, v2, v3, length in CASES:
            ch.send(conn, payload(length), value1=v1, value2=v2, value3=v3)
        for v1, v2, v3, length in CASES:
            echo = received(ch, 30)
            assert echo is not None, "no echo of %r" % ((v1, v2, v3, length),)
            assert (echo.value1, echo.value2, echo.value3, len(echo.data)) == (v1, v2, v3, length)
            assert echo.data == payload(length)
        ch.close()
        code, out, err = finish(peer)
        assert code == 0 and out.strip() == b"end", err


def test_cpp_client_and_a_python_echo_server(channels: Channels) -> None:
    server = channels()
    echoed: List[Tuple[int, int, int, memoryview]] = []

    def echo(p: norv_ipc.Packet) -> None:
        echoed.append((p.value1, p.value2, p.value3, p.data))
        server.send(p.connection, p.data, p.value1, p.value2, p.value3)

    server.on_packet(echo)
    port = server.listen(0).port
    with running([program("NORV_PY_PEER"), "client", str(port)] +
                 ["%d:%d:%d:%d" % case for case in CASES]) as client:
        code, out, err = finish(client)
    assert code == 0, out + err
    assert out.strip() == b"ok %d" % len(CASES)
    assert [(v1, v2, v3, len(d)) for v1, v2, v3, d in echoed] == CASES
    assert all(d == payload(length) for (_, _, _, d), (_, _, _, length) in zip(echoed, CASES))


PACKET_LINE = re.compile(rb"packet fd=\d+ value1=(\d+) value2=(\d+) value3=(\d+) length=(\d+)")


def test_python_sends_to_the_tool(channels: Channels) -> None:
    small = [case for case in CASES if case[3] <= 4096]
    with running([program("NORV_IPC_TOOL"), "listen", "--quiet", "--count", str(len(small)),
                  "0"]) as tool:
        first = read_line(tool, tool.stdout)
        port = int(found(re.search(rb":(\d+)", first)).group(1))
        ch = channels()
        conn = ch.connect(port)
        for v1, v2, v3, length in small:
            ch.send(conn, payload(length), value1=v1, value2=v2, value3=v3)
        code, out, err = finish(tool)
        assert code == 0, err
        seen = [tuple(int(x) for x in m.groups()) for m in PACKET_LINE.finditer(out)]
        assert seen == small


def test_python_sends_16_mib_to_the_tool_raw(channels: Channels) -> None:
    data = payload(16 << 20)
    with running([program("NORV_IPC_TOOL"), "listen", "--raw", "--quiet", "--count", "1",
                  "0"]) as tool:
        first = read_line(tool, tool.stderr)
        port = int(found(re.search(rb":(\d+)", first)).group(1))
        ch = channels()
        ch.send(ch.connect(port), data)
        code, out, err = finish(tool)
        assert code == 0, err
        assert hashlib.sha256(out).digest() == hashlib.sha256(data).digest()


def test_the_tool_sends_to_python(channels: Channels, tmp_path: pathlib.Path) -> None:
    server = channels()
    port = server.listen(0).port
    with running([program("NORV_IPC_TOOL"), "send", "--value1", str(MAX64), "--value2",
                  str(MAX32), "--value3", str(MAX16), "127.0.0.1", str(port)]) as tool:
        code, out, err = finish(tool, 30, b"first\n\nlast\n")
    assert code == 0, err
    got = [received(server, 10) for _ in range(3)]
    assert [p.data for p in got] == [b"first", b"", b"last"]
    assert all((p.value1, p.value2, p.value3) == (MAX64, MAX32, MAX16) for p in got)

    big = tmp_path / "big.bin"
    big.write_bytes(payload(16 << 20))
    with running([program("NORV_IPC_TOOL"), "send", "--raw", "--quiet", "--file", str(big),
                  "127.0.0.1", str(port)]) as tool:
        code, out, err = finish(tool, 60)
    assert code == 0, err
    p = received(server, 30)
    assert p.data == payload(16 << 20)
