"""Cuts encoded video frames into the host's RTP video packets: frame header, up to four FEC blocks of
data packets followed by Reed-Solomon parity packets, and AES-GCM encryption when the stream asked for
it. Independent of the client's code.

Packet layout (multi-byte RTP fields big-endian, video header little-endian):
  RTP header (12 bytes, 16 with the extension flag 0x10), then the 16-byte video header
  (stream packet index << 8, frame index, flags, extra flags, multi-FEC flags, multi-FEC blocks,
  FEC info = data shards << 22 | shard index << 12 | FEC percentage << 4), then the payload.
Data packets carry packet_size - 16 payload bytes (the last one zero-padded). Parity covers whole data
packets padded to packet_size + 16 bytes; in the parity packets the host then writes its own RTP header,
frame index and FEC fields over the parity bytes.
Encrypted: IV (12) | frame index (4, little-endian, in clear) | GCM tag (16) | ciphertext of the packet.
"""

import os
import struct
from dataclasses import dataclass

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import rs_fec

FLAG_PICTURE_DATA = 0x01
FLAG_END = 0x02
FLAG_START = 0x04

FRAME_TYPE_ORDINARY = 1
FRAME_TYPE_KEY = 2
FRAME_TYPE_AFTER_RFI_INTRA = 4
FRAME_TYPE_AFTER_RFI = 5


def frame_header_length(version, short=True):
    """The frame header the client expects for this host version (major, minor, build, ...)."""
    v = tuple(version[:3])
    if v >= (7, 1, 450):
        return 8 if short else 44
    if v >= (7, 1, 446):
        return 8 if short else 41
    if v >= (7, 1, 415):
        return 8 if short else 24
    if v >= (7, 1, 350):
        return 8
    if v >= (7, 1, 320):
        return 12
    if v[0] >= 5:
        return 8
    return 0


@dataclass
class Datagram:
    """One packet as sent, with what the impairment rules select on."""
    data: bytes
    frame: int
    block: int
    parity: bool
    index: int  # data shard index within the block, or parity index
    sequence: int


