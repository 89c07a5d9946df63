"""Host profiles of the streaming side and the shared state of one simulated stream.

A profile fixes what the host announces (its app version, RTSP transport and encryption, the SDP it
offers). StreamSession carries what the RTSP exchange settled (key, negotiated encryption, session id)
to the control peer. Independent of the client's code.
"""

import json
import threading
import time
from dataclasses import dataclass, field


@dataclass
class HostProfile:
    name: str
    app_version: str
    # "tcp" or "enet"
    rtsp_transport: str
    rtsp_encrypted: bool
    # x-ss-general.encryptionSupported / encryptionRequested of compatible hosts (GFE hosts omit them).
    encryption_supported: int = 0
    encryption_requested: int = 0
    feature_flags: int = 0

    def version(self):
        parts = []
        for text in self.app_version.split(".")[:4]:
            try:
                parts.append(int(text))
            except ValueError:
                parts.append(0)
        while len(parts) < 4:
            parts.append(0)
        return tuple(parts)

    @property
    def compatible(self):
        return self.version()[3] < 0

    def at_least(self, major, minor, build):
        return self.version()[:3] >= (major, minor, build)

    @property
    def control_encrypted(self):
        return self.at_least(7, 1, 431)

    @property
    def control_type_termination(self):
        return 0x0109 if self.control_encrypted else 0x0100


PROFILES = {
    # A compatible third-party host: negative fourth version number, encrypted RTSP and control.
    "compatible": HostProfile("compatible", "7.1.431.-1", "tcp", True, encryption_supported=0x7,
                              encryption_requested=0x1, feature_flags=0x3),
    # A GFE host: fourth number zero or more, plain RTSP over TCP; control still encrypted (7.1.431+).
    "gfe": HostProfile("gfe", "7.1.450.0", "tcp", False),
    # An older host version that speaks RTSP over ENet and an unencrypted control stream.
    "old": HostProfile("old", "7.1.350.0", "enet", False),
}


def profile_with_version(name, app_version=None):
    base = PROFILES[name]
    if app_version is None:
        return base
    return HostProfile(base.name, app_version, base.rtsp_transport, base.rtsp_encrypted, base.encryption_supported,
                       base.encryption_requested, base.feature_flags)


@dataclass
class SdpOffer:
    """What the DESCRIBE answer offers."""
    h264: bool = True
    hevc: bool = True
    av1: bool = False
    rfi: bool = True
    # channel count -> the texts after "surround-params=<count>": stream count, coupled count, one
    # mapping digit per channel (the second text is the high-quality layout)
    surround: dict = field(default_factory=lambda: {
        2: ["1101"],
        6: ["42014523", "60012345"],
        8: ["5301234567", "8001234567"],
    })


class JsonLog:
    """Appends one JSON object per line; safe from any thread."""

    def __init__(self, path=None, stream=None):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8", buffering=1) if path else None
        self._stream = stream
        self._start = time.monotonic()
        self._listeners = []

    def write(self, event, **fields):
        record = {"t": round(time.monotonic() - self._start, 4), "event": event}
        record.update(fields)
        line = json.dumps(record, sort_keys=False)
        with self._lock:
            if self._file:
                self._file.write(line + "\n")
                self._file.flush()
            if self._stream:
                self._stream.write(line + "\n")
                self._stream.flush()
            listeners = list(self._listeners)
        for listener in listeners:
            listener(event, fields)

    def add_listener(self, listener):
        """listener(event, fields) sees every record after it is written (the media sender follows the RTSP
        PLAY and the client's recovery requests this way)."""
        with self._lock:
            self._listeners.append(listener)

    def remove_listener(self, listener):
        with self._lock:
            if listener in self._listeners:
                self._listeners.remove(listener)

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None


class StreamSession:
    """State one stream shares between the RTSP server and the control peer."""

    def __init__(self, profile, key=None):
        self.profile = profile
        self._lock = threading.Lock()
        self._key = key
        self.encryption_enabled = 0
        self.announce_sdp = {}
        self.session_id = "DEADBEEFCAFE"

    @property
    def key(self):
        with self._lock:
            return self._key

    def set_key(self, key):
        with self._lock:
            self._key = key

    def control_v2(self):
        return bool(self.encryption_enabled & 0x1)
