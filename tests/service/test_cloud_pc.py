"""The cloud PC road as a person takes it: sign in, start the machine, wait in the queue, connect, confirm
the PIN on the website, and land in the stream of the machine's desktop, with the game shown in Discord.
The real program on an X server of each test's own, tools/servicesim as the service, hostsim as the cloud
PC on a private address of this test's own network namespace (loopback only), the fake tailscale
command and the fake Discord peer."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from client_settings import OUTSIDE_ENDPOINTS  # noqa: E402
from processes import stop_process  # noqa: E402
from test_access import BIN, PYTHON, SKIP, SOURCE, Client, Service  # noqa: E402
from waiting import wait_for  # noqa: E402

MACHINE = "100.100.1.2"       # the cloud PC, on this namespace's loopback device only
SILENT_MACHINE = "100.100.1.3"  # an address where nothing listens


def enter_private_network():
    """Re-runs this script in a network namespace of its own: loopback, with the machines' addresses on it."""
    if os.environ.get("VT_CLOUD_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for address in (MACHINE, SILENT_MACHINE):
            subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], check=True)
        return
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: a private network namespace needs root")
        sys.exit(SKIP)
    env = dict(os.environ, VT_CLOUD_NETNS="1")
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv, env)


class CloudClient(Client):
    """The program with the fake tailscale on its PATH, every outside endpoint on loopback, and a
    way to press what a person sees."""

    def __init__(self, workdir, service):
        super().__init__(workdir, service, secure=True)
        self.env["PATH"] = os.path.join(SOURCE, "tools", "faketailscale") + ":" + self.env["PATH"]
        self.env["FAKE_TAILSCALE_LOG"] = os.path.join(workdir, "tailscale.log")
        self.env["SDL_AUDIODRIVER"] = "dummy"
        self.env["QT_QPA_PLATFORM"] = "xcb"
        settings = os.path.join(self.env["XDG_CONFIG_HOME"], "Vantorell Game Streaming Project", "Vantorell.conf")
        with open(settings, "w") as f:
            f.write("[General]\nvideodec=2\nconnectiontesthost=127.0.0.1\nstunserver=127.0.0.1\n" + OUTSIDE_ENDPOINTS)

    def find_text(self, pattern, name="find"):
        """The centre of the first word matching `pattern`, as tesseract reads the screen, or None. Two
        readings: the inverted picture (light text on the dark page) and the white text alone (labels of
        coloured buttons, which inversion leaves too faint)."""
        from PIL import Image, ImageChops, ImageOps
        path = self.screenshot(name)
        image = Image.open(path).convert("RGB").crop((0, 0, 1280, 760))
        red, green, blue = image.split()
        whitest = ImageChops.darker(ImageChops.darker(red, green), blue)
        readings = (ImageOps.invert(image.convert("L")), whitest.point(lambda v: 0 if v > 170 else 255))
        for index, reading in enumerate(readings):
            prepared = os.path.join(self.workdir, "%s-ocr%d.png" % (name, index))
            reading.resize((2560, 1520)).save(prepared)
            out = subprocess.run(["tesseract", prepared, "-", "--psm", "11", "tsv"], capture_output=True, text=True)
            words = []
            for line in out.stdout.splitlines()[1:]:
                cells = line.split("\t")
                if len(cells) == 12 and cells[11].strip():
                    words.append((cells[11].strip(), [int(v) for v in cells[6:10]]))
            # `pattern` is one or more words, matched on consecutive words; the first one is clicked.
            wanted = pattern.split(" ")
            for i in range(len(words) - len(wanted) + 1):
                if all(re.fullmatch(w, words[i + j][0]) for j, w in enumerate(wanted)):
                    left, top, width, height = words[i][1]
                    return (left + width // 2) // 2, (top + height // 2) // 2
        return None

    def click_text(self, pattern, repeat=1, seconds=40):
        where = wait_for(lambda: self.find_text(pattern), seconds, "%r on the screen\n%s" % (pattern, self.log()))
        self.xdotool("mousemove", "--sync", str(where[0]), str(where[1]))
        self.xdotool("click", "--repeat", str(repeat), "--delay", "120", "1")
        return where

    def copies(self, action):
        """Process ids of running copies of the program started with `action` by this user (their HOME
        is this client's): other tests running beside this one start copies of their own."""
        out = subprocess.run(["ps", "-eo", "pid=,stat=,args="], capture_output=True, text=True).stdout
        found = []
        mine = ("HOME=" + self.home).encode()
        for line in out.splitlines():
            words = line.split()
            if len(words) >= 4 and not words[1].startswith("Z") and words[2] == BIN and words[3] == action:
                try:
                    with open("/proc/%s/environ" % words[0], "rb") as f:
                        environment = f.read().split(b"\0")
                except OSError:
                    continue  # ended meanwhile
                if mine in environment:
                    found.append(int(words[0]))
        return found


def received(service, call):
    """How many requests of `call` ("GET machine/access") have reached servicesim, answered or not."""
    import urllib.request
    with urllib.request.urlopen("http://127.0.0.1:%d/" % service.control_port, timeout=10) as reply:
        return json.load(reply)["received"].get(call, 0)


class HostSim:
    """hostsim as the cloud PC: streaming on, the PIN typed on the website arriving through a file."""

    def __init__(self, workdir):
        self.pin_file = os.path.join(workdir, "typed-pin")
        self.log_path = os.path.join(workdir, "hostsim.log")
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [PYTHON, os.path.join(SOURCE, "tools", "hostsim", "hostsim.py"), "--bind", MACHINE,
             "--http-port", "47989", "--https-port", "47984", "--state-dir", os.path.join(workdir, "hostsim"),
             "--pin-file", self.pin_file, "--stream"],
            stdout=subprocess.PIPE, stderr=self.log_file, text=True)
        line = self.process.stdout.readline()
        if "hostsim ready" not in line:
            self.stop()
            raise AssertionError("hostsim did not start: %r" % line)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        stop_process(self.process)
        self.log_file.close()


