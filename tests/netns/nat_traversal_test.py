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
import ctypes
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from zn_process import ZolanNodeProcess  # noqa: E402

SKIP = 77
WAIT = float(os.environ.get("ZOLAN_NETNS_TEST_WAIT", "30"))
# ctest's TIMEOUT kills with SIGKILL, which leaves no chance to clean up:
# stop well before it.
DEADLINE = float(os.environ.get("ZOLAN_NETNS_TEST_DEADLINE", "270"))
PORT = 42424
PACKETS = 8

PREFIX = "zlnat"
NS_PATTERN = re.compile(r"^%s-(\d+)-[0-9a-f]+-[A-Za-z]+$" % PREFIX)

SEED_IP = "198.51.100.1"
NAT_A_PUBLIC = "198.51.100.2"
NAT_B_PUBLIC = "203.0.113.2"
A_IP = "192.168.1.2"
B_IP = "192.168.2.2"


class Skip(Exception):
    pass


def log(text):
    print(text, flush=True)


def run(args, timeout=WAIT, check=True):
    out = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check and out.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(args), out.returncode, out.stderr.strip()))
    return out


def netns_names():
    out = run(["ip", "netns", "list"], check=False)
    return [line.split()[0] for line in out.stdout.splitlines() if line.strip()]


def sweep_stale_namespaces():
    """Deletes namespaces of earlier runs whose process no longer exists
    (a run killed outright cannot clean up after itself)."""
    for name in netns_names():
        match = NS_PATTERN.match(name)
        if not match:
            continue
        pid = int(match.group(1))
        if pid == os.getpid():
            continue
        try:
            os.kill(pid, 0)
            continue  # still running: not ours to touch
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        log("removing stale namespace %s" % name)
        run(["ip", "netns", "del", name], check=False)


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Runs in the child between fork and exec: the node is killed if this
    # script dies without cleaning up (SIGKILL on a timeout), instead of
    # running on in a namespace nobody deletes.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Node(ZolanNodeProcess):
    """One `zolan-node run` process inside a namespace."""

    def __init__(self, binary, namespace, name, args):
        super().__init__(["ip", "netns", "exec", namespace, binary, "run"] + args, name, WAIT,
                         preexec_fn=_die_with_parent)
        self.ready = None
        self.hashname = "?"

    def wait_ready(self):
        self.ready = self.wait_event(lambda e: e.get("event") == "ready", "ready")
        self.hashname = self.ready["hashname"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=WAIT)


