#!/usr/bin/python3
"""Speed of the norv_ipc module beside pyzmq, both driven from Python loops, on 127.0.0.1.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench.py [--count N] [--rounds R]
        [--sizes 64,1024,65536] [--busy-poll SECONDS]

Streams: a sender process sends COUNT messages of each size (fewer of the large ones: at most
512 MiB in all), one call each, to a receiver process that takes them one call each (norv_ipc:
send and recv with the channel's defaults, the send queue included; pyzmq: PUSH/PULL send and
recv); the figure is messages per second at the receiver, from its first message to its last,
the median of ROUNDS. The two libraries take turns (norv_ipc, pyzmq, norv_ipc, ...) so that
a machine whose load changes meanwhile weighs on both alike, and the ratio is the median of the
ratios of each turn. Round trips: a client sends 64 bytes and waits for the reply of an echo
process, one at a time, from a plain loop (norv_ipc: send and recv on both sides; pyzmq:
REQ/REP) and from an asyncio loop (norv_ipc.aio against the same echo; zmq.asyncio REQ against
REP); median and p99 in microseconds, the median of ROUNDS turns taken the same way. The
first line gives the CPUs this process may use and the load average. --busy-poll sets set_busy_poll(SECONDS) on every norv_ipc
channel (0, the default, leaves it off). Run by hand; it checks nothing.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

PAYLOAD = b"x" * 64
BUSY_POLL = 0.0  # --busy-poll: seconds for set_busy_poll on every channel; 0 leaves it off.


def busy_poll(ch):
    if BUSY_POLL > 0:
        ch.set_busy_poll(BUSY_POLL)


def messages(count, size):
    """How many messages of size a stream sends: count, or fewer to stay within 256 MiB."""
    return max(1000, min(count, (512 << 20) // size))


def norv_source(port, count, size):
    import norv_ipc
    payload = b"x" * size
    with norv_ipc.PacketChannel() as ch:  # The defaults: the send queue is on.
        busy_poll(ch)
        conn = ch.connect(port)
        send = ch.send
        start = time.perf_counter()
        for _ in range(count):
            send(conn, payload)
        elapsed = time.perf_counter() - start
        ch.recv(timeout=30)  # the sink's word that it has everything
        return elapsed


def zmq_source(port, count, size):
    import zmq
    payload = b"x" * size
    ctx = zmq.Context()
    sock = ctx.socket(zmq.PUSH)
    sock.connect("tcp://127.0.0.1:%d" % port)
    send = sock.send
    start = time.perf_counter()
    for _ in range(count):
        send(payload)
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
            if bytes(p.data) == b"stop":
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


def norv_aio_pinger(port, count):
    import asyncio
    import norv_ipc.aio

    async def run():
        async with norv_ipc.aio.PacketChannel() as ch:
            conn = await ch.connect(port)
            times = []
            clock = time.perf_counter
            for _ in range(count):
                t = clock()
                await ch.send(conn, PAYLOAD)
                await ch.recv()
                times.append(clock() - t)
            await ch.send(conn, b"stop")
            return times

    return asyncio.run(run())


def zmq_aio_pinger(port, count):
    import asyncio
    import zmq
    import zmq.asyncio

    async def run():
        ctx = zmq.asyncio.Context()
        sock = ctx.socket(zmq.REQ)
        sock.connect("tcp://127.0.0.1:%d" % port)
        times = []
        clock = time.perf_counter
        for _ in range(count):
            t = clock()
            await sock.send(PAYLOAD)
            await sock.recv()
            times.append(clock() - t)
        await sock.send(b"stop")
        await sock.recv()
        sock.close(linger=0)
        ctx.term()
        return times

    return asyncio.run(run())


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
        print("%.6f" % norv_source(port, args.count, args.size), flush=True)
    elif role == "zmq_source":
        port = int(sys.stdin.readline())
        print("%.6f" % zmq_source(port, args.count, args.size), flush=True)
    elif role == "norv_echo":
        norv_echo(ready)
    elif role == "zmq_echo":
        zmq_echo(ready)


def spawn(role, count, size=64):
    return subprocess.Popen([sys.executable, __file__, "--child", role, "--count", str(count),
                             "--size", str(size), "--busy-poll", repr(BUSY_POLL)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def stream(kind, count, size):
    """Messages per second at this process's receiver, and at the sender in its own process."""
    source = spawn(kind + "_source", count, size)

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
            for _ in range(count - 1):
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
        for _ in range(count - 1):
            sock.recv()
        elapsed = time.perf_counter() - start
        sent_in = float(source.stdout.readline())
        sock.close(linger=0)
        ctx.term()
    source.wait()
    return (count - 1) / elapsed, count / sent_in


PINGERS = {"norv": norv_pinger, "zmq": zmq_pinger, "norv_aio": norv_aio_pinger,
           "zmq_aio": zmq_aio_pinger}


def round_trips(kind, args):
    echo = spawn(kind.replace("_aio", "") + "_echo", args.count)
    port = int(echo.stdout.readline())
    times = PINGERS[kind](port, args.count // 10)
    echo.wait()
    times.sort()
    return statistics.median(times) * 1e6, times[int(len(times) * 0.99)] * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sizes", default="64,1024,65536")
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--child")
    parser.add_argument("--busy-poll", type=float, default=0.0)
    args = parser.parse_args()
    global BUSY_POLL
    BUSY_POLL = args.busy_poll
    if args.child:
        child(args.child, args)
        return
    import norv_ipc
    import zmq
    print("norv_ipc %s (default send queue %d B), pyzmq %s (libzmq %s), %d CPUs, up to %d "
          "messages, load average %.1f" % (
              norv_ipc.__version__, norv_ipc.DEFAULT_SEND_QUEUE, zmq.__version__,
              zmq.zmq_version(), len(os.sched_getaffinity(0)), args.count, os.getloadavg()[0]))
    for size in (int(size) for size in args.sizes.split(",")):
        count = messages(args.count, size)
        turns = []  # (norv_ipc, pyzmq) of each turn: (received/s, sent/s)
        for _ in range(args.rounds):
            turns.append((stream("norv", count, size), stream("zmq", count, size)))
        for index, label in ((0, "norv_ipc send/recv"), (1, "pyzmq PUSH/PULL")):
            received = statistics.median(turn[index][0] for turn in turns)
            sent = statistics.median(turn[index][1] for turn in turns)
            print("stream %6d B x %-7d %-20s %9.0f msg/s received   (sender %9.0f msg/s)"
                  % (size, count, label, received, sent))
        ratios = sorted(norv[0] / pyzmq[0] for norv, pyzmq in turns)
        print("stream %6d B: norv_ipc / pyzmq = %.2f (turns %.2f..%.2f)"
              % (size, statistics.median(ratios), ratios[0], ratios[-1]))
    for pair in (("norv", "zmq"), ("norv_aio", "zmq_aio")):
        results = {kind: [] for kind in pair}
        for _ in range(args.rounds):
            for kind in pair:
                results[kind].append(round_trips(kind, args))
        labels = {"norv": "norv_ipc send+recv", "zmq": "pyzmq REQ/REP",
                  "norv_aio": "norv_ipc.aio", "zmq_aio": "zmq.asyncio REQ/REP"}
        for kind in pair:
            median = statistics.median(r[0] for r in results[kind])
            p99 = statistics.median(r[1] for r in results[kind])
            print("ping    %-22s median %6.1f us   p99 %6.1f us" % (labels[kind], median, p99))


if __name__ == "__main__":
    main()
