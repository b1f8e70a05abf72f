"""os.fork() with channels open: in the child every channel of the parent is dead (its calls
raise ChannelClosed, with no join of threads that are not there), the child exits cleanly and
may make channels of its own, and the parent's channels keep serving after the child ends.
Each case runs in a python3 of its own, so that a crash in the child shows as its status."""
import os

import pytest

from conftest import run_python

# AddressSanitizer's allocator takes no lock around fork(): a child forked while a thread of the
# parent held it (the library's threads allocate all the time) can hang in its first malloc.
# glibc's malloc is fork-safe, so the plain build runs these cases.
pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's allocator is not fork-safe while other threads allocate",
)

PRELUDE = """
import os, sys, threading, norv_ipc
server = norv_ipc.PacketChannel()
port = server.listen(0).port
client = norv_ipc.PacketChannel()
conn = client.connect(port)
client.send(conn, b"before")
first = server.recv(10)
assert first is not None
"""

# What the child does before it exits, and how it exits.
CHILDREN = {
    "exits": "",
    "closes its copies": "server.close(); client.close()",
    "calls them": """
for call in (lambda: server.send(first.connection, b"x"), lambda: server.recv(0),
             lambda: client.connect(port), lambda: server.listen(0),
             lambda: server.set_linger(0.5), lambda: server.fileno()):
    try:
        call()
    except norv_ipc.ChannelClosed:
        pass
    else:
        raise SystemExit("a call of the parent's channel worked in the child")
assert server.closed and client.closed
server.on_packet(lambda p: None)  # Callbacks may still be set: nothing of the parent is locked.
server.on_packet(None)
first.connection.close()  # Nothing to close here: no effect on the parent's connection.
""",
    "makes its own channel": """
own = norv_ipc.PacketChannel()
peer = norv_ipc.PacketChannel()
c = peer.connect(own.listen(0).port)
peer.send(c, b"child")
assert bytes(own.recv(10).data) == b"child"
""",
    "forks with traffic running": """
pass  # The parent's threads were busy at the fork (see the body below).
""",
}

PARENT = """
traffic = threading.Event()
stop = threading.Event()
def pump():
    while not stop.is_set():
        client.send(conn, b"t")
        traffic.set()
threading.Thread(target=pump, daemon=True).start()
assert traffic.wait(10)
pid = os.fork()
if pid == 0:
    try:
        {child}
    except BaseException as e:
        print("child failed:", repr(e), file=sys.stderr, flush=True)
        os._exit(3)
    sys.exit(0)  # A normal exit: atexit hooks and destructors run.
stop.set()
_, status = os.waitpid(pid, 0)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
# The parent serves on: its listener takes new connections, old ones go both ways.
other = norv_ipc.PacketChannel()
c2 = other.connect(port)
other.send(c2, b"after")
while True:
    p = server.recv(10)
    assert p is not None
    if bytes(p.data) == b"after":
        break
server.send(p.connection, b"reply")
assert bytes(other.recv(10).data) == b"reply"
server.send(first.connection, b"old")
got = client.recv(10)
assert got is not None and bytes(got.data) == b"old"
print("ok")
"""


@pytest.mark.parametrize("child", CHILDREN.values(), ids=list(CHILDREN))
def test_a_forked_child_finds_the_channels_dead_and_the_parent_serves_on(child: str) -> None:
    body = "\n        ".join(child.strip().splitlines()) or "pass"
    done = run_python(PRELUDE + PARENT.replace("{child}", body))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("ok"), done.stdout + done.stderr
    assert "Traceback" not in done.stderr, done.stderr
