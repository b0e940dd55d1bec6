#!/usr/bin/env python3
"""Friends on one network find each other with no seed: two zolan-node
devices become friends through a seed, the seed goes away, both restart, and
they find each other through their announcements on the LAN and chat. A
third namespace then floods the LAN with announcements of made-up devices
from forty addresses; the devices' memory stays bounded, their lists of
nearby devices stay at the cap, and they still chat.

Three namespaces joined as one LAN by a bridge that lives in the third:

    a (10.77.0.1) --veth--+
                          br0 (10.77.0.3, flood sources 10.77.0.100-139)  [c]
    b (10.77.0.2) --veth--+

Each device runs under its own session bus and keyring. Needs root and
`ip`; exits 77 (skipped) only when the namespaces cannot be made. Every
namespace and process is removed on the way out, also after a failure, a
timeout or a signal; namespaces of a run killed outright are swept at the
next start.

usage: lan_discovery_test.py PATH/TO/zolan-node PATH/TO/run-with-keyring.sh
       lan_discovery_test.py --flood SECONDS RATE ADDRESS...   (the flooder)
"""
import ctypes
import hashlib
import json
import os
import random
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import base64

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from zn_process import ZolanNodeProcess  # noqa: E402

SKIP = 77
WAIT = float(os.environ.get("ZOLAN_NETNS_TEST_WAIT", "30"))
# Announcements go out every 30 s; two restarted devices may miss each
# other's first one.
MEET = 3 * WAIT
DEADLINE = float(os.environ.get("ZOLAN_NETNS_TEST_DEADLINE", "540"))

GROUP = "239.255.77.18"
GROUP_PORT = 47718
NEARBY_CAP = 32
FLOOD_SECONDS = 10
FLOOD_RATE = 2000
FLOOD_SOURCES = ["10.77.0.%d" % n for n in range(100, 140)]
# Generous: the flood may cost a few buffers, not memory per device heard.
RSS_GROWTH_LIMIT_KB = 16 * 1024
# A sanitizer build holds freed memory back in a quarantine (256 MB by
# default), which would show up as growth under any churn: kept small here so
# that resident memory shows what the program itself keeps.
DEVICE_ENV = dict(os.environ, ASAN_OPTIONS=":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=4", "thread_local_quarantine_size_kb=64"])))

PREFIX = "zllan"
NS_PATTERN = re.compile(r"^%s-(\d+)-[0-9a-f]+-[A-Za-z]+$" % PREFIX)
ADDRESS = {"a": "10.77.0.1", "b": "10.77.0.2", "c": "10.77.0.3"}
# Runs the device, and once it has quit runs it again with the same arguments.
TWICE = '"$0" "$@"; exec "$0" "$@"'


class Skip(Exception):
    pass


def log(text):
    print(text, flush=True)


def run(args, timeout=WAIT, check=True):
    out = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check and out.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(args), out.returncode, out.stderr.strip()))
    return out


# --- the flooder --------------------------------------------------------------

def hashname_of(parts):
    digest = b""
    for csid in sorted(parts):
        digest = hashlib.sha256(digest + csid.encode()).digest()
        digest = hashlib.sha256(digest + parts[csid].encode()).digest()
    return digest.hex()


def made_up_announcement():
    key = os.urandom(32)
    parts = {"3a": hashlib.sha256(key).hexdigest()}
    return json.dumps({"lan": "zolan", "v": 1, "hashname": hashname_of(parts), "parts": parts,
                       "keys": {"3a": base64.b64encode(key).decode()}, "port": random.randint(1024, 65535)},
                      separators=(",", ":")).encode()


