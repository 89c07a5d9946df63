"""The screens driven with a gamepad as a person holds one: the real program under an X server of the
test's own, with a virtual SDL game controller preloaded into it (VirtualGamepadShim.c; there is no
uinput here). Each move is a button press and release; the screen is photographed before and after it
and the move is checked on the picture: the focus highlight moving, words read by tesseract, or the
part of the window where the focused control sits changing. Runs in a network namespace of its own
(loopback only) against tools/servicesim or with the service off and tools/hostsim on loopback."""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from processes import stop_process  # noqa: E402
from program_window import ProgramWindow, make_workdir  # noqa: E402
from waiting import wait_for  # noqa: E402

from PIL import Image, ImageChops  # noqa: E402

BIN = os.environ.get("VANTORELL_BIN", "")
SOURCE = os.environ.get("VANTORELL_SOURCE_DIR", "")
SHIM = os.environ.get("VT_VIRTUAL_GAMEPAD_SHIM", "")
PYTHON = os.environ.get("VANTORELL_PYTHON", "/usr/bin/python3")
SKIP = 77

# The fill of a focused host tile and the border of a focused app tile.
HOST_TILE_FOCUS = (0x3a, 0x23, 0x70)
APP_TILE_FOCUS = (0x89, 0x50, 0xff)


def enter_private_network():
    """Re-runs this script in a network namespace of its own (loopback only)."""
    if os.environ.get("VT_GAMEPAD_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: a private network namespace needs root")
        sys.exit(SKIP)
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv,
               dict(os.environ, VT_GAMEPAD_NETNS="1"))


def colour_box(path, colour):
    """The bounding box of the pixels of exactly `colour`, or None."""
    bands = Image.open(path).convert("RGB").split()
    masks = [band.point(lambda v, c=c: 255 if v == c else 0) for band, c in zip(bands, colour)]
    return ImageChops.multiply(ImageChops.multiply(masks[0], masks[1]), masks[2]).getbbox()


def changed(before, after, box=None):
    """True when the two pictures differ (within box = (left, top, right, bottom) when given)."""
    a = Image.open(before).convert("RGB")
    b = Image.open(after).convert("RGB")
    if box is not None:
        a, b = a.crop(box), b.crop(box)
    return ImageChops.difference(a, b).getbbox() is not None


class Pad:
    """The virtual controller: a press and a release of one button, or an axis position, per call. The
    shim applies one line per update of the pad and echoes it into the program's log."""

    def __init__(self, path, window):
        self.path = path
        self.window = window
        self.sent = 0
        open(path, "w").close()

    def send(self, *lines):
        with open(self.path, "a") as f:
            for line in lines:
                f.write(line + "\n")
        self.sent += len(lines)
        # Applied means read by the program's own joystick update, while it polls the pad.
        wait_for(lambda: self.window.log().count("virtual gamepad: ") - 1 >= self.sent, 60,
                 "the pad's lines %r applied\n%s" % (lines, self.window.log()[-3000:]))

    def press(self, button):
        self.send(button + " 1", button + " 0")


