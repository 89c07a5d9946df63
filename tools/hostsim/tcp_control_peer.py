"""The host's end of the control stream of generation 3 and 4 hosts: TCP port 47995, one transaction per
message (16-bit little-endian type and payload length, then the payload; the reply is a 4-byte header
with its payload length at bytes 2-3, here always empty). Logs every message as "control-message".
Independent of the client's code.
"""

import select
import socket
import struct
import threading

CONTROL_TCP_PORT = 47995


class TcpControlPeer:
    def __init__(self, log, bind="127.0.0.1", port=CONTROL_TCP_PORT):
        self.log = log
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((bind, port))
        self._listener.listen(4)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._listener.close()

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._listener], [], [], 0.1)
            if not ready:
                continue
            connection, _ = self._listener.accept()
            self.log.write("control-connect", transport="tcp")
            threading.Thread(target=self._transactions, args=(connection,), daemon=True).start()

    def _transactions(self, connection):
        buffer = b""
        with connection:
            while not self._stop.is_set():
                ready, _, _ = select.select([connection], [], [], 0.1)
                if not ready:
                    continue
                try:
                    chunk = connection.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                buffer += chunk
                while len(buffer) >= 4:
                    (kind, length) = struct.unpack_from("<HH", buffer)
                    if len(buffer) < 4 + length:
                        break
                    payload = buffer[4:4 + length]
                    buffer = buffer[4 + length:]
                    self.log.write("control-message", type=kind, payload=payload.hex(), transport="tcp",
                                   encrypted=False)
                    try:
                        connection.sendall(struct.pack("<HH", kind, 0))
                    except OSError:
                        return
        self.log.write("control-disconnect", transport="tcp")


class TcpSink:
    """Accepts connections on a port and reads and drops what arrives: generation 3 hosts' video
    connection (TCP 47996), which the client opens before it starts the stream."""

    def __init__(self, log, bind="127.0.0.1", port=47996, name="legacy-video"):
        self.log = log
        self.name = name
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((bind, port))
        self._listener.listen(4)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._listener.close()

    def _serve(self):
        connections = []
        while not self._stop.is_set():
            ready, _, _ = select.select([self._listener] + connections, [], [], 0.1)
            for sock in ready:
                if sock is self._listener:
                    connection, _ = sock.accept()
                    connections.append(connection)
                    self.log.write("tcp-sink-connect", name=self.name)
                    continue
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    connections.remove(sock)
                    sock.close()
        for sock in connections:
            sock.close()