class FakeDiscord:
    def __init__(self, runtime_dir, workdir):
        self.log_path = os.path.join(workdir, "discord.jsonl")
        self.process = subprocess.Popen(
            [PYTHON, os.path.join(SOURCE, "tools", "fakediscord", "fakediscord.py"), "--socket",
             os.path.join(runtime_dir, "discord-ipc-0"), "--log", self.log_path, "--ping-before-reply", "1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if "fakediscord ready" not in self.process.stdout.readline():
            raise AssertionError("fakediscord did not start")

    def frames(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def activities(self):
        return [f["payload"]["args"]["activity"] for f in self.frames()
                if f["op"] == 1 and isinstance(f["payload"], dict) and f["payload"].get("cmd") == "SET_ACTIVITY"]

    def stop(self):
        stop_process(self.process)


class CloudPcTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="vt-cloud-")
        self.cleanups = []

    def tearDown(self):
        for stop in reversed(self.cleanups):
            stop()
        if os.environ.get("VT_KEEP_WORKDIR"):
            print("work directory kept:", self.workdir)
        else:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def service(self, *extra):
        service = Service(self.workdir, *extra)
        self.cleanups.append(service.stop)
        return service

    def client(self, service):
        client = CloudClient(self.workdir, service)
        self.cleanups.append(client.stop)
        return client

    def signed_in_on_machine_page(self, client):
        client.start()
        client.sign_in()
        client.wait_text([r"In[ií]cio", r"Minha m.quina", r"(OFF|ON)LINE"], name="dashboard")
        client.key("ctrl+2")
        return client.wait_text([r"VOC. VAI ENTRAR COM"], name="machine-page")

    def test_start_queue_connect_pair_and_stream_with_presence(self):
        host = HostSim(self.workdir)
        self.cleanups.append(host.stop)
        service = self.service("--machine-host", MACHINE, "--host-pin-file", host.pin_file)
        # Each passing phase is held until the screen has shown it, then let go: one read of the screen
        # can take seconds on a busy machine, long enough to miss a phase that ends on its own.
        service.control({"timeline": {"queue": 3, "queueStepSeconds": 3600, "prepareSeconds": 3600}})
        client = self.client(service)
        discord = FakeDiscord(client.env["XDG_RUNTIME_DIR"], self.workdir)
        self.cleanups.append(discord.stop)
        self.signed_in_on_machine_page(client)

        client.click_text(r"LIGAR")
        client.wait_text([r"NA FILA", r"posi..o 3 da fila"], 40, name="queued")
        wait_for(lambda: service.calls("POST", "machine/heartbeat"), 60, "a heartbeat while queued")
        service.control({"timeline": {"queueStepSeconds": 0.001}})
        client.wait_text([r"PREPARANDO"], 60, name="preparing")
        service.control({"timeline": {"prepareSeconds": 0}})
        client.wait_text([r"ONLINE", r"ENTRAR NO PC"], 60, name="ready")

        # One visit token for start and every heartbeat of this visit.
        visits = [json.loads(r["body"]).get("visit") for r in service.requests()
                  if r["path"] in ("/api/machine/start", "/api/machine/heartbeat")]
        self.assertGreaterEqual(len(visits), 2, "heartbeats went out while queued")
        self.assertRegex(visits[0], r"^\d+-[0-9a-z]+$")
        self.assertEqual(set(visits), {visits[0]})

        # A double click on connect starts one pairing copy.
        client.click_text(r"ENTRAR NO", repeat=2)
        pin_text = client.wait_text([r"PIN \d{4}"], 60, name="pin")
        pin = re.search(r"PIN (\d{4})", pin_text).group(1)
        self.assertEqual(len(client.copies("pair")), 1, subprocess.run(["ps", "-eo", "pid,ppid,stat,args"],
                                                                       capture_output=True, text=True).stdout)
        service.control({"pin": pin})

        client.wait_log(r"Received first video packet", 120)
        self.assertEqual(client.log().count("Started pair copy"), 1, client.log())
        with open(client.env["FAKE_TAILSCALE_LOG"]) as f:
            self.assertIn(MACHINE, f.read(), "the VPN route was warmed before connecting")

        # The stream window shows hostsim's moving picture.
        from PIL import Image, ImageChops, ImageStat
        time.sleep(3)
        first = Image.open(client.screenshot("stream-1")).convert("RGB")
        time.sleep(1.5)
        second = Image.open(client.screenshot("stream-2")).convert("RGB")
        self.assertGreater(sum(ImageStat.Stat(ImageChops.difference(first, second)).mean), 1.0, "the picture moves")

        # Discord shows the game, then nothing once the stream ends.
        wait_for(lambda: any(a and a.get("details") == "Desktop" for a in discord.activities()), 60,
                 "SET_ACTIVITY with the game\n%s" % discord.frames())
        shown = [a for a in discord.activities() if a][0]
        self.assertEqual(shown["state"], "Jogando no Orvo Deruz")
        self.assertEqual(shown["buttons"][0]["url"], service.origin(True))
        self.assertIn(4, [f["op"] for f in discord.frames()], "the ping before the reply was answered")

        stream_pids = wait_for(lambda: client.copies("stream"), 30, "the stream copy")
        window = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(stream_pids[0])],
            env=dict(os.environ, DISPLAY=client.xserver.display), capture_output=True, text=True).stdout.split(),
            30, "the stream window")[0]
        client.xdotool("windowfocus", "--sync", window)
        client.xdotool("keydown", "ctrl", "alt", "shift")
        time.sleep(0.3)
        client.xdotool("key", "q")
        time.sleep(1)
        client.xdotool("keyup", "shift", "alt", "ctrl")
        wait_for(lambda: not client.copies("stream") and not client.copies("pair"), 60,
                 "the copies to end\n%s" % client.log())
        self.assertIsNone(discord.activities()[-1], "presence cleared at the end")
        self.assertEqual(client.process.poll(), None, "the GUI lives on")

    def test_leave_the_queue_then_no_listener_on_the_machine_then_stop(self):
        service = self.service("--machine-host", SILENT_MACHINE)
        service.control({"timeline": {"queue": 5, "queueStepSeconds": 3600, "prepareSeconds": 0.5,
                                      "endSeconds": 3600}})
        client = self.client(service)
        self.signed_in_on_machine_page(client)

        # Leaving the queue sends the visit token of the start and the machine is off again.
        client.click_text(r"LIGAR")
        client.wait_text([r"NA FILA", r"posi..o 5 da fila"], 40, name="queued-5")
        client.click_text(r"SAIR DA")
        client.wait_text([r"OFFLINE", r"desligado"], 40, name="left")
        start, leave = service.calls("POST", "machine/start")[0], service.calls("POST", "machine/leave")[0]
        self.assertEqual(json.loads(leave["body"])["visit"], json.loads(start["body"])["visit"])

        # No listener on the PC's port: the message, and no copy started.
        service.control({"timeline": {"queue": 1, "queueStepSeconds": 0.5}})
        client.click_text(r"LIGAR")
        client.wait_text([r"ONLINE", r"ENTRAR NO PC"], 60, name="ready")
        client.click_text(r"ENTRAR NO")
        client.wait_text([r"N.o conseguimos conectar", r"PASSO 3 DE 4"], 20, name="unreachable")
        self.assertIn("unreachable", client.log())
        self.assertEqual(client.copies("pair"), [])
        self.assertNotIn("Started pair copy", client.log())

        # The invite of this session: opened in the browser as it is, renewed with the count left.
        client.click_text(r"ABRIR CONVITE")
        opened = wait_for(lambda: os.path.exists(client.opened_path) and open(client.opened_path).read(), 20,
                          "the invite opened in the browser")
        self.assertRegex(opened.strip(), r"^https://127\.0\.0\.1:%d/invite/\S+$" % service.https)
        client.click_text(r"GERAR NOVO")
        client.wait_text([r"Novo link pronto", r"Restam 2 nesta sess.o"], 20, name="renewed")

        # Stopping asks first, then shows the end and the machine off.
        client.key("ctrl+2")
        client.click_text(r"ENCERRAR")
        client.wait_text([r"Encerrar a sess.o\?", r"preset original"], 20, name="stop-question")
        client.key("Return")  # the last button, Yes, has the focus
        client.wait_text([r"ENCERRANDO"], 20, name="ending")
        service.control({"timeline": {"endSeconds": 0}})
        client.wait_text([r"OFFLINE"], 60, name="ended")
        self.assertEqual(len(service.calls("POST", "machine/stop")), 1)

    def test_bad_records_keep_the_last_good_state_and_late_access_answers_are_dropped(self):
        service = self.service()
        ready = {"sessionId": "s1", "state": "ready", "machine": {"host": SILENT_MACHINE}}
        service.control({"machine": ready})
        client = self.client(service)
        self.signed_in_on_machine_page(client)
        client.wait_text([r"ONLINE"], 40, name="ready")

        bad = [
            ("[1, 2]", "not a JSON object"),
            ('{"sessionId": "s1", "state": "ready", "machine": {"host": "%s"}' % SILENT_MACHINE, "not a JSON object"),
            ('{"sessionId": "s1", "state": "exploding"}', "unknown state"),
            ('{"sessionId": "s1", "state": "queued", "position": -3}', "queue position out of range"),
            ('{"sessionId": "s1", "state": "queued", "position": 99999999}', "queue position out of range"),
            ('{"sessionId": "s1", "state": "queued", "position": 2.5}', "queue position out of range"),
            ('{"sessionId": "s1", "state": "ready"}', "ready without a machine host"),
            ('{"sessionId": "s1", "state": "ready", "machine": {"host": 7}}', "ready without a machine host"),
            ('{"sessionId": {"x": 1}, "state": "idle"}', "sessionId is not a short string"),
        ]
        for body, reason in bad:
            before = client.log().count("Machine record refused: " + reason)
            service.control({"answer": {"GET machine": {"status": 200, "body": body, "times": 1}}})
            wait_for(lambda: client.log().count("Machine record refused: " + reason) > before, 30,
                     "%r refused as %r\n%s" % (body, reason, client.log()[-3000:]))
        client.wait_text([r"ONLINE", r"ENTRAR NO PC"], 20, name="kept")
        self.assertNotIn("Machine phase queued", client.log())

        # An access answer for session s1 that arrives once s2 is the machine's session is not used.
        service.control({"delay": {"GET machine/access": 8}})
        arrived = received(service, "GET machine/access")
        wait_for(lambda: received(service, "GET machine/access") > arrived, 30,
                 "a delayed access request")
        service.control({"machine": dict(ready, sessionId="s2")})
        client.wait_log(r"answer dropped: the session changed meanwhile", 60)
        service.control({"delay": {"GET machine/access": 0}})

    def test_403_on_machine_refresh_ends_the_session(self):
        service = self.service()
        client = self.client(service)
        self.signed_in_on_machine_page(client)
        client.key("ctrl+4")
        client.wait_text([r"Plano ativo", r"Tempo restante: 29d 23h", r"Expira em"], 20, name="account")
        service.control({"answer": {"GET machine": {"status": 403, "body": "{}"}}})
        client.wait_text([r"Seu acesso terminou", r"Acesse sua conta"], 40, name="expired")


if __name__ == "__main__":
    enter_private_network()
    if not BIN or not SOURCE:
        print("VANTORELL_BIN and VANTORELL_SOURCE_DIR must be set")
        sys.exit(1)
    unittest.main()
