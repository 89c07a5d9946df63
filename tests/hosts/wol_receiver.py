#!/usr/bin/python3
"""Receives Wake-on-LAN datagrams for the wake test, inside a network namespace the test made.

Listens on UDP (IPv4 and IPv6) on the ports given on the command line and on TCP 47989 (so the client
can classify its route to this host). Prints "ready" once bound, then one line per datagram:
"<destination address> <port> <payload hex>". Exits when standard input closes.
"""

import select
import socket
import struct
import sys

# Linux's value; this Python does not name it.
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


def udp_socket(family, port):
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET:
        sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        sock.bind(("0.0.0.0", port))
    else:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)
        sock.bind(("::", port))
    return sock


def destination(family, ancillary):
    for level, kind, data in ancillary:
        if family == socket.AF_INET and level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            return socket.inet_ntop(socket.AF_INET, data[8:12])
        if family == socket.AF_INET6 and level == socket.IPPROTO_IPV6 and kind == socket.IPV6_PKTINFO:
            return socket.inet_ntop(socket.AF_INET6, data[:16])
    return "?"


def main():
    ports = [int(p) for p in sys.argv[1:]]
    sockets = {}
    for port in ports:
        for family in (socket.AF_INET, socket.AF_INET6):
            sockets[udp_socket(family, port)] = (family, port)
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("0.0.0.0", 47989))
    tcp.listen(8)
    accepted = []
    print("ready", flush=True)

    while True:
        readable, _, _ = select.select(list(sockets) + [tcp, sys.stdin], [], [])
        for sock in readable:
            if sock is sys.stdin:
                if not sys.stdin.readline():
                    return 0
            elif sock is tcp:
                accepted.append(tcp.accept()[0])
            else:
                family, port = sockets[sock]
                data, ancillary, _, _ = sock.recvmsg(2048, socket.CMSG_SPACE(struct.calcsize("16sI")))
                print("%s %d %s" % (destination(family, ancillary), port, data.hex()), flush=True)


if __name__ == "__main__":
    sys.exit(main())
