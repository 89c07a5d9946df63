"""The host's RTSP server: TCP (plain or encrypted framing) or ENet, one request per TCP connection.

Answers OPTIONS, DESCRIBE, SETUP (audio, video, control), ANNOUNCE and PLAY as the host does, logs each
request with its headers and, for ANNOUNCE, the SDP attributes, and can answer a request with another
status. Independent of the client's code.
"""

import select
import socket
import struct
import threading

import enet
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAX_REQUEST = 1 << 20


def parse_request(data):
    """(method, target, protocol, [(name, value)], payload) or None."""
    head, sep, payload = data.partition(b"\r\n\r\n")
    if not sep:
        return None
    lines = head.decode("utf-8", "replace").split("\r\n")
    first = lines[0].split(" ")
    if len(first) != 3:
        return None
    headers = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon:
            return None
        headers.append((name.strip(), value.strip()))
    return first[0], first[1], first[2], headers, payload


def header_value(headers, name):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


def parse_sdp_attributes(payload):
    """[(key, value)] of the "a=key:value " lines, in order."""
    attributes = []
    for line in payload.decode("utf-8", "replace").split("\r\n"):
        if line.startswith("a="):
            key, _, value = line[2:].partition(":")
            # The client ends every attribute value with one space.
            attributes.append((key, value[:-1] if value.endswith(" ") else value))
    return attributes


def host_iv(sequence, tag_char):
    return struct.pack("<I", sequence) + bytes(6) + tag_char + b"R"


