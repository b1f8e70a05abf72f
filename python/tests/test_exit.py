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
def test_the_interpreter_exits_with_open_channels(body: str) -> None:
    result = run_python(PRELUDE + body + "\nprint('done')\n", seconds=30)
    assert result.returncode == 0, result.stderr
    assert "Fatal" not in result.stderr and "terminate" not in result.stderr, result.stderr
    if "sys.exit" not in body:
        assert result.stdout.strip() == "done"


# A callback that the exit hook finds blocked in a call of its own channel (a connect to a
# listener whose backlog is full never completes; closing the channel cancels it) holds the
# channel's last reference once the hook has closed the channel. The hook must wait for such a
# callback, and for the thread that then destroys the channel, before it returns: a library
# thread that takes the GIL after that races the interpreter's finalization. The function
# registered before the module is imported runs after the module's hook and says whether the
# callback was still running then (it gives it a bounded time to end, to show any crash).
LATE_CALLBACK = """
import atexit, socket, sys, threading, time
state = {"finished": False}
def after_the_hook():
    if not state["finished"]:
        print("the callback still ran after the exit hook")
        end = time.monotonic() + 1
        while not state["finished"] and time.monotonic() < end:
            pass
atexit.register(after_the_hook)
import norv_ipc
full = socket.socket()
full.bind(("127.0.0.1", 0))
full.listen(0)
fillers = []
for _ in range(3):
    filler = socket.socket()
    filler.setblocking(False)
    try:
        filler.connect(full.getsockname())
    except BlockingIOError:
        pass
    fillers.append(filler)
server = norv_ipc.PacketChannel()
port = server.listen(0).port
client = norv_ipc.PacketChannel()
conn = client.connect(port)
connecting = threading.Event()
def connect_on_packet(p):
    connecting.set()
    try:
        server.connect(full.getsockname()[1])
    except OSError:
        pass
    state["finished"] = True
server.on_packet(connect_on_packet)
client.send(conn, b"c")
assert connecting.wait(10)
print("done")
"""


def test_the_exit_hook_waits_for_a_callback_that_holds_the_last_reference() -> None:
    # Each run finds the callback inside the connect most of the time; a few runs make a miss
    # of the fault unlikely.
    for _ in range(6):
        result = run_python(LATE_CALLBACK, seconds=30)
        assert result.returncode == 0, result.stderr
        assert "Fatal" not in result.stderr, result.stderr
        assert result.stdout.strip() == "done", result.stdout + result.stderr
