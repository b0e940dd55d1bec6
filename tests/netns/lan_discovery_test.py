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
import base64
import hashlib
import json
import os
import random
import socket
import sys
import time

from netns_lab import STOP_GRACE, WAIT, Lab, Skip, log, quit_all, run, run_lab
from zn_process import TWICE, hashname_for_parts, write_seeds  # on the path netns_lab sets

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
ADDRESS = {"a": "10.77.0.1", "b": "10.77.0.2", "c": "10.77.0.3"}


# --- the flooder --------------------------------------------------------------

def made_up_announcement():
    key = os.urandom(32)
    parts = {"3a": hashlib.sha256(key).hexdigest()}
    return json.dumps({"lan": "zolan", "v": 1, "hashname": hashname_for_parts(parts), "parts": parts,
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

def rss_kb(device, binary):
    """Resident memory of the zolan-node process of a device's session (the
    keyring wrapper and shell around it are not counted)."""
    real = os.path.realpath(binary)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.getsid(int(pid)) != device.proc.pid or os.path.realpath("/proc/%s/exe" % pid) != real:
                continue
            with open("/proc/%s/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except (OSError, ProcessLookupError):
            continue
    raise AssertionError("%s: no zolan-node process found" % device.name)


class LanLab(Lab):
    """a and b on one LAN bridged in c, which also holds the flood sources."""

    def __init__(self, binary, keyring):
        super().__init__(PREFIX, ("a", "b", "c"), tmp_prefix="zl-lan-")
        self.binary = binary
        self.keyring = keyring

    def build(self):
        self.add_namespaces()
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
            self.bridge_member("c", "br0", "v" + role, role, ADDRESS[role])

    def start_in(self, role, name, argv):
        # Each in a session of its own, so that stopping it takes its bus
        # and keyring too.
        return self.start(role, name, argv, start_new_session=True, env=DEVICE_ENV)

    def device(self, role, seeds):
        data = self.path(role)
        os.makedirs(data)
        return self.start_in(role, role, [self.keyring, "sh", "-c", TWICE, self.binary, "run", "--data-dir", data,
                                          "--ip", ADDRESS[role], "--seeds", seeds, "--verbose"])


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
    seed = lab.start_in("c", "seed", [lab.binary, "run", "--identity", key, "--ip", ADDRESS["c"]])
    seeds = write_seeds(lab.path("seeds.json"), [seed])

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
    seed.stop(grace=STOP_GRACE)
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
    before = {d.name: rss_kb(d, lab.binary) for d in (a, b)}
    out = lab.exec_in("c", [sys.executable, os.path.abspath(__file__), "--flood", str(FLOOD_SECONDS),
                            str(FLOOD_RATE)] + FLOOD_SOURCES, timeout=FLOOD_SECONDS + WAIT)
    log("flooder: %s" % out.stdout.strip())
    time.sleep(2)
    after = {d.name: rss_kb(d, lab.binary) for d in (a, b)}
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

    quit_all((a, b))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--flood":
        flood(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:])
        return 0
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    keyring = os.path.abspath(sys.argv[2])
    return run_lab(PREFIX, lambda: LanLab(binary, keyring), scenario, DEADLINE)


if __name__ == "__main__":
    sys.exit(main())
