"""A host found only through mDNS: avahi-daemon announces "_nvstream._tcp" for a simulated host in one
network namespace; the program, in another namespace joined to it by a veth pair, is asked for the host
by a name no resolver knows. The namespaces are made for this test and deleted after it."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from client_settings import OUTSIDE_ENDPOINTS  # noqa: E402
from netns_peers import NamespacePeersTest, in_ns  # noqa: E402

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


class MdnsDiscoveryTest(NamespacePeersTest):
    dir_prefix = "mgr-mdns-"

    @classmethod
    def set_up_peers(cls):
        cls.make_veth_pair((NS_HOST, VETH_HOST, HOST_IPV4), (NS_CLIENT, VETH_CLIENT, CLIENT_IPV4))
        cls.start_host()
        # The service is announced from a static file, as a host's own responder would.
        cls.start_avahi(NS_HOST, MDNS_NAME, VETH_HOST, service="""<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>Simulated Host</name>
  <service><type>_nvstream._tcp</type><port>47989</port></service>
</service-group>
""", ipv6=False)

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

    def client_env(self):
        home = self.path("home")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_CACHE_HOME=home + "/cache",
                   XDG_DATA_HOME=home + "/data", TMPDIR=home + "/tmp")
        settings_dir = home + "/config/Vantorell Game Streaming Project"
        os.makedirs(settings_dir, exist_ok=True)
        os.makedirs(home + "/tmp", exist_ok=True)
        with open(settings_dir + "/Vantorell.conf", "w") as f:
            f.write("[General]\nstunserver=\nconnectiontesthost=\n" + OUTSIDE_ENDPOINTS)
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