def flood(seconds, rate, addresses):
    """Sends `rate` datagrams a second to the group for `seconds`, each from
    one of `addresses`: mostly well-formed announcements of random devices,
    some garbage and some oversized."""
    sockets = []
    for address in addresses:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        sockets.append(s)
    sent = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        tick = time.monotonic()
        for n in range(rate // 10):
            s = sockets[(sent + n) % len(sockets)]
            if n % 10 == 0:
                datagram = b"{" * 3000
            elif n % 10 == 1:
                datagram = os.urandom(200)
            else:
                datagram = made_up_announcement()
            try:
                s.sendto(datagram, (GROUP, GROUP_PORT))
            except OSError:
                pass
        sent += rate // 10
        time.sleep(max(0.0, 0.1 - (time.monotonic() - tick)))
    print("sent %d datagrams" % sent, flush=True)


# --- the lab ------------------------------------------------------------------

def netns_names():
    out = run(["ip", "netns", "list"], check=False)
    return [line.split()[0] for line in out.stdout.splitlines() if line.strip()]


def sweep_stale_namespaces():
    for name in netns_names():
        match = NS_PATTERN.match(name)
        if not match:
            continue
        pid = int(match.group(1))
        if pid == os.getpid():
            continue
        try:
            os.kill(pid, 0)
            continue
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        log("removing stale namespace %s" % name)
        run(["ip", "netns", "del", name], check=False)


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Node(ZolanNodeProcess):
    def __init__(self, argv, name):
        super().__init__(argv, name, WAIT, preexec_fn=_die_with_parent, start_new_session=True, env=DEVICE_ENV)
        self.hashname = "?"
        self.await_ready()

    def await_ready(self):
        self.ready = self.wait_event(lambda e: e.get("event") == "ready", "ready")
        self.hashname = self.ready["hashname"]

    def ok(self, cmd, timeout=None):
        result = self.request(cmd, timeout)
        assert result.get("ok") is True, (self.name, cmd, result)
        return result

    def friend_event(self, profile, what, predicate, timeout=None):
        return self.wait_event(lambda e: e.get("event") == "friend" and e["friend"]["profile"] == profile
                               and predicate(e["friend"]), what, timeout)

    def rss_kb(self, binary):
        """Resident memory of the zolan-node process of this session (the
        keyring wrapper and shell around it are not counted)."""
        real = os.path.realpath(binary)
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                if os.getsid(int(pid)) != self.proc.pid or os.path.realpath("/proc/%s/exe" % pid) != real:
                    continue
                with open("/proc/%s/status" % pid) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            return int(line.split()[1])
            except (OSError, ProcessLookupError):
                continue
        raise AssertionError("%s: no zolan-node process found" % self.name)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            self.kill_group()
            self.proc.wait(timeout=WAIT)


class Lab:
    ROLES = ("a", "b", "c")

    def __init__(self, binary, keyring):
        tag = "%s-%d-%s" % (PREFIX, os.getpid(), secrets.token_hex(3))
        self.ns = {role: "%s-%s" % (tag, role) for role in self.ROLES}
        self.binary = binary
        self.keyring = keyring
        self.made = []
        self.nodes = []
        self.tmp = tempfile.TemporaryDirectory(prefix="zl-lan-")
        self._lock = threading.Lock()
        self._closed = False

    def ip(self, role, *args):
        run(["ip", "-n", self.ns[role]] + list(args))

    def build(self):
        for role in self.ROLES:
            out = run(["ip", "netns", "add", self.ns[role]], check=False)
            if out.returncode != 0:
                raise Skip("cannot make network namespace %s: %s" % (self.ns[role], out.stderr.strip()))
            self.made.append(self.ns[role])
            self.ip(role, "link", "set", "lo", "up")
        # The bridge floods multicast to every port: no snooping querier is
        # needed on this small LAN.
        out = run(["ip", "-n", self.ns["c"], "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"],
                  check=False)
        if out.returncode != 0:
            raise Skip("cannot make a bridge in a namespace: %s" % out.stderr.strip())
        self.ip("c", "addr", "add", ADDRESS["c"] + "/24", "dev", "br0")
        for source in FLOOD_SOURCES:
            self.ip("c", "addr", "add", source + "/24", "dev", "br0")
        self.ip("c", "link", "set", "br0", "up")
        for role in ("a", "b"):
            port = "v" + role
            run(["ip", "-n", self.ns["c"], "link", "add", port, "type", "veth",
                 "peer", "name", "eth0", "netns", self.ns[role]])
            self.ip("c", "link", "set", port, "master", "br0")
            self.ip("c", "link", "set", port, "up")
            self.ip(role, "addr", "add", ADDRESS[role] + "/24", "dev", "eth0")
            self.ip(role, "link", "set", "eth0", "up")

    def path(self, *parts):
        return os.path.join(self.tmp.name, *parts)

    def start(self, role, name, argv):
        node = None
        node = Node(["ip", "netns", "exec", self.ns[role]] + argv, name)
        self.nodes.append(node)
        return node

    def device(self, role, seeds):
        data = self.path(role)
        os.makedirs(data)
        return self.start(role, role, [self.keyring, "sh", "-c", TWICE, self.binary, "run", "--data-dir", data,
                                       "--ip", ADDRESS[role], "--seeds", seeds, "--verbose"])

    def exec_in(self, role, argv, timeout):
        return run(["ip", "netns", "exec", self.ns[role]] + argv, timeout=timeout)

    def close(self):
        with self._lock:
            if self._closed:
                return
            self._closed = True
            for node in self.nodes:
                try:
                    node.stop()
                except Exception as e:
                    log("could not stop %s: %s" % (node.name, e))
            for name in reversed(self.made):
                out = run(["ip", "netns", "del", name], check=False)
                if out.returncode != 0:
                    log("could not delete namespace %s: %s" % (name, out.stderr.strip()))
            self.tmp.cleanup()

    def dump_logs(self):
        for node in self.nodes:
            log("---- %s (%s) stderr tail ----" % (node.name, node.hashname))
            sys.stdout.write("".join(node.stderr[-40:]))
            log("---- %s unclaimed events ----" % node.name)
            for e in node.events[-15:]:
                log(json.dumps(e))


# --- the scenario -------------------------------------------------------------

def chat(sender, receiver, chat_id, text):
    message = sender.ok({"cmd": "say", "chat": chat_id, "text": text})["message"]
    shown = receiver.wait_event(lambda e: e.get("event") == "message" and e.get("message") == message,
                                "%s's message %r" % (sender.name, text))
    assert shown["text"] == text and not shown["own"], shown


def scenario(lab):
    lab.build()
    log("namespaces: %s" % ", ".join(lab.made))

    # A seed in c, only to make a and b friends.
    key = lab.path("seed.json")
    run([lab.binary, "keygen", "--out", key])
    seed = lab.start("c", "seed", [lab.binary, "run", "--identity", key, "--ip", ADDRESS["c"]])
    seeds = lab.path("seeds.json")
    with open(seeds, "w") as f:
        json.dump({seed.hashname: {k: seed.ready[k] for k in ("paths", "parts", "keys")}}, f)

    a = lab.device("a", seeds)
    b = lab.device("b", seeds)
    for device in (a, b):
        device.wait_event(lambda e: e.get("event") == "status" and e.get("status") == 2, "switch online")
    pa = a.ok({"cmd": "profile", "firstname": "Ada"})["profile"]
    pb = b.ok({"cmd": "profile", "firstname": "Bo"})["profile"]
    a.ok({"cmd": "lookup", "device": b.hashname}, timeout=WAIT)
    a.ok({"cmd": "request", "friend": pb})
    b.wait_event(lambda e: e.get("event") == "friend-request", "the friend request")
    b.ok({"cmd": "accept", "friend": pa})
    a.friend_event(pb, "b's acceptance", lambda f: f["state"] == 5)
    log("a and b are friends (through the seed)")

    # The seed goes; both restart with nothing but a dead seed on record.
    seed.stop()
    for device in (a, b):
        device.ok({"cmd": "quit"})
    for device in (a, b):
        device.events.clear()
        device.await_ready()
    log("seed stopped, a and b restarted")
    started = time.monotonic()
    a.friend_event(pb, "b online again, found on the LAN", lambda f: f["presence"] == "online", timeout=MEET)
    b.friend_event(pa, "a online again, found on the LAN", lambda f: f["presence"] == "online", timeout=MEET)
    log("a and b found each other without a seed in %.1f s" % (time.monotonic() - started))
    heard = [d.name for d in (a, b) if any("heard on the local network" in line for line in d.stderr)]
    assert heard, "neither device reports hearing the other's announcement"
    chat_id = a.ok({"cmd": "chat", "with": [pb]})["chat"]
    chat(a, b, chat_id, "found you on the LAN")
    chat(b, a, chat_id, "hello neighbour")
    log("a and b chatted")

    for device in (a, b):
        nearby = device.ok({"cmd": "nearby"})
        assert nearby["discovering"] is True, nearby
        assert all(d["hashname"] not in (a.hashname, b.hashname) for d in nearby["devices"]), \
            "a friend or itself listed as a stranger: %s" % nearby

    # The flood.
    before = {d.name: d.rss_kb(lab.binary) for d in (a, b)}
    out = lab.exec_in("c", [sys.executable, os.path.abspath(__file__), "--flood", str(FLOOD_SECONDS),
                            str(FLOOD_RATE)] + FLOOD_SOURCES, timeout=FLOOD_SECONDS + WAIT)
    log("flooder: %s" % out.stdout.strip())
    time.sleep(2)
    after = {d.name: d.rss_kb(lab.binary) for d in (a, b)}
    log("resident memory before/after the flood (KiB): %s / %s" % (before, after))
    for device in (a, b):
        growth = after[device.name] - before[device.name]
        assert growth < RSS_GROWTH_LIMIT_KB, "%s grew by %d KiB under the flood" % (device.name, growth)
        nearby = device.ok({"cmd": "nearby"})["devices"]
        log("%s lists %d nearby devices" % (device.name, len(nearby)))
        assert len(nearby) == NEARBY_CAP, "%s lists %d nearby devices, not the cap %d" % (
            device.name, len(nearby), NEARBY_CAP)
        assert all(d["ip"] in FLOOD_SOURCES for d in nearby), nearby
    chat(a, b, chat_id, "still here after the flood")
    log("a and b still chat after the flood")

    # Off means off: the list goes and nothing is heard.
    assert a.ok({"cmd": "discover", "on": False})["discovering"] is False
    nearby = a.ok({"cmd": "nearby"})
    assert nearby == dict(nearby, discovering=False, devices=[]), nearby

    for device in (a, b):
        device.command({"cmd": "quit"})
        code = device.proc.wait(timeout=WAIT)
        assert code == 0, "%s exited with %s after quit" % (device.name, code)


def preflight():
    if os.geteuid() != 0:
        raise Skip("needs root to make network namespaces")
    if not shutil.which("ip"):
        raise Skip("no `ip` on PATH")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--flood":
        flood(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:])
        return 0
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    keyring = os.path.abspath(sys.argv[2])
    try:
        preflight()
    except Skip as e:
        log("SKIP: %s" % e)
        return SKIP
    sweep_stale_namespaces()
    lab = Lab(binary, keyring)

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
        scenario(lab)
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
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        lab.close()


if __name__ == "__main__":
    sys.exit(main())
