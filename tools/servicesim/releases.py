"""The release, installer-download and speed-test side of servicesim: what the client's update and
connection-test paths talk to. Imports nothing of the client.

Control (POST /script on the control listener):
  {"download": {"mode": "good" | "wrong-hash" | "oversized" | "cross-origin" | "same-origin-redirect" |
                "slow" | "status", "status": 503, "size": N}}
    good                  the installer whose SHA-256 the release answer publishes
    wrong-hash            other bytes than the published hash
    oversized             200 MiB + 64 KiB of zeros (past the client's cap), Content-Length announced
    cross-origin          302 to the same file under "localhost" instead of the address asked (another origin)
    same-origin-redirect  302 to /downloads/mirror/OrvoDeruz-Setup.exe on the same origin
    slow                  the good file, one 4 KiB piece every 0.5 s
    status                answers the given HTTP status with no body
  {"speed": {"downStatus": 200, "upStatus": 200, "serverTiming": 1.5}}
"""

import hashlib
import threading
import time
import urllib.parse

INSTALLER_PATH = "/downloads/OrvoDeruz-Setup.exe"
MIRROR_PATH = "/downloads/mirror/OrvoDeruz-Setup.exe"
OVERSIZE = 200 * 1024 * 1024 + 64 * 1024
MAX_DOWN = 200 * 1024 * 1024


def make_installer(size=3 * 1024 * 1024 + 17):
    """Deterministic bytes that look like nothing runnable."""
    block = hashlib.sha256(b"servicesim installer").digest() * 64
    data = (b"servicesim installer, not a program\n" + block * (size // len(block) + 1))[:size]
    return data


class Releases:
    def __init__(self):
        self.lock = threading.Lock()
        self.installer = make_installer()
        self.sha256 = hashlib.sha256(self.installer).hexdigest()
        self.mode = "good"
        self.status = 503
        self.down_status = 200
        self.up_status = 200
        self.server_timing = 1.0

    def control(self, command):
        with self.lock:
            if "download" in command:
                entry = command["download"]
                self.mode = entry.get("mode", self.mode)
                self.status = int(entry.get("status", self.status))
                if "size" in entry:
                    self.installer = make_installer(int(entry["size"]))
                    self.sha256 = hashlib.sha256(self.installer).hexdigest()
            if "speed" in command:
                entry = command["speed"]
                self.down_status = int(entry.get("downStatus", self.down_status))
                self.up_status = int(entry.get("upStatus", self.up_status))
                self.server_timing = float(entry.get("serverTiming", self.server_timing))


def owns(path):
    return path in (INSTALLER_PATH, MIRROR_PATH, "/__down", "/__up")


def _head(handler, status, length, content_type="application/octet-stream", extra=()):
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(length))
    for name, value in extra:
        handler.send_header(name, value)
    handler.end_headers()


def answer(handler, method, target):
    """Serves one request of ours; returns the status for the request log."""
    releases = handler.server.state.releases
    split = urllib.parse.urlsplit(target)
    path = split.path
    if path in ("/__down", "/__up"):
        return _speed(handler, releases, method, path, urllib.parse.parse_qs(split.query))
    with releases.lock:
        mode, status, installer = releases.mode, releases.status, releases.installer
    if method != "GET":
        _head(handler, 405, 0)
        return 405
    if path == INSTALLER_PATH and mode == "cross-origin":
        host = handler.headers.get("Host", "")
        port = host.rsplit(":", 1)[1] if ":" in host else "80"
        other = "localhost" if not host.startswith("localhost") else "127.0.0.1"
        _head(handler, 302, 0, extra=[("Location", "http://%s:%s%s" % (other, port, MIRROR_PATH))])
        return 302
    if path == INSTALLER_PATH and mode == "same-origin-redirect":
        _head(handler, 302, 0, extra=[("Location", MIRROR_PATH)])
        return 302
    if mode == "status":
        _head(handler, status, 0)
        return status
    if mode == "oversized":
        _head(handler, 200, OVERSIZE)
        zeros = b"\0" * 65536
        sent = 0
        try:
            while sent < OVERSIZE:
                chunk = zeros[:min(len(zeros), OVERSIZE - sent)]
                handler.wfile.write(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up, as it should
        return 200
    body = installer if mode != "wrong-hash" else installer[:-1] + bytes([installer[-1] ^ 0xFF])
    _head(handler, 200, len(body))
    try:
        if mode == "slow":
            for offset in range(0, len(body), 4096):
                handler.wfile.write(body[offset:offset + 4096])
                handler.wfile.flush()
                time.sleep(0.5)
        else:
            handler.wfile.write(body)
    except (BrokenPipeError, ConnectionResetError):
        pass
    return 200


def _speed(handler, releases, method, path, query):
    with releases.lock:
        down_status, up_status, timing = releases.down_status, releases.up_status, releases.server_timing
    timing_header = [("Server-Timing", "app;dur=%.1f" % timing), ("Cache-Control", "no-store")]
    if path == "/__down" and method == "GET":
        try:
            size = max(0, min(MAX_DOWN, int((query.get("bytes") or ["0"])[0])))
        except ValueError:
            size = 0
        if down_status != 200:
            _head(handler, down_status, 0, extra=timing_header)
            return down_status
        _head(handler, 200, size, extra=timing_header)
        block = b"0" * 65536
        remaining = size
        try:
            while remaining > 0:
                piece = block[:min(len(block), remaining)]
                handler.wfile.write(piece)
                remaining -= len(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return 200
    if path == "/__up" and method == "POST":
        length = int(handler.headers.get("Content-Length") or 0)
        remaining = length
        while remaining > 0:
            piece = handler.rfile.read(min(65536, remaining))
            if not piece:
                break
            remaining -= len(piece)
        _head(handler, up_status, 0, extra=timing_header)
        return up_status
    _head(handler, 405, 0)
    return 405
