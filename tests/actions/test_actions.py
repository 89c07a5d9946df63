"""The command-line actions end to end: the real program against tools/hostsim on loopback, in a
network namespace this test makes for itself (so the host listens on its default ports, as a real one
does), under the X server of the test run. Dialogs are closed the way a person would: a key typed into
the program's window."""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from client_settings import OUTSIDE_ENDPOINTS  # noqa: E402
from processes import stop_process  # noqa: E402
from stacks import thread_stacks  # noqa: E402
from waiting import wait_for  # noqa: E402
from xserver import PrivateXServer  # noqa: E402

BIN = os.environ.get("VANTORELL_BIN", "")
SOURCE = os.environ.get("VANTORELL_SOURCE_DIR", "")
PYTHON = os.environ.get("VANTORELL_PYTHON", "/usr/bin/python3")
HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77

NOT_PAIRED_LIST = ("Computer hostsim has not been paired. Please open Vantorell to pair before retrieving "
                   "games list.")
CSV_HEADER = "Name, ID, HDR Support, App Collection Game, Hidden, Direct Launch, Boxart URL"
LOCK_MESSAGE = ("Já existe uma janela de conexão aberta para esta máquina. Volte à primeira janela e valide "
                "o PIN no site. Feche as janelas antigas antes de tentar novamente.")
WRONG_PIN = "The PIN from the PC didn't match. Please try again."
DESKTOP_ID = 881448767
HOST_APPS = [("Desktop", 881448767, False, False), ("Lunar Rally", 1001, True, False),
             ("Cave Diver", 1002, False, True)]


def enter_private_network():
    """Re-runs this script in a network namespace of its own (loopback only)."""
    if os.environ.get("VT_ACTIONS_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: a private network namespace needs root")
        sys.exit(SKIP)
    env = dict(os.environ, VT_ACTIONS_NETNS="1")
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv, env)


