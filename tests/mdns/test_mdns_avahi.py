"""The mDNS querier against a real responder: avahi-daemon publishing "_nvstream._tcp" on port 47989
in one network namespace, the querier (mdns_probe) in another, joined by a veth pair. The namespaces
are made for this test and deleted after it; nothing reaches any other network."""

import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from netns_peers import NamespacePeersTest, in_ns, sh, wait_until  # noqa: E402

PROBE = os.environ.get("MDNS_PROBE", "")
SUFFIX = "%d" % (os.getpid() % 1000000)
NS_PEER = "vtmdns-peer-" + SUFFIX
NS_QUERIER = "vtmdns-query-" + SUFFIX
VETH_PEER = "vmp" + SUFFIX
VETH_QUERIER = "vmq" + SUFFIX
PEER_IPV4 = "10.231.77.1"
OFF_LINK_IPV4 = "192.0.2.7"  # on the peer's loopback: a source outside the link's subnet
QUERIER_IPV4 = "10.231.77.2"
HOSTNAME = "vtpeer" + SUFFIX
INSTANCE = "Mr. Host"  # a dot inside the instance label
PORT = 47989


def malformed_packets():
    """Responses a querier must drop: a name that points at itself, and a record cut short."""
    header = struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0)
    loop = header + b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 120, 4) + b"\x0a\x00\x00\x01"
    header = struct.pack("!HHHHHH", 0, 0x8400, 0, 2, 0, 0)
    short = header + b"\x01x\x00" + struct.pack("!HHIH", 1, 1, 120, 4) + b"\x0a\x00\x00\x01" + b"\x00" * 5
    return [loop, short]


def service_answer(instance):
    """A well-formed announcement of one "_nvstream._tcp" instance, as a responder would send it."""
    from dnslib import DNSHeader, DNSRecord, PTR, QTYPE, RR, SRV
    answer = DNSRecord(DNSHeader(id=0, qr=1, aa=1))
    full = instance + "._nvstream._tcp.local."
    answer.add_answer(RR("_nvstream._tcp.local.", QTYPE.PTR, ttl=120, rdata=PTR(full)))
    answer.add_answer(RR(full, QTYPE.SRV, ttl=120, rdata=SRV(0, 0, PORT, "forged.local.")))
    return answer.pack()


