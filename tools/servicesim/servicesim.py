#!/usr/bin/python3
"""servicesim: a simulated Orvo Deruz web service for tests and for trying the client by hand.

It imports nothing of the client. It serves the JSON API under /api/ over HTTP and HTTPS (its own test
CA, made at start and written to the state directory), keeps accounts, sessions and CSRF tokens, and can
be told to misbehave through a control listener (see README.md). Every request is written to the request
log as one JSON line."""

import argparse
import datetime
import http.server
import json
import os
import secrets
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from machine_timeline import MachineTimeline  # noqa: E402
import releases  # noqa: E402

COOKIE = "ORVO_DERUZ_SESSION"


class State:
    """Everything the service knows; one lock guards it all (requests run on threads of their own)."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.accounts = {}
        for entry in args.account:
            email, _, password = entry.partition(":")
            self.accounts[email.strip().lower()] = {"password": password, "name": "Conta de teste", "phone": "",
                                                    "plan": {"active": True, "expiresAt": int(time.time()) + 30 * 86400,
                                                             "name": "Mensal"}}
        self.sessions = {}          # session id -> {"email", "expires" (None for a browser-session cookie)}
        self.csrf = {}              # token -> issue time (monotonic)
        self.csrf_ttl = args.csrf_ttl
        self.terms_version = "2024-05"
        self.locale = args.locale
        self.releases = releases.Releases()
        self.release = {"minimumVersion": args.minimum_version, "latestVersion": args.latest_version,
                        "sha256": self.releases.sha256}
        self.remember_seconds = args.remember_seconds
        # Scripted answers: path -> {"status", "body" (raw text), "delay", "times" (None = every time)}.
        self.script = {}
        self.delays = {}
        self.discord = {"url": "https://discord.com/oauth2/authorize?client_id=1&response_type=code&state=sim",
                        "states": ["pending", "authenticated"], "email": "", "username": "orvo_discord"}
        self.discord_polls = 0
        self.received = {}          # "METHOD path" -> requests that arrived
        self.machine = MachineTimeline(args.machine_host, args.host_pin_file or "")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "servicesim/1"

    def log_message(self, *args):  # the request log replaces the default stderr lines
        pass

    # --- plumbing -------------------------------------------------------------------------------

    @property
    def state(self):
        return self.server.state

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _cookie_session(self):
        raw = self.headers.get("Cookie") or ""
        for part in raw.split(";"):
            name, _, value = part.strip().partition("=")
            if name == COOKIE:
                return value
        return ""

    def _log(self, status, body):
        entry = {"time": time.time(), "scheme": self.server.scheme, "method": self.command, "path": self.path,
                 "headers": {k: v for k, v in self.headers.items()}, "body": body.decode("utf-8", "replace"),
                 "status": status, "setCookies": getattr(self, "sent_cookies", [])}
        with self.server.log_lock:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def _send(self, status, payload=None, raw=None, cookies=(), content_type="application/json"):
        data = raw if raw is not None else (json.dumps(payload).encode() if payload is not None else b"")
        self.send_response(status)
        if data:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.sent_cookies = list(cookies)
        for cookie in cookies:
            self.send_header("Set-Cookie", cookie)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        return status

    def _session_cookie(self, session_id, expires):
        parts = ["%s=%s" % (COOKIE, session_id), "Path=/", "HttpOnly", "SameSite=Lax"]
        if self.server.scheme == "https":
            parts.append("Secure")
        if expires is not None:
            when = datetime.datetime.fromtimestamp(expires, datetime.timezone.utc)
            parts.append("Expires=" + when.strftime("%a, %d %b %Y %H:%M:%S GMT"))
        return "; ".join(parts)

    def _clear_cookie(self):
        return "%s=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly" % COOKIE

    def _account(self):
        """The signed-in account's e-mail, or "" when the cookie names no live session."""
        session_id = self._cookie_session()
        with self.state.lock:
            session = self.state.sessions.get(session_id)
            if not session:
                return ""
            if session["expires"] is not None and session["expires"] < time.time():
                del self.state.sessions[session_id]
                return ""
            return session["email"]

    def _csrf_ok(self):
        token = self.headers.get("X-CSRF-Token") or ""
        with self.state.lock:
            issued = self.state.csrf.pop(token, None)  # single use
        return issued is not None and time.monotonic() - issued <= self.state.csrf_ttl

    def _json_body(self, body):
        try:
            value = json.loads(body.decode("utf-8")) if body else {}
        except (ValueError, UnicodeDecodeError):
            return None
        return value if isinstance(value, dict) else None

    # --- dispatch -------------------------------------------------------------------------------

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def _dispatch(self, method):
        self.sent_cookies = []
        path = urllib.parse.urlsplit(self.path).path
        if releases.owns(path):  # installer and speed test: large bodies, logged without them
            status = 500
            try:
                status = releases.answer(self, method, self.path)
            finally:
                self._log(status, b"")
            return
        body = self._read_body()
        status = 500
        try:
            status = self._answer(method, path, body)
        finally:
            self._log(status, body)

    def _scripted(self, key):
        with self.state.lock:
            entry = self.state.script.get(key)
            if entry is None:
                return None
            if entry.get("times") is not None:
                entry["times"] -= 1
                if entry["times"] <= 0:
                    del self.state.script[key]
            return dict(entry)

    def _answer(self, method, path, body):
        if path.startswith("/downloads/"):
            return self._downloads(path)
        if not path.startswith("/api/"):
            return self._send(404, {"error": "not_found"})
        name = path[len("/api/"):]
        key = method + " " + name
        with self.state.lock:  # counted on arrival, so a test knows a delayed answer is under way
            self.state.received[key] = self.state.received.get(key, 0) + 1
        entry = self._scripted(key)
        delay = (entry or {}).get("delay", self.state.delays.get(key, 0))
        if delay:
            time.sleep(delay)
        if entry is not None and ("status" in entry or "body" in entry):
            raw = entry.get("body")
            return self._send(entry.get("status", 200), raw=raw.encode() if raw is not None else b"")
        handler = ROUTES.get(key)
        if handler is None:
            return self._send(404, {"error": "not_found"})
        if method == "POST":
            if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
                return self._send(415, {"error": "json_required"})
            if not self._csrf_ok():
                return self._send(403, {"error": "csrf"})
            payload = self._json_body(body)
            if payload is None:
                return self._send(400, {"error": "bad_json"})
            return handler(self, payload)
        return handler(self)

    # --- API ------------------------------------------------------------------------------------

    def api_csrf(self):
        token = secrets.token_urlsafe(24)
        with self.state.lock:
            self.state.csrf[token] = time.monotonic()
            return self._send(200, {"token": token, "termsVersion": self.state.terms_version})

    def api_account(self):
        email = self._account()
        if not email:
            return self._send(401, {"error": "unauthenticated"})
        return self._send(200, {"email": email})

    def api_locale(self):
        with self.state.lock:
            return self._send(200, {"language": self.state.locale})

    def api_release(self):
        with self.state.lock:
            return self._send(200, {"windows": dict(self.state.release)})

    def api_plan(self):
        email = self._account()
        if not email:
            return self._send(401, {"error": "unauthenticated"})
        with self.state.lock:
            plan = dict(self.state.accounts.get(email, {}).get("plan") or {"active": False})
        return self._send(200, plan)

    def api_login(self, payload):
        email = str(payload.get("email", "")).strip().lower()
        password = payload.get("password")
        with self.state.lock:
            account = self.state.accounts.get(email)
            if account is None or account["password"] != password:
                return self._send(401, {"error": "invalid_credentials"})
            session_id = secrets.token_urlsafe(32)
            expires = int(time.time()) + self.state.remember_seconds if payload.get("remember") is True else None
            self.state.sessions[session_id] = {"email": email, "expires": expires}
        return self._send(200, {"ok": True}, cookies=[self._session_cookie(session_id, expires)])

    def api_register(self, payload):
        email = str(payload.get("email", "")).strip().lower()
        password = payload.get("password")
        if not email or "@" not in email or not isinstance(password, str) or not 8 <= len(password) <= 128:
            return self._send(400, {"error": "invalid"})
        with self.state.lock:
            if not payload.get("termsVersion") or payload.get("termsVersion") != self.state.terms_version:
                return self._send(400, {"error": "terms"})
            if email in self.state.accounts:
                return self._send(409, {"error": "exists"})
            self.state.accounts[email] = {"password": password, "name": payload.get("name", ""),
                                          "phone": payload.get("phone", ""), "plan": {"active": False}}
        return self._send(201, {"ok": True})

    def api_logout(self, payload):
        session_id = self._cookie_session()
        with self.state.lock:
            known = self.state.sessions.pop(session_id, None)
        if known is None:
            return self._send(401, {"error": "unauthenticated"}, cookies=[self._clear_cookie()])
        return self._send(200, {"ok": True}, cookies=[self._clear_cookie()])

    def api_discord_start(self, payload):
        if payload.get("mode") not in ("login", "link"):
            return self._send(400, {"error": "mode"})
        with self.state.lock:
            self.state.discord_polls = 0
            return self._send(200, {"url": self.state.discord["url"]})

    def api_discord_status(self, payload):
        with self.state.lock:
            states = self.state.discord["states"]
            current = states[min(self.state.discord_polls, len(states) - 1)]
            self.state.discord_polls += 1
            email = self.state.discord["email"]
            answer = {"state": current, "email": email, "username": self.state.discord["username"],
                      "termsVersion": self.state.terms_version}
            cookies = []
            if current == "authenticated" and email:
                session_id = secrets.token_urlsafe(32)
                self.state.sessions[session_id] = {"email": email, "expires": None}
                cookies.append(self._session_cookie(session_id, None))
        return self._send(200, answer, cookies=cookies)

    def api_discord_signup(self, payload):
        with self.state.lock:
            if payload.get("termsVersion") != self.state.terms_version:
                return self._send(400, {"error": "terms"})
            email = self.state.discord["email"] or "discord@example.test"
            self.state.accounts.setdefault(email, {"password": secrets.token_hex(8), "name": "", "phone": "",
                                                   "plan": {"active": False}})
            session_id = secrets.token_urlsafe(32)
            self.state.sessions[session_id] = {"email": email, "expires": None}
        return self._send(200, {"email": email}, cookies=[self._session_cookie(session_id, None)])

    def _downloads(self, path):
        if path == "/downloads/updates.json":
            return self._send(200, [])
        if path == "/downloads/OrvoDeruz-Setup.exe":
            return self._send(200, raw=b"MZ servicesim installer\n", content_type="application/octet-stream")
        return self._send(404, {"error": "not_found"})


