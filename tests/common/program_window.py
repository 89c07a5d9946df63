"""The real program on an X server of its own, as a person uses it: a private home, a stand-in browser,
xdotool for the keyboard and mouse, screenshots read by tesseract. Shared by the GUI tests that need no
more than that; the program is stopped by its own pid."""

import os
import re
import signal
import subprocess
import tempfile

from client_settings import OUTSIDE_ENDPOINTS
from waiting import wait_for  # noqa: F401 (also used by the tests that import this module)
from xserver import PrivateXServer

BIN = os.environ.get("VANTORELL_BIN", "")


class ProgramWindow:
    def __init__(self, workdir):
        self.workdir = workdir
        self.home = os.path.join(workdir, "home")
        self.env = dict(os.environ)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "LANG", "LANGUAGE"):
            self.env.pop(name, None)
        self.env.update({"HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
                         "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
                         "XDG_DATA_HOME": os.path.join(self.home, "data"), "LC_ALL": "C.UTF-8",
                         "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
                         "TMPDIR": os.path.join(self.home, "tmp"),
                         "PATH": os.path.join(workdir, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        for key in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "TMPDIR"):
            os.makedirs(self.env[key], exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.settings_path = os.path.join(self.env["XDG_CONFIG_HOME"], "Vantorell Game Streaming Project",
                                          "Vantorell.conf")
        os.makedirs(os.path.dirname(self.settings_path), exist_ok=True)
        # Software decoding on purpose: no video hardware here, and its warning would cover the screen.
        with open(self.settings_path, "w") as f:
            f.write("[General]\nvideodec=2\n" + OUTSIDE_ENDPOINTS)
        os.makedirs(os.path.join(workdir, "bin"), exist_ok=True)
        self.opened = os.path.join(workdir, "opened.txt")
        with open(os.path.join(workdir, "bin", "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened)
        os.chmod(os.path.join(workdir, "bin", "xdg-open"), 0o755)
        self.xserver = None
        self.process = None
        self.log_file = None
        self.launches = 0

    def start(self, origin, *args, extra_env=None, program=None):
        self.launches += 1
        self.xserver = PrivateXServer()
        env = dict(self.env, DISPLAY=self.xserver.display, ORVO_SERVICE_ORIGIN=origin, **(extra_env or {}))
        self.log_path = os.path.join(self.workdir, "client-%d.log" % self.launches)
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen([program or BIN] + list(args), env=env, stdout=self.log_file,
                                        stderr=subprocess.STDOUT)

    def run(self, *args, timeout=120, **extra_env):
        """A command-line run without a display; returns the finished process."""
        env = dict(self.env, **extra_env)
        env.pop("DISPLAY", None)
        return subprocess.run([BIN] + list(args), env=env, capture_output=True, text=True, timeout=timeout)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        if self.xserver:
            self.xserver.stop()
            self.xserver = None
        if self.log_file:
            self.log_file.close()
            self.log_file = None

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, seconds=90):
        return wait_for(lambda: re.search(pattern, self.log()), seconds, "log %r\n%s" % (pattern, self.log()))

    def display_env(self):
        return dict(os.environ, DISPLAY=self.xserver.display)

    def windows(self, *query):
        out = subprocess.run(["xdotool", "search", "--onlyvisible"] + list(query), capture_output=True, text=True,
                             env=self.display_env())
        return out.stdout.split()

    def main_window(self):
        return wait_for(lambda: self.windows("--pid", str(self.process.pid)), 90, "the main window\n" + self.log())[0]

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + list(args), env=self.display_env(), check=True)

    def screenshot(self, name):
        return self.xserver.screenshot(os.path.join(self.workdir, name + ".png"))

    def ocr(self, name):
        """Words on the screen with their centres: [(word, x, y)], read from a dark-on-light copy."""
        from PIL import Image, ImageOps
        image = Image.open(self.screenshot(name)).convert("L")
        box = image.getbbox() or (0, 0, image.width, image.height)
        crop = image.crop(box)
        if sum(crop.resize((1, 1)).getdata()) < 128:
            crop = ImageOps.invert(crop)
        crop = crop.resize((crop.width * 3, crop.height * 3))
        prepared = os.path.join(self.workdir, name + "-ocr.png")
        crop.save(prepared)
        out = subprocess.run(["tesseract", prepared, "-", "--psm", "3", "tsv"], capture_output=True, text=True).stdout
        words = []
        for line in out.splitlines()[1:]:
            cells = line.split("\t")
            if len(cells) == 12 and cells[11].strip():
                left, top, width, height = (int(v) for v in cells[6:10])
                words.append((cells[11].strip(), box[0] + (left + width // 2) // 3, box[1] + (top + height // 2) // 3))
        return words

    def text(self, name="screen"):
        return " ".join(w for w, _, _ in self.ocr(name))

    def wait_text(self, words, name, seconds=60):
        seen = [""]

        def check():
            seen[0] = self.text(name)
            return all(re.search(w, seen[0], re.I) for w in words)
        try:
            wait_for(check, seconds, "")
        except AssertionError:
            raise AssertionError("screen never showed %r; read %r\n--- log ---\n%s" % (words, seen[0], self.log()))
        return seen[0]

    def click_word(self, word, name="click", seconds=60, button="1", flags=re.I):
        """Clicks the first word read that the pattern finds (OCR may glue stray marks to a word)."""
        def find():
            for w, x, y in self.ocr(name):
                if re.search(word, w, flags):
                    return (x, y)
            return None
        x, y = wait_for(find, seconds, "the word %r on the screen" % word)
        self.xdotool("mousemove", str(x), str(y), "click", button)
        return x, y

    def key(self, *keys):
        self.xdotool("key", "--delay", "80", *keys)


def make_workdir(prefix):
    return tempfile.mkdtemp(prefix=prefix)
