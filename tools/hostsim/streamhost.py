#!/usr/bin/python3
"""The streaming side of a simulated host: RTSP (plain, encrypted, or over ENet) and the ENet control
peer, on loopback ports of its own.

Prints one JSON line on standard output once it listens:
  {"ready": true, "rtsp_url": ..., "rtsp_port": ..., "control_port": ..., "app_version": ...}
then reads commands from standard input, one per line, and answers each with {"done": <command>,
"ok": <bool>}:
  terminate REASON [wide]        termination notice (16-bit, or 32-bit big-endian with "wide")
  rumble CONTROLLER LOW HIGH
  triggers CONTROLLER LEFT RIGHT
  hdr 0|1 [13 metadata values]
  motion CONTROLLER RATE TYPE
  led CONTROLLER RED GREEN BLUE
  adaptive CONTROLLER FLAGS LEFTTYPE RIGHTTYPE [20 parameter bytes]
  disconnect                     ENet disconnect of the client
  spoof-disconnect [address]     a disconnect datagram for the client from another port (or, with
                                 "address", from the host's port on another loopback address)
  raw HEX [CHANNEL]              sends the bytes as they are
  replay                         sends the last host message again, byte for byte
  quit
Every RTSP request, control message and input packet (decrypted and decoded, "input") is logged as
a JSON line (--log). Other programs start the same servers with start_stream_host(). Independent of
the client's code.
"""

import argparse
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from control_peer import ControlPeer  # noqa: E402
from media_sender import MediaSender, add_media_arguments, media_options_from_args  # noqa: E402
from input_decoder import InputDecoder, TcpInputPeer  # noqa: E402
from tcp_control_peer import TcpControlPeer, TcpSink  # noqa: E402
from rtsp_server import RtspServer  # noqa: E402
from stream_profiles import PROFILES, JsonLog, SdpOffer, StreamSession, profile_with_version  # noqa: E402

import json  # noqa: E402
import socket  # noqa: E402


class StreamHost:
    """RTSP server, control peer and the (so far idle) audio and video ports of one host."""

    def __init__(self, profile, key, log, bind="127.0.0.1", rtsp_port=0, control_port=0, offer=None,
                 silent_control=False, fail=None, key_id=0, media=None):
        self.session = StreamSession(profile, key)
        self.log = log
        # Every input packet is decoded and logged ("input" records).
        self.input = InputDecoder(self.session, log, key_id)
        self.input_tcp = None
        self.control_tcp = None
        self.legacy_video = None
        family = socket.AF_INET6 if ":" in bind else socket.AF_INET
        # The media ports exist so the client's pings have somewhere to go.
        self._media = []
        ports = {}
        for stream in ("audio", "video"):
            udp = socket.socket(family, socket.SOCK_DGRAM)
            udp.bind((bind, 0))
            self._media.append(udp)
            ports[stream] = udp.getsockname()[1]
        # Debian's libenet speaks IPv4 only: an IPv6 host gets no control peer (the client fails at
        # stage 8 before it would connect).
        self.control = None
        if family == socket.AF_INET:
            self.control = ControlPeer(self.session, log, bind, control_port, silent=silent_control)
            self.control.input_decoder = self.input
            ports["control"] = self.control.port
            if self.input.message_type is None:
                # Generation 3 and 4 hosts: control and input on fixed TCP ports.
                self.control_tcp = TcpControlPeer(log, bind)
                self.input_tcp = TcpInputPeer(self.input, log, bind)
                if profile.version()[0] == 3:
                    self.legacy_video = TcpSink(log, bind)
        else:
            ports["control"] = 47999
        self.rtsp = RtspServer(self.session, offer or SdpOffer(), ports, log, bind, rtsp_port, fail=fail)
        # With media options, video and audio start after the client's PLAY and first ping.
        self.media = MediaSender(self.session, self._media[0], self._media[1], log, media,
                                 key_id=lambda: self.input.key_id) if media else None
        if media and media.hdr and self.control:
            threading.Thread(target=self._announce_hdr, daemon=True).start()
        self.ports = ports

    # BT.2020 primaries and D65 white (units of 1/50000), a 1000 cd/m2 mastering display with a 0.005 cd/m2
    # black, MaxCLL 1000, MaxFALL 400, full-frame 1000.
    HDR_METADATA = [35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 1000, 400, 1000]

    def _announce_hdr(self):
        """An HDR host says so on the control stream as soon as the client is there."""
        if self.control.connected.wait(300):
            self.control.hdr_mode(True, self.HDR_METADATA)

    @property
    def rtsp_url(self):
        return self.rtsp.url

    def set_stream_key(self, key):
        """The launch request's rikey, for a host that learns it after starting."""
        self.session.set_key(key)

    def stop(self):
        if self.media:
            self.media.stop()
        self.rtsp.stop()
        if self.control:
            self.control.stop()
        if self.input_tcp:
            self.input_tcp.stop()
        if self.control_tcp:
            self.control_tcp.stop()
        if self.legacy_video:
            self.legacy_video.stop()
        for udp in self._media:
            udp.close()


