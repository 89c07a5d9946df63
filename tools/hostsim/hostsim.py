#!/usr/bin/python3
"""A simulated game-streaming host for tests and for people diagnosing the client.

Serves the host's HTTP and HTTPS control API (server information, app list with box art, launch,
resume, cancel, PIN pairing) on the given ports with its own certificate, keeps its paired clients in a
state directory, and can be told to misbehave. Prints "hostsim ready http=<port> https=<port>" on
standard output once both servers listen. Runs until interrupted or terminated. SIGUSR1 prints every
thread's stack on standard error (for a host that is slow to stop).

Independent of the client's code: it speaks only what goes over the wire.
"""

import argparse
import faulthandler
import json
import signal
import subprocess
import sys
import threading
import time

from host_api import Faults, HostApi, load_raw, start_servers
from media_sender import add_media_arguments, media_options_from_args
from host_state import HostState
from pairing import Pairing


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bind", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--http-port", type=int, default=47989, help="HTTP port; 0 picks a free one")
    p.add_argument("--https-port", type=int, default=47984, help="HTTPS port; 0 picks a free one")
    p.add_argument("--state-dir", default="hostsim-state", help="certificates and paired clients")
    p.add_argument("--pin", default="1234", help="the PIN the user 'typed' on the host")
    p.add_argument("--log", help="append the request log here instead of standard error")

    host = p.add_argument_group("what the host reports")
    host.add_argument("--pin-file", help="wait at each pairing for this file and use its text as the PIN, as "
                      "a host waits for its user to type the PIN a client shows")
    host.add_argument("--hostname", default="hostsim")
    host.add_argument("--appversion", default="7.1.431.-1", help="protocol version; below 7 pairs with SHA-1")
    host.add_argument("--gfe-version", default="3.23.0.74")
    host.add_argument("--mac", default="02:00:5e:10:00:01")
    host.add_argument("--local-ip", help="LocalIP (default: the bind address)")
    host.add_argument("--external-ip", help="ExternalIP (omitted by default)")
    host.add_argument("--external-port", type=int, default=0, help="ExternalPort (default: the HTTP port)")
    host.add_argument("--codec-mode-support", type=int, default=0x0F0301)
    host.add_argument("--max-luma-pixels-hevc", type=int, default=8294400)
    host.add_argument("--gpu", default="Simulated GPU")
    host.add_argument("--nvidia", action="store_true", help="report NVIDIA's own host software (MJOLNIR)")
    host.add_argument("--rtsp-url", help="sessionUrl0 of launch/resume (default rtsp://<bind>:48010, or the "
                      "streaming side's own with --stream)")

    streaming = p.add_argument_group("streaming side")
    streaming.add_argument("--stream", action="store_true",
                           help="also run the streaming side (RTSP, control, video, audio) and hand it each "
                                "launch's key; a cancel ends the stream")
    streaming.add_argument("--stream-profile", default="compatible",
                           help="host profile of the streaming side (compatible, gfe, old); its app version is "
                                "--appversion")
    streaming.add_argument("--rtsp-port", type=int, default=0, help="RTSP port of the streaming side; 0 picks one")
    streaming.add_argument("--stream-log", help="append the streaming side's JSON event log here (default: "
                                                "standard error)")
    streaming.add_argument("--stream-commands", action="store_true",
                           help="read streaming-side commands (terminate, rumble, ... as streamhost.py takes "
                                "them) from standard input, one per line")
    add_media_arguments(p)

    bad = p.add_argument_group("misbehaviour (COMMAND is serverinfo, applist, appasset, launch, ...)")
    bad.add_argument("--status", action="append", default=[], metavar="COMMAND=CODE[:MESSAGE]",
                     help="answer COMMAND with this root status code and message")
    bad.add_argument("--http-status", action="append", default=[], metavar="COMMAND=CODE",
                     help="answer COMMAND with this HTTP status and no body")
    bad.add_argument("--redirect", action="append", default=[], metavar="COMMAND=URL",
                     help="answer COMMAND with a redirect (302) to URL")
    bad.add_argument("--huge", action="append", default=[], metavar="COMMAND=BYTES",
                     help="answer COMMAND with a body of BYTES spaces")
    bad.add_argument("--malformed", action="append", default=[], metavar="COMMAND", help="answer with broken XML")
    bad.add_argument("--no-root", action="append", default=[], metavar="COMMAND",
                     help="answer without a root element")
    bad.add_argument("--slow", action="append", default=[], metavar="COMMAND=SECONDS",
                     help="wait this long before answering")
    bad.add_argument("--raw", action="append", default=[], metavar="COMMAND=FILE",
                     help="answer COMMAND with the bytes of FILE")
    bad.add_argument("--cancel-keeps-running", action="store_true",
                     help="answer cancel but keep the game running (as if another client started it)")
    bad.add_argument("--other-cert-after-pairing", action="store_true",
                     help="present another certificate once a pairing completed")
    bad.add_argument("--pair-busy", action="store_true",
                     help="refuse every pairing as if another one were under way")
    bad.add_argument("--tls12", action="store_true", help="speak at most TLS 1.2")
    return p.parse_args(argv)


def build_faults(args):
    faults = Faults()
    for spec in args.status:
        command, _, rest = spec.partition("=")
        code, _, message = rest.partition(":")
        faults.status[command] = (int(code), message)
    for spec in args.http_status:
        command, _, code = spec.partition("=")
        faults.http_status[command] = int(code)
    for spec in args.redirect:
        command, _, target = spec.partition("=")
        faults.redirect[command] = target
    for spec in args.huge:
        command, _, size = spec.partition("=")
        faults.huge[command] = int(size)
    faults.malformed.update(args.malformed)
    faults.no_root.update(args.no_root)
    for spec in args.slow:
        command, _, seconds = spec.partition("=")
        faults.slow[command] = float(seconds)
    for spec in args.raw:
        command, path = load_raw(spec)
        faults.raw[command] = path
    faults.cancel_keeps_running = args.cancel_keeps_running
    return faults


