"""The host's side of PIN pairing.

The client proves knowledge of the PIN through AES challenges keyed by hash(salt + PIN); both sides
exchange certificates and sign secrets with their private keys; the final stage runs over HTTPS with
both certificates. One pairing runs at a time: another client starting while one is under way is told
the host is busy (an empty "plaincert").

Thread-safe: every entry point takes the pairing lock.
"""

import os
import threading
import time

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from host_state import SAFE_UNIQUEID

# A pairing nobody finishes stops blocking others after this long.
PAIRING_EXPIRY_SECONDS = 60
PIN_WAIT_SECONDS = 90


def _aes_ecb(key, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    ctx = cipher.encryptor() if encrypt else cipher.decryptor()
    data = data[: len(data) - len(data) % 16]
    return ctx.update(data) + ctx.finalize()


def _pad16(data):
    return data + b"\x00" * (-len(data) % 16)


class PairingSession:
    def __init__(self, uniqueid, client_cert_pem, aes_key, hash_name):
        self.uniqueid = uniqueid
        self.client_cert_pem = client_cert_pem
        self.client_cert = x509.load_pem_x509_certificate(client_cert_pem)
        self.aes_key = aes_key
        self.hash_name = hash_name
        self.started = time.monotonic()
        self.server_secret = None
        self.server_challenge = None
        self.client_hash = None
        self.stage = 1

    def digest(self, data):
        algorithm = hashes.SHA256() if self.hash_name == "sha256" else hashes.SHA1()
        h = hashes.Hash(algorithm)
        h.update(data)
        return h.finalize()


class Pairing:
    def __init__(self, state, pin, app_version, force_busy=False, switch_cert_after=False, log=print,
                 pin_file=None):
        self.state = state
        self.pin = pin
        self.pin_file = pin_file
        self.hash_name = "sha256" if int(app_version.split(".")[0] or 0) >= 7 else "sha1"
        self.force_busy = force_busy
        self.switch_cert_after = switch_cert_after
        self.log = log
        self.lock = threading.Lock()
        self.session = None

    def _expire(self):
        if self.session and time.monotonic() - self.session.started > PAIRING_EXPIRY_SECONDS:
            self.log("pairing with %s expired" % self.session.uniqueid)
            self.session = None

    def handle(self, params, over_https, peer_cert_der):
        """Answers one "pair" request: returns the dict of fields of the root element (status 200)."""
        uniqueid = params.get("uniqueid", "")
        if not SAFE_UNIQUEID.match(uniqueid):
            return {"paired": "0"}
        if params.get("phrase") == "getservercert" and self.pin_file:
            self._wait_for_typed_pin()
        with self.lock:
            self._expire()
            if params.get("phrase") == "getservercert":
                return self._get_server_cert(uniqueid, params)
            session = self.session
            if session is None or session.uniqueid != uniqueid:
                self.log("pair request from %s without a pairing under way" % uniqueid)
                return {"paired": "0"}
            try:
                if "clientchallenge" in params:
                    return self._client_challenge(session, bytes.fromhex(params["clientchallenge"]))
                if "serverchallengeresp" in params:
                    return self._server_challenge_response(session, bytes.fromhex(params["serverchallengeresp"]))
                if "clientpairingsecret" in params:
                    return self._client_pairing_secret(session, bytes.fromhex(params["clientpairingsecret"]))
                if params.get("phrase") == "pairchallenge":
                    return self._pair_challenge(session, over_https, peer_cert_der)
            except ValueError as e:
                self.log("bad pairing request: %s" % e)
            self.session = None
            return {"paired": "0"}

    def _wait_for_typed_pin(self):
        """As a host waits for its user: the PIN is whatever appears in the PIN file (read once it exists,
        at most PIN_WAIT_SECONDS later; the file is consumed)."""
        deadline = time.monotonic() + PIN_WAIT_SECONDS
        while time.monotonic() < deadline:
            try:
                with open(self.pin_file) as f:
                    pin = f.read().strip()
            except FileNotFoundError:
                time.sleep(0.1)
                continue
            os.remove(self.pin_file)
            self.log("PIN typed on the host")
            self.pin = pin
            return
        self.log("nobody typed a PIN within %d s" % PIN_WAIT_SECONDS)

    def unpair(self, uniqueid):
        with self.lock:
            if self.session and self.session.uniqueid == uniqueid:
                self.session = None
        self.state.remove_client(uniqueid)
        self.log("unpaired %s" % uniqueid)

    def _get_server_cert(self, uniqueid, params):
        if self.force_busy or (self.session is not None and self.session.uniqueid != uniqueid):
            self.log("refusing pairing with %s: another pairing is under way" % uniqueid)
            return {"paired": "1"}
        salt = bytes.fromhex(params.get("salt", ""))
        client_cert_pem = bytes.fromhex(params.get("clientcert", ""))
        if len(salt) != 16:
            return {"paired": "0"}
        try:
            digest = PairingSession(uniqueid, client_cert_pem, b"", self.hash_name).digest(salt + self.pin.encode())
            self.session = PairingSession(uniqueid, client_cert_pem, digest[:16], self.hash_name)
        except ValueError:
            self.log("pairing refused: unreadable client certificate")
            return {"paired": "0"}
        self.log("pairing stage 1 with %s" % uniqueid)
        return {"paired": "1", "plaincert": self.state.primary_certificate_pem().hex()}

    def _host_cert(self):
        return x509.load_pem_x509_certificate(self.state.primary_certificate_pem())

    def _client_challenge(self, session, encrypted):
        if session.stage != 1:
            raise ValueError("clientchallenge out of order")
        client_challenge = _aes_ecb(session.aes_key, encrypted, False)[:16]
        session.server_secret = os.urandom(16)
        session.server_challenge = os.urandom(16)
        response = session.digest(client_challenge + self._host_cert().signature + session.server_secret)
        session.stage = 2
        plain = _pad16(response + session.server_challenge)
        return {"paired": "1", "challengeresponse": _aes_ecb(session.aes_key, plain, True).hex()}

    def _server_challenge_response(self, session, encrypted):
        if session.stage != 2:
            raise ValueError("serverchallengeresp out of order")
        session.client_hash = _aes_ecb(session.aes_key, encrypted, False)
        signature = self.state.primary_private_key().sign(session.server_secret, padding.PKCS1v15(), hashes.SHA256())
        session.stage = 3
        return {"paired": "1", "pairingsecret": (session.server_secret + signature).hex()}

    def _client_pairing_secret(self, session, data):
        if session.stage != 3 or len(data) <= 16:
            raise ValueError("clientpairingsecret out of order or short")
        client_secret, signature = data[:16], data[16:]
        try:
            session.client_cert.public_key().verify(signature, client_secret, padding.PKCS1v15(), hashes.SHA256())
        except InvalidSignature:
            self.log("pairing with %s: client signature does not verify" % session.uniqueid)
            self.session = None
            return {"paired": "0"}
        expected = session.digest(session.server_challenge + session.client_cert.signature + client_secret)
        if session.client_hash[: len(expected)] != expected:
            self.log("pairing with %s: wrong PIN" % session.uniqueid)
            self.session = None
            return {"paired": "0"}
        # The final stage runs over HTTPS with this certificate, so it is trusted from here on.
        self.state.add_client(session.uniqueid, session.client_cert_pem)
        session.stage = 4
        return {"paired": "1"}

    def _pair_challenge(self, session, over_https, peer_cert_der):
        client_der = session.client_cert.public_bytes(serialization.Encoding.DER)
        if session.stage != 4 or not over_https or peer_cert_der != client_der:
            raise ValueError("pairchallenge out of order, not over HTTPS or from another certificate")
        self.session = None
        self.log("paired with %s" % session.uniqueid)
        if self.switch_cert_after:
            self.state.switch_certificate()
            self.log("switching to the other certificate")
        return {"paired": "1"}