ROUTES = {
    "GET csrf": Handler.api_csrf,
    "GET account": Handler.api_account,
    "GET client/locale": Handler.api_locale,
    "GET client/release": Handler.api_release,
    "GET plan": Handler.api_plan,
    "POST login": Handler.api_login,
    "POST register": Handler.api_register,
    "POST logout": Handler.api_logout,
    "POST auth/discord/start": Handler.api_discord_start,
    "POST auth/discord/status": Handler.api_discord_status,
    "POST auth/discord/signup": Handler.api_discord_signup,
}


# --- the machine ------------------------------------------------------------------------------------

def _machine_call(handler, call):
    """Answers a machine call with call(timeline, origin) -> (status, payload) for a signed-in account."""
    if not handler._account():
        return handler._send(401, {"error": "unauthenticated"})
    origin = "%s://%s" % (handler.server.scheme, handler.headers.get("Host", "127.0.0.1"))
    with handler.state.lock:
        status, payload = call(handler.state.machine, origin)
    return handler._send(status, payload)


def _visit(payload):
    return str(payload.get("visit", ""))


ROUTES.update({
    "GET machine": lambda h: _machine_call(h, lambda m, o: (200, m.record())),
    "POST machine/start": lambda h, p: _machine_call(h, lambda m, o: (200, m.start(_visit(p)))),
    "POST machine/heartbeat": lambda h, p: _machine_call(h, lambda m, o: (200, m.heartbeat(_visit(p)))),
    "POST machine/leave": lambda h, p: _machine_call(h, lambda m, o: (200, m.leave(_visit(p)))),
    "POST machine/stop": lambda h, p: _machine_call(h, lambda m, o: (200, m.stop())),
    "GET machine/access": lambda h: _machine_call(h, lambda m, o: (200, m.access(o, False))),
    "POST machine/access": lambda h, p: _machine_call(h, lambda m, o: (200, m.access(o, True))),
    "POST machine/access/renew": lambda h, p: _machine_call(h, lambda m, o: m.renew(o)),
    "POST machine/onboarding/complete": lambda h, p: _machine_call(
        h, lambda m, o: (m.onboarding_complete(), (204, None))[1]),
})


