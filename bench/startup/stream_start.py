#!/usr/bin/python3
"""Time from `vantorell stream` to its first picture: the program is started ten times against the
simulated host on loopback (a network namespace of its own, an X server of its own, the service off) and
each run is timed from the process start to the log line of the first frame presented. Prints every run,
then the median and the slowest. With --baseline, another build (the one before a change) takes turns
with the program in the same run, and the medians are compared. With --timeline, the log of a median
run is printed with the moment each line appeared (the log's own stamps are whole seconds), to see where
the time goes. A benchmark, not a test: run it by hand on a release build.

    VANTORELL_BIN=build-rel/app/vantorell bench/startup/stream_start.py [--runs 10] [--size 1280x720@60] \\
        [--baseline OTHER-BUILD/app/vantorell] [--timeline]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PRESENTED = "Presented the first frame"


def prepare_environment():
    """A home of its own for the program's settings and the host's state; the service off."""
    home = tempfile.mkdtemp(prefix="stream-start-")
    for name, path in (("HOME", home), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                       ("XDG_DATA_HOME", "data"), ("TMPDIR", "tmp")):
        full = os.path.join(home, path)
        os.makedirs(full, exist_ok=True)
        os.environ[name] = full
    os.environ["ORVO_SERVICE_ORIGIN"] = ""
    os.environ["VANTORELL_SOURCE_DIR"] = SOURCE
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=%s/no-session-bus" % home
    return home


def time_one_start(stream, args, size_flag, fps):
    """Milliseconds from the process start to its first present and the log lines with the moment each
    appeared, or (None, log tail) when no frame was presented."""
    started = time.monotonic()
    client = stream.Client(size_flag, "--fps", fps, "--display-mode", "windowed")
    try:
        deadline = started + 60
        lines = []
        position = 0
        seen = None
        with open(client.log_path, "rb") as log:
            while time.monotonic() < deadline and client.process.poll() is None:
                log.seek(position)
                chunk = log.read()
                now = (time.monotonic() - started) * 1000
                complete = chunk[:chunk.rfind(b"\n") + 1]
                position += len(complete)
                for line in complete.decode(errors="replace").splitlines():
                    lines.append((now, line))
                if PRESENTED.encode() in complete:
                    seen = now
                    break
                time.sleep(0.002)
        if seen is None:
            lines = client.log()[-2000:]
        window = stream.wait_for(stream.vantorell_windows, 10)
        if window:
            stream.press_combination(window[-1], "q")
            try:
                client.finish(30)
            except Exception:
                pass
        return seen, lines
    finally:
        client.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--size", default="1280x720@60")
    parser.add_argument("--baseline", help="another build of the program, run in turns with it")
    parser.add_argument("--timeline", action="store_true")
    args = parser.parse_args()
    if "VANTORELL_BIN" not in os.environ:
        sys.exit("set VANTORELL_BIN to the program")
    programs = [("program", os.path.abspath(os.environ["VANTORELL_BIN"]))]
    if args.baseline:
        programs.insert(0, ("baseline", os.path.abspath(args.baseline)))

    # The home is made before the namespace (isolate runs this script again inside one) and passed on.
    if not os.environ.get("STREAM_START_HOME"):
        os.environ["STREAM_START_HOME"] = prepare_environment()
    home = os.environ["STREAM_START_HOME"]
    sys.path.insert(0, os.path.join(SOURCE, "tests", "session"))
    import test_stream as stream  # noqa: E402

    stream.isolate()
    width, rest = args.size.split("x")
    height, fps = rest.split("@")
    size_flag = {"720": "--720", "1080": "--1080"}.get(height, "--720")

    stream.write_settings()
    stream.start_x_server()
    times = {name: [] for name, _ in programs}
    timelines = {name: [] for name, _ in programs}
    failures = 0
    try:
        stream.pair()
        host = stream.HostSim(prepare=(args.size,))
        try:
            for run in range(args.runs):
                for name, path in programs:
                    stream.PROGRAM = path
                    seen, lines = time_one_start(stream, args, size_flag, fps)
                    if seen is None:
                        failures += 1
                        sys.stderr.write("%s run %d: no frame presented\n%s\n" % (name, run + 1, lines))
                    else:
                        times[name].append(seen)
                        timelines[name].append(lines)
                        print("%s run %d: %.0f ms" % (name, run + 1, seen), flush=True)
                    # The host takes the next stream once this one's session has ended.
                    time.sleep(1)
        finally:
            host.stop()
    finally:
        stream.stop_x_server()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(stream.WORK, ignore_errors=True)

    name = programs[-1][0]
    if times[name] and args.timeline:
        median = statistics.median(times[name])
        at = min(range(len(times[name])), key=lambda i: abs(times[name][i] - median))
        print("log of a median run of the %s (ms after the process start):" % name)
        for moment, line in timelines[name][at]:
            print("%6.0f %s" % (moment, line[:160]))
    for name, _ in programs:
        if times[name]:
            print("%s: process start to first present over %d runs (%s): median %.0f ms, slowest %.0f ms" % (
                name, len(times[name]), args.size, statistics.median(times[name]), max(times[name])))
    if args.baseline and times["baseline"] and times["program"]:
        print("median ratio program / baseline: %.2f; load average %.2f %.2f %.2f" % (
            (statistics.median(times["program"]) / statistics.median(times["baseline"]),) + os.getloadavg()))
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
