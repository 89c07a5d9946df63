#!/usr/bin/python3
"""A connection-test host that answers only some ports, for the client's port test.

TCP ports in --tcp accept connections; UDP ports in --udp echo every datagram; UDP ports in
--silent-udp are bound but never answer (a filtering firewall); every other port is closed. Prints
{"ready": true} once listening, logs each connection and datagram as a JSON line (--log), and runs until
standard input closes or says "quit". Independent of the client's code.
"""

import argparse
import json
import os
import select
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from stream_profiles import JsonLog  # noqa: E402


def ports(text):
    return [int(p) for p in text.split(",") if p]


def serve(args, log, stop):
    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    sockets = {}
    for port in args.tcp:
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((args.bind, port))
        listener.listen(16)
        sockets[listener] = ("tcp", port)
    for port in args.udp + args.silent_udp:
        udp = socket.socket(family, socket.SOCK_DGRAM)
        udp.bind((args.bind, port))
        sockets[udp] = ("udp", port)
    print(json.dumps({"ready": True}), flush=True)
    while not stop.is_set():
        ready, _, _ = select.select(list(sockets), [], [], 0.1)
        for sock in ready:
            kind, port = sockets[sock]
            if kind == "tcp":
                connection, peer = sock.accept()
                log.write("tcp-connect", port=port)
                connection.close()
                continue
            data, peer = sock.recvfrom(65536)
            answered = port in args.udp
            log.write("udp-datagram", port=port, length=len(data), head=data[:16].hex(), answered=answered)
            if answered:
                sock.sendto(data, peer)
    for sock in sockets:
        sock.close()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--tcp", type=ports, default=[], help="TCP ports that accept, comma-separated")
    p.add_argument("--udp", type=ports, default=[], help="UDP ports that echo")
    p.add_argument("--silent-udp", type=ports, default=[], help="UDP ports that swallow datagrams")
    p.add_argument("--log", help="append the JSON event log here (default: standard error)")
    args = p.parse_args(argv)
    log = JsonLog(path=args.log) if args.log else JsonLog(stream=sys.stderr)
    stop = threading.Event()
    server = threading.Thread(target=serve, args=(args, log, stop), daemon=True)
    server.start()
    try:
        for line in sys.stdin:
            if line.strip() == "quit":
                break
    except KeyboardInterrupt:
        pass
    stop.set()
    server.join(timeout=5)
    log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
