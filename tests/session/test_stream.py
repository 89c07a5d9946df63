#!/usr/bin/python3
"""The program streaming from the simulated host, end to end: after pairing, `vantorell stream
127.0.0.1 Desktop` shows the host's moving test pattern in its window with the right colours, plays the
host's tone on the audio device (SDL's disk driver), and leaves on the quit combination (quitting the
app on the host with --quit-after); host-side failures end with their message and a failing exit
status; without a window manager full screen is not attempted and the stream stays in its window.

Runs in a network namespace and on an X server of its own, so the simulated host can take the default
ports and no other window covers the one photographed.
"""

import array
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image, ImageChops, ImageStat

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from client_settings import OUTSIDE_ENDPOINTS  # noqa: E402
from stacks import thread_stacks  # noqa: E402
from xserver import PrivateXServer, screen_pnm  # noqa: E402

PROGRAM = os.environ["VANTORELL_BIN"]
SOURCE = os.environ["VANTORELL_SOURCE_DIR"]
PYTHON = os.environ.get("VANTORELL_PYTHON", "/usr/bin/python3")
HOSTSIM = os.path.join(SOURCE, "tools", "hostsim", "hostsim.py")
PORT_TEST_PEER = os.path.join(SOURCE, "tools", "hostsim", "port_test_peer.py")
WORK = tempfile.mkdtemp(prefix="session-", dir=os.environ.get("TMPDIR"))
PIN = "4821"


def isolate():
    """Re-runs this script in a network namespace of its own (loopback only)."""
    if os.environ.get("SESSION_TEST_ISOLATED"):
        return
    env = dict(os.environ, SESSION_TEST_ISOLATED="1")
    script = 'ip link set lo up && exec "$0" "$@"'
    for unshare in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        probe = subprocess.run(unshare + ["true"], capture_output=True)
        if probe.returncode == 0:
            os.execvpe(unshare[0], unshare + ["sh", "-c", script, sys.executable] + sys.argv, env)
    print("cannot make a network namespace; running in the current one", file=sys.stderr)
    os.environ["SESSION_TEST_ISOLATED"] = "1"


X = None


def client_env(**extra):
    env = dict(os.environ)
    env.update(DISPLAY=X.display, QT_QPA_PLATFORM="xcb", SDL_AUDIODRIVER="dummy")
    env.pop("WAYLAND_DISPLAY", None)
    env.update(extra)
    return env


def write_settings():
    """Every outside endpoint of the client points at loopback."""
    config = os.environ.get("XDG_CONFIG_HOME", os.path.join(os.environ["HOME"], ".config"))
    directory = os.path.join(config, "Vantorell Game Streaming Project")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "Vantorell.conf"), "w") as f:
        f.write("[General]\nconnectiontesthost=127.0.0.1\nstunserver=127.0.0.1\n" + OUTSIDE_ENDPOINTS)


def run(*args, **kwargs):
    try:
        return subprocess.run(list(args), capture_output=True, text=True, timeout=20, **kwargs)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(e.cmd, -1, "", "")


def vantorell_windows():
    out = run("xdotool", "search", "--onlyvisible", "--class", "vantorell", env=client_env()).stdout
    return [int(w) for w in out.split()]


def press(window, keys):
    run("xdotool", "windowfocus", "--sync", str(window), env=client_env())
    run("xdotool", "key", "--clearmodifiers", keys, env=client_env())


def press_combination(window, key):
    """Ctrl+Alt+Shift+key, with the modifiers held long enough that the stream loop, which may be busy
    rebuilding its decoder, still finds them down when it reads the key."""
    env = client_env()
    run("xdotool", "windowfocus", "--sync", str(window), env=env)
    run("xdotool", "keydown", "ctrl", "alt", "shift", env=env)
    time.sleep(0.3)
    run("xdotool", "key", key, env=env)
    time.sleep(2)
    run("xdotool", "keyup", "shift", "alt", "ctrl", env=env)


