#!/usr/bin/env python3
"""Two zolan-node processes, each behind its own masquerading NAT router,
reach each other by hashname alone through a seed and talk on a reliable
channel in both directions. Everything runs in network namespaces made
here, on veth pairs that never touch the root namespace:

    a (192.168.1.2) -- lan|natA|pub (198.51.100.2) --+
                                                     | pa 198.51.100.1
                                                    seed (forwards between
                                                     | pb 203.0.113.1   its two
    b (192.168.2.2) -- lan|natB|pub (203.0.113.2) ---+                  segments)

The seed listens on 198.51.100.1 and also routes between the two public
segments, so both NATs reach it and each other's public address; the LAN
addresses are unreachable from outside, as on the internet. The public
segments use documentation ranges, which the nodes rank as non-local.

Needs root, `ip` and `iptables`; exits 77 (skipped) only when the
namespaces or their NAT rules cannot be made. Every namespace and process
is removed on the way out, also after a failure, a timeout or a signal;
namespaces left behind by a run that was killed outright are swept at the
next start.

usage: nat_traversal_test.py PATH/TO/zolan-node
"""
import base64
import json
import os
import sys
import time

from netns_lab import WAIT, Lab, Skip, log, quit_all, run, run_lab
from zn_process import keygen, write_seeds  # on the path netns_lab sets

# ctest's TIMEOUT kills with SIGKILL, which leaves no chance to clean up:
# stop well before it.
DEADLINE = float(os.environ.get("ZOLAN_NETNS_TEST_DEADLINE", "270"))
PORT = 42424
PACKETS = 8

PREFIX = "zlnat"

SEED_IP = "198.51.100.1"
NAT_A_PUBLIC = "198.51.100.2"
NAT_B_PUBLIC = "203.0.113.2"
A_IP = "192.168.1.2"
B_IP = "192.168.2.2"


class NatLab(Lab):
    """Two LANs behind masquerading NATs and a seed between their public
    segments."""

    def __init__(self, binary):
        super().__init__(PREFIX, ("seed", "natA", "natB", "a", "b"))
        self.binary = binary

    def link(self, left, left_if, left_addr, right, right_if, right_addr):
        self.veth(left, left_if, right, right_if)
        self.address(left, left_if, left_addr)
        self.address(right, right_if, right_addr)

    def forward(self, role):
        self.exec_in(role, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])

    def masquerade(self, role, public_if):
        out = self.exec_in(role, ["iptables", "-t", "nat", "-A", "POSTROUTING", "-o", public_if,
                                  "-j", "MASQUERADE"], check=False)
        if out.returncode != 0:
            raise Skip("iptables cannot add a NAT rule in a namespace: %s" % out.stderr.strip())

    def build(self):
        self.add_namespaces()
        self.link("seed", "pa", SEED_IP + "/24", "natA", "pub", NAT_A_PUBLIC + "/24")
        self.link("seed", "pb", "203.0.113.1/24", "natB", "pub", NAT_B_PUBLIC + "/24")
        self.link("natA", "lan", "192.168.1.1/24", "a", "eth0", A_IP + "/24")
        self.link("natB", "lan", "192.168.2.1/24", "b", "eth0", B_IP + "/24")
        self.forward("seed")
        for nat, gateway in (("natA", SEED_IP), ("natB", "203.0.113.1")):
            self.forward(nat)
            self.ip(nat, "route", "add", "default", "via", gateway)
            self.masquerade(nat, "pub")
        self.ip("a", "route", "add", "default", "via", "192.168.1.1")
        self.ip("b", "route", "add", "default", "via", "192.168.2.1")

    def check_isolation(self):
        """The LANs are private: nothing outside them has a route in, so a
        node can only be reached through its NAT's mappings."""
        for role, lan in (("seed", A_IP), ("seed", B_IP)):
            out = run(["ip", "-n", self.ns[role], "route", "get", lan], check=False)
            if out.returncode == 0:
                raise AssertionError("%s has a route to the private address %s: %s" % (
                    role, lan, out.stdout.strip()))

    def start_node(self, role, name, args):
        return self.start(role, name, [self.binary, "run"] + args + ["--verbose"])


