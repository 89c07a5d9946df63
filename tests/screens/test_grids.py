"""The host and app grids as a person uses them. The program runs in a network namespace joined by a
veth pair to a host namespace, where a simulated host streams and avahi-daemon announces it over mDNS;
a second simulated host runs on the client's loopback and is added by address. The program's window is
on an X server of the test's own; it is driven with xdotool, read with tesseract and photographed
(into VT_SCREENSHOT_DIR when set)."""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from client_settings import OUTSIDE_ENDPOINTS  # noqa: E402
from netns_peers import NamespacePeersTest, in_ns  # noqa: E402
from waiting import wait_for  # noqa: E402
from xserver import PrivateXServer, screen_png  # noqa: E402

from PIL import Image  # noqa: E402

BIN = os.environ.get("VANTORELL_BIN", "")
SOURCE = os.environ.get("VANTORELL_SOURCE_DIR", "")
PYTHON = os.environ.get("VANTORELL_PYTHON", "/usr/bin/python3")
HOSTSIM = os.path.join(SOURCE, "tools", "hostsim", "hostsim.py")
SKIP = 77

SUFFIX = "%d" % (os.getpid() % 1000000)
NS_HOST = "vtgrid-host-" + SUFFIX
NS_CLIENT = "vtgrid-client-" + SUFFIX
VETH_HOST = "vgh" + SUFFIX
VETH_CLIENT = "vgc" + SUFFIX
HOST_IPV4 = "10.231.79.1"
CLIENT_IPV4 = "10.231.79.2"
DESKTOP_ID = 881448767



class Screen:
    """The test's X server as a person sees it: pictures, words on it and where they are."""

    def __init__(self, x_server, directory, program_log=None):
        self.env = x_server.env
        self.directory = directory
        self.count = 0
        self.program_log = program_log

    def shot(self, name):
        self.count += 1
        path = os.path.join(self.directory, "%02d-%s.png" % (self.count, name))
        with open(path, "wb") as f:
            f.write(screen_png(self.env))
        target = os.environ.get("VT_SCREENSHOT_DIR")
        if target:
            os.makedirs(target, exist_ok=True)
            shutil.copy(path, target)
        return path

    def words(self):
        """(text, centre x, centre y) of every word tesseract reads. The screens are light text on dark:
        the picture is cut at two brightness levels (plain text, text on an accent-coloured button)
        into dark-on-white pictures, which tesseract reads best."""
        path = self.shot("ocr")
        grey = Image.open(path).convert("L")
        os.remove(path)
        self.count -= 1
        found = []
        for level in (110, 200):
            cut = os.path.join(self.directory, "ocr-input.png")
            grey.point(lambda v, level=level: 0 if v > level else 255).save(cut)
            out = subprocess.run(["tesseract", cut, "-", "--psm", "11", "tsv"], capture_output=True,
                                 text=True).stdout
            for line in out.splitlines()[1:]:
                fields = line.split("\t")
                if len(fields) == 12 and fields[11].strip():
                    left, top, width, height = (int(v) for v in fields[6:10])
                    found.append((fields[11].strip(), left + width // 2, top + height // 2))
        return found

    def text(self):
        return " ".join(word for word, _, _ in self.words())

    def find(self, word, seconds=30):
        seen = []

        def look():
            seen[:] = self.words()
            for text, x, y in seen:
                if text.lower() == word.lower():
                    return (x, y)
            return None
        try:
            return wait_for(look, seconds, "%r on the screen" % word)
        except AssertionError:
            self.shot("missing-" + re.sub(r"\W", "_", word))
            tail = self.program_log()[-4000:] if self.program_log else ""
            raise AssertionError("timed out waiting for %r on the screen; it showed: %s\nThe program's log "
                                 "ends with:\n%s" % (word, " ".join(text for text, _, _ in seen), tail))

    def click_word(self, word, seconds=30):
        x, y = self.find(word, seconds)
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True, env=self.env)
        time.sleep(0.5)

    def keys(self, *keys):
        for key in keys:
            subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True, env=self.env)
            time.sleep(0.4)


