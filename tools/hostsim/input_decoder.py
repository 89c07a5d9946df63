"""The host's end of the input stream: undoes the input encryption the host version calls for and logs
every input packet as one JSON record ("input", or "input-error" for anything it cannot read).

Schemes by host version: 7.1.431 and later send input as plain packets inside the (encrypted) control
stream; other major-7 hosts use AES-128-GCM with a 16-byte IV that starts as the stream IV and becomes
the last 16 bytes of each output of at least 32 bytes; older hosts use one AES-128-CBC chain over the
whole stream, each packet padded to 16 bytes with the pad count. Encrypted packets arrive as a 32-bit
big-endian length and the output. Generation 3 and 4 hosts take input on TCP port 35043 (TcpInputPeer).
Independent of the client's code.
"""

import struct
import threading

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from tcp_listener import TcpListener, read_frames

INPUT_TCP_PORT = 35043


def stream_iv(key_id):
    """The stream's first IV: the key id big-endian, then zeros."""
    return struct.pack(">I", key_id & 0xFFFFFFFF) + bytes(12)


class InputDecoder:
    """Decrypts and decodes the input packets of one stream, in arrival order."""

    def __init__(self, session, log, key_id=0):
        self.session = session
        self.log = log
        self.key_id = key_id
        profile = session.profile
        self.major = profile.version()[0]
        if profile.control_encrypted:
            self.scheme = "control"
        elif self.major == 7:
            self.scheme = "gcm"
        else:
            self.scheme = "cbc"
        self._lock = threading.Lock()
        self._iv = None
        self._cbc = None
        self.count = 0

    @property
    def message_type(self):
        """The control message type that carries input, or None when input has a socket of its own."""
        if self.major < 5:
            return None
        return 0x0207 if self.major == 5 else 0x0206

    def receive(self, data, channel=None, reliable=True):
        """One input message as it arrived (control message payload, or one TCP frame)."""
        with self._lock:
            try:
                if self.scheme == "control":
                    packet = data
                else:
                    packet = self._decrypt(data)
                    if packet is None:
                        return
                self._decode(packet, channel, reliable)
            except (ValueError, struct.error) as error:
                # A packet this decoder cannot read must not silence the host for the rest of the stream.
                self.log.write("input-error", reason="undecodable packet: %s" % error, payload=bytes(data).hex())

    # --- decryption ------------------------------------------------------------------------------

    def _decrypt(self, data):
        if len(data) < 4:
            self.log.write("input-error", reason="runt encrypted packet", length=len(data))
            return None
        (length,) = struct.unpack_from(">I", data)
        output = data[4:]
        if len(output) != length:
            self.log.write("input-error", reason="length field mismatch", length=length, size=len(output))
            return None
        key = self.session.key
        if self.scheme == "gcm":
            if self._iv is None:
                self._iv = stream_iv(self.key_id)
            if length < 16:
                self.log.write("input-error", reason="no room for the tag", length=length)
                return None
            tag, cipher_text = output[:16], output[16:]
            try:
                plain = AESGCM(key).decrypt(self._iv, cipher_text + tag, None)
            except Exception:  # InvalidTag
                self.log.write("input-error", reason="authentication failed", length=length)
                return None
            if len(output) >= 32:
                self._iv = output[-16:]
            return plain
        if length % 16 != 0:
            self.log.write("input-error", reason="CBC output not a whole number of blocks", length=length)
            return None
        if self._cbc is None:
            self._cbc = Cipher(algorithms.AES(key), modes.CBC(stream_iv(self.key_id))).decryptor()
        plain = self._cbc.update(output)
        if len(plain) < 4:
            self.log.write("input-error", reason="runt CBC plaintext", length=len(plain))
            return None
        (size,) = struct.unpack_from(">I", plain)
        packet_length = 4 + size
        padding = plain[packet_length:]
        if packet_length > len(plain) or len(padding) >= 16 or any(b != len(padding) for b in padding):
            self.log.write("input-error", reason="bad CBC padding", size=size, length=len(plain))
            return None
        return plain[:packet_length]

    # --- decoding --------------------------------------------------------------------------------

    def _decode(self, packet, channel, reliable):
        if len(packet) < 8:
            self.log.write("input-error", reason="runt packet", length=len(packet))
            return
        (size,) = struct.unpack_from(">I", packet)
        (kind,) = struct.unpack_from("<I", packet, 4)
        payload = packet[8:]
        if size != len(packet) - 4:
            self.log.write("input-error", reason="size field mismatch", size=size, length=len(packet))
            return
        fields = self._fields(kind, payload)
        if fields is None:
            self.log.write("input-error", reason="unknown packet", type=kind, payload=payload.hex())
            return
        name, expected, values = fields
        if expected is not None and len(payload) != expected:
            self.log.write("input-error", reason="payload length", kind=name, length=len(payload),
                           expected=expected)
            return
        self.count += 1
        record = {"kind": name, "type": kind, "channel": channel, "reliable": reliable, "index": self.count}
        record.update(values(payload))
        self.log.write("input", **record)

    def _fields(self, kind, p):
        """(name, payload length or None, payload -> dict) for the packet type, or None."""
        major = self.major
        old = major < 5

        def unpack(fmt, names):
            return lambda data: dict(zip(names, struct.unpack(fmt, data)))

        if kind == (6 if old else 7):
            return "relative-mouse", 4, unpack(">hh", ["dx", "dy"])
        if kind == 5:
            return "absolute-mouse", 10, lambda d: dict(
                zip(["x", "y", "zero", "width", "height"], struct.unpack(">hhHHH", d)),
                width=struct.unpack_from(">H", d, 6)[0] + 1, height=struct.unpack_from(">H", d, 8)[0] + 1)
        if kind in ((7, 8) if old else (8, 9)):
            action = kind if old else kind - 1
            return "mouse-button", 1, lambda d: {"action": action, "button": d[0]}
        if kind in (3, 4):
            return "key", 6, lambda d: dict(zip(["flags", "code", "modifiers", "zero"],
                                                struct.unpack("<BHBH", d)), action=kind)
        if kind == 0x17:
            return "text", None, lambda d: {"text": d.decode("utf-8", "replace"), "bytes": d.hex()}
        if kind == (9 if old else 10) and not (major == 3 and kind == 10):
            return "scroll", 6, unpack(">hhH", ["amount", "amount2", "zero"])
        if kind == 0x55000001:
            return "hscroll", 2, unpack(">h", ["amount"])
        if kind == 0x55000002:
            return "touch", 28, unpack("<BBHIfffff", ["event_type", "zero", "rotation", "pointer", "x", "y", "pressure",
                                                      "major", "minor"])
        if kind == 0x55000003:
            return "pen", 28, unpack("<BBBBfffHBBff", ["event_type", "tool", "buttons", "zero", "x", "y", "pressure",
                                                       "rotation", "tilt", "zero2", "major", "minor"])
        if kind == 0x55000004:
            return "controller-arrival", 8, unpack("<BBHI", ["controller", "controller_type", "capabilities",
                                                             "buttons"])
        if kind == 0x55000005:
            return "controller-touch", 20, unpack("<BBBBIfff", ["controller", "event_type", "zero", "touchpad",
                                                                "pointer", "x", "y", "pressure"])
        if kind == 0x55000006:
            return "controller-motion", 16, unpack("<BBHfff", ["controller", "motion_type", "zero", "x", "y", "z"])
        if kind == 0x55000007:
            return "controller-battery", 4, unpack("<BBBB", ["controller", "state", "percentage", "zero"])
        if major == 3 and kind == 10:
            return "controller-state", 20, self._gen3_state
        if kind == (0x0D if major == 4 else 0x0C):
            return "controller-state", 26, self._state
        if kind == 0x0D:
            return "haptics-enable", 2, unpack("<H", ["value"])
        return None

    @staticmethod
    def _state(d):
        (magic1, controller, mask, magic2, low, lt, rt, lx, ly, rx, ry, magic3, high, magic4) = struct.unpack(
            "<HHHHHBBhhhhHHH", d)
        return {"controller": controller, "mask": mask, "buttons": low | (high << 16), "lt": lt, "rt": rt,
                "lx": lx, "ly": ly, "rx": rx, "ry": ry,
                "magic_ok": (magic1, magic2, magic3, magic4) == (0x1A, 0x14, 0x9C, 0x55)}

    @staticmethod
    def _gen3_state(d):
        (magic1, buttons, lt, rt, lx, ly, rx, ry, magic2, magic3) = struct.unpack("<HHBBhhhhIH", d)
        return {"controller": 0, "buttons": buttons, "lt": lt, "rt": rt, "lx": lx, "ly": ly, "rx": rx, "ry": ry,
                "magic_ok": (magic1, magic2, magic3) == (0x1400, 0x9C, 0x55)}


def _input_frame_length(header):
    return struct.unpack_from(">I", header)[0]


class TcpInputPeer(TcpListener):
    """Generation 3 and 4 hosts: accepts the client's input connection on TCP and decodes its frames."""

    def __init__(self, decoder, log, bind="127.0.0.1", port=INPUT_TCP_PORT):
        self.decoder = decoder
        self.log = log
        super().__init__(bind, port)

    def _serve(self):
        self._serve_each(self.log, "input-connect", self._read)

    def _read(self, connection):
        with connection:
            for frame in read_frames(connection, self._stop, _input_frame_length):
                self.decoder.receive(frame)
        self.log.write("input-disconnect", transport="tcp")
