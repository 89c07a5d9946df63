#!/usr/bin/python3
"""fakediscord: a stand-in for the Discord desktop client's rich-presence IPC, for tests.

It listens on a local socket (AF_UNIX) the way Discord does ("<dir>/discord-ipc-N"), answers the
handshake with READY and every command with a reply frame, and writes each frame it receives to a log
as one JSON line {"op", "payload"}. It imports nothing of the client.

  /usr/bin/python3 tools/fakediscord/fakediscord.py --socket $XDG_RUNTIME_DIR/discord-ipc-0 --log frames.jsonl

Misbehaviour: --ping-before-reply N sends N pings before each reply; --close-mid-handshake closes the
connection after reading the handshake; --oversized-reply answers the handshake with a header naming a
payload of 65537 bytes; --error-reply answers commands with evt ERROR. Prints "fakediscord ready" once
listening; SIGTERM stops it."""

import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def send_frame(conn, op, payload):
    data = json.dumps(payload, separators=(",", ":")).encode() if not isinstance(payload, bytes) else payload
    conn.sendall(struct.pack("<II", op, len(data)) + data)


def serve(conn, args, log_lock):
    with conn:
        while True:
            header = read_exactly(conn, 8)
            if header is None:
                return
            op, length = struct.unpack("<II", header)
            if length > 65536:
                return
            body = read_exactly(conn, length)
            if body is None:
                return
            try:
                payload = json.loads(body.decode("utf-8"))
            except ValueError:
                payload = None
            with log_lock:
                with open(args.log, "a") as f:
                    f.write(json.dumps({"op": op, "payload": payload}) + "\n")
            if op == 0:
                if args.close_mid_handshake:
                    return
                if args.oversized_reply:
                    conn.sendall(struct.pack("<II", 1, 65537))
                    return
                send_frame(conn, 1, {"cmd": "DISPATCH", "evt": "READY", "data": {"v": 1, "user": {"username": "fake"}}})
            elif op == 1:
                for _ in range(args.ping_before_reply):
                    send_frame(conn, 3, {"ping": True})
                    pong = read_exactly(conn, 8)
                    if pong is None:
                        return
                    pong_op, pong_length = struct.unpack("<II", pong)
                    pong_body = read_exactly(conn, pong_length)
                    with log_lock:
                        with open(args.log, "a") as f:
                            f.write(json.dumps({"op": pong_op, "payload": json.loads(pong_body or b"null")}) + "\n")
                nonce = payload.get("nonce") if isinstance(payload, dict) else None
                if args.error_reply:
                    send_frame(conn, 1, {"cmd": "SET_ACTIVITY", "evt": "ERROR", "nonce": nonce, "data": {"code": 4000}})
                else:
                    send_frame(conn, 1, {"cmd": "SET_ACTIVITY", "evt": None, "nonce": nonce,
                                         "data": (payload or {}).get("args", {}).get("activity")})
            elif op == 3:
                send_frame(conn, 4, body)
            elif op == 2:
                return


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--socket", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ping-before-reply", type=int, default=0)
    parser.add_argument("--close-mid-handshake", action="store_true")
    parser.add_argument("--oversized-reply", action="store_true")
    parser.add_argument("--error-reply", action="store_true")
    args = parser.parse_args()

    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    server.listen(8)
    log_lock = threading.Lock()
    print("fakediscord ready", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn, args, log_lock), daemon=True).start()
    finally:
        server.close()
        if os.path.exists(args.socket):
            os.unlink(args.socket)


if __name__ == "__main__":
    main()
