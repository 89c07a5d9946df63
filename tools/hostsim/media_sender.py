#!/usr/bin/python3
"""The simulated host's video and audio senders.

Within a stream host (streamhost.py) a MediaSender waits for the client's RTSP PLAY and its first ping
on each media port, then streams to the address the ping came from, as a host does: video frames cut
into FEC-protected RTP packets at the frame rate, Opus packets in FEC blocks at the packet duration,
both encrypted when the stream negotiated it. A recovery request on the control stream (IDR request or
reference frame invalidation) makes the next frame a keyframe: the sender skips ahead to the source's
next keyframe. Everything sent is written to dump files when asked, so tests can compare it with what
the client received; faults are injected with the rules of impairment.py.

Run on its own, it sends to a given address without any handshake (--raw-video, --raw-audio), or writes
the datagrams to a capture file (--capture-video, --capture-audio): 16-bit little-endian length, then the
datagram, for each one. Independent of the client's code.
"""

import argparse
import heapq
import os
import socket
import struct
import sys
import threading
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import media_source  # noqa: E402
import rs_fec  # noqa: E402
from audio_packetizer import AudioPacketizer  # noqa: E402
from impairment import Impairment  # noqa: E402
from video_packetizer import FRAME_TYPE_AFTER_RFI_INTRA, FRAME_TYPE_KEY, FRAME_TYPE_ORDINARY, VideoPacketizer  # noqa: E402

# Control message types that ask for a recovery frame, by generation: start A doubles as the IDR request
# (generations 3, 4 and 7-encrypted); "invalidate reference frames" is RFI, or the IDR request of
# generations 5 and 7.
START_A_TYPES = {0x1407, 0x0606, 0x0302}
INVALIDATE_TYPES = {0x1404, 0x0604, 0x0301}

CODECS_BY_FORMAT = {"0": media_source.CODEC_H264, "1": media_source.CODEC_HEVC, "2": media_source.CODEC_AV1}


@dataclass
class MediaOptions:
    video: str = "pattern"        # pattern | synthetic | file | none
    video_file: str = None        # with video=file
    video_frames: int = 0         # frames to send, 0 = until stopped
    gop: int = 120                # keyframe interval of the encoded pattern
    pattern_frames: int = 0       # frames encoded (the sender loops them); 0 = two GOPs
    synthetic_bitrate: int = 20000000
    audio: str = "tone"           # tone | file | none
    audio_file: str = None
    video_impair: str = ""
    audio_impair: str = ""
    video_dump: str = None
    audio_dump: str = None
    fec_percentage: int = 20
    fec_blocks: int = 1           # split every frame into this many FEC blocks (up to 4) when it can
    rtp_extension: bool = True
    long_header: bool = False
    fec_engine: str = "auto"
    first_frame: int = 1
    video_first_sequence: int = 0
    audio_first_sequence: int = 65000
    ignore_recovery: bool = False
    ltr_every: int = 0            # ask for an LTR acknowledgement every N frames
    latency: int = 0              # host processing latency in 0.1 ms (compatible hosts)
    pace: float = 1.0             # speed-up of the frame and packet clocks
    hdr: bool = False             # 10-bit streams are HDR10 (PQ), announced with HDR metadata


def _stream_size(text):
    import argparse
    import re
    match = re.fullmatch(r"(\d{2,5})x(\d{2,5})@(\d{1,3})", text)
    if not match:
        raise argparse.ArgumentTypeError("expected WIDTHxHEIGHT@FPS, such as 1280x720@60")
    return tuple(int(v) for v in match.groups())


