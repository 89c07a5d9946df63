"""The host's end of the control stream of generation 3 and 4 hosts: TCP port 47995, one transaction per
message (16-bit little-endian type and payload length, then the payload; the reply is a 4-byte header
with its payload length at bytes 2-3, here always empty). Logs every message as "control-message".
Independent of the client's code.
"""

import select
import struct

from tcp_listener import TcpListener, read_frames

CONTROL_TCP_PORT = 47995


def _control_payload_length(header):
    return struct.unpack_from("<HH", header)[1]


class TcpControlPeer(TcpListener):
    def __init__(self, log, bind="127.0.0.1", port=CONTROL_TCP_PORT):
        self.log = log
        super().__init__(bind, port)

    def _serve(self):
        self._serve_each(self.log, "control-connect", self._transactions)

    def _transactions(self, connection):
        with connection:
            for frame in read_frames(connection, self._stop, _control_payload_length, end_on_error=True):
                (kind, _) = struct.unpack_from("<HH", frame)
                payload = frame[4:]
                self.log.write("control-message", type=kind, payload=payload.hex(), transport="tcp",
                               encrypted=False)
                try:
                    connection.sendall(struct.pack("<HH", kind, 0))
                except OSError:
                    return
        self.log.write("control-disconnect", transport="tcp")


class TcpSink(TcpListener):
    """Accepts connections on a port and reads and drops what arrives: generation 3 hosts' video
    connection (TCP 47996), which the client opens before it starts the stream."""

    def __init__(self, log, bind="127.0.0.1", port=47996, name="legacy-video"):
        self.log = log
        self.name = name
        super().__init__(bind, port)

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
