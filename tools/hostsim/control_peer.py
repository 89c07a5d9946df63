"""The host's end of the control stream over ENet (IPv4 only, like Debian's libenet).

Accepts the client's ENet connection, decrypts and logs every message it receives, and sends the host's
messages on request: termination, rumble, rumble triggers, HDR mode, motion-event requests, LED colours
and adaptive triggers. In silent mode it holds the port and never answers, for connect time-outs.
Independent of the client's code.
"""

import select
import socket
import struct
import threading

import enet
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# Host-to-client message types of the encrypted generation (7.1.431 and later) and the older one.
TYPE_RUMBLE = 0x010B
TYPE_HDR_MODE = 0x010E
TYPE_RUMBLE_TRIGGERS = 0x5500
TYPE_SET_MOTION_EVENT = 0x5501
TYPE_SET_RGB_LED = 0x5502
TYPE_ADAPTIVE_TRIGGERS = 0x5503

ENCRYPTED_MARKER = 0x0001


def control_iv(sequence, v2, from_host):
    if v2:
        return struct.pack("<I", sequence) + bytes(6) + (b"H" if from_host else b"C") + b"C"
    return bytes([sequence & 0xFF]) + bytes(15)


class ControlPeer:
    """Serves the control stream of one StreamSession on bind:port (0 picks one)."""

    def __init__(self, session, log, bind="127.0.0.1", port=0, silent=False):
        self.session = session
        self.log = log
        self.silent = silent
        self._lock = threading.Lock()  # serialises every ENet call
        self._stop = threading.Event()
        self._peer = None
        self._host_sequence = 0
        self.connected = threading.Event()
        self.disconnected = threading.Event()
        # Set by the owner: gets the payload of every input-data message (input_decoder.InputDecoder).
        self.input_decoder = None
        self._thread = None
        if silent:
            # Holds the port so nothing else answers there, and never reads it.
            self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self._socket.bind((bind, port))
            self.port = self._socket.getsockname()[1]
            self._host = None
            return
        self._socket = None
        self._host = enet.Host(enet.Address(bind.encode(), port), 1, 0, 0, 0)
        self.port = self._host.address.port
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=5)
        if self._socket:
            self._socket.close()

    # --- receiving -------------------------------------------------------------------------------

    def _serve(self):
        fd = self._host.socket.fileno()
        while not self._stop.is_set():
            # python-enet holds the interpreter lock inside service(): wait on the socket first.
            select.select([fd], [], [], 0.02)
            while True:
                with self._lock:
                    event = self._host.service(0)
                if event.type == enet.EVENT_TYPE_NONE:
                    break
                self._event(event)

    def _event(self, event):
        if event.type == enet.EVENT_TYPE_CONNECT:
            with self._lock:
                self._peer = event.peer
            self.log.write("control-connect", data=event.data, channels=event.peer.channelCount)
            self.connected.set()
        elif event.type == enet.EVENT_TYPE_DISCONNECT:
            with self._lock:
                self._peer = None
            self.log.write("control-disconnect")
            self.disconnected.set()
        elif event.type == enet.EVENT_TYPE_RECEIVE:
            self._message(bytes(event.packet.data), event.channelID, event.packet.flags)

    def _message(self, data, channel, flags):
        reliable = bool(flags & enet.PACKET_FLAG_RELIABLE)
        if len(data) < 2:
            self.log.write("control-error", reason="runt packet", length=len(data))
            return
        (kind,) = struct.unpack_from("<H", data)
        if not self.session.profile.control_encrypted:
            self.log.write("control-message", type=kind, payload=data[2:].hex(), channel=channel,
                           reliable=reliable, encrypted=False)
            self._input(kind, data[2:], channel, reliable)
            return
        if kind != ENCRYPTED_MARKER or len(data) < 24:
            self.log.write("control-error", reason="unencrypted packet on encrypted stream", type=kind)
            return
        (length, sequence) = struct.unpack_from("<HI", data, 2)
        if len(data) != length + 4:
            self.log.write("control-error", reason="length field mismatch", length=length, size=len(data))
            return
        tag, cipher_text = data[8:24], data[24:]
        try:
            plain = AESGCM(self.session.key).decrypt(control_iv(sequence, self.session.control_v2(), False),
                                                     cipher_text + tag, None)
        except Exception:  # InvalidTag
            self.log.write("control-error", reason="authentication failed", sequence=sequence)
            return
        (inner_type, inner_length) = struct.unpack_from("<HH", plain)
        payload = plain[4:4 + inner_length]
        if len(payload) != inner_length:
            self.log.write("control-error", reason="inner length exceeds message", length=inner_length)
            return
        self.log.write("control-message", type=inner_type, payload=payload.hex(), channel=channel,
                       reliable=reliable, encrypted=True, sequence=sequence)
        self._input(inner_type, payload, channel, reliable)

    def _input(self, kind, payload, channel, reliable):
        decoder = self.input_decoder
        if decoder is not None and kind == decoder.message_type:
            decoder.receive(payload, channel, reliable)

    # --- sending ---------------------------------------------------------------------------------

    def send(self, kind, payload, channel=0, reliable=True):
        """Sends one host message; False when no client is connected."""
        if self.silent:
            return False
        if self.session.profile.control_encrypted:
            inner = struct.pack("<HH", kind, len(payload)) + payload
            sequence = self._host_sequence
            self._host_sequence += 1
            sealed = AESGCM(self.session.key).encrypt(control_iv(sequence, self.session.control_v2(), True),
                                                      inner, None)
            cipher_text, tag = sealed[:-16], sealed[-16:]
            data = struct.pack("<HHI", ENCRYPTED_MARKER, 4 + 16 + len(cipher_text), sequence) + tag + cipher_text
        else:
            data = struct.pack("<H", kind) + payload
        self._last_message = (data, channel, reliable)
        return self.send_raw(data, channel, reliable)

    def replay(self):
        """Sends the last host message again, byte for byte (as someone who recorded it could)."""
        last = getattr(self, "_last_message", None)
        return last is not None and self.send_raw(*last)

    def send_raw(self, data, channel=0, reliable=True):
        with self._lock:
            if self._peer is None:
                return False
            flags = enet.PACKET_FLAG_RELIABLE if reliable else 0
            self._peer.send(channel, enet.Packet(data, flags))
            self._host.flush()
        self.log.write("control-sent", payload=data.hex(), channel=channel)
        return True

    def terminate(self, reason, wide=None):
        """Termination notice: a 16-bit little-endian reason, or a 32-bit big-endian one when wide (or
        the reason does not fit 16 bits)."""
        if wide is None:
            wide = reason > 0xFFFF
        payload = struct.pack(">I", reason) if wide else struct.pack("<H", reason)
        return self.send(self.session.profile.control_type_termination, payload)

    def rumble(self, controller, low, high):
        return self.send(TYPE_RUMBLE, bytes(4) + struct.pack("<HHH", controller, low, high))

    def rumble_triggers(self, controller, left, right):
        return self.send(TYPE_RUMBLE_TRIGGERS, struct.pack("<HHH", controller, left, right))

    def hdr_mode(self, enabled, metadata=None):
        payload = bytes([1 if enabled else 0])
        if metadata is not None:
            payload += struct.pack("<13H", *metadata)
        return self.send(TYPE_HDR_MODE, payload)

    def motion_event(self, controller, rate_hz, motion_type):
        return self.send(TYPE_SET_MOTION_EVENT, struct.pack("<HHB", controller, rate_hz, motion_type))

    def led(self, controller, red, green, blue):
        return self.send(TYPE_SET_RGB_LED, struct.pack("<HBBB", controller, red, green, blue))

    def adaptive_triggers(self, controller, flags, type_left, type_right, left, right):
        return self.send(TYPE_ADAPTIVE_TRIGGERS, struct.pack("<HBBB", controller, flags, type_left, type_right)
                         + bytes(left[:10]).ljust(10, b"\0") + bytes(right[:10]).ljust(10, b"\0"))

    def spoof_disconnect(self, other_address=False):
        """Sends what looks like an ENet disconnect of the client's peer, but from another socket (another
        port, or with other_address the host's own port on another loopback address), as an off-path
        sender could. The client must ignore it."""
        with self._lock:
            if self._peer is None:
                return False
            address = (str(self._peer.address.host), int(self._peer.address.port))
            peer_id = self._peer.outgoingPeerID
        # Protocol header (peer id with the sent-time flag, sent time), then a reliable DISCONNECT
        # command (command 4 with the acknowledge flag, channel 0xFF, sequence) and its 4 data bytes.
        datagram = struct.pack(">HH", 0x8000 | peer_id, 0) + bytes([0x84, 0xFF]) + struct.pack(">HI", 1, 0)
        spoofer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            if other_address:
                spoofer.bind(("127.0.0.2", self.port))
            spoofer.sendto(datagram, address)
        finally:
            spoofer.close()
        self.log.write("control-spoofed-disconnect", to="%s:%d" % address, length=len(datagram),
                       other_address=other_address)
        return True

    def disconnect(self):
        with self._lock:
            if self._peer is None:
                return False
            self._peer.disconnect()
            self._host.flush()
        return True