def add_media_arguments(parser):
    g = parser.add_argument_group("media (video and audio senders)")
    g.add_argument("--media", action="store_true", help="stream video and audio after PLAY")
    g.add_argument("--video", default="pattern", choices=["pattern", "synthetic", "file", "none"])
    g.add_argument("--video-file", help="Annex-B H.264/HEVC or AV1 OBU file to replay (--video file)")
    g.add_argument("--video-frames", type=int, default=0, help="frames to send (default: until stopped)")
    g.add_argument("--gop", type=int, default=120, help="keyframe interval of the test pattern")
    g.add_argument("--pattern-frames", type=int, default=0, help="frames of test pattern to encode and loop")
    g.add_argument("--prepare-pattern", action="append", default=[], type=_stream_size, metavar="WxH@FPS",
                   help="encode the test pattern of this stream before saying ready (repeatable)")
    g.add_argument("--synthetic-bitrate", type=int, default=20000000, help="bits per second (--video synthetic)")
    g.add_argument("--audio-source", default="tone", choices=["tone", "file", "none"])
    g.add_argument("--audio-file", help="Ogg Opus file to replay")
    g.add_argument("--video-impair", default="", help="fault rules for video (see impairment.py)")
    g.add_argument("--audio-impair", default="", help="fault rules for audio")
    g.add_argument("--video-dump", help="write every frame sent here")
    g.add_argument("--audio-dump", help="write every Opus packet sent here")
    g.add_argument("--fec-percentage", type=int, default=20)
    g.add_argument("--fec-blocks", type=int, default=1)
    g.add_argument("--no-rtp-extension", action="store_true")
    g.add_argument("--long-frame-header", action="store_true")
    g.add_argument("--fec-engine", default="auto", choices=["auto", "python", "isal"])
    g.add_argument("--first-frame", type=int, default=1)
    g.add_argument("--video-first-sequence", type=int, default=0)
    g.add_argument("--audio-first-sequence", type=int, default=65000)
    g.add_argument("--ignore-recovery", action="store_true", help="never answer IDR or RFI requests")
    g.add_argument("--ltr-every", type=int, default=0)
    g.add_argument("--latency", type=int, default=0)
    g.add_argument("--pace", type=float, default=1.0)
    g.add_argument("--hdr", action="store_true",
                   help="stream 10-bit video as HDR10 (BT.2020, PQ) and send the HDR mode with metadata")


def media_options_from_args(args):
    if not getattr(args, "media", False):
        return None
    return MediaOptions(video=args.video, video_file=args.video_file, video_frames=args.video_frames, gop=args.gop,
                        pattern_frames=args.pattern_frames, synthetic_bitrate=args.synthetic_bitrate,
                        audio=args.audio_source, audio_file=args.audio_file, video_impair=args.video_impair,
                        audio_impair=args.audio_impair, video_dump=args.video_dump, audio_dump=args.audio_dump,
                        fec_percentage=args.fec_percentage, fec_blocks=args.fec_blocks,
                        rtp_extension=not args.no_rtp_extension, long_header=args.long_frame_header,
                        fec_engine=args.fec_engine, first_frame=args.first_frame,
                        video_first_sequence=args.video_first_sequence,
                        audio_first_sequence=args.audio_first_sequence, ignore_recovery=args.ignore_recovery,
                        ltr_every=args.ltr_every, latency=args.latency, pace=args.pace,
                        hdr=args.hdr)


class StreamParameters:
    """What the ANNOUNCE settled, as the senders need it."""

    def __init__(self, profile, sdp):
        self.profile = profile
        version = profile.version()
        self.version = version
        self.codec = CODECS_BY_FORMAT.get(sdp.get("x-nv-vqos[0].bitStreamFormat", "0"), media_source.CODEC_H264)
        self.width = int(sdp.get("x-nv-video[0].clientViewportWd", "1280"))
        self.height = int(sdp.get("x-nv-video[0].clientViewportHt", "720"))
        self.fps = max(1, int(sdp.get("x-nv-video[0].maxFPS", "60")))
        self.packet_size = int(sdp.get("x-nv-video[0].packetSize", "1024"))
        ten_bit = sdp.get("x-nv-video[0].dynamicRangeMode", "0") == "1"
        yuv444 = sdp.get("x-ss-video[0].chromaSamplingType", "0") == "1"
        self.pixel_format = "yuv4%s%s" % ("44p" if yuv444 else "20p", "10le" if ten_bit else "")
        # The client's colour space (0 BT.601, 1 BT.709, 2 BT.2020) and range (bit 0: full): the encoder
        # converts to them.
        try:
            csc = int(sdp.get("x-nv-video[0].encoderCscMode", "0"))
        except ValueError:
            csc = 0
        self.color = (csc >> 1, bool(csc & 1))
        self.multi_fec = profile.at_least(7, 1, 431)
        self.repair_percent = int(sdp.get("x-nv-vqos[0].fec.repairPercent", "20"))
        self.min_parity = int(sdp.get("x-nv-vqos[0].fec.minRequiredFecPackets", "0"))
        self.audio_duration = int(sdp.get("x-nv-aqos.packetDuration", "5"))
        self.channels = int(sdp.get("x-nv-audio.surround.numChannels", "2"))
        enabled = 0
        try:
            enabled = int(sdp.get("x-ss-general.encryptionEnabled", "0"))
        except ValueError:
            pass
        self.video_encrypted = profile.compatible and bool(enabled & 0x2)
        gfe_audio = not profile.compatible and profile.at_least(7, 1, 431) and \
            sdp.get("x-nv-general.featureFlags", "") == "167"
        self.audio_encrypted = (profile.compatible and bool(enabled & 0x4)) or gfe_audio