class ControlHandler(http.server.BaseHTTPRequestHandler):
    """POST /script with a JSON object changes the service's behaviour; GET /state shows it."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, payload):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        state = self.server.state
        with state.lock:
            self._reply(200, {"locale": state.locale, "sessions": len(state.sessions),
                              "accounts": sorted(state.accounts), "script": state.script,
                              "machine": state.machine.state(), "received": dict(state.received)})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            command = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            return self._reply(400, {"error": "bad_json"})
        state = self.server.state
        with state.lock:
            if "locale" in command:
                state.locale = command["locale"]
            if "answer" in command:      # {"answer": {"POST login": {"status": 429, "body": "...", "times": 1}}}
                for key, entry in command["answer"].items():
                    if entry is None:
                        state.script.pop(key, None)
                    else:
                        state.script[key] = dict(entry)
            if "delay" in command:       # {"delay": {"GET account": 3}}
                state.delays.update(command["delay"])
            if "csrfTtl" in command:
                state.csrf_ttl = float(command["csrfTtl"])
            if "account" in command:     # {"account": {"email": .., "password": .., "plan": {..}}}
                account = command["account"]
                state.accounts[account["email"].lower()] = {
                    "password": account.get("password", ""), "name": account.get("name", ""), "phone": "",
                    "plan": account.get("plan", {"active": False})}
            if "expireSessions" in command:
                state.sessions.clear()
            if "discord" in command:
                state.discord.update(command["discord"])
            if "release" in command:
                state.release.update(command["release"])
            if "machine" in command:     # a record answered as it is; null returns to the timeline
                state.machine.set_fixed(command["machine"])
            if "timeline" in command:    # {"timeline": {"queue": 3, "queueStepSeconds": 2, "host": ..}}
                state.machine.configure(command["timeline"])
            if "pin" in command:         # the PIN a person typed on the website, handed to the host
                if not state.machine.type_pin(command["pin"]):
                    return self._reply(409, {"error": "no_host_pin_file"})
            if "download" in command and "size" in command["download"]:
                state.release["sha256"] = None  # set below, from the new installer
        state.releases.control(command)
        with state.lock:
            if state.release.get("sha256") is None:
                state.release["sha256"] = state.releases.sha256
        self._reply(200, {"ok": True})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_test_ca(state_dir):
    """A CA and a server certificate for 127.0.0.1, ::1 and localhost; the CA is written for the client."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "servicesim test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.IPAddress(ipaddress.ip_address("::1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {name: os.path.join(state_dir, name) for name in ("ca.pem", "server.pem", "server-key.pem")}
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.pem"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(os.open(paths["server-key.pem"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--http-port", type=int, default=0, help="0 picks a free port; -1 turns HTTP off")
    parser.add_argument("--https-port", type=int, default=0, help="0 picks a free port; -1 turns HTTPS off")
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--log", help="request log (JSON lines); default STATE_DIR/requests.jsonl")
    parser.add_argument("--account", action="append", default=[], help="EMAIL:PASSWORD with an active plan")
    parser.add_argument("--locale", default="pt-BR")
    parser.add_argument("--csrf-ttl", type=float, default=600.0, help="seconds a CSRF token stays good")
    parser.add_argument("--remember-seconds", type=int, default=30 * 86400)
    parser.add_argument("--minimum-version", default="6.3.4")
    parser.add_argument("--latest-version", default="6.3.4")
    parser.add_argument("--machine-host", default="100.100.1.2", help="the ready machine's private address")
    parser.add_argument("--host-pin-file", help="where a PIN typed on the website goes (hostsim --pin-file)")
    args = parser.parse_args()

    os.makedirs(args.state_dir, exist_ok=True)
    state = State(args)
    log_path = args.log or os.path.join(args.state_dir, "requests.jsonl")
    log_lock = threading.Lock()
    servers = []

    def serve(port, scheme, handler=Handler):
        server = Server((args.bind, port), handler)
        server.state, server.scheme, server.log_path, server.log_lock = state, scheme, log_path, log_lock
        if scheme == "https":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(paths["server.pem"], paths["server-key.pem"])
            server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server.server_address[1]

    paths = make_test_ca(args.state_dir) if args.https_port >= 0 else {"ca.pem": ""}
    http_port = serve(args.http_port, "http") if args.http_port >= 0 else -1
    https_port = serve(args.https_port, "https") if args.https_port >= 0 else -1
    control_port = serve(args.control_port, "control", ControlHandler)
    print("servicesim ready http=%d https=%d control=%d ca=%s" % (http_port, https_port, control_port,
                                                                   paths["ca.pem"]), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    for server in servers:
        server.shutdown()


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    main()
