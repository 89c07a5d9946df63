"""For tests that run real peers in network namespaces of their own: the namespaces joined by a veth
pair, a private system D-Bus and avahi-daemon in one of them. Whatever a test class starts is stopped,
and its namespaces deleted, in tearDownClass; nothing reaches any other network."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from processes import stop_process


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


class NamespacePeersTest(unittest.TestCase):
    """A test class whose peers run in namespaces of its own: set_up_peers (the subclass's) makes them,
    in a scratch directory named with dir_prefix; a failing set-up undoes what it had done."""

    dir_prefix = "netns-peers-"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix=cls.dir_prefix)
        cls.processes = []
        cls.files = []
        cls.namespaces = []
        try:
            cls.set_up_peers()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def set_up_peers(cls):
        raise NotImplementedError

    @classmethod
    def tearDownClass(cls):
        for process in reversed(cls.processes):
            stop_process(process, grace=5)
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
    def make_veth_pair(cls, *ends):
        """Two new namespaces joined by a veth pair; each end is (namespace, device, IPv4 address)."""
        for ns, _, _ in ends:
            sh("ip", "netns", "add", ns)
            cls.namespaces.append(ns)
        (ns_a, dev_a, _), (ns_b, dev_b, _) = ends
        sh("ip", "link", "add", dev_a, "netns", ns_a, "type", "veth", "peer", "name", dev_b, "netns", ns_b)
        for ns, dev, address in ends:
            sh("ip", "-n", ns, "addr", "add", address + "/24", "dev", dev)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "link", "set", dev, "up")

    @classmethod
    def start_avahi(cls, ns, host_name, interface, service=None, ipv6=True):
        """avahi-daemon in `ns` on `interface` only, with a private system D-Bus; `service`, when given, is
        a static service file it announces. Sets cls.bus_env, the environment of the bus's clients.
        ipv6=False announces the IPv4 address alone: for a peer that listens on IPv4 only (otherwise a
        resolver that hears the link-local AAAA record first is sent to an address nobody serves)."""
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
        with open(cls.path("avahi.conf"), "w") as f:
            f.write("""[server]
host-name=%s
use-ipv4=yes
use-ipv6=%s
allow-interfaces=%s
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-aaaa-on-ipv4=%s
""" % (host_name, "yes" if ipv6 else "no", interface, "yes" if ipv6 else "no"))
        cls.bus_env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + bus)
        cls.start(in_ns(ns, "dbus-daemon", "--config-file=" + cls.path("system.conf"), "--nofork"),
                  stdout=subprocess.DEVNULL, stderr=cls.log_file("dbus.log"))
        wait_until(lambda: os.path.exists(bus), 10, "the private D-Bus")
        # avahi keeps its pid file and socket under /run and reads static services from
        # /etc/avahi/services: both are private bind mounts inside its own mount namespace.
        script = 'mount --bind "$0" /run && '
        mounts = [cls.path("run")]
        if service is not None:
            os.makedirs(cls.path("services"))
            with open(cls.path("services/nvstream.service"), "w") as f:
                f.write(service)
            script += 'mount --bind "$1" /etc/avahi/services && '
            mounts.append(cls.path("services"))
        script += 'exec avahi-daemon -f "$%d" --no-drop-root --no-chroot --no-rlimits' % len(mounts)
        cls.start(in_ns(ns, "sh", "-c", script, *mounts, cls.path("avahi.conf")),
                  env=cls.bus_env, stdout=subprocess.DEVNULL, stderr=cls.log_file("avahi.log"))

        def started():
            with open(cls.path("avahi.log")) as f:
                return "Server startup complete" in f.read()
        wait_until(started, 30, "avahi-daemon to start (log: %s)" % cls.path("avahi.log"))
