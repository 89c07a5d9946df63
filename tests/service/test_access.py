"""The GUI launch against tools/servicesim, as a person sees it: the real program on an X server of each
test's own, typed into with xdotool, read back with screenshots and tesseract, in a network namespace
this test makes for itself (loopback only)."""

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
from processes import stop_process  # noqa: E402
from stacks import thread_stacks  # noqa: E402
from waiting import wait_for  # noqa: E402
from xserver import PrivateXServer  # noqa: E402

BIN = os.environ.get("VANTORELL_BIN", "")
SOURCE = os.environ.get("VANTORELL_SOURCE_DIR", "")
PYTHON = os.environ.get("VANTORELL_PYTHON", "/usr/bin/python3")
SKIP = 77
EMAIL = "teste@orvo.test"
PASSWORD = "senha-boa-123"


def enter_private_network():
    """Re-runs this script in a network namespace of its own (loopback only)."""
    if os.environ.get("VT_SERVICE_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: a private network namespace needs root")
        sys.exit(SKIP)
    env = dict(os.environ, VT_SERVICE_NETNS="1")
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv, env)



class Service:
    """servicesim on loopback, stopped by its own pid."""

    def __init__(self, workdir, *extra):
        self.state_dir = os.path.join(workdir, "service")
        self.log_path = os.path.join(self.state_dir, "requests.jsonl")
        self.process = subprocess.Popen(
            [PYTHON, os.path.join(SOURCE, "tools", "servicesim", "servicesim.py"), "--state-dir", self.state_dir,
             "--account", EMAIL + ":" + PASSWORD] + list(extra),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"http=(\d+) https=(\d+) control=(\d+) ca=(\S+)", line)
        if not match:
            self.stop()
            raise AssertionError("servicesim did not start: %r" % line)
        self.http, self.https, self.control_port = (int(match.group(i)) for i in (1, 2, 3))
        self.ca = match.group(4)

    def origin(self, secure=False):
        return "https://127.0.0.1:%d" % self.https if secure else "http://127.0.0.1:%d" % self.http

    def control(self, command):
        request = urllib.request.Request("http://127.0.0.1:%d/script" % self.control_port,
                                         data=json.dumps(command).encode(), method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.load(reply)

    def requests(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def calls(self, method, path):
        return [r for r in self.requests() if r["method"] == method and r["path"] == "/api/" + path]

    def stop(self):
        stop_process(self.process)


class Keyring:
    """A private session bus with gnome-keyring's Secret Service on it, for one user's home."""

    def __init__(self, home, runtime):
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus.stdout.readline().strip()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address, HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_DATA_HOME=os.path.join(home, "data"))
        self.daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                       env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.daemon.stdin.write(b"keyring-test-password")
        self.daemon.stdin.close()
        # The service name appears on the bus once the daemon is ready.
        wait_for(lambda: b"org.freedesktop.secrets" in subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.ListNames"], env=env, capture_output=True).stdout, 30, "gnome-keyring on the bus")

    def stop(self):
        for process in (self.daemon, self.bus):
            stop_process(process)


class Client:
    """One user of the program with a private home; each launch gets an X server of its own."""

    def __init__(self, workdir, service, secure=False):
        self.workdir = workdir
        self.home = os.path.join(workdir, "home")
        self.env = dict(os.environ)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "TMPDIR": os.path.join(self.home, "tmp"),
            "ORVO_SERVICE_ORIGIN": service.origin(secure),
            "PATH": os.path.join(workdir, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        })
        if secure:
            self.env["ORVO_SERVICE_TEST_CA"] = service.ca
        for key in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "TMPDIR"):
            os.makedirs(self.env[key], exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        # Software decoding chosen on purpose: this machine has no video hardware, and the start-up
        # warning about it would cover the screen under test.
        settings_dir = os.path.join(self.env["XDG_CONFIG_HOME"], "Vantorell Game Streaming Project")
        os.makedirs(settings_dir, exist_ok=True)
        with open(os.path.join(settings_dir, "Vantorell.conf"), "a") as f:
            f.write("[General]\nvideodec=2\n" + OUTSIDE_ENDPOINTS)
        # A stand-in browser: it only writes down what it was asked to open.
        os.makedirs(os.path.join(workdir, "bin"), exist_ok=True)
        self.opened_path = os.path.join(workdir, "opened.txt")
        opener = os.path.join(workdir, "bin", "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened_path)
        os.chmod(opener, 0o755)
        self.process = None
        self.xserver = None
        self.launches = 0

    def start(self):
        self.launches += 1
        self.xserver = PrivateXServer()
        env = dict(self.env, DISPLAY=self.xserver.display)
        self.log_path = os.path.join(self.workdir, "client-%d.log" % self.launches)
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen([BIN], env=env, stdout=self.log_file, stderr=subprocess.STDOUT)
        self.wait_log("Service screens language|Service session still valid", 90)
        self.window = wait_for(self.find_window, 60, "the window")

    def find_window(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)],
                             env=dict(os.environ, DISPLAY=self.xserver.display), capture_output=True, text=True)
        ids = out.stdout.split()
        return ids[0] if ids else None

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, seconds=60):
        return wait_for(lambda: re.search(pattern, self.log()), seconds, "log line %r\n%s" % (pattern, self.log()))

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + list(args), env=dict(os.environ, DISPLAY=self.xserver.display), check=True)

    def type_text(self, text):
        self.xdotool("windowfocus", "--sync", self.window)
        self.xdotool("type", "--delay", "40", text)

    def key(self, *keys):
        self.xdotool("windowfocus", "--sync", self.window)
        self.xdotool("key", "--delay", "80", *keys)

    def screenshot(self, name):
        path = os.path.join(self.workdir, name + ".png")
        shot = subprocess.run("xwd -root -display %s | xwdtopnm 2>/dev/null | pnmtopng" % self.xserver.display,
                              shell=True, capture_output=True, check=True).stdout
        with open(path, "wb") as f:
            f.write(shot)
        return path

    def screen_text(self, name="screen"):
        """What a person reads on the window: the screenshot inverted (light on dark reads badly) and read
        by tesseract."""
        from PIL import Image, ImageOps
        path = self.screenshot(name)
        image = Image.open(path).convert("L").crop((0, 0, 1280, 760))
        image = ImageOps.invert(image).resize((2560, 1520))
        prepared = os.path.join(self.workdir, name + "-ocr.png")
        image.save(prepared)
        out = subprocess.run(["tesseract", prepared, "-", "--psm", "3"], capture_output=True, text=True)
        return " ".join(out.stdout.split())

    def wait_text(self, words, seconds=40, name="screen"):
        """Waits until every word (regular expression) is on the screen; returns the screen's text."""
        seen = [""]

        def check():
            seen[0] = self.screen_text(name)
            return all(re.search(w, seen[0]) for w in words)
        try:
            wait_for(check, seconds, "")
        except AssertionError:
            raise AssertionError("screen never showed %r; last read: %r\n--- log ---\n%s" % (words, seen[0], self.log()))
        return seen[0]

    def sign_in(self, email=EMAIL, password=PASSWORD, remember=False):
        self.type_text(email)
        self.key("Tab")
        self.type_text(password)
        if remember:
            self.key("Tab", "space", "shift+Tab")
        self.key("Return")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                stacks = thread_stacks(self.process.pid)
                self.process.kill()
                self.process.wait()
                raise AssertionError("the program did not end on SIGTERM\n" + stacks)
        self.process = None
        if self.xserver is not None:
            self.xserver.stop()
            self.xserver = None
        if getattr(self, "log_file", None):
            self.log_file.close()
            self.log_file = None

    def files_under_home(self):
        for top in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
            for root, _, files in os.walk(self.env[top]):
                for name in files:
                    yield os.path.join(root, name)


class AccessTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="vt-access-")
        self.services = []
        self.clients = []
        self.keyrings = []

    def tearDown(self):
        for client in self.clients:
            client.stop()
        for keyring in self.keyrings:
            keyring.stop()
        for service in self.services:
            service.stop()
        if os.environ.get("VT_KEEP_WORKDIR"):
            print("work directory kept:", self.workdir)
        else:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def service(self, *extra):
        service = Service(self.workdir, *extra)
        self.services.append(service)
        return service

    def client(self, service, secure=False):
        client = Client(self.workdir, service, secure)
        self.clients.append(client)
        return client

    def test_sign_in_sends_token_headers_and_body_and_shows_the_account(self):
        service = self.service()
        client = self.client(service)
        client.start()
        client.wait_text([r"Acesse sua conta", r"Manter meu login", r"ENTRAR COM DISCORD"], name="access")
        # The dark theme: the window's background is nearly black.
        from PIL import Image
        r, g, b = Image.open(os.path.join(self.workdir, "access.png")).convert("RGB").getpixel((60, 700))
        self.assertLess(max(r, g, b), 40, "background (%d, %d, %d) is not dark" % (r, g, b))

        client.sign_in()
        client.wait_text([r"Conectado como", r"orvo\.test", r"Plano ativo"], name="signed-in")

        calls = [r for r in service.requests() if r["path"] in ("/api/csrf", "/api/login")]
        login = service.calls("POST", "login")[0]
        csrf_index = max(i for i, r in enumerate(calls) if r["path"] == "/api/csrf" and r["time"] <= login["time"])
        self.assertEqual(calls[csrf_index + 1]["path"], "/api/login", "GET csrf comes right before POST login")
        headers = login["headers"]
        self.assertEqual(headers.get("Accept"), "application/json")
        self.assertEqual(headers.get("X-Orvo-Platform"), "windows")
        self.assertEqual(headers.get("X-Orvo-Version"), "6.3.4")
        self.assertTrue(headers.get("Content-Type", "").startswith("application/json"))
        self.assertTrue(headers.get("X-CSRF-Token"))
        self.assertEqual(login["status"], 200, "the service accepted the token it issued")
        self.assertEqual(json.loads(login["body"]), {"email": EMAIL, "password": PASSWORD, "remember": False})

        # Escape on the first page asks before quitting; Yes ends the program cleanly.
        client.key("Escape")
        client.wait_text([r"Are you sure you want to quit"], name="quit-question")
        client.key("Left", "Return")
        self.assertEqual(client.process.wait(60), 0)
        client.stop()
        self.assertNotIn(PASSWORD, client.log())
        for path in client.files_under_home():
            with open(path, "rb") as f:
                self.assertNotIn(PASSWORD.encode(), f.read(), path)

    def test_each_login_failure_shows_its_message_and_empties_the_password(self):
        # Neighbours differ, so each message is a new one on the screen.
        cases = [(429, r"Muitas tentativas"), (400, r"Confira os dados do cadastro"), (401, r"Confira . e-mail e a senha"),
                 (409, r"Confira os dados do cadastro"), (503, r"acesso est. indispon")]
        service = self.service()
        client = self.client(service)
        client.start()
        client.wait_text([r"Acesse sua conta"])
        client.type_text(EMAIL)
        client.key("Tab")
        for status, message in cases:
            with self.subTest(status=status):
                before = len(service.calls("POST", "login"))
                service.control({"answer": {"POST login": {"status": status, "body": "{}", "times": 1}}})
                client.type_text(PASSWORD)
                client.key("Return")
                wait_for(lambda: len(service.calls("POST", "login")) > before, 30, "the login call")
                self.assertEqual(service.calls("POST", "login")[-1]["status"], status)
                client.wait_text([message], name="failure-%d" % status)
        # The field was emptied after each try: pressing Return again sends an empty password.
        before = len(service.calls("POST", "login"))
        client.key("Return")
        wait_for(lambda: len(service.calls("POST", "login")) > before, 30, "a login with the emptied field")
        self.assertEqual(json.loads(service.calls("POST", "login")[-1]["body"])["password"], "")

    def remembered_sign_in(self, keyring):
        service = self.service()
        client = self.client(service, secure=True)
        if keyring:
            ring = Keyring(client.home, client.env["XDG_RUNTIME_DIR"])
            self.keyrings.append(ring)
            client.env["DBUS_SESSION_BUS_ADDRESS"] = ring.address
        client.start()
        client.wait_text([r"Acesse sua conta"])
        client.sign_in(remember=True)
        client.wait_text([r"Conectado como"])
        form = "key in the Secret Service" if keyring else "key file"
        self.assertIn("Service secrets are kept under a " + form, client.log())
        cookie = [c for r in service.calls("POST", "login") for c in r["setCookies"]][0]
        value = re.match(r"ORVO_DERUZ_SESSION=([^;]+)", cookie).group(1)
        self.assertIn("Expires=", cookie)
        client.stop()

        for path in client.files_under_home():
            with open(path, "rb") as f:
                self.assertNotIn(value.encode(), f.read(), "the session cookie lies in clear in " + path)
        self.assertNotIn(value, client.log())
        self.assertNotIn(PASSWORD, client.log())

        before = len(service.calls("GET", "account"))
        client.start()
        client.wait_text([r"Conectado como", r"orvo\.test"], name="restarted")
        account = service.calls("GET", "account")[before:]
        self.assertTrue(any(r["status"] == 200 and value in r["headers"].get("Cookie", "") for r in account))
        client.stop()

        # Sign-in without remember-me: the next start asks again.
        service.control({"expireSessions": True})
        client.start()
        client.wait_text([r"Acesse sua conta"])
        client.sign_in(remember=False)
        client.wait_text([r"Conectado como"])
        client.stop()
        client.start()
        client.wait_text([r"Acesse sua conta", r"Manter meu login"], name="not-remembered")

    def test_remember_me_over_https_with_the_key_file(self):
        self.remembered_sign_in(keyring=False)

    def test_remember_me_over_https_with_the_secret_service(self):
        if shutil.which("gnome-keyring-daemon") is None or shutil.which("dbus-daemon") is None:
            self.skipTest("gnome-keyring-daemon and dbus-daemon are needed")
        self.remembered_sign_in(keyring=True)

    def test_language_follows_the_service_live(self):
        service = self.service("--locale", "en")
        client = self.client(service)
        client.start()
        client.wait_text([r"Access your Orvo Deruz account", r"Keep me signed in"], name="english")
        client.sign_in()
        client.wait_text([r"Signed in as", r"Active plan"], name="english-signed-in")
        service.control({"locale": "pt-BR"})
        client.wait_text([r"Conectado como", r"Plano ativo"], name="portuguese-again")
        service.control({"locale": "en"})
        client.wait_text([r"Signed in as"], name="english-again")

    def test_expired_session_and_bad_plan_answers(self):
        service = self.service()
        client = self.client(service)
        client.start()
        client.wait_text([r"Acesse sua conta"])
        client.sign_in()
        client.wait_text([r"Conectado como", r"Plano ativo"])
        # A malformed or oversized answer keeps the last good state and says so.
        for name, body in (("malformed", '{"active": tru'), ("oversized", '{"pad": "' + "x" * 400000 + '"}'),
                           ("array", "[1, 2]")):
            with self.subTest(answer=name):
                # The bad answer lasts until the notice has been seen, so no read of the screen can miss it.
                service.control({"answer": {"GET plan": {"status": 200, "body": body}}})
                client.wait_text([r"atualizar seu plano", r"Plano ativo", r"Conectado como"], name="plan-" + name)
                service.control({"answer": {"GET plan": None}})
                wait_for(lambda: "atualizar seu plano" not in client.screen_text("plan-recovered-" + name), 60,
                         "the notice to go with the next good answer")
                client.wait_text([r"Plano ativo"], name="plan-recovered-" + name)
        # The service forgets the session: the next plan read answers 401, which ends the sign-in.
        service.control({"expireSessions": True})
        client.wait_text([r"Seu acesso terminou", r"Acesse sua conta"], name="expired")
        self.assertTrue(any(r["status"] == 401 for r in service.calls("GET", "plan")))
        client.wait_log("Service session expired")
        self.assertEqual(client.log().count("Service session expired"), 1, "one expiry, no retry loop")

    def test_create_account_needs_the_terms_box_then_returns_to_sign_in(self):
        service = self.service()
        client = self.client(service)
        client.start()
        client.wait_text([r"Acesse sua conta"])
        # Tab order: e-mail, password, remember box, Entrar, Entrar com Discord, Criar uma conta.
        client.key("Tab", "Tab", "Tab", "Tab", "Tab", "space")
        client.wait_text([r"Nome completo", r"Li e aceito os termos"], name="create")
        # Creating: e-mail, password, name, phone, terms box, Criar conta, Discord, the toggle (focused).
        client.key(*["shift+Tab"] * 7)
        client.type_text("nova@orvo.test")
        client.key("Tab")
        client.type_text("outra-senha-456")
        client.key("Tab")
        client.type_text("Ana Souza")
        client.key("Tab")
        client.type_text("11 99999-0000")
        client.key("Return")
        client.wait_text([r"Aceite os termos para criar a conta"], name="terms-missing")
        self.assertEqual(service.calls("POST", "register"), [], "nothing is sent without the terms box")
        client.key("Tab", "space", "shift+Tab", "Return")
        client.wait_text([r"Conta criada", r"Manter meu login"], name="created")
        register = service.calls("POST", "register")
        self.assertEqual(len(register), 1)
        self.assertEqual(json.loads(register[0]["body"]),
                         {"email": "nova@orvo.test", "password": "outra-senha-456", "name": "Ana Souza",
                          "phone": "11 99999-0000", "termsVersion": "2024-05"})
        self.assertEqual(register[0]["status"], 201)

    def test_discord_sign_up_needs_the_terms_box(self):
        service = self.service()
        service.control({"discord": {"email": "novo.discord@orvo.test", "username": "jogador_orvo",
                                     "states": ["pending", "signup_required"]}})
        client = self.client(service)
        client.start()
        client.wait_text([r"Acesse sua conta"])
        client.key("Tab", "Tab", "Tab", "Tab", "space")
        client.wait_text([r"jogador_orvo", r"novo\.discord@orvo"], name="discord-signup")
        # The terms box has the keyboard: the button alone is refused, ticked it creates the account.
        client.key("Tab", "Return")
        client.wait_text([r"Aceite os termos para criar a conta"], name="discord-signup-terms")
        self.assertEqual(service.calls("POST", "auth/discord/signup"), [])
        client.key("shift+Tab", "space", "Tab", "Return")
        client.wait_text([r"Conectado como", r"novo\.discord@orvo"], name="discord-signed-up")
        signup = service.calls("POST", "auth/discord/signup")
        self.assertEqual(json.loads(signup[0]["body"]), {"phone": "", "termsVersion": "2024-05"})

    def test_a_426_answer_blocks_the_window_with_the_update_notice(self):
        service = self.service()
        service.control({"answer": {"GET account": {"status": 426, "body": "{}"}}})
        client = self.client(service)
        client.start()
        client.wait_text([r"Atualiza..o necess.ria", r"Sua conta e seu plano"], name="update-required")

    def test_discord_sign_in_opens_only_discord(self):
        service = self.service()
        service.control({"discord": {"email": "discord@orvo.test", "states": ["pending", "authenticated"]}})
        client = self.client(service)
        client.start()
        client.wait_text([r"Acesse sua conta"])
        # Tab order: e-mail, password, remember box, Entrar, Entrar com Discord.
        client.key("Tab", "Tab", "Tab", "Tab", "space")
        client.wait_text([r"Conectado como", r"discord@orvo"], name="discord-signed-in")
        opened = wait_for(lambda: os.path.exists(client.opened_path) and open(client.opened_path).read(), 20,
                          "the browser")
        self.assertTrue(opened.startswith("https://discord.com/oauth2/authorize?"), opened)
        self.assertEqual(json.loads(service.calls("POST", "auth/discord/start")[0]["body"]), {"mode": "login"})
        client.stop()

        for url in ("http://discord.com/oauth2/authorize?state=x", "https://discord.com.evil.test/oauth2/authorize?x=1",
                    "https://discord.com/oauth2/authorize", "https://user@discord.com/oauth2/authorize?x=1",
                    "file:///etc/passwd"):
            with self.subTest(url=url):
                if os.path.exists(client.opened_path):
                    os.remove(client.opened_path)
                service.control({"discord": {"url": url}, "expireSessions": True})
                client.start()
                client.wait_text([r"Acesse sua conta"])
                client.key("Tab", "Tab", "Tab", "Tab", "space")
                client.wait_text([r"Discord ainda n"], name="discord-refused")
                client.wait_log("Discord authorisation address refused")
                self.assertFalse(os.path.exists(client.opened_path), "a refused address reached the browser")
                client.stop()


if __name__ == "__main__":
    enter_private_network()
    if not BIN or not SOURCE:
        print("VANTORELL_BIN and VANTORELL_SOURCE_DIR must be set")
        sys.exit(1)
    unittest.main()