def set_child_subreaper():
    """Detached copies the program starts become our children, so the test can find and end them."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)



class Host:
    """hostsim (or its variant with a running game / no apps) on loopback; stopped by its own pid."""

    def __init__(self, workdir, name, http_port=47989, https_port=47984, extra=(), variant=()):
        self.state_dir = os.path.join(workdir, name + "-state")
        self.log_path = os.path.join(workdir, name + ".log")
        script = os.path.join(SOURCE, "tools", "hostsim", "hostsim.py")
        args = [PYTHON]
        args += [os.path.join(HERE, "hostsim_variant.py")] + list(variant) if variant else [script]
        args += ["--http-port", str(http_port), "--https-port", str(https_port), "--state-dir", self.state_dir,
                 "--log", self.log_path, "--pin", "1234"] + list(extra)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"hostsim ready http=(\d+) https=(\d+)", line)
        if not match:
            self.stop()
            raise AssertionError("hostsim did not start: %r" % line)
        self.http_port = int(match.group(1))

    def uniqueid(self):
        with open(os.path.join(self.state_dir, "host.json")) as f:
            return json.load(f)["uniqueid"]

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        stop_process(self.process)


class Client:
    """One user of the program: a private home with settings that keep every outside endpoint off."""

    def __init__(self, workdir):
        self.home = os.path.join(workdir, "home")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "TMPDIR": os.path.join(self.home, "tmp"),
        })
        for key in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "TMPDIR"):
            os.makedirs(self.env[key], exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.settings_path = os.path.join(self.env["XDG_CONFIG_HOME"], "Vantorell Game Streaming Project",
                                          "Vantorell.conf")
        os.makedirs(os.path.dirname(self.settings_path), exist_ok=True)
        with open(self.settings_path, "w") as f:
            f.write("[General]\nstunserver=\nconnectiontesthost=\n" + OUTSIDE_ENDPOINTS)
        self.cache_dir = os.path.join(self.env["XDG_CACHE_HOME"], "Vantorell Game Streaming Project", "Vantorell")
        self.count = 0

    def run(self, *args, timeout=60):
        """A console action: (exit status, standard output, standard error)."""
        process = subprocess.Popen([BIN] + list(args), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            stacks = thread_stacks(process.pid)
            process.kill()
            out, err = process.communicate()
            raise AssertionError("%s did not end within %d s\n--- stderr ---\n%s\n--- threads ---\n%s"
                                 % (" ".join(args), timeout, err[-4000:], stacks))
        return process.returncode, out, err

    def start(self, *args):
        """A windowed action, its output in a file (detached copies it starts write there too)."""
        self.count += 1
        path = os.path.join(self.home, "run-%d.log" % self.count)
        out = open(path, "w")
        process = subprocess.Popen([BIN] + list(args), env=self.env, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        return Window(process, path)


class Window:
    def __init__(self, process, log_path):
        self.process = process
        self.log_path = log_path

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for_text(self, text, seconds=40):
        return wait_for(lambda: text in self.output(), seconds, "%r in the program's output" % text)

    def window_id(self):
        def find():
            result = subprocess.run(["xdotool", "search", "--pid", str(self.process.pid), "--name", "Orvo Deruz"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            ids = result.stdout.split()
            if not ids and self.process.poll() is not None:
                raise AssertionError("the program ended")
            return ids[0] if ids else None
        return wait_for(find, 20, "the program's window")

    def keys(self, *keys):
        try:
            window = self.window_id()
        except AssertionError:
            if self.process.poll() is not None:
                return  # it ended meanwhile
            raise
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=False)
        time.sleep(0.5)  # the dialog takes focus once it has opened
        for key in keys:
            subprocess.run(["xdotool", "key", key], check=True)
            time.sleep(0.2)

    def screenshot(self, name):
        target = os.environ.get("VT_SCREENSHOT_DIR")
        if not target:
            return
        os.makedirs(target, exist_ok=True)
        time.sleep(0.8)
        path = os.path.join(target, name + ".png")
        subprocess.run("xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > '%s'" % path, shell=True, check=False)

    def close_dialog_and_wait(self, shot=None):
        """Return on the dialog; pressed again, as a person would, while the window has not yet taken
        the key (a window that has only just been mapped may not have focus at first)."""
        if shot:
            self.screenshot(shot)
        for _ in range(5):
            if self.process.poll() is not None:
                return self.process.returncode
            self.keys("Return")
            try:
                return self.process.wait(3)
            except subprocess.TimeoutExpired:
                pass
        return self.wait()

    def wait(self, seconds=30):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the program did not end; its output:\n" + self.output()[-3000:])

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()  # SIGTERM only asks SDL for a quit event
            self.process.wait()


def launches(host, app_id):
    """How often the host was asked to launch (or resume) the app: each is a stream session starting."""
    return len(re.findall(r"REQUEST https /(?:launch|resume)\?\S*appid=%d&" % app_id, host.log()))


def pair(client, address):
    window = client.start("pair", address, "--pin", "1234")
    window.wait_for_text("Showing message: Pairing completed successfully")
    status = window.close_dialog_and_wait()
    assert status == 0, window.output()[-3000:]


def descendants_of_test():
    """Pids whose parent is this process (with the subreaper flag, orphans of the program too)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid():
            pids.append(int(entry))
    return pids


class ActionTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="actions-")
        self.client = Client(self.workdir)
        self.hosts = []
        self.windows = []

    def tearDown(self):
        for window in self.windows:
            window.kill()
        for host in self.hosts:
            host.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def host(self, name="host", **kwargs):
        host = Host(self.workdir, name, **kwargs)
        self.hosts.append(host)
        return host

    def start(self, *args):
        window = self.client.start(*args)
        self.windows.append(window)
        return window


