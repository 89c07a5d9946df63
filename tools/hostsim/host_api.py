"""The host's HTTP and HTTPS control API: "serverinfo", "applist", "appasset", "launch", "resume",
"cancel", "pair" and "unpair", each a GET of "/<command>?<query>" answered with an XML document whose
root element carries the status. Faults can be injected per command (see Faults).

Thread-safe: each connection is answered on its own thread.
"""

import os
import socket
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape, quoteattr

from boxart import box_art_for

NOT_AUTHORIZED = (401, "The client is not authorized. Certificate verification failed.")
# Commands that only a paired client may use, and only over HTTPS.
PAIRED_COMMANDS = ("applist", "appasset", "launch", "resume", "cancel")


class Faults:
    """Misbehaviour asked for on the command line, keyed by command name."""

    def __init__(self):
        self.status = {}  # command -> (code, message): answered in the XML root
        self.http_status = {}  # command -> HTTP status code with an empty body
        self.redirect = {}  # command -> URL: answered with 302 and this Location
        self.huge = {}  # command -> size in bytes of a body of spaces it is answered with
        self.malformed = set()  # commands answered with broken XML
        self.no_root = set()  # commands answered without a "root" element
        self.slow = {}  # command -> seconds to wait before answering
        self.raw = {}  # command -> file whose bytes are the whole answer
        self.cancel_keeps_running = False


def xml_answer(fields, status_code=200, status_message=None):
    parts = ['<?xml version="1.0" encoding="utf-8"?>\n<root status_code="%d"' % status_code]
    if status_message is not None:
        parts.append(" status_message=%s" % quoteattr(status_message))
    parts.append(">")
    for name, value in fields:
        if isinstance(value, list):
            parts.append("<%s>%s</%s>" % (name, "".join(value), name))
        else:
            parts.append("<%s>%s</%s>" % (name, escape(str(value)), name))
    parts.append("</root>\n")
    return "".join(parts).encode("utf-8")