class AvahiPeerTest(NamespacePeersTest):
    dir_prefix = "mdns-avahi-"

    @classmethod
    def set_up_peers(cls):
        cls.make_network()
        cls.start_avahi(NS_PEER, HOSTNAME, VETH_PEER)

    @classmethod
    def make_network(cls):
        cls.make_veth_pair((NS_PEER, VETH_PEER, PEER_IPV4), (NS_QUERIER, VETH_QUERIER, QUERIER_IPV4))
        sh("ip", "-n", NS_PEER, "addr", "add", OFF_LINK_IPV4 + "/32", "dev", "lo")
        # Link-local IPv6 is usable once duplicate address detection has finished.
        for ns, dev in ((NS_PEER, VETH_PEER), (NS_QUERIER, VETH_QUERIER)):
            def ready(ns=ns, dev=dev):
                out = sh("ip", "-n", ns, "-6", "addr", "show", "dev", dev, "scope", "link").stdout
                return "inet6 fe80" in out and "tentative" not in out
            wait_until(ready, 15, "link-local IPv6 on " + dev)

    def publish(self):
        log = self.log_file("publish.log")
        process = self.start(in_ns(NS_PEER, "avahi-publish-service", INSTANCE, "_nvstream._tcp", str(PORT),
                                   "txtkey=1"), env=self.bus_env, stdout=log, stderr=log)
        return process

    def send_from_peer(self, packets):
        """Multicasts (source address, source port, payload) triples from the peer's namespace."""
        script = (
            "import socket\n"
            "for source, port, packet in %r:\n"
            "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(%r))\n"
            "    s.bind((source, port))\n"
            "    s.sendto(packet, ('224.0.0.251', 5353))\n"
            "    s.close()\n" % (packets, PEER_IPV4))
        sh(*in_ns(NS_PEER, "/usr/bin/python3", "-c", script))

    def probe(self, *args, **kwargs):
        return self.start(in_ns(NS_QUERIER, PROBE, *args), **kwargs)

    def read_lines(self, process, until, seconds):
        """Lines of the probe's output until `until` holds for the lines so far."""
        if not hasattr(process, "lines"):
            # A reader thread, so lines that arrive together are not left waiting in a buffer.
            process.lines = queue.Queue()
            threading.Thread(target=lambda: [process.lines.put(line) for line in process.stdout] + [
                process.lines.put(None)], daemon=True).start()
        lines = []
        deadline = time.monotonic() + seconds
        while not until(lines):
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("probe output so far: %r" % lines)
            try:
                line = process.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                self.fail("probe ended early; output so far: %r" % lines)
            lines.append(line.rstrip("\n").split("\t"))
        return lines

    def test_browses_resolves_and_hears_the_goodbye(self):
        stderr_path = self.path("browse.err")
        probe = self.probe("browse", "60", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=self.log_file("browse.err"), text=True)
        time.sleep(1)  # the probe's sockets are bound
        # Malformed answers are dropped with a log line; a well-formed one is only believed from port
        # 5353 and from a sender on the link. "Control" shows the forged answer itself is acceptable.
        self.send_from_peer([(PEER_IPV4, 5353, packet) for packet in malformed_packets()] + [
            (PEER_IPV4, 5354, service_answer("Wrong Port")),
            (OFF_LINK_IPV4, 5353, service_answer("Off Link")),
            (PEER_IPV4, 5353, service_answer("Control")),
        ])
        publisher = self.publish()
        host = HOSTNAME + ".local."

        def resolved(lines):
            addresses = [line[2] for line in lines if line[0] == "address" and line[1] == host]
            return any(":" not in a for a in addresses) and any(a.startswith("fe80:") for a in addresses)
        lines = self.read_lines(probe, resolved, 30)

        added = sorted(line for line in lines if line[0] == "added")
        self.assertEqual(added, [["added", "Control", "forged.local.", str(PORT)],
                                 ["added", INSTANCE, host, str(PORT)]])
        addresses = sorted(line[2] for line in lines if line[0] == "address" and line[1] == host)
        self.assertEqual(len(addresses), 2, lines)
        self.assertEqual(addresses[0], PEER_IPV4)
        # A link-local address is only useful with the interface it was heard on.
        self.assertTrue(addresses[1].endswith("%" + VETH_QUERIER), addresses)
        peer_ipv6 = sh("ip", "-n", NS_PEER, "-6", "addr", "show", "dev", VETH_PEER, "scope", "link").stdout
        self.assertIn("inet6 " + addresses[1].split("%")[0] + "/64", peer_ipv6)

        # avahi withdraws the service with TTL-0 records when its publisher goes away.
        publisher.send_signal(signal.SIGTERM)
        publisher.wait(timeout=10)
        self.read_lines(probe, lambda got: ["removed", INSTANCE] in got, 15)

        probe.stdin.close()
        self.assertEqual(probe.wait(timeout=10), 0)
        with open(stderr_path) as f:
            log = f.read()
        self.assertNotIn("Sanitizer", log)
        dropped = [line for line in log.splitlines() if "dropped a malformed packet" in line]
        self.assertEqual(len(dropped), 2, log)
        self.assertIn("does not point backwards", dropped[0] + dropped[1])
        self.assertIn("truncated record header", dropped[0] + dropped[1])

    def test_one_shot_query_from_a_random_port(self):
        # The responder answers a query from a port other than 5353 by unicast, echoing our id.
        for record_type, expected in (("A", PEER_IPV4), ("AAAA", "fe80:")):
            result = subprocess.run(in_ns(NS_QUERIER, PROBE, "oneshot", HOSTNAME + ".local.", record_type, "10"),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            answers = [line.split("\t") for line in result.stdout.splitlines()]
            self.assertEqual(len(answers), 1, answers)
            self.assertEqual(answers[0][:2], ["answer", record_type])
            self.assertTrue(answers[0][2].startswith(expected), answers)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIP: the mDNS peer test needs root to create network namespaces (CI runs as root)")
        sys.exit(77)
    if not PROBE:
        print("MDNS_PROBE is not set")
        sys.exit(1)
    unittest.main(verbosity=2)
