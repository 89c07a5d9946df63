"""Turns Opus packets into the host's RTP audio packets: payload type 97 data packets (AES-128-CBC
encrypted when the stream asked for it) in blocks of four, each block followed by two payload type 127
parity packets computed with the host's fixed audio matrix. Independent of the client's code.

FEC packet: RTP header (12) | parity index | data payload type | block base sequence (16, BE) |
base timestamp (32, BE) | SSRC (32, BE) | parity bytes (as long as each data payload of the block).
"""

import struct
from dataclasses import dataclass

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import rs_fec

DATA_TYPE = 97
FEC_TYPE = 127


@dataclass
class AudioDatagram:
    data: bytes
    block: int  # blocks counted from the first one sent
    parity: bool
    index: int  # position in the block, or parity index
    sequence: int  # data: the RTP sequence number; parity: the block's base


class AudioPacketizer:
    def __init__(self, duration_ms, key=None, key_id=0, first_sequence=0, ssrc=0xA0D10001, fec=True,
                 encoder=None, first_timestamp=0):
        self.duration_ms = duration_ms
        self.key = key
        self.key_id = key_id & 0xFFFFFFFF
        # Blocks start at multiples of four.
        self.sequence = (first_sequence & 0xFFFF) & ~3
        self.ssrc = ssrc
        self.fec = fec
        self.encoder = encoder or rs_fec.ReedSolomonEncoder("python")
        self.timestamp = first_timestamp & 0xFFFFFFFF
        self.fec_sequence = 0
        self.block_number = 0
        self._block = []  # payloads of the block so far (as sent)

    def encrypt(self, sequence, payload):
        iv = struct.pack(">I", (self.key_id + sequence) & 0xFFFFFFFF) + bytes(12)
        padder = padding.PKCS7(128).padder()
        padded = padder.update(payload) + padder.finalize()
        encryptor = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
        return encryptor.update(padded) + encryptor.finalize()

    def packetize(self, opus):
        """The datagrams to send for one Opus packet: the data packet, plus the block's parity after its
        fourth packet."""
        sequence = self.sequence
        payload = self.encrypt(sequence, opus) if self.key is not None else opus
        rtp = struct.pack(">BBHII", 0x80, DATA_TYPE, sequence, self.timestamp, self.ssrc)
        out = [AudioDatagram(rtp + payload, self.block_number, False, len(self._block), sequence)]
        self._block.append(payload)
        self.sequence = (sequence + 1) & 0xFFFF
        self.timestamp = (self.timestamp + self.duration_ms) & 0xFFFFFFFF
        if len(self._block) == 4:
            base = (sequence - 3) & 0xFFFF
            base_timestamp = (self.timestamp - 4 * self.duration_ms) & 0xFFFFFFFF
            sizes = {len(p) for p in self._block}
            # Hosts encode at a constant bit rate, so a block's payloads have one size.
            if self.fec and len(sizes) == 1:
                size = sizes.pop()
                parity = self.encoder.parity(rs_fec.AUDIO_MATRIX, self._block, size)
                for i, bytes_ in enumerate(parity):
                    header = struct.pack(">BBHII", 0x80, FEC_TYPE, self.fec_sequence, base_timestamp, self.ssrc)
                    self.fec_sequence = (self.fec_sequence + 1) & 0xFFFF
                    fec_header = struct.pack(">BBHII", i, DATA_TYPE, base, base_timestamp, self.ssrc)
                    out.append(AudioDatagram(header + fec_header + bytes_, self.block_number, True, i, base))
            self._block = []
            self.block_number += 1
        return out