class Lab:
    """The namespaces, links, NAT rules and processes of one run; `close`
    removes all of them and may be called any number of times, from any
    thread."""

    ROLES = ("seed", "natA", "natB", "a", "b")

    def __init__(self):
        tag = "%s-%d-%s" % (PREFIX, os.getpid(), secrets.token_hex(3))
        self.ns = {role: "%s-%s" % (tag, role) for role in self.ROLES}
        self.made = []
        self.nodes = []
        self.tmp = tempfile.TemporaryDirectory(prefix="zl-netns-")
        self._lock = threading.Lock()
        self._closed = False

    # --- building -------------------------------------------------------

    def ip(self, role, *args):
        run(["ip", "-n", self.ns[role]] + list(args))

    def exec_in(self, role, *args, check=True):
        return run(["ip", "netns", "exec", self.ns[role]] + list(args), check=check)

    def add_namespaces(self):
        for role in self.ROLES:
            out = run(["ip", "netns", "add", self.ns[role]], check=False)
            if out.returncode != 0:
                raise Skip("cannot make network namespace %s: %s" % (self.ns[role], out.stderr.strip()))
            self.made.append(self.ns[role])
            self.ip(role, "link", "set", "lo", "up")

    def link(self, left, left_if, left_addr, right, right_if, right_addr):
        # Both ends are created directly in their namespaces: nothing of
        # this test ever appears in the root namespace.
        run(["ip", "-n", self.ns[left], "link", "add", left_if, "type", "veth",
             "peer", "name", right_if, "netns", self.ns[right]])
        for role, name, addr in ((left, left_if, left_addr), (right, right_if, right_addr)):
            self.ip(role, "addr", "add", addr, "dev", name)
            self.ip(role, "link", "set", name, "up")

    def forward(self, role):
        self.exec_in(role, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")

    def masquerade(self, role, public_if):
        out = self.exec_in(role, "iptables", "-t", "nat", "-A", "POSTROUTING", "-o", public_if,
                           "-j", "MASQUERADE", check=False)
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

    def start_node(self, binary, role, name, args):
        node = Node(binary, self.ns[role], name, args + ["--verbose"])
        self.nodes.append(node)  # stopped at the end even if it never gets ready
        node.wait_ready()
        return node

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    # --- tearing down ---------------------------------------------------

    def close(self):
        with self._lock:
            if self._closed:
                return
            self._closed = True
            for node in self.nodes:
                try:
                    node.stop()
                except Exception as e:  # keep going: the namespaces must go
                    log("could not stop %s: %s" % (node.name, e))
            for name in reversed(self.made):
                out = run(["ip", "netns", "del", name], check=False)
                if out.returncode != 0:
                    log("could not delete namespace %s: %s" % (name, out.stderr.strip()))
            left = [n for n in netns_names() if n in self.made]
            if left:
                log("namespaces left behind: %s" % left)
            self.tmp.cleanup()

    def dump_logs(self):
        for node in self.nodes:
            log("---- %s (%s) stderr tail ----" % (node.name, node.hashname))
            sys.stdout.write("".join(node.stderr[-60:]))
            log("---- %s unclaimed events ----" % node.name)
            for e in node.events[-20:]:
                log(json.dumps(e))


def keygen(binary, path):
    out = run([binary, "keygen", "--out", path])
    return json.loads(out.stdout)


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


def scenario(lab, binary):
    lab.build()
    log("namespaces: %s" % ", ".join(lab.made))
    lab.check_isolation()

    ids = {}
    for name in ("seed", "a", "b"):
        ids[name] = keygen(binary, lab.path(name + ".json"))

    seed = lab.start_node(binary, "seed", "seed",
                          ["--identity", lab.path("seed.json"), "--ip", SEED_IP, "--port", str(PORT)])
    assert seed.hashname == ids["seed"]["hashname"]
    seeds_file = lab.path("seeds.json")
    with open(seeds_file, "w") as f:
        json.dump({seed.hashname: {k: seed.ready[k] for k in ("paths", "parts", "keys")}}, f)

    a = lab.start_node(binary, "a", "a", ["--identity", lab.path("a.json"), "--ip", A_IP,
                                          "--port", str(PORT), "--seeds", seeds_file])
    b = lab.start_node(binary, "b", "b", ["--identity", lab.path("b.json"), "--ip", B_IP,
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

    for node in (a, b, seed):
        node.command({"cmd": "quit"})
        code = node.proc.wait(timeout=WAIT)
        assert code == 0, "%s exited with %s after quit" % (node.name, code)


def preflight():
    if os.geteuid() != 0:
        raise Skip("needs root to make network namespaces")
    for tool in ("ip", "iptables", "sysctl"):
        if not shutil.which(tool):
            raise Skip("no `%s` on PATH" % tool)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    try:
        preflight()
    except Skip as e:
        log("SKIP: %s" % e)
        return SKIP
    sweep_stale_namespaces()

    lab = Lab()

    def on_signal(signum, _frame):
        raise SystemExit("stopped by signal %d" % signum)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)

    def watchdog():
        log("FAIL: no result within %ss; cleaning up" % DEADLINE)
        lab.dump_logs()
        lab.close()
        os._exit(1)

    timer = threading.Timer(DEADLINE, watchdog)
    timer.daemon = True
    timer.start()
    try:
        scenario(lab, binary)
        log("PASS")
        return 0
    except Skip as e:
        log("SKIP: %s" % e)
        return SKIP
    except (AssertionError, subprocess.SubprocessError, OSError, KeyError, ValueError) as e:
        log("FAIL: %s" % e)
        lab.dump_logs()
        return 1
    finally:
        timer.cancel()
        # A second signal must not cut the clean-up short.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        lab.close()


if __name__ == "__main__":
    sys.exit(main())