def exchange(sender, receiver, tag):
    """Opens a reliable channel sender -> receiver, sends PACKETS packets on
    it and PACKETS back on the same channel; each side must get the other's
    in order, exactly once, bodies intact."""
    first = sender.request({"cmd": "send", "to": receiver.hashname, "type": "zl-test",
                            "json": {"tag": tag, "n": 0}})
    assert first["ok"], "%s could not open a channel to %s: %s" % (sender.name, receiver.name, first)
    ch = first["channel"]
    receiver.wait_event(lambda e: e.get("event") == "channel" and e.get("state") == "open"
                        and e.get("hashname") == sender.hashname and e.get("channel") == ch,
                        "zl-test channel %s open" % ch)

    def body(n, who):
        return (("%s-%d-" % (who, n)).encode() * (n + 1))[:200 * n + 1]

    for n in range(1, PACKETS):
        r = sender.request({"cmd": "send", "to": receiver.hashname, "channel": ch,
                            "json": {"tag": tag, "n": n}, "body": base64.b64encode(body(n, "there")).decode()})
        assert r["ok"], r
    for n in range(PACKETS):
        p = receiver.wait_event(lambda e: e.get("event") == "packet" and e.get("channel") == ch
                                and e["json"].get("tag") == tag, "packet %s %d" % (tag, n))
        assert p["json"]["n"] == n, "out of order at %s: got %s, expected %d" % (receiver.name, p["json"], n)
        assert p["hashname"] == sender.hashname and p["type"] == "zl-test", p
        if n:
            assert base64.b64decode(p["body"]) == body(n, "there"), "body %d changed on the way" % n
    for n in range(PACKETS):
        r = receiver.request({"cmd": "send", "to": sender.hashname, "channel": ch,
                              "json": {"tag": tag + "-back", "n": n},
                              "body": base64.b64encode(body(n + 1, "back")).decode()})
        assert r["ok"], "%s could not answer on channel %s: %s" % (receiver.name, ch, r)
    for n in range(PACKETS):
        p = sender.wait_event(lambda e: e.get("event") == "packet" and e.get("channel") == ch
                              and e["json"].get("tag") == tag + "-back", "answer %s %d" % (tag, n))
        assert p["json"]["n"] == n, "out of order at %s: got %s, expected %d" % (sender.name, p["json"], n)
        assert base64.b64decode(p["body"]) == body(n + 1, "back"), "answer body %d changed on the way" % n
    # Nothing arrives twice.
    extra = [e for e in sender.events + receiver.events
             if e.get("event") == "packet" and e.get("channel") == ch and e["json"].get("tag", "").startswith(tag)]
    assert not extra, "duplicate packets: %s" % extra
    return ch


def scenario(lab):
    lab.build()
    log("namespaces: %s" % ", ".join(lab.made))
    lab.check_isolation()

    ids = {}
    for name in ("seed", "a", "b"):
        ids[name] = keygen(lab.binary, lab.path(name + ".json"), WAIT)

    seed = lab.start_node("seed", "seed",
                          ["--identity", lab.path("seed.json"), "--ip", SEED_IP, "--port", str(PORT)])
    assert seed.hashname == ids["seed"]["hashname"]
    seeds_file = lab.path("seeds.json")
    write_seeds(seeds_file, [seed])

    a = lab.start_node("a", "a", ["--identity", lab.path("a.json"), "--ip", A_IP,
                                          "--port", str(PORT), "--seeds", seeds_file])
    b = lab.start_node("b", "b", ["--identity", lab.path("b.json"), "--ip", B_IP,
                                          "--port", str(PORT), "--seeds", seeds_file])
    for node in (a, b):
        node.wait_event(lambda e: e.get("event") == "line" and e.get("hashname") == seed.hashname,
                        "line to the seed")
        log("%s has a line to the seed" % node.name)

    # The seed sees each node at its NAT's public address, never at its LAN
    # address: the masquerade is really in the way.
    expected = {a.hashname: NAT_A_PUBLIC, b.hashname: NAT_B_PUBLIC}
    lines = []
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        lines = seed.request({"cmd": "lines"})["lines"]
        seen = {l["hashname"]: l["path"] for l in lines}
        if set(expected) <= set(seen):
            break
        time.sleep(0.2)
    log("seed lines: %s" % json.dumps(lines))
    seen = {l["hashname"]: l["path"] for l in lines}
    for hashname, public in expected.items():
        assert hashname in seen, "the seed has no line to %s: %s" % (hashname, lines)
        path = seen[hashname]
        assert isinstance(path, dict) and path.get("ip") == public, \
            "the seed reaches %s on %s, not on its NAT's address %s" % (hashname, path, public)

    # A reaches B knowing nothing but its hashname: through the seed.
    assert b.request({"cmd": "listen", "type": "zl-test"})["ok"]
    assert a.request({"cmd": "listen", "type": "zl-test"})["ok"]
    r = a.request({"cmd": "connect", "peer": {"hashname": b.hashname}})
    assert r["ok"], "a cannot reach b by hashname through the seed: %s" % r.get("error", r)
    b.wait_event(lambda e: e.get("event") == "line" and e.get("hashname") == a.hashname, "line from a")
    log("a and b have a line")

    exchange(a, b, "a-to-b")
    log("a -> b channel: packets crossed both ways")
    exchange(b, a, "b-to-a")
    log("b -> a channel: packets crossed both ways")

    # Whether the pair moved to a direct path or stayed on the relay
    # depends on the NATs; for the log only.
    log("a lines: %s" % json.dumps(a.request({"cmd": "lines"})["lines"]))
    log("b lines: %s" % json.dumps(b.request({"cmd": "lines"})["lines"]))

    quit_all((a, b, seed))


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    return run_lab(PREFIX, lambda: NatLab(binary), scenario, DEADLINE, tools=("ip", "iptables", "sysctl"))


if __name__ == "__main__":
    sys.exit(main())
