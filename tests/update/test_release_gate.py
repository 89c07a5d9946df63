"""The start-up release gate as a person meets it: the real program on an X server of each case's own,
against tools/servicesim in a network namespace this test makes for itself (loopback only). The SDL boxes
are read with tesseract and answered with the keyboard (Return = OK/Retry, Escape = Cancel)."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from client_settings import OUTSIDE_ENDPOINTS  # noqa: E402
from program_window import ProgramWindow  # noqa: E402
from waiting import wait_for  # noqa: E402
from xserver import PrivateXServer  # noqa: E402

BIN = os.environ.get("VANTORELL_BIN", "")
SOURCE = os.environ.get("VANTORELL_SOURCE_DIR", "")
PYTHON = os.environ.get("VANTORELL_PYTHON", "/usr/bin/python3")
SKIP = 77


def enter_private_network():
    if os.environ.get("VT_GATE_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: a private network namespace needs root")
        sys.exit(SKIP)
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv, dict(os.environ, VT_GATE_NETNS="1"))


class Service:
    def __init__(self, workdir, *extra):
        state = os.path.join(workdir, "service")
        self.log_path = os.path.join(state, "requests.jsonl")
        self.process = subprocess.Popen([PYTHON, os.path.join(SOURCE, "tools", "servicesim", "servicesim.py"),
                                         "--state-dir", state, "--https-port", "-1"] + list(extra),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        match = re.search(r"http=(\d+) https=-?\d+ control=(\d+)", self.process.stdout.readline())
        if not match:
            self.stop()
            raise AssertionError("servicesim did not start")
        self.origin = "http://127.0.0.1:%s" % match.group(1)
        self.control_port = int(match.group(2))

    def control(self, command):
        request = urllib.request.Request("http://127.0.0.1:%d/script" % self.control_port,
                                         data=json.dumps(command).encode(), method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.load(reply)

    def paths(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line)["path"] for line in f if line.strip()]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


class GateTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="vt-gate-")
        self.home = os.path.join(self.workdir, "home")
        self.env = dict(os.environ)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.pop("LANG", None)
        self.env.pop("LANGUAGE", None)
        self.env.update({"HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
                         "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
                         "XDG_DATA_HOME": os.path.join(self.home, "data"), "LC_ALL": "C.UTF-8",
                         "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
                         "TMPDIR": os.path.join(self.home, "tmp"),
                         "PATH": os.path.join(self.workdir, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        for key in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "TMPDIR"):
            os.makedirs(self.env[key], exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        settings = os.path.join(self.env["XDG_CONFIG_HOME"], "Vantorell Game Streaming Project")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "Vantorell.conf"), "w") as f:
            f.write("[General]\nvideodec=2\n" + OUTSIDE_ENDPOINTS)
        # A stand-in browser that only writes down what it was asked to open.
        os.makedirs(os.path.join(self.workdir, "bin"))
        self.opened = os.path.join(self.workdir, "opened.txt")
        with open(os.path.join(self.workdir, "bin", "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened)
        os.chmod(os.path.join(self.workdir, "bin", "xdg-open"), 0o755)
        self.service = None
        self.xserver = None
        self.process = None

    def tearDown(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.xserver:
            self.xserver.stop()
        if self.service:
            self.service.stop()
        if os.environ.get("VT_KEEP_WORKDIR"):
            print("work directory kept:", self.workdir)
        else:
            shutil.rmtree(self.workdir, ignore_errors=True)

    # --- the program ----------------------------------------------------------------------------

    def start(self, origin, *args):
        self.xserver = PrivateXServer()
        env = dict(self.env, DISPLAY=self.xserver.display, ORVO_SERVICE_ORIGIN=origin)
        self.log_path = os.path.join(self.workdir, "client.log")
        self.log_file = open(self.log_path, "w")
        self.addCleanup(self.log_file.close)
        self.process = subprocess.Popen([BIN] + list(args), env=env, stdout=self.log_file, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, seconds=90):
        return wait_for(lambda: re.search(pattern, self.log()), seconds, "log %r\n%s" % (pattern, self.log()))

    def windows(self, *query):
        out = subprocess.run(["xdotool", "search", "--onlyvisible"] + list(query), capture_output=True, text=True,
                             env=dict(os.environ, DISPLAY=self.xserver.display))
        return out.stdout.split()

    def screen_text(self, name):
        from PIL import Image, ImageOps
        path = self.xserver.screenshot(os.path.join(self.workdir, name + ".png"), "gate-" + name + ".png")
        image = Image.open(path).convert("L")
        box = image.getbbox() or (0, 0, image.width, image.height)
        image = ImageOps.invert(image.crop(box)) if sum(image.crop(box).resize((1, 1)).getdata()) < 128 else \
            image.crop(box)
        image = image.resize((image.width * 2, image.height * 2))
        prepared = os.path.join(self.workdir, name + "-ocr.png")
        image.save(prepared)
        out = subprocess.run(["tesseract", prepared, "-", "--psm", "3"], capture_output=True, text=True)
        return " ".join(out.stdout.split())

    def box_window(self):
        # SDL's box sets only the UTF-8 title, which xdotool's name search does not read.
        out = subprocess.run(["xwininfo", "-root", "-tree", "-display", self.xserver.display],
                             capture_output=True, text=True).stdout
        match = re.search(r"^\s*(0x[0-9a-f]+) \"Orvo Deruz\"", out, re.M)
        return match.group(1) if match else None

    def read_box(self, words, name):
        """Waits for the SDL box, then until every word is read on the screen."""
        wait_for(self.box_window, 90, "the box\n" + self.log())
        seen = [""]

        def check():
            seen[0] = self.screen_text(name)
            return all(re.search(w, seen[0], re.I) for w in words)
        try:
            wait_for(check, 40, "")
        except AssertionError:
            raise AssertionError("box never showed %r; read %r\n%s" % (words, seen[0], self.log()))
        return seen[0]

    def answer_box(self, key):
        box = str(int(self.box_window(), 16))
        display = dict(os.environ, DISPLAY=self.xserver.display)
        # The box takes the focus once it is mapped; on a busy machine it can be found before that.
        wait_for(lambda: subprocess.run(["xdotool", "windowfocus", "--sync", box], env=display,
                                        stderr=subprocess.DEVNULL).returncode == 0, 30, "the box to take the focus")
        subprocess.run(["xdotool", "key", "--delay", "100", key], env=display, check=True)

    def main_window_opened(self):
        return "Service screens language" in self.log() or "Service session still valid" in self.log()

    # --- cases ----------------------------------------------------------------------------------

    def test_equal_versions_start_normally(self):
        self.service = Service(self.workdir, "--minimum-version", "6.3.4", "--latest-version", "6.3.4")
        self.start(self.service.origin)
        self.wait_log(r"Release check: up to date")
        wait_for(lambda: self.windows("--pid", str(self.process.pid)), 90, "the main window")
        release = [p for p in self.service.paths() if p == "/api/client/release"]
        self.assertGreaterEqual(len(release), 1)

    def test_boxes_and_their_answers(self):
        # (servicesim's release, scripted answer, words on the box, key, the program goes on, browser opened)
        cases = [
            ("required-cancel", {"minimumVersion": "6.4.0", "latestVersion": "6.4.0"}, None,
             [r"Latest version: 6\.4\.0", r"update is required"], "Escape", False, False),
            ("required-ok", {"minimumVersion": "6.3.5", "latestVersion": "6.4.0"}, None,
             [r"6\.4\.0", r"update is required", r"official website"], "Return", False, True),
            ("optional-cancel", {"minimumVersion": "6.3.4", "latestVersion": "6.4.0"}, None,
             [r"update is available", r"continue with this version"], "Escape", True, False),
            ("too-old-426", None, {"status": 426, "body": "{\"error\": \"client_too_old\"}"},
             [r"update is required"], "Escape", False, False),
        ]
        for name, release, scripted, words, key, goes_on, browser in cases:
            with self.subTest(name):
                self.setUp()
                try:
                    self.service = Service(self.workdir)
                    if release:
                        self.service.control({"release": release})
                    if scripted:
                        self.service.control({"answer": {"GET client/release": scripted}})
                    self.start(self.service.origin)
                    text = self.read_box(words, name)
                    self.assertNotRegex(text, r"could not check", "a 426 is no connection problem")
                    self.answer_box(key)
                    if goes_on:
                        wait_for(lambda: self.windows("--pid", str(self.process.pid)), 90, "the main window")
                    else:
                        self.assertEqual(self.process.wait(60), 0)
                        self.assertFalse(self.main_window_opened(), "the window never opened")
                        self.assertFalse(any(p.startswith("/api/") and p != "/api/client/release"
                                             for p in self.service.paths()), self.service.paths())
                    opened = open(self.opened).read() if os.path.exists(self.opened) else ""
                    if browser:
                        wait_for(lambda: os.path.exists(self.opened), 30, "the browser")
                        self.assertEqual(open(self.opened).read().strip(),
                                         self.service.origin + "/downloads/OrvoDeruz-Setup.exe")
                    else:
                        self.assertEqual(opened, "")
                finally:
                    self.tearDown()

    def test_minimum_above_latest_asks_to_retry_until_the_answer_is_good(self):
        self.service = Service(self.workdir, "--minimum-version", "6.5.0", "--latest-version", "6.4.0")
        self.start(self.service.origin)
        self.read_box([r"could not check for updates", r"Retry"], "retry")
        self.assertFalse(self.main_window_opened())
        # Retry asks again; once the service answers sensibly the program starts.
        self.service.control({"release": {"minimumVersion": "6.3.4", "latestVersion": "6.3.4"}})
        self.answer_box("Return")
        self.wait_log(r"Release check: up to date")
        wait_for(lambda: self.windows("--pid", str(self.process.pid)), 90, "the main window")
        self.assertEqual(self.service.paths().count("/api/client/release") >= 2, True)

    def test_losing_the_display_under_the_box_ends_the_program(self):
        self.service = Service(self.workdir, "--minimum-version", "6.5.0", "--latest-version", "6.4.0")
        self.start(self.service.origin)
        wait_for(self.box_window, 90, "the box\n" + self.log())
        self.xserver.stop()
        self.xserver = None
        # It ends by itself, with a failure status and a line that says why; no crash report.
        try:
            status = self.process.wait(90)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program outlived its display\n" + self.log())
        self.assertNotEqual(status, 0, self.log())
        self.assertGreater(status, 0, "ended by a signal\n" + self.log())
        self.assertIn("Lost the connection to the display", self.log())
        self.assertNotIn("Unhandled exception", self.log())

    def test_a_dead_service_blocks_even_help_and_cancel_ends_it(self):
        # No display: the text goes to standard error and the answer is Cancel.
        env = dict(self.env, ORVO_SERVICE_ORIGIN="http://127.0.0.1:9")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        done = subprocess.run([BIN, "--help"], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0)
        self.assertIn("could not check for updates", done.stderr)
        self.assertNotIn("Usage", done.stdout + done.stderr)

    def test_update_required_on_the_access_screen_downloads_and_shows_the_verified_installer(self):
        self.service = Service(self.workdir, "--minimum-version", "6.4.0", "--latest-version", "6.4.0")
        # The start-up gate still passes; the access screen's own check then finds the version too old.
        self.service.control({"answer": {"GET client/release": {
            "status": 200, "times": 1,
            "body": json.dumps({"windows": {"minimumVersion": "6.3.4", "latestVersion": "6.3.4"}})}}})
        self.start(self.service.origin)
        self.wait_log(r"Release check: up to date")
        wait_for(lambda: self.windows("--pid", str(self.process.pid)), 90, "the main window")
        # The layer's one button sits below its text (white on violet, which tesseract does not read).
        # tesseract reads the "ã" of these lines as "a", "ã" or "da", depending on where the line sits.
        x, y = self.find_word(r"^Instale$", [r"Atualiza.{1,3}o necess.{1,2}ria", r"Instale a vers.{1,3}o atual"],
                              "update-required")
        button = (str(x + 20), str(y + 62))
        self.click_at(*button)
        installer = os.path.join(self.home, "Downloads", "OrvoDeruz-Setup-6.4.0.exe")
        wait_for(lambda: os.path.exists(installer), 120, "the verified installer\n" + self.log())
        self.wait_log(r"Client update verified and kept")
        self.click_at(*button)  # now "Abrir pasta do instalador"
        wait_for(lambda: os.path.exists(self.opened), 30, "the file manager\n" + self.log())
        self.assertEqual(open(self.opened).read().strip(), "file://" + os.path.join(self.home, "Downloads"))
        self.assertEqual(os.listdir(os.path.join(self.home, "Downloads")), ["OrvoDeruz-Setup-6.4.0.exe"])
        self.assertFalse(os.stat(installer).st_mode & 0o111, "the installer is never made executable")

    def find_word(self, word, words, name):
        """Waits for the words, then gives where the pattern's word is on the screen."""
        # The shared reader, pointed at this case's X server and log.
        helper = ProgramWindow.__new__(ProgramWindow)
        helper.workdir, helper.xserver, helper.log_path = self.workdir, self.xserver, self.log_path
        helper.wait_text(words, name)
        for w, x, y in helper.ocr(name):
            if re.search(word, w):
                return x, y
        raise AssertionError("%r not read on the screen" % word)

    def click_at(self, x, y):
        subprocess.run(["xdotool", "mousemove", x, y, "click", "1"], env=dict(os.environ, DISPLAY=self.xserver.display),
                       check=True)

    def test_an_empty_service_origin_turns_the_service_off(self):
        # Someone who streams only from a PC of their own: no gate, no service call, the host grid first.
        self.start("")
        self.wait_log(r"Release check skipped: the service is turned off")
        wait_for(lambda: self.windows("--pid", str(self.process.pid)), 90, "the main window")
        text = wait_for(lambda: (lambda t: t if re.search(r"Searching for compatible hosts", t) else None)(
            self.screen_text("host-grid")), 60, "the host grid")
        self.assertRegex(text, r"Computers")
        self.assertNotRegex(text, r"Acesse sua conta|Entrar")


if __name__ == "__main__":
    enter_private_network()
    unittest.main()