class ListTest(ActionTest):
    def test_list_before_and_after_pairing(self):
        host = self.host()

        status, out, err = self.client.run("list", "127.0.0.1")
        self.assertEqual(status, 255, err)
        self.assertIn(NOT_PAIRED_LIST + "\n", err)
        self.assertEqual(out, "")

        pair(self.client, "127.0.0.1")

        status, out, err = self.client.run("list", "127.0.0.1")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "".join(name + "\n" for name, _, _, _ in HOST_APPS))

        status, out, err = self.client.run("list", "127.0.0.1", "--verbose")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "Establishing connection to PC...\nLoading app list...\n" +
                         "".join(name + "\n" for name, _, _, _ in HOST_APPS))

        # The first listing shows the placeholder and fetches the pictures; the next one shows the files.
        status, out, err = self.client.run("list", "127.0.0.1", "--csv")
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], CSV_HEADER)
        self.assertEqual(len(lines), 1 + len(HOST_APPS))
        status, out, err = self.client.run("list", "127.0.0.1", "--csv")
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], CSV_HEADER)
        box_art_dir = os.path.join(self.client.cache_dir, "boxart", host.uniqueid())
        for line, (name, app_id, hdr, collector) in zip(lines[1:], HOST_APPS):
            expected = '"%s",%d,%s,%s,false,false,"file://%s/%d.png"' % (
                name, app_id, str(hdr).lower(), str(collector).lower(), box_art_dir, app_id)
            self.assertEqual(line, expected)
            with open(os.path.join(box_art_dir, "%d.png" % app_id), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        # The registry persists: later runs find the host by name (any case) and by its unique id.
        for query in ("HOSTSIM", host.uniqueid().lower()):
            status, out, err = self.client.run("list", query)
            self.assertEqual(status, 0, query + ": " + err)
            self.assertEqual(out.splitlines()[0], "Desktop")
        with open(self.client.settings_path) as f:
            settings = f.read()
        self.assertIn("uuid=" + host.uniqueid(), settings)
        self.assertNotIn("hostsbackup", settings)

    def test_csv_of_a_host_without_apps_is_the_header_alone(self):
        host = self.host("empty", http_port=0, https_port=0, variant=["--no-apps"])
        address = "127.0.0.1:%d" % host.http_port
        pair(self.client, address)
        status, out, err = self.client.run("list", address, "--csv")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, CSV_HEADER + "\n")

    def test_unreachable_host(self):
        status, out, err = self.client.run("list", "127.0.0.1:1", timeout=90)
        self.assertEqual(status, 255)
        self.assertIn("Failed to connect to 127.0.0.1:1\n", err)


class PairTest(ActionTest):
    def test_wrong_pin_fails_with_the_hosts_text(self):
        self.host()
        window = self.start("pair", "127.0.0.1", "--pin", "9999")
        window.wait_for_text("Showing error: " + WRONG_PIN)
        self.assertEqual(window.close_dialog_and_wait("pair-wrong-pin"), 1)
        status, _, err = self.client.run("list", "127.0.0.1")
        self.assertIn(NOT_PAIRED_LIST, err)

    def test_second_pair_window_for_one_host_fails_at_once(self):
        # Nothing answers here, so the first window keeps seeking for its full ten seconds.
        first = self.start("pair", "127.0.0.1:2")
        first.window_id()
        lock_dir = self.client.cache_dir
        wait_for(lambda: os.path.isdir(lock_dir) and [n for n in os.listdir(lock_dir) if n.startswith("orvo-pair-")],
                 20, "the lock file")
        self.assertEqual([n for n in os.listdir(self.client.env["TMPDIR"]) if n.startswith("orvo-pair-")], [])

        second = self.start("pair", "127.0.0.1:2")
        second.wait_for_text("Showing error: " + LOCK_MESSAGE, seconds=15)
        self.assertIsNone(first.process.poll())
        self.assertEqual(second.close_dialog_and_wait("pair-locked"), 1)

        first.wait_for_text("Showing error: Failed to connect to 127.0.0.1:2", seconds=30)
        self.assertEqual(first.close_dialog_and_wait(), 1)

        # The lock went with its window.
        third = self.start("pair", "127.0.0.1:2")
        third.wait_for_text("Showing error: Failed to connect to 127.0.0.1:2", seconds=30)
        self.assertNotIn(LOCK_MESSAGE, third.output())
        self.assertEqual(third.close_dialog_and_wait(), 1)

    def test_pair_then_launch_hands_over_to_a_streaming_copy(self):
        set_child_subreaper()
        host = self.host()
        window = self.start("pair", "127.0.0.1", "--pin", "1234", "--launch", "Desktop")
        self.assertEqual(window.wait(40), 0, window.output()[-3000:])
        # The streaming copy finds the host paired (its certificate was on disk before the pairing
        # reported success) and the app: its session launches the app.
        wait_for(lambda: launches(host, DESKTOP_ID) == 1, 40, "the streaming copy's launch")
        self.assertNotIn("has not been paired", window.output())
        children = [pid for pid in descendants_of_test()
                    if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == os.path.basename(BIN)]
        self.assertEqual(len(children), 1)
        with open("/proc/%d/cmdline" % children[0], "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1:6], [b"stream", b"127.0.0.1", b"Desktop", b"--packet-size",
                                                         b"1024"])
        os.kill(children[0], signal.SIGKILL)
        os.waitpid(children[0], 0)


