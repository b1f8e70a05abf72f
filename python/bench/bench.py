#!/usr/bin/python3
"""Speed of the norv_ipc module beside pyzmq, both driven from Python loops, on 127.0.0.1.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench.py [--count N] [--rounds R]
        [--busy-poll SECONDS] [--only ping]

Streams: a sender process sends COUNT 64-byte messages, one call each, to a receiver process
that takes them one call each (norv_ipc: send and recv; pyzmq: PUSH/PULL send and recv); the
figure is messages per second at the receiver, from its first message to its last, the best of
ROUNDS. Round trips: a client sends 64 bytes and waits for the reply of an echo process, one at a
time (norv_ipc: send and recv on both sides; pyzmq: REQ/REP); median and p99 in microseconds.
--busy-poll sets set_busy_poll(SECONDS) on every norv_ipc channel (where the module has it).
Run by hand on a quiet machine; it checks nothing.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

PAYLOAD = b"x" * 64
SEND_QUEUE = 4 << 20  # Bytes the sender's queue may hold (where set_send_queue exists).
BUSY_POLL = 0.0  # --busy-poll: seconds for set_busy_poll (where it exists); 0 leaves it off.


def busy_poll(ch):
    if BUSY_POLL > 0 and hasattr(ch, "set_busy_poll"):
        ch.set_busy_poll(BUSY_POLL)


def norv_source(port, count):
    import norv_ipc
    with norv_ipc.PacketChannel() as ch:
        busy_poll(ch)
        if hasattr(ch, "set_send_queue"):
            ch.set_send_queue(SEND_QUEUE)
        conn = ch.connect(port)
        send = ch.send
        start = time.perf_counter()
        for _ in range(count):
            send(conn, PAYLOAD)
        elapsed = time.perf_counter() - start
        ch.recv(timeout=30)  # the sink's word that it has everything
        return elapsed


def zmq_source(port, count):
    import zmq
    ctx = zmq.Context()
    sock = ctx.socket(zmq.PUSH)
    sock.connect("tcp://127.0.0.1:%d" % port)
    send = sock.send
    start = time.perf_counter()
    for _ in range(count):
        send(PAYLOAD)
    elapsed = time.perf_counter() - start
    sock.close(linger=-1)
    ctx.term()
    return elapsed


def norv_echo(ready):
    import norv_ipc
    with norv_ipc.PacketChannel() as ch:
        busy_poll(ch)
        ready(ch.listen(0).port)
        while True:
            p = ch.recv()
            if p.data == b"stop":
                return
            ch.send(p.connection, p.data)


def norv_pinger(port, count):
    import norv_ipc
    with norv_ipc.PacketChannel() as ch:
        busy_poll(ch)
        conn = ch.connect(port)
        times = []
        clock = time.perf_counter
        for _ in range(count):
            t = clock()
            ch.send(conn, PAYLOAD)
            ch.recv()
            times.append(clock() - t)
        ch.send(conn, b"stop")
        return times


def zmq_echo(ready):
    import zmq
    ctx = zmq.Context()
    sock = ctx.socket(zmq.REP)
    ready(sock.bind_to_random_port("tcp://127.0.0.1"))
    while True:
        m = sock.recv()
        sock.send(m)
        if m == b"stop":
            break
    sock.close(linger=-1)
    ctx.term()


def zmq_pinger(port, count):
    import zmq
    ctx = zmq.Context()
    sock = ctx.socket(zmq.REQ)
    sock.connect("tcp://127.0.0.1:%d" % port)
    times = []
    clock = time.perf_counter
    for _ in range(count):
        t = clock()
        sock.send(PAYLOAD)
        sock.recv()
        times.append(clock() - t)
    sock.send(b"stop")
    sock.recv()
    sock.close(linger=0)
    ctx.term()
    return times


def child(role, args):
    """Runs the far side of one measurement in a process of its own."""
    def ready(port):
        print(port, flush=True)
    if role == "norv_source":
        port = int(sys.stdin.readline())
        print("%.6f" % norv_source(port, args.count), flush=True)
    elif role == "zmq_source":
        port = int(sys.stdin.readline())
        print("%.6f" % zmq_source(port, args.count), flush=True)
    elif role == "norv_echo":
        norv_echo(ready)
    elif role == "zmq_echo":
        zmq_echo(ready)


def spawn(role, args):
    return subprocess.Popen([sys.executable, __file__, "--child", role, "--count", str(args.count),
                             "--busy-poll", repr(BUSY_POLL)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def stream(kind, args):
    """Messages per second at this process's receiver, and at the sender in its own process."""
    source = spawn(kind + "_source", args)

    def ready(port):
        source.stdin.write("%d\n" % port)
        source.stdin.flush()

    if kind == "norv":
        import norv_ipc
        with norv_ipc.PacketChannel() as ch:
            busy_poll(ch)
            ready(ch.listen(0).port)
            first = ch.recv()
            start = time.perf_counter()
            for _ in range(args.count - 1):
                ch.recv()
            elapsed = time.perf_counter() - start
            ch.send(first.connection, b"done")
            sent_in = float(source.stdout.readline())
    else:
        import zmq
        ctx = zmq.Context()
        sock = ctx.socket(zmq.PULL)
        ready(sock.bind_to_random_port("tcp://127.0.0.1"))
        sock.recv()
        start = time.perf_counter()
        for _ in range(args.count - 1):
            sock.recv()
        elapsed = time.perf_counter() - start
        sent_in = float(source.stdout.readline())
        sock.close(linger=0)
        ctx.term()
    source.wait()
    return (args.count - 1) / elapsed, args.count / sent_in


def round_trips(kind, args):
    echo = spawn(kind + "_echo", args)
    port = int(echo.stdout.readline())
    pinger = norv_pinger if kind == "norv" else zmq_pinger
    times = pinger(port, args.count // 10)
    echo.wait()
    times.sort()
    return statistics.median(times) * 1e6, times[int(len(times) * 0.99)] * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child")
    parser.add_argument("--busy-poll", type=float, default=0.0)
    parser.add_argument("--only", choices=("stream", "ping"))
    args = parser.parse_args()
    global BUSY_POLL
    BUSY_POLL = args.busy_poll
    if args.child:
        child(args.child, args)
        return
    import norv_ipc
    import zmq
    print("norv_ipc %s (send queue %s), pyzmq %s (libzmq %s), %d CPUs, %d messages of %d B"
          % (norv_ipc.__version__,
             "%d B" % SEND_QUEUE if hasattr(norv_ipc.PacketChannel, "set_send_queue")
             else "not available",
             zmq.__version__, zmq.zmq_version(), len(os.sched_getaffinity(0)), args.count,
             len(PAYLOAD)))
    for kind, label in (("norv", "norv_ipc send/recv"), ("zmq", "pyzmq PUSH/PULL")):
        if args.only == "ping":
            break
        best = max(stream(kind, args) for _ in range(args.rounds))
        print("stream  %-22s %9.0f msg/s received   (sender %9.0f msg/s)" % (label, best[0], best[1]))
    for kind, label in (("norv", "norv_ipc send+recv"), ("zmq", "pyzmq REQ/REP")):
        if args.only == "stream":
            break
        results = [round_trips(kind, args) for _ in range(args.rounds)]
        median = min(r[0] for r in results)
        p99 = min(r[1] for r in results)
        print("ping    %-22s median %6.1f us   p99 %6.1f us" % (label, median, p99))


if __name__ == "__main__":
    main()
