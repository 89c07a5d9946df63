"""What the simulated host streams: encoded video frames and Opus packets.

Video comes from ffmpeg (a moving test pattern with a running clock, libx264 / libx265 / SVT-AV1 or
libaom, keyframe every `gop` frames), from a file (Annex-B H.264/HEVC or an AV1 OBU stream), or from a
synthetic generator of frames of a given size (for high bit rates where the content does not matter).
Audio is a tone per channel encoded by ffmpeg's libopus at a constant bit rate (stereo, 5.1, 7.1), or
Opus packets from an Ogg file. Encodes are cached by their parameters. Independent of the client's code.
"""

import hashlib
import os
import random
import subprocess
import tempfile
import threading
from dataclasses import dataclass

CODEC_H264 = "h264"
CODEC_HEVC = "hevc"
CODEC_AV1 = "av1"

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


@dataclass
class VideoFrame:
    data: bytes
    keyframe: bool


def cache_dir():
    path = os.environ.get("HOSTSIM_CACHE") or os.path.join(tempfile.gettempdir(), "hostsim-media-cache")
    os.makedirs(path, exist_ok=True)
    return path


def _run_ffmpeg(arguments, output):
    command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"] + arguments + ["-y", output]
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    if result.returncode != 0:
        raise RuntimeError("ffmpeg failed: %s" % result.stderr.decode("utf-8", "replace")[-2000:])


def _cached(key_parts, suffix, produce):
    key = hashlib.sha256(repr(key_parts).encode()).hexdigest()[:24]
    path = os.path.join(cache_dir(), key + suffix)
    if not os.path.exists(path):
        temporary = path + ".%d.%d.tmp%s" % (os.getpid(), threading.get_ident(), suffix)
        produce(temporary)
        os.replace(temporary, path)
    return path


# --- video ---------------------------------------------------------------------------------------

