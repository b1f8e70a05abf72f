#!/usr/bin/python3
"""An echo server and its client with the norv_ipc module.

    echo.py serve [PORT]          listen on 127.0.0.1:PORT (0 or nothing: the system picks) and
                                  send every packet back on its connection, until Ctrl-C
    echo.py send PORT TEXT...     send each TEXT as one packet and print its echo
    echo.py                       both in one process, on a port the system picks

The server speaks the library's packet protocol, so the C++ programs talk to it too, for
instance `norv-ipc send 127.0.0.1 PORT` or `norv_echo_client 127.0.0.1 PORT hello`.
"""
import sys
from typing import List

import norv_ipc


def serve(channel: norv_ipc.PacketChannel, port: int = 0) -> int:
    """Echoes on the channel's dispatch thread; returns the port it listens on."""
    def echo(packet: norv_ipc.Packet) -> None:
        channel.send(packet.connection, packet.data, packet.value1, packet.value2, packet.value3)

    channel.on_packet(echo)
    channel.on_end(lambda connection: print("client %s:%d has gone" % (connection.peer or ("?", 0))))
    return channel.listen(port).port


def send(port: int, texts: List[str]) -> int:
    with norv_ipc.PacketChannel() as client:
        connection = client.connect(port)  # OSError (ConnectionRefusedError, ...) on failure
        for number, text in enumerate(texts, 1):
            client.send(connection, text.encode(), value1=number)
            reply = client.recv(timeout=5)
            if reply is None:
                print("no echo within 5 s")
                return 1
            print("echo %d: %s" % (reply.value1, bytes(reply.data).decode(errors="replace")))
    return 0


def main(args: List[str]) -> int:
    if args[:1] == ["serve"]:
        with norv_ipc.PacketChannel() as server:
            print("echo server on 127.0.0.1:%d" % serve(server, int(args[1]) if args[1:] else 0),
                  flush=True)
            try:
                while True:
                    server.recv(timeout=3600)  # Sleeps; the callbacks do the work, Ctrl-C ends.
            except KeyboardInterrupt:
                return 0
    if args[:1] == ["send"] and len(args) >= 3:
        return send(int(args[1]), args[2:])
    if not args:
        with norv_ipc.PacketChannel() as server:
            return send(serve(server), ["hello", "world"])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