def start_stream_host(profile="compatible", key=bytes(16), log=None, bind="127.0.0.1", rtsp_port=0,
                      control_port=0, app_version=None, offer=None, silent_control=False, fail=None, key_id=0,
                      media=None):
    """Starts the streaming side on the given ports (0 picks free ones) and returns the StreamHost.
    `log` is a JsonLog (one is made on standard error when None)."""
    return StreamHost(profile_with_version(profile, app_version), key, log or JsonLog(stream=sys.stderr), bind,
                      rtsp_port, control_port, offer, silent_control, fail, key_id, media)


def run_command(host, words):
    control = host.control
    if control is None:
        return False
    numbers = [int(w, 0) for w in words[1:] if w not in ("wide", "address")]
    command = words[0]
    if command == "terminate":
        return control.terminate(numbers[0], True if "wide" in words else None)
    if command == "rumble":
        return control.rumble(*numbers[:3])
    if command == "triggers":
        return control.rumble_triggers(*numbers[:3])
    if command == "hdr":
        return control.hdr_mode(bool(numbers[0]), numbers[1:14] if len(numbers) >= 14 else None)
    if command == "motion":
        return control.motion_event(*numbers[:3])
    if command == "led":
        return control.led(*numbers[:4])
    if command == "adaptive":
        return control.adaptive_triggers(numbers[0], numbers[1], numbers[2], numbers[3], numbers[4:14],
                                         numbers[14:24])
    if command == "disconnect":
        return control.disconnect()
    if command == "spoof-disconnect":
        return control.spoof_disconnect(other_address=len(words) > 1 and words[1] == "address")
    if command == "replay":
        return control.replay()
    if command == "raw":
        return control.send_raw(bytes.fromhex(words[1]), int(words[2]) if len(words) > 2 else 0)
    return False


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--profile", choices=sorted(PROFILES), default="compatible")
    p.add_argument("--app-version", help="override the profile's app version")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--rtsp-port", type=int, default=0)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--key", default="00" * 16, help="the stream's AES key (rikey) in hex")
    p.add_argument("--key-id", type=lambda text: int(text, 0), default=0,
                   help="the key id (rikeyid); the input stream's first IV")
    p.add_argument("--log", help="append the JSON event log here (default: standard error)")
    p.add_argument("--silent-control", action="store_true", help="never answer the ENet control connect")
    p.add_argument("--codecs", default="h264,hevc", help="codecs the DESCRIBE answer offers (h264,hevc,av1)")
    p.add_argument("--no-rfi", action="store_true", help="do not offer reference frame invalidation")
    p.add_argument("--fail", action="append", default=[], metavar="METHOD[ TARGET]=STATUS",
                   help="answer this request with another status")
    add_media_arguments(p)
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    codecs = set(args.codecs.split(","))
    offer = SdpOffer(h264="h264" in codecs, hevc="hevc" in codecs, av1="av1" in codecs, rfi=not args.no_rfi)
    fail = {}
    for spec in args.fail:
        name, _, status = spec.rpartition("=")
        fail[name] = int(status)
    log = JsonLog(path=args.log) if args.log else JsonLog(stream=sys.stderr)
    host = start_stream_host(args.profile, bytes.fromhex(args.key), log, args.bind, args.rtsp_port,
                             args.control_port, args.app_version, offer, args.silent_control, fail, args.key_id,
                             media_options_from_args(args))
    print(json.dumps({"ready": True, "rtsp_url": host.rtsp_url, "rtsp_port": host.rtsp.port,
                      "control_port": host.ports["control"], "app_version": host.session.profile.app_version}),
          flush=True)
    try:
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "quit":
                break
            try:
                ok = run_command(host, words)
            except (ValueError, IndexError, TypeError):
                ok = False
            print(json.dumps({"done": words[0], "ok": bool(ok)}), flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        host.stop()
        log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