class GamepadScreensTest(unittest.TestCase):
    def setUp(self):
        self.workdir = make_workdir("vt19-gamepad-")
        self.window = ProgramWindow(self.workdir)
        self.peers = []
        self.moves = 0

    def tearDown(self):
        self.window.stop()
        for process in self.peers:
            stop_process(process)
        if os.environ.get("VT_KEEP_WORKDIR") is None:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def start(self, origin):
        self.pad_path = os.path.join(self.workdir, "pad-commands")
        preload = " ".join(p for p in (os.environ.get("LD_PRELOAD", ""), SHIM) if p)
        self.window.start(origin, extra_env={"LD_PRELOAD": preload, "VT_VIRTUAL_GAMEPAD_COMMANDS": self.pad_path})
        self.pad = Pad(self.pad_path, self.window)
        self.window.wait_log(r"virtual gamepad: attached [0-9a-f]{32} \(game controller: yes\)")
        # The window has the keyboard focus as a window manager would give it; only then does the
        # program poll the pad. A centred stick sends no key: once applied, every later press counts.
        self.window.xdotool("windowfocus", "--sync", self.window.main_window())
        self.pad.send("leftx 0")

    def words(self, name):
        """(text, x, y) of every word tesseract reads on the window. The screens are light text on dark:
        the picture is cut at two brightness levels (dim and plain text; text on an accent-coloured
        button) into dark-on-white pictures, which tesseract reads best."""
        path = self.window.screenshot(name)
        grey = Image.open(path).convert("L")
        grey = grey.crop(grey.getbbox() or (0, 0, grey.width, grey.height))
        grey = grey.resize((grey.width * 2, grey.height * 2))
        found = []
        for level in (60, 200):
            cut = os.path.join(self.workdir, name + "-ocr.png")
            grey.point(lambda v, level=level: 0 if v > level else 255).save(cut)
            out = subprocess.run(["tesseract", cut, "-", "--psm", "11", "tsv"], capture_output=True,
                                 text=True).stdout
            for line in out.splitlines()[1:]:
                fields = line.split("\t")
                if len(fields) == 12 and fields[11].strip():
                    left, top, width, height = (int(v) for v in fields[6:10])
                    found.append((fields[11].strip(), (left + width // 2) // 2, (top + height // 2) // 2))
        return found

    def text(self, name):
        return " ".join(word for word, _, _ in self.words(name))

    def locate(self, name, absent=None, **patterns):
        """Waits until every pattern (case counts) matches a word read on one picture, and `absent`
        (if given) matches none; returns {key: (x, y)} of the topmost match of each."""
        seen = []

        def find():
            seen[:] = self.words(name)
            if absent and any(re.search(absent, text) for text, _, _ in seen):
                return None
            places = {}
            for key, pattern in patterns.items():
                hits = sorted((y, x) for text, x, y in seen if re.search(pattern, text))
                if not hits:
                    return None
                places[key] = (hits[0][1], hits[0][0])
            return places
        try:
            return wait_for(find, 60, "words")
        except AssertionError:
            raise AssertionError("never read %r; read %r; pictures in %s\n--- log ---\n%s" % (
                patterns, " ".join(t for t, _, _ in seen), self.workdir, self.window.log()[-3000:]))

    def move(self, button, check, what):
        """One press of `button`, with a picture before and after; `check(before, after)` must hold on
        two pictures in a row (not on one frame of a page sliding in)."""
        self.moves += 1
        before = self.window.screenshot("%02d-before-%s" % (self.moves, button))
        self.pad.press(button)
        held = [False]

        def after():
            path = self.window.screenshot("%02d-after-%s" % (self.moves, button))
            ok, held[0] = held[0], check(before, path)
            return ok and held[0]
        try:
            wait_for(after, 60, what, interval=0.5)
        except AssertionError:
            raise AssertionError("after %s: %s never seen; pictures in %s\n--- log ---\n%s"
                                 % (button, what, self.workdir, self.window.log()[-3000:]))

    # Checks on the picture after a move.
    def shows(self, *patterns):
        """Every pattern is found in the words read on the screen (all on one line of text)."""
        def check(before, after):
            text = self.text("check")
            return all(re.search(p, text, re.I) for p in patterns)
        return check

    def gone(self, pattern):
        """The picture changed and the words are no longer read."""
        return lambda before, after: changed(before, after) and not self.shows(pattern)(before, after)

    def focus_near(self, y, reach=30):
        """The window changed around row y, where the newly focused control is."""
        return lambda before, after: changed(before, after, (0, max(0, y - reach), 100000, y + reach))

    def focus_at(self, x, y, reach=40):
        """The window changed around (x, y), where the newly focused control is."""
        return lambda before, after: changed(before, after, (max(0, x - reach), max(0, y - reach), x + reach,
                                                             y + reach))

    def both(self, *checks):
        return lambda before, after: all(check(before, after) for check in checks)

    def tile_focused(self, colour, x):
        """The focused tile's highlight spans column x (the centre of its name)."""
        def check(before, after):
            box = colour_box(after, colour)
            return box is not None and box[0] <= x <= box[2]
        return check

    def app_focused(self, name):
        """The app tile named `name` shows, with the focus highlight around it."""
        def check(before, after):
            box = colour_box(after, APP_TILE_FOCUS)
            return box is not None and any(text == name and box[0] <= x <= box[2] and box[1] <= y <= box[3]
                                           for text, x, y in self.words("check"))
        return check

    def test_access_screen_tab_order_buttons_and_back(self):
        service = subprocess.Popen([PYTHON, os.path.join(SOURCE, "tools", "servicesim", "servicesim.py"),
                                    "--state-dir", os.path.join(self.workdir, "service")],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.peers.append(service)
        port = re.search(r"http=(\d+)", service.stdout.readline()).group(1)
        self.start("http://127.0.0.1:" + port)

        # The sign-in panel opens with the e-mail field focused; the pad walks down its tab order.
        places = self.locate("sign-in", password=r"^Senha$", remember=r"^Manter$", enter=r"^ENTRAR$",
                             discord=r"^DISCORD$", create=r"^CRIAR$")
        rows = {key: y for key, (x, y) in places.items()}
        for button, check, what in (
                ("dpdown", self.focus_near(rows["password"]), "the password field focused"),
                ("dpdown", self.focus_near(rows["remember"]), "the remember box focused"),
                ("a", self.focus_near(rows["remember"], 15), "the remember box ticked"),
                ("dpdown", self.focus_near(rows["enter"]), "the Entrar button focused"),
                ("dpdown", self.focus_near(rows["discord"]), "the Discord button focused"),
                ("dpdown", self.focus_near(rows["create"]), "the create-account button focused"),
                ("a", self.shows(r"Nome", r"Telefone"), "the create-account form"),
                ("b", self.shows(r"quit\?"), "the question before quitting"),
                ("b", self.gone(r"quit\?"), "the question closed")):
            self.move(button, check, what)
        self.assertIsNone(self.window.process.poll())

    def test_settings_page_and_grids(self):
        pin_file = os.path.join(self.workdir, "typed-pin")
        hosts = []
        for address, name in (("127.0.0.1", "hostsim"), ("127.0.0.2", "otherhost")):
            host = subprocess.Popen([PYTHON, os.path.join(SOURCE, "tools", "hostsim", "hostsim.py"), "--bind", address,
                                     "--hostname", name, "--state-dir", os.path.join(self.workdir, name),
                                     "--pin-file", pin_file + "-" + name], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
            self.peers.append(host)
            self.assertIn("hostsim ready", host.stdout.readline())
            hosts.append((address, name))
        self.start("")

        # With the service off the window opens on the host grid. The hosts are added by address with
        # the keyboard (a pad cannot type); from then on only the pad is used.
        for address, name in hosts:
            x, y = self.locate("add", add=r"(?i)^manually$")["add"]
            self.window.xdotool("mousemove", str(x), str(y), "click", "1")
            self.locate("add-dialog", prompt=r"^Enter")
            self.window.xdotool("type", "--delay", "40", address)
            self.window.key("Return")
            # The next click waits for the dialog to be gone and the new tile to show: the closing
            # dialog's title also reads "manually", and the grid moves its button once it has a host.
            self.locate("added", absent=r"^Enter", added="^%s$" % name)
        places = self.locate("grid", here=r"^hostsim$", other=r"^otherhost$")
        here, other = places["here"], places["other"]
        self.window.xdotool("mousemove", "1", "1")
        self.window.xdotool("windowfocus", "--sync", self.window.main_window())
        first, second = sorted((here, other))

        for button, check, what in (
                ("dpright", self.tile_focused(HOST_TILE_FOCUS, second[0]), "the second host focused"),
                ("dpleft", self.tile_focused(HOST_TILE_FOCUS, first[0]), "the first host focused"),
                # Start opens the settings page with the shown section's tab focused; the pad moves
                # along the tabs and A opens one.
                ("start", self.shows(r"Resolution", r"bitrate"), "the settings page")):
            self.move(button, check, what)
        tabs = self.locate("settings", first=r"^IMAGEM$", second=r"^SOM$", last=r"^REDE$",
                           resolution=r"^1080p$", rate=r"^FPS$")
        for button, check, what in (
                ("dpdown", self.focus_at(*tabs["second"]), "the sound tab focused"),
                ("a", self.shows(r"Audio", r"configuration"), "the sound section"),
                ("dpup", self.focus_at(*tabs["first"]), "the first tab focused"),
                ("a", self.shows(r"Resolution", r"bitrate"), "the first section again")):
            self.move(button, check, what)
        # Down the other five tabs to the last one, then into the section.
        for _ in range(5):
            self.move("dpdown", self.focus_near(tabs["last"][1]), "the next tab focused")
        for button, check, what in (
                ("dpdown", self.focus_at(*tabs["last"]), "the last tab focused"),
                ("dpdown", self.focus_at(*tabs["resolution"]), "the resolution list focused"),
                # A opens the list; in it the pad moves between entries and A picks one.
                ("a", self.shows(r"720p", r"1440p", r"4K"), "the resolution list open"),
                ("dpdown", changed, "another entry marked"),
                ("a", self.shows(r"1440p", r"bitrate"), "1440p chosen"),
                # Closed again, the list lets the pad move between the page's controls once more.
                ("dpdown", self.both(self.focus_at(*tabs["rate"]), self.shows(r"1440p")), "the frame-rate list focused"),
                ("b", self.shows(r"hostsim", r"otherhost"), "back at the host grid")):
            self.move(button, check, what)
        with open(self.window.settings_path) as f:
            self.assertRegex(f.read(), r"(?m)^height=1440$")

        # A on an unpaired host pairs it: the PIN is typed on the host, and A then opens its apps.
        self.move("dpright" if here == second else "dpleft", self.tile_focused(HOST_TILE_FOCUS, here[0]),
                  "hostsim focused")
        self.move("a", self.shows(r"enter \d{4} on"), "the pairing PIN")
        pin = re.search(r"enter (\d{4}) on", self.text("pin"), re.I).group(1)
        with open(pin_file + "-hostsim.tmp", "w") as f:
            f.write(pin)
        os.rename(pin_file + "-hostsim.tmp", pin_file + "-hostsim")
        self.window.wait_log("Pairing from the host grid completed")
        # The app grid (the host offers the desktop only) opens with its tile focused; X opens the
        # settings page over it (and not the app's menu as well), B returns to the apps and B again to
        # the hosts.
        self.move("a", self.app_focused("Desktop"), "the app grid with its tile focused")
        for button, check, what in (
                ("x", self.shows(r"Resolution", r"bitrate", r"^(?!.*Hide Game)"), "the settings page alone"),
                ("b", self.app_focused("Desktop"), "back at the app grid"),
                ("b", self.shows(r"hostsim", r"otherhost"), "back at the host grid"),
                ("b", self.shows(r"quit\?"), "the question before quitting"),
                ("b", self.gone(r"quit\?"), "the question closed")):
            self.move(button, check, what)
        self.assertIsNone(self.window.process.poll())


if __name__ == "__main__":
    if not BIN or not SOURCE or not SHIM:
        print("skipped: VANTORELL_BIN, VANTORELL_SOURCE_DIR and VT_VIRTUAL_GAMEPAD_SHIM are not set")
        sys.exit(SKIP)
    if shutil.which("tesseract") is None or shutil.which("xdotool") is None:
        print("skipped: needs tesseract and xdotool")
        sys.exit(SKIP)
    enter_private_network()
    unittest.main()
