"""The interpreter exiting with channels open: with traffic and callbacks running, with daemon
threads blocked in recv() and send(), and with a channel closed inside its own callback. Each
script runs in a python3 of its own, which must end by itself, with status 0 and no crash."""
import pytest

from conftest import run_python

PRELUDE = """
import threading, time, norv_ipc
server = norv_ipc.PacketChannel()
port = server.listen(0).port
client = norv_ipc.PacketChannel()
conn = client.connect(port)
"""

SCRIPTS = {
    "idle channels": """
client.send(conn, b"x")
assert server.recv(10) is not None
""",
    "callbacks running": """
started = threading.Event()
def slow(p):
    started.set()
    time.sleep(0.001)
server.on_packet(slow)
server.on_end(lambda c: None)
server.on_event(lambda k, c, t: None)
client.on_event(lambda k, c, t: None)
for _ in range(2000):
    client.send(conn, b"y" * 100)
assert started.wait(10)
""",
    "daemon thread in recv": """
waiting = threading.Event()
def wait():
    waiting.set()
    server.recv()
threading.Thread(target=wait, daemon=True).start()
assert waiting.wait(10)
""",
    "daemon thread in a blocked send": """
server.set_queue_limit(1 << 16)  # No one calls recv(): the server stops reading.
sending = threading.Event()
def flood():
    while True:
        sending.set()
        client.send(conn, b"z" * 65536)
threading.Thread(target=flood, daemon=True).start()
assert sending.wait(10)
""",
    "closed in its own callback": """
closed = threading.Event()
def close_here(p):
    server.close()
    closed.set()
    time.sleep(0.2)  # Still inside the callback while the main thread goes on to exit.
server.on_packet(close_here)
client.send(conn, b"c")
assert closed.wait(10)
""",
    "sys.exit from the main thread": """
import sys
client.on_packet(lambda p: None)
sys.exit(0)
""",
}


@pytest.mark.parametrize("body", SCRIPTS.values(), ids=list(SCRIPTS))
def test_the_interpreter_exits_with_open_channels(body):
    result = run_python(PRELUDE + body + "\nprint('done')\n", seconds=30)
    assert result.returncode == 0, result.stderr
    assert "Fatal" not in result.stderr and "terminate" not in result.stderr, result.stderr
    if "sys.exit" not in body:
        assert result.stdout.strip() == "done"
