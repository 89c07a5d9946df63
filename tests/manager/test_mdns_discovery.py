"""A host found only through mDNS: avahi-daemon announces "_nvstream._tcp" for a simulated host in one
network namespace; the program, in another namespace joined to it by a veth pair, is asked for the host
by a name no resolver knows. The namespaces are made for this test and deleted after it."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("VANTORELL_BIN", "")
SOURCE = os.environ.get("VANTORELL_SOURCE_DIR", "")
PYTHON = os.environ.get("VANTORELL_PYTHON", "/usr/bin/python3")
SKIP = 77

SUFFIX = "%d" % (os.getpid() % 1000000)
NS_HOST = "vtmgr-host-" + SUFFIX
NS_CLIENT = "vtmgr-client-" + SUFFIX
VETH_HOST = "vth" + SUFFIX
VETH_CLIENT = "vtc" + SUFFIX
HOST_IPV4 = "10.231.78.1"
CLIENT_IPV4 = "10.231.78.2"
MDNS_NAME = "vtmgr" + SUFFIX
NOT_PAIRED = ("Computer hostsim has not been paired. Please open Vantorell to pair before retrieving games "
              "list.")


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns] + list(args)


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class MdnsDiscoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mgr-mdns-")
        cls.processes = []
        cls.files = []
        cls.namespaces = []
        try:
            cls.make_network()
            cls.start_host()
            cls.start_avahi()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for process in reversed(cls.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        for f in cls.files:
            f.close()
        for ns in cls.namespaces:
            sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    @classmethod
    def log_file(cls, name):
        f = open(cls.path(name), "w")
        cls.files.append(f)
        return f

    @classmethod
    def start(cls, args, **kwargs):
        process = subprocess.Popen(args, **kwargs)
        cls.processes.append(process)
        return process

    @classmethod
    def make_network(cls):
        for ns in (NS_HOST, NS_CLIENT):
            sh("ip", "netns", "add", ns)
            cls.namespaces.append(ns)
        sh("ip", "link", "add", VETH_HOST, "netns", NS_HOST, "type", "veth", "peer", "name", VETH_CLIENT,
           "netns", NS_CLIENT)
        for ns, dev, address in ((NS_HOST, VETH_HOST, HOST_IPV4), (NS_CLIENT, VETH_CLIENT, CLIENT_IPV4)):
            sh("ip", "-n", ns, "addr", "add", address + "/24", "dev", dev)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "link", "set", dev, "up")

    @classmethod
    def start_host(cls):
        cls.host_log = cls.path("hostsim.log")
        process = cls.start(in_ns(NS_HOST, PYTHON, os.path.join(SOURCE, "tools", "hostsim", "hostsim.py"),
                                  "--bind", HOST_IPV4, "--state-dir", cls.path("hostsim-state"),
                                  "--log", cls.host_log),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = process.stdout.readline()
        if "hostsim ready" not in line:
            raise AssertionError("hostsim did not start: %r" % line)

    @classmethod
    def start_avahi(cls):
        bus = cls.path("bus")
        os.makedirs(cls.path("run"))
        with open(cls.path("system.conf"), "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
""" % bus)
        # The service is announced from a static file, as a host's own responder would.
        os.makedirs(cls.path("services"))
        with open(cls.path("services/nvstream.service"), "w") as f:
            f.write("""<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>Simulated Host</name>
  <service><type>_nvstream._tcp</type><port>47989</port></service>
</service-group>
""")
        with open(cls.path("avahi.conf"), "w") as f:
            f.write("""[server]
host-name=%s
use-ipv4=yes
use-ipv6=yes
allow-interfaces=%s
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
""" % (MDNS_NAME, VETH_HOST))
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + bus)
        cls.start(in_ns(NS_HOST, "dbus-daemon", "--config-file=" + cls.path("system.conf"), "--nofork"),
                  stdout=subprocess.DEVNULL, stderr=cls.log_file("dbus.log"))
        wait_until(lambda: os.path.exists(bus), 10, "the private D-Bus")
        # avahi keeps its pid file and socket under /run and reads static services from /etc/avahi/services:
        # both are private bind mounts inside its own mount namespace.
        cls.start(in_ns(NS_HOST, "sh", "-c",
                        'mount --bind "$0" /run && mount --bind "$1" /etc/avahi/services && '
                        'exec avahi-daemon -f "$2" --no-drop-root --no-chroot --no-rlimits',
                        cls.path("run"), cls.path("services"), cls.path("avahi.conf")),
                  env=env, stdout=subprocess.DEVNULL, stderr=cls.log_file("avahi.log"))

        def started():
            with open(cls.path("avahi.log")) as f:
                return "Server startup complete" in f.read()
        wait_until(started, 30, "avahi-daemon to start")

    def client_env(self):
        home = self.path("home")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_CACHE_HOME=home + "/cache",
                   XDG_DATA_HOME=home + "/data", TMPDIR=home + "/tmp")
        settings_dir = home + "/config/Vantorell Game Streaming Project"
        os.makedirs(settings_dir, exist_ok=True)
        os.makedirs(home + "/tmp", exist_ok=True)
        with open(settings_dir + "/Vantorell.conf", "w") as f:
            f.write("[General]\ncompatorigin=http://127.0.0.1:9\nstunserver=\nconnectiontesthost=\n")
        return env, settings_dir + "/Vantorell.conf"

    def test_host_announced_over_mdns_is_found_and_remembered(self):
        env, settings_path = self.client_env()
        # "hostsim" is the name the host reports; only the mDNS path can lead there.
        result = subprocess.run(in_ns(NS_CLIENT, BIN, "list", "hostsim"), env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=90)
        self.assertEqual(result.returncode, 255, result.stderr[-3000:])
        self.assertIn(NOT_PAIRED + "\n", result.stderr)
        with open(self.host_log) as f:
            self.assertIn("REQUEST http /serverinfo?uniqueid=4837843190BEFFFC", f.read())

        # Added as an mDNS host: its local address is the one avahi announced, and it is kept.
        with open(settings_path) as f:
            settings = f.read()
        self.assertIn("localaddress=%s" % HOST_IPV4, settings)
        self.assertIn("localport=47989", settings)
        self.assertIn("hostname=hostsim", settings)


if __name__ == "__main__":
    if not BIN or not SOURCE:
        print("skipped: VANTORELL_BIN and VANTORELL_SOURCE_DIR are not set")
        sys.exit(SKIP)
    if os.geteuid() != 0 or shutil.which("avahi-daemon") is None or shutil.which("dbus-daemon") is None:
        print("skipped: needs root, avahi-daemon and dbus-daemon")
        sys.exit(SKIP)
    unittest.main()
