#!/usr/bin/python3
"""What a hostile or stalled host costs the streaming core, for one or more builds of the stream driver.

  hostile_host.py [--runs N] NAME=DRIVER [NAME=DRIVER ...]

DRIVER is a vantorell-streamdriver binary (for instance a release build of today's tree and one of an
older commit), measured against the simulated host of this checkout (tools/hostsim/streamhost.py):

  forged datagram   a 20 s video stream at 60 frames a second (GFE host profile); after frame 480 (8 s)
                    the host's own media socket also sends one unencrypted 32-byte datagram carrying
                    frame number 20000 and sequence 30000. Reported: frames delivered in all and of the
                    720 after the forged datagram, beside the same stream without it.
  stopped host      a stream with TCP control (generation 4 host) and video flowing; the host process
                    is stopped (SIGSTOP). "stop": the driver is told to stop 0.5 s later, the time it
                    then takes to end. "left alone": the time until the stream ends by itself. Either
                    is cut off at --give-up seconds (the driver is then killed and the time shown as
                    ">N s").

Runs in a network namespace of its own with loopback only (it starts itself under unshare -n).
Figures go to standard output as a table; --json writes them as JSON too.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STREAMHOST = os.path.join(TOP, "tools", "hostsim", "streamhost.py")
KEY = "00112233445566778899aabbccddeeff"
# RTP header with sequence 30000, then the video header of a whole one-packet frame 20000, 4 bytes of
# payload: what anyone who can put the host's address on a datagram can send.
FORGED_VIDEO = "80007530000000000000000000000000204e0000070010004001400000000001"
FPS = 60
FRAMES = 20 * FPS
FORGED_AFTER = 8 * FPS


def in_own_namespace():
    """Re-runs this script in a fresh network namespace with loopback up, unless already there."""
    if os.environ.get("HOSTILE_HOST_NETNS") == "1":
        return
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-r", "-n"]
    env = dict(os.environ, HOSTILE_HOST_NETNS="1")
    command = unshare + ["sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
                         os.path.abspath(__file__)] + sys.argv[1:]
    sys.exit(subprocess.call(command, env=env))


class Host:
    """The simulated host's streaming side, until closed."""

    def __init__(self, arguments, folder):
        self.log = os.path.join(folder, "host-log")
        open(self.log, "w").close()
        self.stderr = open(os.path.join(folder, "host-stderr"), "w")
        self.process = subprocess.Popen(["/usr/bin/python3", STREAMHOST, "--log", self.log, "--key", KEY]
                                        + arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr, text=True)
        ready = {}
        for line in self.process.stdout:
            if line.startswith('{"ready"'):
                ready = json.loads(line)
                break
        if "rtsp_url" not in ready:
            self.close()
            raise RuntimeError("the simulated host did not start: " + open(self.stderr.name).read())
        self.url = ready["rtsp_url"]
        self.app_version = ready["app_version"]

    def wait_for_event(self, name, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with open(self.log) as f:
                for line in f:
                    try:
                        if json.loads(line).get("event") == name:
                            return True
                    except ValueError:
                        pass
            time.sleep(0.1)
        return False

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
            self.process.wait()
        self.stderr.close()


def start_driver(driver, host, folder, run_ms, extra=()):
    frames = os.path.join(folder, "frames")
    log = open(os.path.join(folder, "driver-log"), "w")
    process = subprocess.Popen([driver, "--address", "127.0.0.1", "--rtsp-url", host.url, "--app-version",
                                host.app_version, "--key", KEY, "--width", "320", "--height", "240", "--fps",
                                str(FPS), "--run-ms", str(run_ms), "--frame-log", frames] + list(extra),
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log, text=True)
    log.close()
    return process, frames


def end_within(process, seconds):
    """Seconds until the process ended, or None when it was still running after seconds (then killed)."""
    began = time.monotonic()
    try:
        process.wait(timeout=seconds)
        return time.monotonic() - began
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


def forged_datagram(driver, forge):
    with tempfile.TemporaryDirectory(prefix="hostile-host-15-") as folder:
        impair = ["--video-impair", "forge=f%d.d0@%s" % (FORGED_AFTER, FORGED_VIDEO)] if forge else []
        host = Host(["--profile", "gfe", "--media", "--video", "synthetic", "--synthetic-bitrate", "2000000",
                     "--audio-source", "none", "--video-frames", str(FRAMES)] + impair, folder)
        try:
            process, frames = start_driver(driver, host, folder, 26000)
            host.wait_for_event("video-sender-done", 90)
            time.sleep(1.0)
            process.stdin.write("stop\n")
            process.stdin.close()
            end_within(process, 60)
        finally:
            host.close()
        numbers = []
        with open(frames) as f:
            for line in f:
                fields = line.split()
                if fields:
                    numbers.append(int(fields[0]))
        return len(numbers), sum(1 for n in numbers if n > FORGED_AFTER)


def stopped_host(driver, told_to_stop, give_up):
    with tempfile.TemporaryDirectory(prefix="hostile-host-15-") as folder:
        host = Host(["--profile", "gfe", "--app-version", "4.1.0.0", "--media", "--video", "synthetic",
                     "--synthetic-bitrate", "1000000", "--audio-source", "none"], folder)
        try:
            process, _ = start_driver(driver, host, folder, 600000)
            if not host.wait_for_event("media-start", 60):
                process.kill()
                process.wait()
                raise RuntimeError("the stream did not start")
            time.sleep(1.0)
            host.process.send_signal(signal.SIGSTOP)
            if told_to_stop:
                time.sleep(0.5)
                process.stdin.write("stop\n")
                process.stdin.close()
            return end_within(process, give_up)
        finally:
            host.close()


def median(values):
    known = sorted(v for v in values if v is not None)
    if len(known) < len(values):
        return None
    return known[len(known) // 2]


def main():
    in_own_namespace()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("drivers", nargs="+", metavar="NAME=DRIVER")
    parser.add_argument("--runs", type=int, default=1, help="runs of each measurement (median shown)")
    parser.add_argument("--give-up", type=float, default=120, help="seconds after which a stopped host's "
                        "stream counts as hung")
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()

    results = {}
    for item in args.drivers:
        name, _, driver = item.partition("=")
        if not os.access(driver, os.X_OK):
            parser.error("%s is not an executable driver" % driver)
        r = {}
        for forge in (False, True):
            runs = [forged_datagram(driver, forge) for _ in range(args.runs)]
            key = "forged" if forge else "clean"
            r[key + "_frames"] = median([t for t, _ in runs])
            r[key + "_frames_after"] = median([a for _, a in runs])
        for told, key in ((True, "stop_s"), (False, "left_alone_s")):
            r[key] = median([stopped_host(driver, told, args.give_up) for _ in range(args.runs)])
        results[name] = r

    def seconds(value):
        return ">%g s" % args.give_up if value is None else "%.2f s" % value

    print("%-12s %22s %22s %12s %14s" % ("build", "frames (clean stream)", "frames (forged)", "stop",
                                         "left alone"))
    for name, r in results.items():
        print("%-12s %12d (%d after) %12d (%d after) %12s %14s" % (
            name, r["clean_frames"], r["clean_frames_after"], r["forged_frames"], r["forged_frames_after"],
            seconds(r["stop_s"]), seconds(r["left_alone_s"])))
    print("(%d frames sent, %d of them after the forged datagram; stopped host given up after %g s)" % (
        FRAMES, FRAMES - FORGED_AFTER, args.give_up))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
