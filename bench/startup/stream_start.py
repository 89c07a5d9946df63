#!/usr/bin/python3
"""Time from `vantorell stream` to its first picture: the program is started ten times against the
simulated host on loopback (a network namespace of its own, an X server of its own, the service off) and
each run is timed from the process start to the log line of the first frame presented. Prints every run,
then the median and the slowest. A benchmark, not a test: run it by hand on a release build.

    VANTORELL_BIN=build-rel/app/vantorell bench/startup/stream_start.py [--runs 10] [--size 1280x720@60]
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--size", default="1280x720@60")
    args = parser.parse_args()
    if "VANTORELL_BIN" not in os.environ:
        sys.exit("set VANTORELL_BIN to the program")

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
    times = []
    try:
        stream.pair()
        host = stream.HostSim(prepare=(args.size,))
        try:
            for run in range(args.runs):
                started = time.monotonic()
                client = stream.Client(size_flag, "--fps", fps, "--display-mode", "windowed")
                try:
                    deadline = started + 60
                    seen = None
                    while time.monotonic() < deadline and client.process.poll() is None:
                        if PRESENTED in client.log():
                            seen = time.monotonic() - started
                            break
                        time.sleep(0.002)
                    if seen is None:
                        sys.stderr.write("run %d: no frame presented\n%s\n" % (run + 1, client.log()[-2000:]))
                    else:
                        times.append(seen)
                        print("run %d: %.0f ms" % (run + 1, seen * 1000), flush=True)
                    window = stream.wait_for(stream.vantorell_windows, 10)
                    if window:
                        stream.press_combination(window[-1], "q")
                        try:
                            client.finish(30)
                        except Exception:
                            pass
                finally:
                    client.kill()
                # The host takes the next stream once this one's session has ended.
                time.sleep(1)
        finally:
            host.stop()
    finally:
        stream.stop_x_server()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(stream.WORK, ignore_errors=True)
    if times:
        print("process start to first present over %d runs (%s): median %.0f ms, slowest %.0f ms" % (
            len(times), args.size, statistics.median(times) * 1000, max(times) * 1000))
    return 0 if len(times) == args.runs else 1


if __name__ == "__main__":
    sys.exit(main())
