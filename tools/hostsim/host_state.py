"""What the simulated host knows: its identity and certificates, its paired clients, its apps and the
running game. Everything that must survive a restart lives in the state directory.

Thread-safe: the HTTP and HTTPS servers answer on many threads; every method takes the state lock.
"""

import datetime
import json
import os
import re
import secrets
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

SAFE_UNIQUEID = re.compile(r"^[0-9A-Za-z-]{1,64}$")


def make_certificate(common_name):
    """A fresh RSA-2048 key and a self-signed certificate, both as PEM bytes."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.utcnow()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=7300))
        .sign(key, hashes.SHA256())
    )
    key_pem = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    return cert.public_bytes(serialization.Encoding.PEM), key_pem


class App:
    def __init__(self, app_id, title, hdr=False, app_collector=False):
        self.app_id = app_id
        self.title = title
        self.hdr = hdr
        self.app_collector = app_collector


DEFAULT_APPS = [
    App(881448767, "Desktop"),
    App(1001, "Lunar Rally", hdr=True),
    App(1002, "Cave Diver", app_collector=True),
]


class HostState:
    def __init__(self, state_dir, apps=None):
        self.lock = threading.RLock()
        self.state_dir = state_dir
        os.makedirs(state_dir, exist_ok=True)
        self.apps = list(apps or DEFAULT_APPS)
        self.running_game = 0
        # Fields of the last launch or resume request, in the order they arrived, for the streaming side.
        self.last_launch = None
        self._load()

    # --- persistence -------------------------------------------------------------------------------

    def _path(self, name):
        return os.path.join(self.state_dir, name)

    def _load(self):
        info_path = self._path("host.json")
        if os.path.exists(info_path):
            with open(info_path) as f:
                self.info = json.load(f)
        else:
            self.info = {"uniqueid": secrets.token_hex(8).upper(), "cert_switched": False}
        for prefix, cn in (("", "NVIDIA GameStream Server"), ("alt-", "NVIDIA GameStream Server")):
            if not os.path.exists(self._path(prefix + "cert.pem")):
                cert_pem, key_pem = make_certificate(cn)
                self._write(prefix + "key.pem", key_pem, 0o600)
                self._write(prefix + "cert.pem", cert_pem, 0o644)
        clients_path = self._path("clients.json")
        self.clients = {}
        if os.path.exists(clients_path):
            with open(clients_path) as f:
                self.clients = json.load(f)
        self._save()

    def _write(self, name, data, mode):
        path = self._path(name)
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)

    def _save(self):
        self._write("host.json", json.dumps(self.info, indent=1).encode(), 0o644)
        self._write("clients.json", json.dumps(self.clients, indent=1).encode(), 0o644)

    # --- identity ----------------------------------------------------------------------------------

    @property
    def uniqueid(self):
        return self.info["uniqueid"]

    def certificate_files(self, alternate):
        prefix = "alt-" if alternate else ""
        return self._path(prefix + "cert.pem"), self._path(prefix + "key.pem")

    def primary_certificate_pem(self):
        with open(self._path("cert.pem"), "rb") as f:
            return f.read()

    def primary_private_key(self):
        with open(self._path("key.pem"), "rb") as f:
            return serialization.load_pem_private_key(f.read(), password=None)

    def cert_switched(self):
        with self.lock:
            return bool(self.info.get("cert_switched"))

    def switch_certificate(self):
        with self.lock:
            self.info["cert_switched"] = True
            self._save()

    # --- paired clients ----------------------------------------------------------------------------

    def add_client(self, uniqueid, cert_pem):
        with self.lock:
            self.clients[uniqueid] = cert_pem.decode("ascii")
            self._save()

    def remove_client(self, uniqueid):
        with self.lock:
            if self.clients.pop(uniqueid, None) is not None:
                self._save()

    def client_certificates_pem(self):
        with self.lock:
            return "".join(self.clients.values())

    def is_paired_uniqueid(self, uniqueid):
        with self.lock:
            return uniqueid in self.clients

    def is_paired_certificate(self, der):
        """True when this DER certificate belongs to a paired client."""
        if not der:
            return False
        with self.lock:
            for pem in self.clients.values():
                cert = x509.load_pem_x509_certificate(pem.encode("ascii"))
                if cert.public_bytes(serialization.Encoding.DER) == der:
                    return True
        return False

    def app(self, app_id):
        for app in self.apps:
            if app.app_id == app_id:
                return app
        return None