def video_frames_for(parameters, options):
    if options.video == "file":
        return media_source.load_video_file(options.video_file, parameters.codec)
    if options.video == "synthetic":
        frame_bytes = max(64, options.synthetic_bitrate // 8 // parameters.fps)
        return media_source.synthetic_frames(parameters.codec, frame_bytes, max(2 * options.gop, 60), options.gop)
    count = options.pattern_frames or 2 * options.gop
    color = "hdr10" if options.hdr and parameters.pixel_format.endswith("10le") else parameters.color
    return media_source.test_pattern_frames(parameters.codec, parameters.width, parameters.height, parameters.fps,
                                            count, options.gop, parameters.pixel_format, color)


def audio_packets_for(parameters, options):
    if options.audio == "file":
        return media_source.ogg_packets(options.audio_file)
    return media_source.tone_packets(parameters.channels if parameters.channels in (2, 6, 8) else 2,
                                     parameters.audio_duration, 10)


class Scheduler:
    """Sends datagrams now or after a delay, from the sending thread."""

    def __init__(self, send):
        self._send = send
        self._heap = []
        self._counter = 0

    def add(self, delay_ms, data):
        if delay_ms <= 0:
            self._send(data)
            return
        self._counter += 1
        heapq.heappush(self._heap, (time.monotonic() + delay_ms / 1000.0, self._counter, data))

    def run_until(self, deadline, stop):
        while not stop.is_set():
            now = time.monotonic()
            while self._heap and self._heap[0][0] <= now:
                self._send(heapq.heappop(self._heap)[2])
            next_due = min(deadline, self._heap[0][0]) if self._heap else deadline
            if now >= deadline:
                return
            stop.wait(max(0.0, next_due - now))

    def drain(self):
        while self._heap:
            self._send(heapq.heappop(self._heap)[2])


class VideoSender:
    """Cuts frames into packets and sends them at the frame rate to one address (or a capture file)."""

    def __init__(self, parameters, options, key, send, log=None, encoder=None, frames=None):
        self.parameters = parameters
        self.options = options
        self.log = log
        self.send = send
        self.frames = frames or video_frames_for(parameters, options)
        if not self.frames:
            raise RuntimeError("no video frames to send")
        self.packetizer = VideoPacketizer(
            parameters.packet_size, parameters.version, compatible=parameters.profile.compatible,
            fec_percentage=parameters.repair_percent if not parameters.multi_fec else options.fec_percentage,
            min_parity=parameters.min_parity, multi_fec=parameters.multi_fec, rtp_extension=options.rtp_extension,
            short_header=not options.long_header, key=key if parameters.video_encrypted else None,
            first_sequence=options.video_first_sequence, blocks=options.fec_blocks,
            encoder=encoder or rs_fec.ReedSolomonEncoder(options.fec_engine), latency=options.latency)
        self.impairment = Impairment(options.video_impair)
        self._requests = []
        self._lock = threading.Lock()
        self.frames_sent = 0
        self.datagrams_sent = 0

    def request_recovery(self, kind):
        with self._lock:
            self._requests.append(kind)

    def _take_request(self):
        with self._lock:
            if not self._requests:
                return None
            kind = "idr" if "idr" in self._requests else self._requests[0]
            self._requests = []
            return kind

    def run(self, stop):
        options = self.options
        parameters = self.parameters
        dump = open(options.video_dump, "wb") if options.video_dump else None
        scheduler = Scheduler(self._send)
        interval = 1.0 / parameters.fps / max(options.pace, 0.001)
        start = time.monotonic()
        position = 0
        frame_index = options.first_frame
        try:
            while not stop.is_set() and (options.video_frames == 0 or self.frames_sent < options.video_frames):
                frame_type = FRAME_TYPE_ORDINARY
                request = None if options.ignore_recovery else self._take_request()
                if request is not None:
                    skipped = 0
                    while not self.frames[position].keyframe and skipped < len(self.frames):
                        position = (position + 1) % len(self.frames)
                        skipped += 1
                    frame_type = FRAME_TYPE_KEY if request == "idr" else FRAME_TYPE_AFTER_RFI_INTRA
                    if self.log:
                        self.log.write("video-recovery", request=request, frame=frame_index, skipped=skipped)
                frame = self.frames[position]
                if frame.keyframe and frame_type == FRAME_TYPE_ORDINARY:
                    frame_type = FRAME_TYPE_KEY
                timestamp = frame_index * 90000 // parameters.fps
                extra = 1 if options.ltr_every and frame_index % options.ltr_every == 0 else 0
                datagrams = self.packetizer.packetize(frame_index, frame.data, frame_type, timestamp, extra)
                parity = {}
                for d in datagrams:
                    if d.parity:
                        parity[d.block] = parity.get(d.block, 0) + 1
                for d in datagrams:
                    for delay, data in self.impairment.apply(d, frame.keyframe, parity.get(d.block, 0)):
                        scheduler.add(delay, data)
                    if self.impairment.last_pattern_drop and self.log:
                        self.log.write("media-drop", stream="video", frame=d.frame, block=d.block, parity=d.parity,
                                       index=d.index, sequence=d.sequence)
                if dump:
                    dump.write(struct.pack("<IIBBI", frame_index & 0xFFFFFFFF, timestamp & 0xFFFFFFFF,
                                           1 if frame.keyframe else 0, frame_type, len(frame.data)) + frame.data)
                self.frames_sent += 1
                frame_index += 1
                position = (position + 1) % len(self.frames)
                scheduler.run_until(start + self.frames_sent * interval, stop)
            for _, data in self.impairment.flush():
                self._send(data)
            scheduler.drain()
        finally:
            if dump:
                dump.close()
            if self.log:
                self.log.write("video-sender-done", frames=self.frames_sent, datagrams=self.datagrams_sent,
                               dropped=self.impairment.dropped)

    def _send(self, data):
        self.datagrams_sent += 1
        self.send(data)


class AudioSender:
    def __init__(self, parameters, options, key, key_id, send, log=None, packets=None):
        self.parameters = parameters
        self.options = options
        self.log = log
        self.send = send
        self.packets = packets or audio_packets_for(parameters, options)
        if not self.packets:
            raise RuntimeError("no audio packets to send")
        self.packetizer = AudioPacketizer(parameters.audio_duration, key=key if parameters.audio_encrypted else None,
                                          key_id=key_id, first_sequence=options.audio_first_sequence)
        self.impairment = Impairment(options.audio_impair)
        self.packets_sent = 0

    def run(self, stop):
        options = self.options
        dump = open(options.audio_dump, "wb") if options.audio_dump else None
        scheduler = Scheduler(self.send)
        interval = self.parameters.audio_duration / 1000.0 / max(options.pace, 0.001)
        start = time.monotonic()
        position = 0
        try:
            while not stop.is_set():
                opus = self.packets[position]
                position = (position + 1) % len(self.packets)
                sequence = self.packetizer.sequence
                for d in self.packetizer.packetize(opus):
                    for delay, data in self.impairment.apply(d, False, 2):
                        scheduler.add(delay, data)
                    if self.impairment.last_pattern_drop and self.log:
                        self.log.write("media-drop", stream="audio", block=d.block, parity=d.parity, index=d.index,
                                       sequence=d.sequence)
                if dump:
                    dump.write(struct.pack("<HI", sequence, len(opus)) + opus)
                    dump.flush()
                self.packets_sent += 1
                scheduler.run_until(start + self.packets_sent * interval, stop)
        finally:
            if dump:
                dump.close()
            if self.log:
                self.log.write("audio-sender-done", packets=self.packets_sent, dropped=self.impairment.dropped)


class MediaSender:
    """Both senders of one stream host."""

    def __init__(self, session, audio_socket, video_socket, log, options, key_id=lambda: 0):
        self.session = session
        self.log = log
        self.options = options
        self.key_id = key_id
        self._sockets = {"audio": audio_socket, "video": video_socket}
        self._clients = {}
        self._pings = {"audio": 0, "video": 0}
        self._play = threading.Event()
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._prepare_lock = threading.Lock()
        self._started = set()
        self._threads = []
        self._parameters = None
        self._prepared = {}
        self.video = None
        log.add_listener(self._on_event)
        for stream in ("audio", "video"):
            self._thread(self._serve_pings, stream)

    def _thread(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self._threads.append(thread)

    def stop(self):
        self._stop.set()
        self.log.remove_listener(self._on_event)
        for thread in self._threads:
            thread.join(timeout=10)

    # --- following the stream ------------------------------------------------------------------

    def _on_event(self, event, fields):
        if event == "rtsp-request" and fields.get("method") == "ANNOUNCE":
            # Encoding may take a moment: start it before PLAY.
            self._thread(self._prepare)
        elif event == "rtsp-request" and fields.get("method") == "PLAY":
            self._play.set()
            for stream in ("audio", "video"):
                self._maybe_start(stream)
        elif event == "control-message" and self.video is not None:
            kind = fields.get("type")
            if kind in START_A_TYPES:
                self.video.request_recovery("idr")
            elif kind in INVALIDATE_TYPES:
                self.video.request_recovery("rfi" if self.session.profile.at_least(7, 1, 431) else "idr")

    def _prepare(self):
        # Once per stream, whichever of ANNOUNCE and the first sender gets here first; the other waits.
        with self._prepare_lock:
            if self._parameters is not None:
                return
            parameters = StreamParameters(self.session.profile, dict(self.session.announce_sdp))
            try:
                if self.options.video != "none":
                    self._prepared["video"] = video_frames_for(parameters, self.options)
                if self.options.audio != "none":
                    self._prepared["audio"] = audio_packets_for(parameters, self.options)
            except Exception as error:  # noqa: BLE001 - reported in the log, the stream goes on without media
                self.log.write("media-error", error=str(error))
            self._parameters = parameters

    def _serve_pings(self, stream):
        udp = self._sockets[stream]
        udp.settimeout(0.2)
        while not self._stop.is_set():
            try:
                data, address = udp.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._pings[stream] += 1
                count = self._pings[stream]
                self._clients[stream] = address
            if count == 1:
                self.log.write("media-ping", stream=stream, payload=data.hex(), source="%s:%d" % address[:2])
            self._maybe_start(stream)

    def _maybe_start(self, stream):
        with self._lock:
            if stream in self._started or not self._play.is_set() or stream not in self._clients:
                return
            if (self.options.video if stream == "video" else self.options.audio) == "none":
                return
            self._started.add(stream)
        self._thread(self._run, stream)

    def _run(self, stream):
        self._prepare()
        parameters = self._parameters
        address = self._clients[stream]
        udp = self._sockets[stream]

        def send(data):
            try:
                udp.sendto(data, address)
            except OSError:
                pass

        key = self.session.key
        try:
            if stream == "video":
                sender = VideoSender(parameters, self.options, key, send, self.log, frames=self._prepared.get("video"))
                self.video = sender
            else:
                sender = AudioSender(parameters, self.options, key, self.key_id(), send, self.log,
                                     packets=self._prepared.get("audio"))
        except Exception as error:  # noqa: BLE001
            self.log.write("media-error", stream=stream, error=str(error))
            return
        self.log.write("media-start", stream=stream, codec=parameters.codec, packet_size=parameters.packet_size,
                       encrypted=parameters.video_encrypted if stream == "video" else parameters.audio_encrypted,
                       to="%s:%d" % address[:2])
        sender.run(self._stop)


# --- standalone ------------------------------------------------------------------------------------

def main(argv):
    from stream_profiles import PROFILES, JsonLog, profile_with_version
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--profile", choices=sorted(PROFILES), default="compatible")
    p.add_argument("--app-version")
    p.add_argument("--codec", choices=["h264", "hevc", "av1"], default="h264")
    p.add_argument("--width", type=int, default=1280)
    p.add_argument("--height", type=int, default=720)
    p.add_argument("--fps", type=int, default=60)
    p.add_argument("--packet-size", type=int, default=1392, help="as announced (lowered by 32 when encrypted)")
    p.add_argument("--channels", type=int, default=2)
    p.add_argument("--audio-duration", type=int, default=5)
    p.add_argument("--encrypt", type=int, default=0, help="encryption mask: 2 video, 4 audio")
    p.add_argument("--key", default="00" * 16)
    p.add_argument("--key-id", type=lambda t: int(t, 0), default=0)
    p.add_argument("--raw-video", metavar="HOST:PORT")
    p.add_argument("--raw-audio", metavar="HOST:PORT")
    p.add_argument("--capture-video", metavar="FILE")
    p.add_argument("--capture-audio", metavar="FILE")
    p.add_argument("--seconds", type=float, default=0, help="stop after this long (0: after --video-frames)")
    add_media_arguments(p)
    args = p.parse_args(argv)
    options = media_options_from_args(argparse.Namespace(**dict(vars(args), media=True)))
    profile = profile_with_version(args.profile, args.app_version)
    sdp = {"x-nv-vqos[0].bitStreamFormat": {"h264": "0", "hevc": "1", "av1": "2"}[args.codec],
           "x-nv-video[0].clientViewportWd": str(args.width), "x-nv-video[0].clientViewportHt": str(args.height),
           "x-nv-video[0].maxFPS": str(args.fps), "x-nv-video[0].packetSize": str(args.packet_size),
           "x-nv-aqos.packetDuration": str(args.audio_duration), "x-nv-audio.surround.numChannels": str(args.channels),
           "x-ss-general.encryptionEnabled": str(args.encrypt)}
    if profile.at_least(7, 1, 431):
        sdp["x-nv-vqos[0].fec.minRequiredFecPackets"] = "2"
    parameters = StreamParameters(profile, sdp)
    key = bytes.fromhex(args.key)
    log = JsonLog(stream=sys.stderr)
    stop = threading.Event()
    threads = []
    outputs = []

    def target(raw, capture):
        if capture:
            f = open(capture, "wb")
            outputs.append(f)
            return lambda data: f.write(struct.pack("<H", len(data)) + data)
        host, _, port = raw.rpartition(":")
        udp = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        udp.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        address = (host.strip("[]"), int(port))
        return lambda data: udp.sendto(data, address)

    if args.raw_video or args.capture_video:
        video = VideoSender(parameters, options, key, target(args.raw_video, args.capture_video), log)
        threads.append(threading.Thread(target=video.run, args=(stop,)))
    if args.raw_audio or args.capture_audio:
        audio = AudioSender(parameters, options, key, args.key_id, target(args.raw_audio, args.capture_audio), log)
        threads.append(threading.Thread(target=audio.run, args=(stop,)))
    for t in threads:
        t.start()
    try:
        # Until the time is up, or until the video sender has sent its --video-frames.
        deadline = time.monotonic() + args.seconds if args.seconds > 0 else None
        while any(t.is_alive() for t in threads):
            if deadline is not None and time.monotonic() >= deadline:
                break
            if deadline is None and threads and not threads[0].is_alive():
                break
            time.sleep(0.05)
    except KeyboardInterrupt:
        pass
    stop.set()
    for t in threads:
        t.join()
    for f in outputs:
        f.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