class VideoPacketizer:
    def __init__(self, packet_size, version, compatible=True, fec_percentage=20, min_parity=0, multi_fec=True,
                 rtp_extension=True, short_header=True, key=None, ssrc=0x5EED0001, first_sequence=0,
                 first_packet_index=0, blocks=1, encoder=None, latency=0):
        if packet_size < 32:
            raise ValueError("packet size too small")
        self.packet_size = packet_size
        self.payload_size = packet_size - 16
        self.shard_size = packet_size + 16
        self.version = tuple(version)
        self.compatible = compatible
        self.fec_percentage = fec_percentage
        self.min_parity = min_parity
        self.multi_fec = multi_fec
        self.rtp_extension = rtp_extension
        self.header_length = frame_header_length(self.version, short_header)
        self.short_header = short_header
        self.aead = AESGCM(key) if key is not None else None
        self.ssrc = ssrc
        self.sequence = first_sequence & 0xFFFF
        self.packet_index = first_packet_index & 0xFFFFFF
        self.blocks = blocks
        self.encoder = encoder or rs_fec.ReedSolomonEncoder()
        self.latency = latency
        self._matrices = {}
        self._iv_counter = int.from_bytes(os.urandom(4), "little")

    def _matrix(self, ds, ps):
        key = (ds, ps)
        if key not in self._matrices:
            self._matrices[key] = rs_fec.cauchy_matrix(ds, ps)
        return self._matrices[key]

    def frame_header(self, frame_type, last_payload_length):
        if self.header_length == 0:
            return b""
        header = bytearray(self.header_length)
        header[0] = 1 if self.short_header else 0x81
        if self.header_length >= 4:
            header[1:3] = struct.pack("<H", self.latency if self.compatible else 0)
            header[3] = frame_type
        if self.header_length >= 6:
            header[4:6] = struct.pack("<H", last_payload_length)
        return bytes(header)

    def _split_blocks(self, count):
        """Data packets per block and the FEC percentage each block announces."""
        if not self.multi_fec:
            return [count], [self._percentage(count)]
        wanted = max(1, min(self.blocks, count, 4))
        for blocks in range(wanted, 5):
            sizes = [count // blocks + (1 if i < count % blocks else 0) for i in range(blocks)]
            percentages = [self._percentage(ds) for ds in sizes]
            if all(ds + self._parity(ds, p) <= 255 for ds, p in zip(sizes, percentages)):
                return sizes, percentages
        # A very large frame: fewer parity packets so four blocks still hold it.
        sizes = [count // 4 + (1 if i < count % 4 else 0) for i in range(4)]
        if sizes[0] > 254:
            raise ValueError("frame of %d packets does not fit in four FEC blocks" % count)
        percentages = [max(0, (255 - ds) * 100 // ds) for ds in sizes]
        return sizes, [min(p, self._percentage(ds)) for ds, p in zip(sizes, percentages)]

    def _percentage(self, ds):
        # The client derives the parity count from the percentage; raise it so that at least
        # min_parity packets follow (and stay within the 8-bit field).
        percentage = self.fec_percentage
        if self._parity(ds, percentage) < self.min_parity:
            percentage = -(-self.min_parity * 100 // ds)
        return min(percentage, 255)

    @staticmethod
    def _parity(ds, percentage):
        return (ds * percentage + 99) // 100

    def _rtp_header(self, sequence, timestamp):
        flags = 0x90 if self.rtp_extension else 0x80
        header = struct.pack(">BBHII", flags, 0, sequence, timestamp & 0xFFFFFFFF, self.ssrc)
        return header + (b"\0" * 4 if self.rtp_extension else b"")

    def packetize(self, frame_index, payload, frame_type, timestamp, extra_flags=0):
        """The datagrams of one frame (data and parity of each block, in sending order)."""
        size = self.payload_size
        total = self.header_length + len(payload)
        count = max(1, -(-total // size))
        last_length = total - (count - 1) * size
        body = self.frame_header(frame_type, last_length) + payload
        chunks = [body[i * size:(i + 1) * size].ljust(size, b"\0") for i in range(count)]
        sizes, percentages = self._split_blocks(count)
        last_block = len(sizes) - 1
        datagrams = []
        position = 0
        for block, (ds, percentage) in enumerate(zip(sizes, percentages)):
            ps = self._parity(ds, percentage)
            block_byte = (last_block << 6) | (block << 4)
            base = self.sequence
            shards = []
            for i in range(ds):
                flags = FLAG_PICTURE_DATA
                if i == 0:
                    flags |= FLAG_START
                if i == ds - 1:
                    flags |= FLAG_END
                fec_info = (ds << 22) | (i << 12) | (percentage << 4)
                video = struct.pack("<IIBBBBI", self.packet_index << 8, frame_index & 0xFFFFFFFF, flags,
                                    extra_flags, 0x10, block_byte, fec_info)
                packet = self._rtp_header((base + i) & 0xFFFF, timestamp) + video + chunks[position]
                position += 1
                self.packet_index = (self.packet_index + 1) & 0xFFFFFF
                shards.append(packet)
                datagrams.append(Datagram(packet, frame_index, block, False, i, (base + i) & 0xFFFF))
            if ps > 0:
                padded = [s.ljust(self.shard_size, b"\0") for s in shards]
                parity = self.encoder.parity(self._matrix(ds, ps), padded, self.shard_size)
                rtp_length = 16 if self.rtp_extension else 12
                for j, bytes_ in enumerate(parity):
                    packet = bytearray(bytes_)
                    sequence = (base + ds + j) & 0xFFFF
                    packet[0:rtp_length] = self._rtp_header(sequence, timestamp)
                    # The stream packet index, flags and extra flags stay parity bytes.
                    struct.pack_into("<I", packet, rtp_length + 4, frame_index & 0xFFFFFFFF)
                    packet[rtp_length + 10] = 0x10
                    packet[rtp_length + 11] = block_byte
                    struct.pack_into("<I", packet, rtp_length + 12, (ds << 22) | ((ds + j) << 12) | (percentage << 4))
                    datagrams.append(Datagram(bytes(packet), frame_index, block, True, j, sequence))
            self.sequence = (base + ds + ps) & 0xFFFF
        if self.aead is not None:
            for d in datagrams:
                d.data = self.encrypt(d.data, frame_index)
        return datagrams

    def encrypt(self, packet, frame_index):
        self._iv_counter = (self._iv_counter + 1) & 0xFFFFFFFFFFFFFFFF
        iv = struct.pack("<Q", self._iv_counter) + b"VIDE"
        sealed = self.aead.encrypt(iv, packet, None)
        return iv + struct.pack("<I", frame_index & 0xFFFFFFFF) + sealed[-16:] + sealed[:-16]