class GridTest(NamespacePeersTest):
    dir_prefix = "screens-grids-"

    @classmethod
    def set_up_peers(cls):
        cls.make_veth_pair((NS_HOST, VETH_HOST, HOST_IPV4), (NS_CLIENT, VETH_CLIENT, CLIENT_IPV4))
        cls.pin_file = cls.path("typed-pin")
        cls.host_log = cls.path("hostsim.log")
        cls.host_state = cls.path("hostsim-state")
        cls.start_host(NS_HOST, "--bind", HOST_IPV4, "--stream", "--state-dir", cls.host_state,
                       "--log", cls.host_log, "--pin-file", cls.pin_file)
        cls.other_log = cls.path("other.log")
        cls.start_host(NS_CLIENT, "--hostname", "otherhost", "--http-port", "48989", "--https-port", "0",
                       "--state-dir", cls.path("other-state"), "--log", cls.other_log,
                       "--mac", "02:00:5e:10:00:02")
        cls.start_avahi(NS_HOST, "vtgrid" + SUFFIX, VETH_HOST, service="""<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>Simulated Host</name>
  <service><type>_nvstream._tcp</type><port>47989</port></service>
</service-group>
""", ipv6=False)

    @classmethod
    def start_host(cls, ns, *args):
        process = cls.start(in_ns(ns, PYTHON, HOSTSIM, *args), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
        line = process.stdout.readline()
        if "hostsim ready" not in line:
            raise AssertionError("hostsim did not start: %r" % line)

    def setUp(self):
        self.x_server = PrivateXServer("1600x1000x24")
        self.shots = self.path("shots-" + self._testMethodName)
        os.makedirs(self.shots)
        self.screen = Screen(self.x_server, self.shots, lambda: self.log())
        home = self.path("home-" + self._testMethodName)
        self.env = dict(self.x_server.env, HOME=home, XDG_CONFIG_HOME=home + "/config",
                        XDG_CACHE_HOME=home + "/cache", XDG_DATA_HOME=home + "/data", TMPDIR=home + "/tmp",
                        XDG_RUNTIME_DIR=home + "/runtime")
        self.env.pop("WAYLAND_DISPLAY", None)
        settings_dir = home + "/config/Vantorell Game Streaming Project"
        os.makedirs(settings_dir)
        os.makedirs(home + "/tmp")
        os.makedirs(home + "/runtime", mode=0o700)
        with open(settings_dir + "/Vantorell.conf", "w") as f:
            f.write("[General]\nstunserver=\nconnectiontesthost=\n" + OUTSIDE_ENDPOINTS)
        self.cache = home + "/cache/Vantorell Game Streaming Project/Vantorell"
        self.log_path = os.path.join(home, "client.log")
        self.program = None

    def tearDown(self):
        if self.program is not None and self.program.poll() is None:
            self.program.kill()
            self.program.wait()
        self.x_server.stop()

    def start_program(self, *extra_env):
        env = dict(self.env, **dict(extra_env))
        with open(self.log_path, "w") as out:
            self.program = subprocess.Popen(in_ns(NS_CLIENT, BIN), env=env, stdout=out, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, text, seconds=60):
        try:
            wait_for(lambda: text in self.log(), seconds, repr(text))
        except AssertionError:
            raise AssertionError("%r not in the program's log:\n%s" % (text, self.log()[-4000:]))

    def host_requests(self, path):
        with open(self.host_log) as f:
            return len(re.findall(r"REQUEST https /%s\b" % path, f.read()))

    def open_host_grid(self):
        # The GUI launch on this PC warns that video decoding has no hardware (Xvfb has none).
        self.wait_log("Start-up warning:")
        # The window's first picture can take long on a busy machine (software GL under the sanitizers).
        self.screen.find("OK", 90)
        self.screen.keys("Return")
        # The service is off in this test, so the GUI launch opens on the host grid itself.
        self.screen.shot("first-page")

    def test_find_add_pair_browse_launch_and_quit(self):
        self.start_program()
        self.open_host_grid()

        # hostsim is found over mDNS; the other host is added by address.
        self.screen.find("hostsim", 60)
        self.screen.shot("host-found-by-mdns")
        self.screen.click_word("manually")
        self.screen.find("Enter")
        subprocess.run(["xdotool", "type", "127.0.0.1:48989"], check=True, env=self.env)
        self.screen.keys("Return")
        self.screen.find("otherhost", 60)
        self.screen.shot("host-added-by-address")

        # Pairing shows a PIN, which the person types on the host.
        self.screen.click_word("hostsim")
        words = wait_for(lambda: re.search(r"enter (\d{4}) on", self.screen.text(), re.I), 30, "the PIN")
        self.screen.shot("pairing-pin")
        with open(self.pin_file + ".tmp", "w") as f:
            f.write(words.group(1))
        os.rename(self.pin_file + ".tmp", self.pin_file)
        self.wait_log("Pairing from the host grid completed")
        self.assertNotIn(words.group(1), self.log())

        # The paired host opens its apps, with their pictures.
        self.screen.click_word("hostsim")
        self.screen.find("Desktop", 30)
        with open(os.path.join(self.host_state, "host.json")) as f:
            uniqueid = re.search(r'"uniqueid": "([0-9A-Fa-f-]+)"', f.read()).group(1)
        picture = os.path.join(self.cache, "boxart", uniqueid, "%d.png" % DESKTOP_ID)
        wait_for(lambda: os.path.exists(picture), 30, "the app's picture in the cache")
        time.sleep(1)
        self.screen.shot("app-grid-with-box-art")
        with open(picture, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        # Launching (a click on the app) opens the stream; its end brings the grid back with the app
        # running.
        self.screen.click_word("Desktop")
        wait_for(lambda: self.host_requests("launch") == 1, 60, "the launch on the host")
        self.wait_log("Received first video packet", 90)
        self.screen.shot("streaming")
        subprocess.run(["xdotool", "keydown", "ctrl", "alt", "shift"], check=True, env=self.env)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "q"], check=True, env=self.env)
        time.sleep(1.5)
        subprocess.run(["xdotool", "keyup", "shift", "alt", "ctrl"], check=True, env=self.env)
        self.screen.find("Desktop", 60)
        self.screen.shot("back-at-the-app-grid")

        # Quit from the app's menu (right click, as the Menu key would) ends the app on the host.
        x, y = self.screen.find("Desktop")
        subprocess.run(["xdotool", "mousemove", str(x), str(y - 120), "click", "3"], check=True, env=self.env)
        self.screen.shot("app-menu")
        self.screen.click_word("Quit")
        wait_for(lambda: self.host_requests("cancel") == 1, 60, "the quit on the host")
        self.screen.find("Desktop", 60)
        self.screen.shot("after-quit")


if __name__ == "__main__":
    if not BIN or not SOURCE:
        print("skipped: VANTORELL_BIN and VANTORELL_SOURCE_DIR are not set")
        sys.exit(SKIP)
    if os.geteuid() != 0 or shutil.which("avahi-daemon") is None or shutil.which("tesseract") is None:
        print("skipped: needs root, avahi-daemon and tesseract")
        sys.exit(SKIP)
    unittest.main()