def window_geometry(window):
    """(x, y, width, height) of the window, or None once it is gone."""
    out = run("xwininfo", "-id", str(window), env=client_env()).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    keys = ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")
    if not all(key in values for key in keys):
        return None
    return tuple(int(values[key]) for key in keys)


def stream_window(timeout=30):
    """(window, geometry) of the program's newest window. Looked up afresh each time: a renderer rebuild
    (a size change, full screen) may put the picture in a new X window and the old one is gone."""
    def look():
        windows = vantorell_windows()
        geometry = window_geometry(windows[-1]) if windows else None
        return (windows[-1], geometry) if geometry else None
    found = wait_for(look, timeout)
    if not found:
        raise AssertionError("no window of the program on the screen")
    return found


def screenshot():
    pnm = screen_pnm(client_env())
    path = os.path.join(WORK, "shot.ppm")
    with open(path, "wb") as f:
        f.write(pnm)
    return Image.open(path).convert("RGB")


def wait_for(predicate, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


class HostSim:
    """The simulated host on the default ports, with its streaming side; `command` sends it a streaming
    command such as "terminate 0x800e9403 wide"."""

    def __init__(self, *extra, prepare=("1280x720@60",), cache="media-cache"):
        self.log = os.path.join(WORK, "hostsim.log")
        self.stream_log = os.path.join(WORK, "hostsim-stream.log")
        for path in (self.log, self.stream_log):
            if os.path.exists(path):
                os.remove(path)
        env = dict(os.environ, HOSTSIM_CACHE=os.path.join(WORK, cache))
        # The test streams' patterns are encoded before the host is ready: a first encode on a loaded
        # machine takes longer than the client waits for video.
        prepare = [word for size in prepare for word in ("--prepare-pattern", size)]
        self.process = subprocess.Popen([PYTHON, HOSTSIM, "--stream", "--stream-commands", "--http-port", "47989",
                                         "--https-port", "47984", "--state-dir", os.path.join(WORK, "hostsim-state"),
                                         "--pin", PIN, "--log", self.log, "--stream-log", self.stream_log, *prepare,
                                         *extra],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        line = self.process.stdout.readline()
        if "hostsim ready" not in line:
            raise RuntimeError("hostsim did not start: %r" % line)

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def log_tail(self):
        text = ""
        for path in (self.log, self.stream_log):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f.read()[-2000:]
        return text

    def requests(self):
        with open(self.log) as f:
            return [line.split(" ", 2)[2].strip() for line in f if " REQUEST " in line]

    def stream_events(self, name):
        if not os.path.exists(self.stream_log):
            return []
        with open(self.stream_log) as f:
            return [r for r in (json.loads(line) for line in f if line.strip()) if r.get("event") == name]

    def stop(self):
        self.process.stdin.close()
        self.process.terminate()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            # A host that does not stop keeps its ports and would fail every later case: end it, and
            # report this case, with where its threads were (printed on standard error).
            self.process.send_signal(signal.SIGUSR1)
            time.sleep(1)
            self.process.kill()
            self.process.wait()
            raise


class Client:
    """One `vantorell stream` run; its log goes to a file."""

    def __init__(self, *args, env=None):
        self.log_path = os.path.join(WORK, "client.log")
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen([PROGRAM, "stream", "127.0.0.1", "Desktop", *args],
                                        stdout=self.log_file, stderr=subprocess.STDOUT, env=env or client_env())

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, text, timeout):
        return wait_for(lambda: text in self.log() or self.process.poll() is not None, timeout) and text in self.log()

    def finish(self, timeout=60):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            sys.stderr.write("--- threads of the client that did not end ---\n%s\n" % self.threads())
            raise
        finally:
            self.log_file.close()

    def close_error_dialog(self, timeout=60):
        """Closes the error dialog the way a user would (Return on its button) and returns the status."""
        deadline = time.monotonic() + timeout
        while self.process.poll() is None and time.monotonic() < deadline:
            for window in vantorell_windows():
                press(window, "Return")
            time.sleep(1)
        return self.finish(5)

    def threads(self):
        """The stacks of a client that seems stuck."""
        if self.process.poll() is not None:
            return "exited with status %s" % self.process.returncode
        return thread_stacks(self.process.pid)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log_file.close()


def pair():
    """Pairs the client with hostsim once for the whole module; the success message is closed with
    Return."""
    host = HostSim()
    try:
        process = subprocess.Popen([PROGRAM, "pair", "127.0.0.1", "--pin", PIN], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=client_env())
        deadline = time.monotonic() + 120
        while process.poll() is None and time.monotonic() < deadline:
            time.sleep(1)
            if os.path.exists(os.path.join(WORK, "hostsim-state", "clients.json")):
                for window in vantorell_windows():
                    press(window, "Return")
        if process.poll() is None:
            process.kill()
        if process.wait() != 0:
            raise RuntimeError("pairing with hostsim failed")
    finally:
        host.stop()


def read_disk_audio(path, channels=2):
    samples = array.array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    return [samples[i::channels] for i in range(channels)]


def dominant_frequency(samples, rate=48000):
    """Frequency from the median spacing of upward zero crossings. A gap (an underrun on a starved machine
    fills a few milliseconds with silence) shifts a count of crossings per second, not their spacing."""
    crossings = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    spacings = sorted(b - a for a, b in zip(crossings, crossings[1:]))
    if not spacings:
        return 0.0
    return rate / spacings[len(spacings) // 2]


def rms(samples):
    return (sum(s * s for s in samples) / len(samples)) ** 0.5


def fitted_picture(window_rect, width, height):
    """The picture's rectangle inside the window: the stream's aspect ratio fitted into it."""
    x, y, w, h = window_rect
    fit_h = -(-height * w // width)
    fit_w = -(-width * h // height)
    if fit_h > h:
        return x + (w - fit_w) // 2, y, fit_w, h
    return x, y + (h - fit_h) // 2, w, fit_h


def reference_frames(size):
    """The frames hostsim's test pattern consists of, decoded by ffmpeg and scaled to `size`."""
    def dimensions(path):
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height", "-of", "csv=p=0", path], capture_output=True, text=True).stdout
        return out.strip()

    # hostsim also prepares the pattern of a default 1080p stream; the one streamed here is 720p.
    encoded = [path for path in glob.glob(os.path.join(WORK, "media-cache", "*.h264"))
               if dimensions(path) == "1280,720"]
    if len(encoded) != 1:
        raise RuntimeError("expected one encoded 720p pattern, found %r" % encoded)
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", encoded[0], "-vf",
                          "scale=%d:%d:flags=area" % size, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True).stdout
    frame_bytes = size[0] * size[1] * 3
    return [Image.frombytes("RGB", size, raw[i:i + frame_bytes]) for i in range(0, len(raw), frame_bytes)]


def difference(a, b):
    return sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 3


def start_x_server():
    """Each case gets an X server of its own (see xserver.py); client_env() points at it."""
    global X
    stop_x_server()
    X = PrivateXServer()


def stop_x_server():
    global X
    if X:
        X.stop()
        X = None


class StreamTest(unittest.TestCase):
    def setUp(self):
        self.host = None
        self.client = None
        start_x_server()

    def tearDown(self):
        if self.client:
            self.client.kill()
            # Shown by ctest only when the test fails.
            sys.stderr.write("--- client log of %s (end) ---\n%s\n" % (self.id(), self.client.log()[-4000:]))
        if self.host:
            self.host.stop()
        stop_x_server()

    def start(self, host_args=(), client_args=(), env=None):
        self.host = HostSim(*host_args)
        self.client = Client(*client_args, env=env)

    def expect_log(self, text, timeout):
        """Waits for `text` in the client's log; a failure shows the log, the client's threads if it is
        still running, and hostsim's log."""
        if not self.client.wait_log(text, timeout):
            self.fail("%r not logged within %d s\n--- client log ---\n%s\n--- client threads ---\n%s\n"
                      "--- hostsim log ---\n%s\n--- X server ---\n%s" % (
                          text, timeout, self.client.log()[-3000:], self.client.threads(), self.host.log_tail(),
                          X.diagnose()))

    def wait_for_picture(self, timeout=90):
        self.expect_log("Received first video packet", timeout)
        windows = wait_for(vantorell_windows, 30)
        self.assertTrue(windows)
        return windows[-1]

    def test_stream_shows_the_pattern_plays_the_tone_and_quits_the_app(self):
        audio = os.path.join(WORK, "audio.raw")
        self.start(client_args=["--720", "--display-mode", "windowed", "--quit-after"],
                   env=client_env(SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=audio))
        self.wait_for_picture()
        time.sleep(4)

        window, geometry = stream_window()
        rect = fitted_picture(geometry, 1280, 720)
        first = screenshot().crop((rect[0], rect[1], rect[0] + rect[2], rect[1] + rect[3]))
        time.sleep(1)
        second = screenshot().crop((rect[0], rect[1], rect[0] + rect[2], rect[1] + rect[3]))
        first.save(os.path.join(WORK, "first.png"))
        second.save(os.path.join(WORK, "second.png"))

        press_combination(window, "q")
        self.assertEqual(self.client.finish(), 0, self.client.log()[-3000:])
        self.assertIn("Detected quit key combo", self.client.log())
        # The app was quit on the host after the stream had stopped.
        self.assertTrue(wait_for(lambda: any(r.startswith("https /cancel") for r in self.host.requests()), 10))

        # A second apart the pattern has moved; each picture is one of the host's frames in its colours.
        small = (160, 90)
        shots = [shot.resize(small, Image.BILINEAR) for shot in (first, second)]
        self.assertGreater(difference(shots[0], shots[1]), 1.0)
        references = reference_frames(small)
        for shot in shots:
            best = min(difference(shot, frame) for frame in references)
            self.assertLess(best, 8.0)
        # Channel swaps or a wrong matrix or range would be far from every frame.
        swapped = Image.merge("RGB", shots[0].split()[::-1])
        self.assertGreater(min(difference(swapped, frame) for frame in references), 20.0)

        # Left 330 Hz, right 440 Hz, as hostsim's tone has it; a stretch from the middle of the stream.
        left, right = read_disk_audio(audio)
        middle = len(left) // 2
        window_samples = slice(max(0, middle - 24000), middle + 24000)
        self.assertGreater(len(left), 48000 * 4)
        for channel, expected in ((left, 330), (right, 440)):
            part = channel[window_samples]
            self.assertGreater(rms(part), 0.1)
            self.assertAlmostEqual(dominant_frequency(part), expected, delta=15)

    def test_host_ending_the_stream(self):
        # 0x800e9403 is the host's fatal encoder error; the app stays on the host after an abnormal end.
        self.start(client_args=["--720", "--quit-after"])
        self.wait_for_picture()
        time.sleep(2)
        self.assertTrue(self.host.command("terminate 0x800e9403 wide")["ok"])
        self.expect_log("The host PC reported a fatal video encoding error.", 30)
        self.assertIn("Try disabling HDR mode, changing the streaming resolution", self.client.log())
        self.assertNotEqual(self.client.close_error_dialog(), 0)
        self.assertFalse(any(r.startswith("https /cancel") for r in self.host.requests()))

    def test_host_ending_the_stream_with_a_reason_of_its_own(self):
        self.start(client_args=["--720"])
        self.wait_for_picture()
        self.assertTrue(self.host.command("terminate 0x80030099 wide")["ok"])
        self.expect_log("Connection terminated\n\nError code: 80030099", 30)
        self.assertNotEqual(self.client.close_error_dialog(), 0)

    def test_host_sending_no_video(self):
        self.start(host_args=["--video", "none"], client_args=["--720"])
        self.expect_log("No video received from host.", 60)
        self.assertIn("Check your firewall and port forwarding rules for port(s): UDP 47998, UDP 48000",
                      self.client.log())
        self.assertNotEqual(self.client.close_error_dialog(), 0)

    def test_host_sending_no_complete_frame(self):
        self.start(host_args=["--video-impair", "drop=idr"], client_args=["--720"])
        self.expect_log("Your network connection isn't performing well.", 60)
        self.assertNotEqual(self.client.close_error_dialog(), 0)

    def test_blocked_port(self):
        # Nothing answers on the RTSP port; the connection test host answers only its reference port,
        # so the ports of the failed stage are reported as blocked.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        peer = subprocess.Popen([PYTHON, PORT_TEST_PEER, "--bind", "127.0.0.1", "--tcp", "443"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            peer.stdout.readline()
            self.start(host_args=["--rtsp-url", "rtsp://127.0.0.1:%d" % port], client_args=["--720"])
            self.expect_log("Starting RTSP handshake failed: Error 10061", 60)
            log = self.client.log()
            self.assertIn("Check your firewall and port forwarding rules for port(s): TCP 48010, UDP 48000, "
                          "UDP 48010", log)
            self.assertNotEqual(self.client.close_error_dialog(), 0)
            self.assertIn("appears to block the ports streaming needs", self.client.log())
        finally:
            peer.stdin.close()
            peer.wait(10)

    def test_decoder_that_cannot_be_rebuilt_ends_the_stream_abnormally(self):
        # The launch's test decoder never draws, so it passes; the renderer of a stream window that SDL
        # keeps off any screen cannot be made.
        self.start(client_args=["--720", "--quit-after"], env=client_env(SDL_VIDEODRIVER="offscreen"))
        self.expect_log(
            "Unable to initialize video decoder. Please check your streaming settings and try again.", 90)
        self.assertNotEqual(self.client.close_error_dialog(), 0)
        self.assertIn("Failed to recreate decoder after reset", self.client.log())
        # An abnormal end leaves the app running on the host despite --quit-after.
        self.assertFalse(any(r.startswith("https /cancel") for r in self.host.requests()))

    def test_without_a_window_manager_the_stream_stays_in_its_window(self):
        # A bare X server ignores full-screen requests: the stream keeps its window (and its whole
        # picture) instead of being laid out for a screen-sized window that does not exist, also when
        # full screen is toggled; the picture keeps moving.
        self.start(client_args=["--720", "--display-mode", "fullscreen"])
        window = self.wait_for_picture()
        press_combination(window, "x")
        self.assertTrue(wait_for(lambda: "Detected full-screen toggle combo" in self.client.log(), 20))
        log = self.client.log()
        self.assertGreaterEqual(log.count("No window manager is running: full screen is not available"), 2)
        self.assertIsNone(self.client.process.poll(), log[-3000:])
        window, rect = stream_window()
        self.assertEqual(rect[2:], (1280, 720))
        box = (rect[0], rect[1], rect[0] + rect[2], rect[1] + rect[3])
        first = screenshot().crop(box).resize((160, 90))
        time.sleep(1)
        second = screenshot().crop(box).resize((160, 90))
        self.assertGreater(difference(first, second), 1.0)
        press_combination(window, "q")
        self.assertEqual(self.client.finish(), 0)

    def test_hdr_stream_plays_through_the_vulkan_renderer(self):
        # The host streams 10-bit PQ video and announces HDR with its metadata; the client, allowed to
        # use Mesa's software Vulkan device, negotiates a 10-bit format and presents it with Vulkan,
        # tone-mapped into the SDR window.
        env = client_env(VK_ICD_FILENAMES="/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", PLVK_ALLOW_SOFTWARE="1")
        # A cache of its own: the other tests compare with the one H.264 pattern in theirs.
        self.host = HostSim("--hdr", "--gop", "30", "--pattern-frames", "30", prepare=("1280x720@30",),
                            cache="media-cache-hdr")
        # hostsim offers H.264 and HEVC; HEVC Main10 is the format its HDR stream comes in.
        self.client = Client("--720", "--display-mode", "windowed", "--fps", "30", "--hdr", "--video-codec", "HEVC",
                             env=env)
        window = self.wait_for_picture(timeout=240)
        self.expect_log("Renderer 'Vulkan (libplacebo)' chosen", 60)
        log = self.client.log()
        self.assertIn("Video stream is 1280x720x30 (format 0x200)", log)
        self.assertNotIn("Ignoring the host's HDR metadata", log)
        rect = fitted_picture(window_geometry(window), 1280, 720)
        box = (rect[0], rect[1], rect[0] + rect[2], rect[1] + rect[3])
        # The picture arrives (the software device under the sanitizers is slow to draw its first frame).
        self.assertTrue(wait_for(lambda: ImageStat.Stat(screenshot().crop(box).convert("L")).mean[0] > 20, 90))
        shot = screenshot().crop(box)
        shot.save(os.path.join(WORK, "hdr.png"))
        # The test pattern's colour bars keep saturated colours through the tone mapping: a greyed or
        # channel-swapped picture would not have strongly red, green and blue areas.
        small = shot.resize((64, 36))
        pixels = list(small.getdata())
        for channel in range(3):
            others = [c for c in range(3) if c != channel]
            self.assertTrue(any(p[channel] > 120 and all(p[o] < p[channel] - 60 for o in others) for p in pixels),
                            "no strongly %s area" % "RGB"[channel])
        press_combination(window, "q")
        self.assertEqual(self.client.finish(), 0, self.client.log()[-3000:])

    def test_hdr_stream_that_loses_its_vulkan_device_goes_on_through_the_sdl_renderer(self):
        # The Vulkan renderer's test hook takes its device for lost after 10 drawn frames, three times:
        # each loss rebuilds the decoder, and the third leaves Vulkan out for the rest of the process.
        # The host goes on sending 10-bit HDR video, which the SDL renderer then shows at 8 bits. It does
        # not tone-map, so here the picture only has to keep coming; the fallback's colours are checked
        # with SDR video in the Vulkan renderer's replay tests.
        env = client_env(VK_ICD_FILENAMES="/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", PLVK_ALLOW_SOFTWARE="1",
                         PLVK_TEST_DEVICE_LOSS="10:3")
        self.host = HostSim("--hdr", "--gop", "30", "--pattern-frames", "30", prepare=("1280x720@30",),
                            cache="media-cache-hdr")
        self.client = Client("--720", "--display-mode", "windowed", "--fps", "30", "--hdr", "--video-codec", "HEVC",
                             env=env)
        self.wait_for_picture(timeout=240)
        self.expect_log("Renderer 'SDL' chosen", 240)
        log = self.client.log()
        self.assertEqual(log.count("GPU is in failed state. Recreating renderer."), 3, log[-3000:])
        self.assertEqual(log.count("Renderer 'Vulkan (libplacebo)' chosen"), 3, log[-3000:])
        self.assertIn("Vulkan renderer was found unusable earlier; not trying it", log)
        self.assertIn("No renderer can present this 10-bit stream; falling back to the SDL renderer at 8 bits", log)
        window, geometry = stream_window()
        rect = fitted_picture(geometry, 1280, 720)
        box = (rect[0], rect[1], rect[0] + rect[2], rect[1] + rect[3])
        self.assertTrue(wait_for(lambda: ImageStat.Stat(screenshot().crop(box).convert("L")).mean[0] > 20, 90))
        first = screenshot().crop(box)
        first.save(os.path.join(WORK, "hdr-fallback.png"))
        # The pattern repeats every second (30 frames at 30 fps), so shots a whole second apart may
        # show the same frame: look again, a third of a second apart, until one differs.
        small = first.resize((160, 90))
        self.assertTrue(wait_for(lambda: difference(small, screenshot().crop(box).resize((160, 90))) > 1.0, 30,
                                 step=0.33), "the picture stopped after the fallback")
        press_combination(window, "q")
        self.assertEqual(self.client.finish(), 0, self.client.log()[-3000:])


def setUpModule():
    write_settings()
    start_x_server()
    try:
        pair()
    finally:
        stop_x_server()


def tearDownModule():
    stop_x_server()
    # SESSION_TEST_KEEP=1 keeps the logs, screenshots and recordings for a look.
    if not os.environ.get("SESSION_TEST_KEEP"):
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    isolate()
    unittest.main(verbosity=2)