class StreamingSide:
    """The streaming side of this host: one stream host at a time on a fixed RTSP port. Every launch or
    resume starts a fresh one with the request's key (the video and audio senders follow the stream
    the client then sets up); a cancel stops it."""

    def __init__(self, args):
        import streamhost
        from stream_profiles import JsonLog
        self._streamhost = streamhost
        self._args = args
        self._log = JsonLog(path=args.stream_log) if args.stream_log else JsonLog(stream=sys.stderr)
        self._lock = threading.Lock()
        # The media plays unless both senders were turned off.
        args.media = args.media or args.video != "none" or args.audio_source != "none"
        self._media = media_options_from_args(args)
        # Later stream hosts reuse the first one's RTSP port: launch answers name it.
        self.rtsp_port = args.rtsp_port
        self._host = self._start(bytes(16), 0)
        self.rtsp_port = self._host.rtsp.port
        self.rtsp_url = self._host.rtsp_url
        if args.video == "pattern":
            # The sizes asked for are encoded before the host says it is ready; the client's default
            # stream in the background.
            for size in args.prepare_pattern:
                self._prepare_pattern(*size)
            threading.Thread(target=self._prepare_pattern, daemon=True).start()

    def _prepare_pattern(self, width=1920, height=1080, fps=60):
        """Encodes the pattern of a stream (H.264, full-range BT.601, as a client asks by default) ahead
        of time: a first encode can take longer than a client waits for video."""
        import media_source
        args = self._args
        try:
            frames = args.pattern_frames or 2 * args.gop
            media_source.encode_test_pattern(media_source.CODEC_H264, width, height, fps, frames, args.gop,
                                             "yuv420p", color=(0, True))
            if args.hdr:
                # An HDR client asks for 10-bit AV1 or HEVC.
                for codec in (media_source.CODEC_AV1, media_source.CODEC_HEVC):
                    media_source.encode_test_pattern(codec, width, height, fps, frames, args.gop, "yuv420p10le",
                                                     color="hdr10")
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            self._log.write("pattern-prepare-failed", reason=str(e))

    def _start(self, key, key_id):
        args = self._args
        return self._streamhost.start_stream_host(args.stream_profile, key, self._log, args.bind,
                                                  self.rtsp_port, app_version=args.appversion, key_id=key_id,
                                                  media=self._media)

    def on_launch(self, params):
        values = dict(params)
        try:
            key = bytes.fromhex(values.get("rikey", ""))
            key_id = int(values.get("rikeyid", "0")) & 0xFFFFFFFF
        except ValueError:
            return
        if len(key) != 16:
            return
        with self._lock:
            if self._host is not None:
                self._host.stop()
            self._host = self._start(key, key_id)

    def on_cancel(self):
        with self._lock:
            if self._host is not None:
                self._host.stop()
                self._host = None

    def command(self, words):
        with self._lock:
            host = self._host
        if host is None:
            return False
        try:
            return bool(self._streamhost.run_command(host, words))
        except (ValueError, IndexError, TypeError):
            return False

    def read_commands(self, stop):
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "quit":
                break
            print(json.dumps({"done": words[0], "ok": self.command(words)}), flush=True)
        stop.set()

    def stop(self):
        self.on_cancel()
        self._log.close()


class Logger:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a", buffering=1) if path else sys.stderr

    def __call__(self, text):
        with self.lock:
            self.out.write("%.3f %s\n" % (time.time(), text))
            self.out.flush()


def main(argv):
    args = parse_args(argv)
    streaming = StreamingSide(args) if args.stream else None
    if not args.rtsp_url:
        host = "[%s]" % args.bind if ":" in args.bind else args.bind
        args.rtsp_url = streaming.rtsp_url if streaming else "rtsp://%s:48010" % host

    log = Logger(args.log)
    state = HostState(args.state_dir)
    pairing = Pairing(state, args.pin, args.appversion, force_busy=args.pair_busy,
                      switch_cert_after=args.other_cert_after_pairing, log=log, pin_file=args.pin_file)
    api = HostApi(state, pairing, args, build_faults(args), log)
    if streaming:
        api.launch_listeners.append(streaming.on_launch)
        api.cancel_listeners.append(streaming.on_cancel)
    start_servers(api, args.bind, args.http_port, args.https_port)

    log("hostsim %s (%s) listening on %s http=%d https=%d" %
        (args.hostname, state.uniqueid, args.bind, api.http_port, api.https_port))
    print("hostsim ready http=%d https=%d" % (api.http_port, api.https_port), flush=True)

    faulthandler.register(signal.SIGUSR1, all_threads=True)
    # The signal handlers only note the signal. Setting the event there could deadlock: a handler runs
    # on the main thread, which may hold the event's lock just then (waking because the command reader
    # set it, as happens when a test closes standard input and terminates the host at once).
    signalled = []
    signal.signal(signal.SIGTERM, lambda *_: signalled.append(True))
    signal.signal(signal.SIGINT, lambda *_: signalled.append(True))
    stop = threading.Event()
    if streaming and args.stream_commands:
        threading.Thread(target=streaming.read_commands, args=(stop,), daemon=True).start()
    while not signalled and not stop.wait(0.2):
        pass
    if streaming:
        streaming.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
