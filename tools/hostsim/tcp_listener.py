"""The TCP side of generation 3 and 4 hosts: a listener that serves on its own thread, and the reading
of an accepted connection in frames with a 4-byte header. Independent of the client's code.
"""

import select
import socket
import threading


class TcpListener:
    """Listens on bind:port and runs _serve on its own thread until stop(). A subclass sets what _serve
    needs before calling this constructor, since the thread starts in it."""

    def __init__(self, bind, port):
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
        raise NotImplementedError

    def _serve_each(self, log, event, handle):
        """Accepts connections until stop(), logging each as `event` and handing it to `handle` on a
        thread of its own."""
        while not self._stop.is_set():
            ready, _, _ = select.select([self._listener], [], [], 0.1)
            if not ready:
                continue
            connection, _ = self._listener.accept()
            log.write(event, transport="tcp")
            threading.Thread(target=handle, args=(connection,), daemon=True).start()


def read_frames(connection, stop, payload_length, end_on_error=False):
    """Yields each whole frame (4-byte header and payload) that arrives on the connection, until it
    closes or `stop` is set. payload_length(buffer) reads the payload's length from the header at the
    start of buffer. With end_on_error, a failing receive ends the frames instead of raising."""
    buffer = b""
    while not stop.is_set():
        ready, _, _ = select.select([connection], [], [], 0.1)
        if not ready:
            continue
        try:
            chunk = connection.recv(65536)
        except OSError:
            if end_on_error:
                break
            raise
        if not chunk:
            break
        buffer += chunk
        while len(buffer) >= 4:
            length = payload_length(buffer)
            if len(buffer) < 4 + length:
                break
            frame = buffer[:4 + length]
            buffer = buffer[4 + length:]
            yield frame