# Colour space codes of the stream (0 BT.601, 1 BT.709, 2 BT.2020) as ffmpeg names them: the conversion
# matrix, and the colour description written into the bitstream.
_COLOR_SPACES = {
    0: ("bt601", ["-colorspace", "smpte170m", "-color_primaries", "smpte170m", "-color_trc", "smpte170m"]),
    1: ("bt709", ["-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"]),
    2: ("bt2020", ["-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "bt2020-10"]),
}


# An HDR10 stream: BT.2020 primaries and matrix, PQ transfer, limited range, with SDR white of the pattern
# placed at the 203 cd/m2 reference level.
HDR10_FILTER = ("zscale=tin=iec61966-2-1:min=gbr:pin=bt709:rin=full:t=smpte2084:m=bt2020nc:p=bt2020:r=limited:"
                "npl=203")
HDR10_TAGS = ["-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-color_range", "tv"]


def _pattern_filter(with_clock, color=None):
    filters = []
    if with_clock and os.path.exists(FONT):
        filters.append("drawtext=fontfile=%s:text='%%{pts\\:hms}':x=8:y=8:fontsize=h/10:fontcolor=white:"
                       "box=1:boxcolor=black@0.6" % FONT)
    if color == "hdr10":
        filters.append("format=gbrp," + HDR10_FILTER)
    elif color is not None:
        matrix, _ = _COLOR_SPACES.get(color[0], _COLOR_SPACES[0])
        filters.append("scale=out_color_matrix=%s:out_range=%s" % (matrix, "pc" if color[1] else "tv"))
    return ["-vf", ",".join(filters)] if filters else []


def _color_tags(color):
    if color is None:
        return []
    if color == "hdr10":
        return HDR10_TAGS
    return _COLOR_SPACES.get(color[0], _COLOR_SPACES[0])[1] + ["-color_range", "pc" if color[1] else "tv"]


def encode_test_pattern(codec, width, height, fps, frames, gop, pixel_format="yuv420p", with_clock=True, color=None):
    """The path of an encoded test pattern (cached). `color` is (colour space code, full range) when the
    client asked for them, or "hdr10" for a PQ-coded BT.2020 stream."""
    source = ["-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=%d" % (width, height, fps)]

    if codec == CODEC_H264:
        codec_arguments = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0",
                           "-g", str(gop), "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"]
    elif codec == CODEC_HEVC:
        codec_arguments = ["-c:v", "libx265", "-preset", "ultrafast",
                           "-x265-params", "keyint=%d:min-keyint=%d:bframes=0:repeat-headers=1:aud=1:log-level=error"
                           % (gop, gop), "-f", "hevc"]
    elif codec == CODEC_AV1:
        if _has_encoder("libsvtav1"):
            codec_arguments = ["-c:v", "libsvtav1", "-preset", "12", "-g", str(gop), "-svtav1-params",
                               "pred-struct=1", "-f", "obu"]
        else:
            codec_arguments = ["-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-lag-in-frames",
                               "0", "-g", str(gop), "-f", "obu"]
    else:
        raise ValueError("unknown codec %s" % codec)
    common = ["-frames:v", str(frames), "-pix_fmt", pixel_format] + _color_tags(color) + codec_arguments

    def produce(output):
        try:
            _run_ffmpeg(source + _pattern_filter(with_clock, color) + common, output)
        except RuntimeError:
            if not with_clock:
                raise
            # Without a usable font, the pattern's own moving parts have to do.
            _run_ffmpeg(source + _pattern_filter(False, color) + common, output)

    key = ("pattern", codec, width, height, fps, frames, gop, pixel_format, with_clock, 2)
    color_key = () if color is None else ((color,) if isinstance(color, str) else (tuple(color),))
    return _cached(key + color_key, "." + codec, produce)


_ENCODERS = None


def _has_encoder(name):
    global _ENCODERS
    if _ENCODERS is None:
        result = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        _ENCODERS = result.stdout.decode("utf-8", "replace")
    return (" %s " % name) in _ENCODERS


def _nal_starts(data):
    """Offsets of every start code (including a leading zero byte of the four-byte form)."""
    starts = []
    i = data.find(b"\0\0\1")
    while i >= 0:
        starts.append(i - 1 if i > 0 and data[i - 1] == 0 else i)
        i = data.find(b"\0\0\1", i + 3)
    return starts


def _nal_type(data, start, codec):
    header = start + (4 if data[start + 2] == 0 else 3)
    if header >= len(data):
        return -1
    return (data[header] >> 1) & 0x3F if codec == CODEC_HEVC else data[header] & 0x1F


def split_annex_b(data, codec, keep_delimiters=False):
    """Access units of an Annex-B stream with access unit delimiters; the delimiters (and supplemental
    enhancement information) are dropped unless keep_delimiters."""
    delimiter = 35 if codec == CODEC_HEVC else 9
    sei = (39, 40) if codec == CODEC_HEVC else (6,)
    idr = set(range(16, 22)) if codec == CODEC_HEVC else {5}
    starts = _nal_starts(data) + [len(data)]
    frames = []
    current = []
    keyframe = False
    for start, end in zip(starts, starts[1:]):
        kind = _nal_type(data, start, codec)
        if kind == delimiter and current:
            frames.append(VideoFrame(b"".join(current), keyframe))
            current = []
            keyframe = False
        if kind in idr:
            keyframe = True
        if keep_delimiters or (kind != delimiter and kind not in sei):
            current.append(data[start:end])
    if current:
        frames.append(VideoFrame(b"".join(current), keyframe))
    return [f for f in frames if f.data]


def _leb128(data, position):
    value = 0
    for i in range(8):
        byte = data[position + i]
        value |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return value, position + i + 1
    raise ValueError("bad leb128")


def split_obu(data):
    """Temporal units of a low-overhead AV1 OBU stream; a unit is a keyframe when its first frame header
    says KEY_FRAME."""
    frames = []
    current = bytearray()
    keyframe = False
    seen_frame = False
    position = 0
    while position < len(data):
        header = data[position]
        obu_type = (header >> 3) & 0xF
        has_extension = bool(header & 0x4)
        has_size = bool(header & 0x2)
        payload = position + 1 + (1 if has_extension else 0)
        if has_size:
            size, payload = _leb128(data, payload)
        else:
            size = len(data) - payload
        end = payload + size
        if obu_type == 2 and current:  # temporal delimiter: a new unit
            frames.append(VideoFrame(bytes(current), keyframe))
            current = bytearray()
            keyframe = False
            seen_frame = False
        if obu_type in (3, 6) and not seen_frame and size > 0:
            # show_existing_frame (1 bit), then frame_type (2 bits): 0 is KEY_FRAME.
            first = data[payload]
            keyframe = not (first & 0x80) and ((first >> 5) & 0x3) == 0
            seen_frame = True
        current += data[position:end]
        position = end
    if current:
        frames.append(VideoFrame(bytes(current), keyframe))
    return frames


def load_video_file(path, codec):
    with open(path, "rb") as f:
        data = f.read()
    return split_obu(data) if codec == CODEC_AV1 else split_annex_b(data, codec)


def test_pattern_frames(codec, width, height, fps, frames, gop, pixel_format="yuv420p", color=None):
    return load_video_file(encode_test_pattern(codec, width, height, fps, frames, gop, pixel_format, color=color),
                           codec)


def synthetic_frames(codec, frame_bytes, count, gop, seed=1):
    """Frames of frame_bytes bytes that look like the codec's frames to a depacketizer (parameter sets and
    an IDR slice every gop frames, ordinary slices otherwise) with random contents."""
    rng = random.Random(seed)

    def noise(n):
        # No zero bytes, so the contents never form start codes.
        return bytes(rng.randrange(1, 256) for _ in range(n)) if n < 4096 else \
            (bytes(rng.randrange(1, 256) for _ in range(4096)) * (n // 4096 + 1))[:n]

    frames = []
    for i in range(count):
        key = i % gop == 0
        if codec == CODEC_AV1:
            body = b"\x12\x00" + b"\x32" + noise(frame_bytes - 3)
        elif codec == CODEC_HEVC:
            if key:
                head = b"\0\0\0\1\x40\x01" + noise(20) + b"\0\0\0\1\x42\x01" + noise(30) + b"\0\0\0\1\x44\x01" + noise(6)
                body = head + b"\0\0\0\1\x26\x01" + noise(max(16, frame_bytes - len(head) - 6))
            else:
                body = b"\0\0\0\1\x02\x01" + noise(max(16, frame_bytes - 6))
        else:
            if key:
                head = b"\0\0\0\1\x67" + noise(16) + b"\0\0\0\1\x68" + noise(4)
                body = head + b"\0\0\0\1\x65" + noise(max(16, frame_bytes - len(head) - 5))
            else:
                body = b"\0\0\0\1\x41" + noise(max(16, frame_bytes - 5))
        frames.append(VideoFrame(body, key))
    return frames


# --- audio ---------------------------------------------------------------------------------------

LAYOUTS = {2: "stereo", 6: "5.1", 8: "7.1"}
BITRATES = {2: 96000, 6: 256000, 8: 384000}


def encode_tone(channels, duration_ms, seconds):
    """The path of an Ogg Opus file: a different tone on every channel, with a little noise so that no
    two packets are alike."""
    layout = LAYOUTS[channels]
    tones = "|".join("0.25*sin(2*PI*%d*t)+0.01*random(%d)" % (330 + 110 * i, i) for i in range(channels))

    def produce(output):
        _run_ffmpeg(["-f", "lavfi", "-i", "aevalsrc=%s:s=48000:c=%s" % (tones, layout), "-t", str(seconds),
                     "-c:a", "libopus", "-b:a", str(BITRATES[channels]), "-vbr", "off", "-frame_duration",
                     str(duration_ms), "-application", "lowdelay", "-f", "ogg"], output)

    return _cached(("tone", channels, duration_ms, seconds, 1), ".opus", produce)


def ogg_packets(path):
    """The Opus packets of an Ogg file, without the two header packets."""
    with open(path, "rb") as f:
        data = f.read()
    packets = []
    current = b""
    position = 0
    while position + 27 <= len(data):
        if data[position:position + 4] != b"OggS":
            raise ValueError("not an Ogg page at %d" % position)
        count = data[position + 26]
        lacing = data[position + 27:position + 27 + count]
        body = position + 27 + count
        for size in lacing:
            current += data[body:body + size]
            body += size
            if size < 255:
                packets.append(current)
                current = b""
        position = body
    return packets[2:]


def tone_packets(channels, duration_ms, seconds):
    return ogg_packets(encode_tone(channels, duration_ms, seconds))