class QuitAndStreamTest(ActionTest):
    def test_quit_completes(self):
        host = self.host("busy", variant=["--running-game", "1001"])
        pair(self.client, "127.0.0.1")
        window = self.start("quit", "127.0.0.1")
        self.assertEqual(window.wait(40), 0, window.output()[-3000:])
        self.assertIn("REQUEST https /cancel", host.log())

        # Nothing runs any more: no poll will ever show a change, and the quit still completes.
        window = self.start("quit", "127.0.0.1")
        self.assertEqual(window.wait(40), 0, window.output()[-3000:])
        self.assertEqual(host.log().count("REQUEST https /cancel"), 1)

    def test_quit_of_a_game_another_device_started_fails(self):
        self.host("foreign", variant=["--running-game", "1001"], extra=["--cancel-keeps-running"])
        pair(self.client, "127.0.0.1")
        window = self.start("quit", "127.0.0.1")
        window.wait_for_text("Showing error: Quitting app failed, reason: The running game wasn't started by this "
                             "PC.")
        self.assertEqual(window.close_dialog_and_wait("quit-failed"), 1)

    def test_stream_reaches_the_session_for_fresh_and_known_app_lists(self):
        host = self.host()
        pair(self.client, "127.0.0.1")
        # The second run starts with the saved app list, which equals the host's fresh one.
        for run in range(2):
            window = self.start("stream", "127.0.0.1", "desktop")
            wait_for(lambda: launches(host, DESKTOP_ID) == run + 1, 40, "the session's launch")
            self.assertNotIn("Failed to find application", window.output())
            window.kill()

        window = self.start("stream", "127.0.0.1", "Nowhere")
        window.wait_for_text("Showing error: Failed to find application Nowhere", seconds=40)
        self.assertEqual(window.close_dialog_and_wait(), 1)

    def test_stream_quits_another_running_app_first(self):
        host = self.host("busy", variant=["--running-game", "1001"])
        pair(self.client, "127.0.0.1")
        window = self.start("stream", "127.0.0.1", "Desktop")
        window.wait_for_text("Asking: Are you sure you want to quit Lunar Rally? Any unsaved progress will be lost.")
        # Yes is the button left of the focused No.
        window.screenshot("stream-quit-question")
        window.keys("Left", "Return")
        wait_for(lambda: launches(host, DESKTOP_ID) == 1, 40, "the session's launch")
        log = host.log()
        self.assertLess(log.index("REQUEST https /cancel"), log.index("appid=%d&" % DESKTOP_ID))

    def test_declining_to_quit_the_running_app_ends_the_action(self):
        host = self.host("busy", variant=["--running-game", "1001"])
        pair(self.client, "127.0.0.1")
        window = self.start("stream", "127.0.0.1", "Desktop")
        window.wait_for_text("Asking: Are you sure you want to quit Lunar Rally?")
        window.keys("Return")
        self.assertEqual(window.wait(), 1)
        self.assertNotIn("/cancel", host.log())


if __name__ == "__main__":
    if not BIN or not SOURCE:
        print("skipped: VANTORELL_BIN and VANTORELL_SOURCE_DIR are not set")
        sys.exit(SKIP)
    enter_private_network()
    # The actions' windows are typed into; on a display of their own no other test's window can take
    # the focus (and the keys).
    x_server = PrivateXServer()
    os.environ["DISPLAY"] = x_server.display
    os.environ.pop("WAYLAND_DISPLAY", None)
    try:
        unittest.main()
    finally:
        x_server.stop()