class RtspServer:
    """Serves RTSP for one StreamSession on bind:port (0 picks one)."""

    def __init__(self, session, offer, ports, log, bind="127.0.0.1", port=0, fail=None, ping_payloads=None):
        self.session = session
        self.offer = offer
        self.ports = ports  # dict audio/video/control -> port
        self.log = log
        self.bind = bind
        self.fail = dict(fail or {})  # "METHOD" or "METHOD target" -> status
        self.ping_payloads = ping_payloads or {"audio": "AUDIOPINGPAYLOAD", "video": "VIDEOPINGPAYLOAD"}
        self.connect_data = 0x1234ABCD
        self._stop = threading.Event()
        self._host_sequence = 0
        self._threads = []
        family = socket.AF_INET6 if ":" in bind else socket.AF_INET
        if session.profile.rtsp_transport == "enet":
            self._enet = enet.Host(enet.Address(bind.encode(), port), 4, 1, 0, 0)
            self.port = self._enet.address.port
            self._listener = None
            self._thread(self._serve_enet)
        else:
            self._enet = None
            self._listener = socket.socket(family, socket.SOCK_STREAM)
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._listener.bind((bind, port))
            self._listener.listen(16)
            self.port = self._listener.getsockname()[1]
            self._thread(self._serve_tcp)

    @property
    def url(self):
        scheme = "rtspenc" if self.session.profile.rtsp_encrypted else "rtsp"
        host = "[%s]" % self.bind if ":" in self.bind else self.bind
        return "%s://%s:%d" % (scheme, host, self.port)

    def _thread(self, target):
        thread = threading.Thread(target=target, daemon=True)
        thread.start()
        self._threads.append(thread)

    def stop(self):
        self._stop.set()
        if self._listener:
            try:
                self._listener.close()
            except OSError:
                pass
        for thread in self._threads:
            thread.join(timeout=5)

    # --- answers ---------------------------------------------------------------------------------

    def describe_sdp(self):
        profile = self.session.profile
        lines = ["v=0", "o=- 0 0 IN IP4 %s" % self.bind, "s=simulated host"]
        if profile.compatible:
            lines.append("a=x-ss-general.featureFlags:0x%x" % profile.feature_flags)
            lines.append("a=x-ss-general.encryptionSupported:%d" % profile.encryption_supported)
            lines.append("a=x-ss-general.encryptionRequested:%d" % profile.encryption_requested)
        if self.offer.rfi:
            lines.append("a=x-nv-video[0].refPicInvalidation:1")
        if self.offer.h264:
            lines.append("a=rtpmap:96 H264/90000")
        if self.offer.hevc:
            lines.append("a=fmtp:96 sprop-parameter-sets=AAAAAUAMAf//AWAAAAMAkAAAAwAAAwB4")
        if self.offer.av1:
            lines.append("a=rtpmap:98 AV1/90000")
        for channels, params in sorted(self.offer.surround.items()):
            for text in params:
                lines.append("a=fmtp:97 surround-params=%d%s" % (channels, text))
        return ("\r\n".join(lines) + "\r\n").encode()

    def answer(self, method, target, headers, payload, transport):
        cseq = header_value(headers, "CSeq") or "0"
        record = {"transport": transport, "method": method, "target": target,
                  "headers": [[k, v] for k, v in headers]}
        if method == "ANNOUNCE":
            attributes = parse_sdp_attributes(payload)
            record["sdp"] = attributes
            record["sdp_text"] = payload.decode("utf-8", "replace")
            self.session.announce_sdp = dict(attributes)
            try:
                self.session.encryption_enabled = int(self.session.announce_sdp.get("x-ss-general.encryptionEnabled",
                                                                                    "0"))
            except ValueError:
                self.session.encryption_enabled = 0
        self.log.write("rtsp-request", **record)

        status = self.fail.get("%s %s" % (method, target), self.fail.get(method, 200))
        reply_headers = [("CSeq", cseq)]
        body = b""
        if status == 200:
            if method == "DESCRIBE":
                body = self.describe_sdp()
                reply_headers.append(("Content-Type", "application/sdp"))
                reply_headers.append(("Content-Length", str(len(body))))
            elif method == "SETUP":
                stream = "audio" if "audio" in target else "video" if "video" in target else "control"
                reply_headers.append(("Session", "%s;timeout = 90" % self.session.session_id))
                reply_headers.append(("Transport", "unicast;server_port=%d-%d" % (self.ports[stream],
                                                                                  self.ports[stream] + 1)))
                if stream in self.ping_payloads:
                    reply_headers.append(("X-SS-Ping-Payload", self.ping_payloads[stream]))
                if stream == "control":
                    reply_headers.append(("X-SS-Connect-Data", str(self.connect_data)))
        reason = "OK" if status == 200 else "Error"
        head = "RTSP/1.0 %d %s\r\n" % (status, reason)
        head += "".join("%s: %s\r\n" % (k, v) for k, v in reply_headers) + "\r\n"
        return head.encode(), body

    # --- TCP -------------------------------------------------------------------------------------

    def _serve_tcp(self):
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([self._listener], [], [], 0.2)
                if not ready:
                    continue
                connection, _ = self._listener.accept()
            except (OSError, ValueError):
                return
            threading.Thread(target=self._handle_tcp, args=(connection,), daemon=True).start()

    def _read_plain(self, connection):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                return None
            data += chunk
            if len(data) > MAX_REQUEST:
                return None
        head, _, rest = data.partition(b"\r\n\r\n")
        parsed = parse_request(head + b"\r\n\r\n")
        if parsed is None:
            return None
        length = int(header_value(parsed[3], "Content-length") or "0")
        while len(rest) < length:
            chunk = connection.recv(65536)
            if not chunk:
                return None
            rest += chunk
        return head + b"\r\n\r\n" + rest

    def _read_encrypted(self, connection):
        data = b""
        while len(data) < 24:
            chunk = connection.recv(65536)
            if not chunk:
                return None
            data += chunk
        (length_field, sequence) = struct.unpack(">II", data[:8])
        if not length_field & 0x80000000:
            self.log.write("rtsp-error", reason="unencrypted message on encrypted RTSP")
            return None
        length = length_field & 0x7FFFFFFF
        while len(data) < 24 + length:
            chunk = connection.recv(65536)
            if not chunk:
                return None
            data += chunk
        tag, cipher_text = data[8:24], data[24:24 + length]
        try:
            return AESGCM(self.session.key).decrypt(host_iv(sequence, b"C"), cipher_text + tag, None)
        except Exception:  # InvalidTag
            self.log.write("rtsp-error", reason="client message failed authentication", sequence=sequence)
            return None

    def _encrypt(self, plain):
        self._host_sequence += 1
        sealed = AESGCM(self.session.key).encrypt(host_iv(self._host_sequence, b"H"), plain, None)
        cipher_text, tag = sealed[:-16], sealed[-16:]
        return struct.pack(">II", len(cipher_text) | 0x80000000, self._host_sequence) + tag + cipher_text

    def _handle_tcp(self, connection):
        encrypted = self.session.profile.rtsp_encrypted
        try:
            connection.settimeout(10)
            data = self._read_encrypted(connection) if encrypted else self._read_plain(connection)
            if data is None:
                return
            parsed = parse_request(data)
            if parsed is None:
                self.log.write("rtsp-error", reason="malformed request")
                return
            method, target, _, headers, payload = parsed
            head, body = self.answer(method, target, headers, payload, "tcp-encrypted" if encrypted else "tcp")
            reply = head + body
            connection.sendall(self._encrypt(reply) if encrypted else reply)
        except OSError:
            pass
        finally:
            connection.close()

    # --- ENet ------------------------------------------------------------------------------------

    def _serve_enet(self):
        pending = {}  # peer id -> (head bytes, parsed) waiting for a payload packet
        fd = self._enet.socket.fileno()
        while not self._stop.is_set():
            # python-enet holds the interpreter lock inside service(): wait on the socket first.
            select.select([fd], [], [], 0.05)
            while True:
                event = self._enet.service(0)
                if event.type == enet.EVENT_TYPE_NONE:
                    break
                if event.type == enet.EVENT_TYPE_CONNECT:
                    self.log.write("rtsp-enet-connect", data=event.data)
                elif event.type == enet.EVENT_TYPE_DISCONNECT:
                    self.log.write("rtsp-enet-disconnect")
                elif event.type == enet.EVENT_TYPE_RECEIVE:
                    self._enet_packet(event.peer, bytes(event.packet.data), pending)
        self._enet.flush()

    def _enet_packet(self, peer, data, pending):
        key = peer.incomingPeerID
        if key in pending:
            head = pending.pop(key)
            parsed = parse_request(head)
            method, target, _, headers, _ = parsed
            self._enet_reply(peer, method, target, headers, data)
            return
        parsed = parse_request(data)
        if parsed is None:
            self.log.write("rtsp-error", reason="malformed request over ENet")
            return
        method, target, _, headers, payload = parsed
        length = int(header_value(headers, "Content-length") or "0")
        if length > 0 and not payload:
            pending[key] = data
            return
        self._enet_reply(peer, method, target, headers, payload)

    def _enet_reply(self, peer, method, target, headers, payload):
        head, body = self.answer(method, target, headers, payload, "enet")
        peer.send(0, enet.Packet(head, enet.PACKET_FLAG_RELIABLE))
        if body:
            peer.send(0, enet.Packet(body, enet.PACKET_FLAG_RELIABLE))
        self._enet.flush()