class HostApi:
    def __init__(self, state, pairing, options, faults, log):
        self.state = state
        self.pairing = pairing
        self.options = options
        self.faults = faults
        self.log = log
        self.http_port = 0
        self.https_port = 0
        # Called with the launch fields (an ordered list of pairs) on every launch or resume, and with no
        # arguments on every cancel: the streaming side hooks in here.
        self.launch_listeners = []
        self.cancel_listeners = []

    # --- TLS ---------------------------------------------------------------------------------------

    def tls_context(self):
        """A context for one connection: the host certificate (or the other one once switched) and the
        paired clients' certificates as the only ones trusted. A client presenting any other certificate
        fails the handshake."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert_file, key_file = self.state.certificate_files(self.state.cert_switched())
        ctx.load_cert_chain(cert_file, key_file)
        if self.options.tls12:
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        trusted = self.state.client_certificates_pem()
        if trusted:
            ctx.load_verify_locations(cadata=trusted)
        ctx.verify_mode = ssl.CERT_OPTIONAL
        return ctx

    # --- answers -----------------------------------------------------------------------------------

    def answer(self, command, params, over_https, peer_cert_der):
        """Returns (HTTP status, content type, body) for one request."""
        faults = self.faults
        if command in faults.slow:
            time.sleep(faults.slow[command])
        if command in faults.http_status:
            return faults.http_status[command], "text/plain", b""
        if command in faults.redirect:
            return 302, "text/plain", b""
        if command in faults.huge:
            return 200, "application/xml", b" " * faults.huge[command]
        if command in faults.raw:
            with open(faults.raw[command], "rb") as f:
                return 200, "application/xml", f.read()
        if command in faults.malformed:
            return 200, "application/xml", b'<?xml version="1.0" encoding="utf-8"?>\n<root status_code="200"'
        if command in faults.no_root:
            return 200, "application/xml", b'<?xml version="1.0" encoding="utf-8"?>\n<answer status_code="200"/>\n'
        if command in faults.status:
            code, message = faults.status[command]
            return 200, "application/xml", xml_answer([], code, message)

        values = dict(params)
        paired_cert = over_https and self.state.is_paired_certificate(peer_cert_der)
        if command in PAIRED_COMMANDS and not paired_cert:
            return 200, "application/xml", xml_answer([], *NOT_AUTHORIZED)

        if command == "serverinfo":
            paired = paired_cert if over_https else self.state.is_paired_uniqueid(values.get("uniqueid", ""))
            return 200, "application/xml", self.server_info(paired)
        if command == "applist":
            return 200, "application/xml", self.app_list()
        if command == "appasset":
            app = self.state.app(_int(values.get("appid")))
            if app is None:
                return 200, "application/xml", xml_answer([], 404, "No such app")
            return 200, "image/png", box_art_for(app.app_id)
        if command in ("launch", "resume"):
            return 200, "application/xml", self.launch(command, params)
        if command == "cancel":
            return 200, "application/xml", self.cancel()
        if command == "pair":
            fields = self.pairing.handle(values, over_https, peer_cert_der)
            return 200, "application/xml", xml_answer(list(fields.items()))
        if command == "unpair":
            self.pairing.unpair(values.get("uniqueid", ""))
            return 200, "application/xml", xml_answer([])
        return 404, "text/plain", b""

    def server_info(self, paired):
        opts = self.options
        with self.state.lock:
            running = self.state.running_game
        prefix = "MJOLNIR_STATE" if opts.nvidia else "HOSTSIM"
        modes = [
            "<DisplayMode><Width>%d</Width><Height>%d</Height><RefreshRate>%d</RefreshRate></DisplayMode>" % m
            for m in ((3840, 2160, 60), (1920, 1080, 120), (1280, 720, 60))
        ]
        fields = [
            ("hostname", opts.hostname),
            ("appversion", opts.appversion),
            ("GfeVersion", opts.gfe_version),
            ("uniqueid", self.state.uniqueid),
            ("HttpsPort", self.https_port),
            ("ExternalPort", opts.external_port or self.http_port),
            ("MaxLumaPixelsHEVC", opts.max_luma_pixels_hevc),
            ("mac", opts.mac),
            ("LocalIP", opts.local_ip or opts.bind),
        ]
        if opts.external_ip:
            fields.append(("ExternalIP", opts.external_ip))
        fields += [
            ("ServerCodecModeSupport", opts.codec_mode_support),
            ("PairStatus", "1" if paired else "0"),
            ("currentgame", running),
            ("state", prefix + ("_SERVER_BUSY" if running else "_SERVER_FREE")),
            ("gputype", opts.gpu),
            ("SupportedDisplayMode", modes),
        ]
        return xml_answer(fields)

    def app_list(self):
        apps = []
        for app in self.state.apps:
            apps.append(
                "<App><IsHdrSupported>%d</IsHdrSupported><AppTitle>%s</AppTitle><ID>%d</ID>"
                "<IsAppCollectorGame>%d</IsAppCollectorGame></App>"
                % (app.hdr, escape(app.title), app.app_id, app.app_collector)
            )
        return ('<?xml version="1.0" encoding="utf-8"?>\n<root status_code="200">%s</root>\n' % "".join(apps)).encode()

    def launch(self, command, params):
        values = dict(params)
        app_id = _int(values.get("appid"))
        if self.state.app(app_id) is None:
            return xml_answer([], 404, "No such app")
        with self.state.lock:
            self.state.running_game = app_id
            self.state.last_launch = list(params)
        for listener in self.launch_listeners:
            listener(list(params))
        key = "gamesession" if command == "launch" else "resume"
        return xml_answer([(key, 1), ("sessionUrl0", self.options.rtsp_url)])

    def cancel(self):
        if not self.faults.cancel_keeps_running:
            with self.state.lock:
                self.state.running_game = 0
        for listener in self.cancel_listeners:
            listener()
        return xml_answer([("cancel", 1)])


def _int(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return 0


class HostRequestHandler(BaseHTTPRequestHandler):
    server_version = "hostsim/1"

    def do_GET(self):
        api = self.server.api
        url = urllib.parse.urlsplit(self.path)
        command = url.path.lstrip("/")
        params = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        scheme = "https" if self.server.tls else "http"
        peer_der = self.connection.getpeercert(binary_form=True) if self.server.tls else None
        api.log("REQUEST %s %s" % (scheme, self.path))
        try:
            status, content_type, body = api.answer(command, params, self.server.tls, peer_der)
        except Exception as e:  # a broken request must not take the host down
            api.log("error answering %s: %r" % (command, e))
            status, content_type, body = 500, "text/plain", b""
        try:
            self.send_response(status)
            if status == 302 and command in api.faults.redirect:
                self.send_header("Location", api.faults.redirect[command])
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, fmt, *args):
        pass


class HostHttpServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, api, tls):
        self.api = api
        self.tls = tls
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, HostRequestHandler)

    def finish_request(self, request, client_address):
        if not self.tls:
            return super().finish_request(request, client_address)
        request.settimeout(30)
        try:
            wrapped = self.api.tls_context().wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.api.log("TLS handshake with %s failed: %s" % (client_address[0], e))
            return None
        try:
            self.RequestHandlerClass(wrapped, client_address, self)
        finally:
            try:
                wrapped.close()
            except OSError:
                pass
        return None


def start_servers(api, bind, http_port, https_port):
    """Starts both servers on background threads; returns them (the ports are then known)."""
    http = HostHttpServer((bind, http_port), api, tls=False)
    https = HostHttpServer((bind, https_port), api, tls=True)
    api.http_port = http.server_address[1]
    api.https_port = https.server_address[1]
    for server in (http, https):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    return http, https


def load_raw(spec):
    command, _, path = spec.partition("=")
    if not os.path.exists(path):
        raise ValueError("no such file: %s" % path)
    return command, path
