"""Network faults for the simulated host's media: drop, duplicate, reorder and delay packets chosen by
pattern or at random with a seed. Independent of the client's code.

A rule set is a comma-separated list of NAME=VALUE items:
  drop=SEL[+SEL...]        never send these packets
  dup=SEL[+SEL...]         send these packets twice
  reorder=SEL[+SEL...]     send these packets after the packet that follows them
  delay=SEL[+SEL...]@MS    send these packets MS milliseconds late
  loss=P                   drop each packet with probability P
  duprate=P, reorderrate=P, delayrate=P@MS   the same at random
  cap=N|parity             random drops per FEC block at most N (or the block's parity count)
  seed=N                   seed of the random choices (default 1)
  forge=SEL[+SEL...]@HEX   after these packets also send the bytes HEX (a forged datagram) once each
Selectors for video: f<F>[-<F2>] whole frames (frame indexes as sent), followed optionally by .b<B>
(FEC block, default every block) and .d<I>, .d*, .p<I>, .p* (data or parity packet I of the block);
"idr" selects every packet of keyframes. For audio: a<K>[-<K2>] whole blocks (counted from the first
block sent), optionally followed by .d<I>, .d*, .p<I>, .p*.
"""

import random
import re

_SELECTOR = re.compile(r"^(?P<stream>[fa])(?P<first>\d+)(?:-(?P<last>\d+))?(?:\.b(?P<block>\d+))?"
                       r"(?:\.(?P<kind>[dp])(?P<index>\d+|\*))?$")


class Selector:
    def __init__(self, text):
        self.keyframes = text == "idr"
        if self.keyframes:
            return
        match = _SELECTOR.match(text)
        if not match:
            raise ValueError("bad packet selector %r" % text)
        self.stream = match.group("stream")
        self.first = int(match.group("first"))
        self.last = int(match.group("last")) if match.group("last") else self.first
        self.block = int(match.group("block")) if match.group("block") else None
        self.kind = match.group("kind")
        index = match.group("index")
        self.index = None if index in (None, "*") else int(index)

    def matches(self, packet, keyframe=False):
        if self.keyframes:
            return keyframe
        unit = packet.frame if self.stream == "f" else packet.block
        if not self.first <= unit <= self.last:
            return False
        if self.block is not None and getattr(packet, "block", None) != self.block:
            return False
        if self.kind is not None:
            if (self.kind == "p") != packet.parity:
                return False
            if self.index is not None and packet.index != self.index:
                return False
        return True


class Impairment:
    """Decides per packet: list of (delay in ms, datagram bytes) to send, in order."""

    def __init__(self, rules=""):
        self.drop = []
        self.dup = []
        self.reorder = []
        self.delay = []  # (selectors, ms)
        self.loss = 0.0
        self.dup_rate = 0.0
        self.reorder_rate = 0.0
        self.delay_rate = 0.0
        self.delay_rate_ms = 0
        self.cap = None
        self.forge = []  # (selectors, bytes); each selector fires once
        seed = 1
        for item in filter(None, (part.strip() for part in (rules or "").split(","))):
            name, _, value = item.partition("=")
            if name == "drop":
                self.drop += self._selectors(value)
            elif name == "dup":
                self.dup += self._selectors(value)
            elif name == "reorder":
                self.reorder += self._selectors(value)
            elif name == "delay":
                selectors, _, ms = value.partition("@")
                self.delay.append((self._selectors(selectors), int(ms)))
            elif name == "loss":
                self.loss = float(value)
            elif name == "duprate":
                self.dup_rate = float(value)
            elif name == "reorderrate":
                self.reorder_rate = float(value)
            elif name == "delayrate":
                rate, _, ms = value.partition("@")
                self.delay_rate = float(rate)
                self.delay_rate_ms = int(ms or "20")
            elif name == "forge":
                selectors, _, data = value.partition("@")
                self.forge.append((self._selectors(selectors), bytes.fromhex(data)))
            elif name == "cap":
                self.cap = value
            elif name == "seed":
                seed = int(value)
            else:
                raise ValueError("unknown impairment %r" % name)
        self.random = random.Random(seed)
        self._held = None  # a packet waiting to be sent after the next one
        self._block_drops = {}
        self.dropped = 0
        # Whether the last packet was dropped by a drop= rule (the senders log those).
        self.last_pattern_drop = False

    @staticmethod
    def _selectors(text):
        return [Selector(part) for part in text.split("+") if part]

    def active(self):
        return bool(self.drop or self.dup or self.reorder or self.delay or self.loss or self.dup_rate or
                    self.reorder_rate or self.delay_rate)

    def _random_drop(self, packet, parity_count):
        if self.loss <= 0 or self.random.random() >= self.loss:
            return False
        if self.cap is not None:
            key = (getattr(packet, "frame", None), packet.block)
            limit = parity_count if self.cap == "parity" else int(self.cap)
            if self._block_drops.get(key, 0) >= limit:
                return False
            self._block_drops[key] = self._block_drops.get(key, 0) + 1
            if len(self._block_drops) > 4096:
                self._block_drops.clear()
        return True

    def apply(self, packet, keyframe=False, parity_count=0):
        """The (delay ms, bytes) sends for this packet, plus any packet held back for reordering."""
        out = []
        self.last_pattern_drop = any(s.matches(packet, keyframe) for s in self.drop)
        if self.last_pattern_drop or self._random_drop(packet, parity_count):
            self.dropped += 1
            return out
        delay = 0
        for selectors, ms in self.delay:
            if any(s.matches(packet, keyframe) for s in selectors):
                delay = ms
        if self.delay_rate > 0 and self.random.random() < self.delay_rate:
            delay = self.delay_rate_ms
        copies = 2 if any(s.matches(packet, keyframe) for s in self.dup) or \
            (self.dup_rate > 0 and self.random.random() < self.dup_rate) else 1
        sends = [(delay, packet.data)] * copies
        hold = any(s.matches(packet, keyframe) for s in self.reorder) or \
            (self.reorder_rate > 0 and self.random.random() < self.reorder_rate)
        held, self._held = self._held, None
        if hold and held is None:
            self._held = sends
            return out
        out += sends
        if held:
            out += held
        for i, (selectors, data) in enumerate(self.forge):
            if data and any(s.matches(packet, keyframe) for s in selectors):
                out.append((0, data))
                self.forge[i] = (selectors, b"")
        return out

    def flush(self):
        held, self._held = self._held, None
        return held or []
