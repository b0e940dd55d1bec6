#!/usr/bin/env python3
"""Two zolan-node devices that know each other only from an invitation link
become friends and chat, on one LAN with no seed anywhere. Everything runs
in network namespaces made here: a bridge in a hub namespace joins three
member namespaces into one LAN, on veth pairs that never touch the root
namespace:

    a (10.77.0.2) --+
    b (10.77.0.3) --+-- br0 (hub)
    c (10.77.0.4) --+

a makes the link (its paths gathered from its interfaces, no seeds), b
previews and confirms it, a accepts b's request, b says something and a
gets it. c stays idle on the LAN: nobody is told about it, and it must hear
nothing it was not sent.

Needs root and `ip`; exits 77 (skipped) only when the namespaces cannot be
made. Every namespace and process is removed on the way out, also after a
failure, a timeout or a signal; namespaces left behind by a run that was
killed outright are swept at the next start.

usage: invitation_link_test.py PATH/TO/zolan-node PATH/TO/run-with-keyring.sh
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from zn_process import ZolanNodeProcess  # noqa: E402

SKIP = 77
WAIT = float(os.environ.get("ZOLAN_NETNS_TEST_WAIT", "30"))
# ctest's TIMEOUT kills with SIGKILL, which leaves no chance to clean up:
# stop well before it.
DEADLINE = float(os.environ.get("ZOLAN_NETNS_TEST_DEADLINE", "270"))
PORT = 42424

PREFIX = "zlinv"
NS_PATTERN = re.compile(r"^%s-(\d+)-[0-9a-f]+-[A-Za-z]+$" % PREFIX)
ADDRESSES = {"a": "10.77.0.2", "b": "10.77.0.3", "c": "10.77.0.4"}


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
    """Deletes namespaces of earlier runs whose process no longer exists."""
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
    # In the child between fork and exec: the device dies with this script
    # instead of running on in a namespace nobody deletes.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Device(ZolanNodeProcess):
    """One `zolan-node run --data-dir` device inside a namespace, on a
    private session bus and keyring."""

    def __init__(self, argv, name):
        super().__init__(argv, name, WAIT, preexec_fn=_die_with_parent, start_new_session=True)
        self.hashname = "?"

    def wait_ready(self):
        self.ready = self.wait_event(lambda e: e.get("event") == "ready", "ready")
        self.hashname = self.ready["hashname"]

    def ok(self, cmd, timeout=None):
        result = self.request(cmd, timeout)
        assert result.get("ok") is True, (self.name, cmd, result)
        return result

    def stop(self):
        self.kill_group()


class Lab:
    ROLES = ("hub", "a", "b", "c")

    def __init__(self, binary, keyring):
        tag = "%s-%d-%s" % (PREFIX, os.getpid(), secrets.token_hex(3))
        self.binary = binary
        self.keyring = keyring
        self.ns = {role: "%s-%s" % (tag, role) for role in self.ROLES}
        self.made = []
        self.devices = []
        self.tmp = tempfile.TemporaryDirectory(prefix="zl-netns-")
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
        self.ip("hub", "link", "add", "br0", "type", "bridge")
        self.ip("hub", "link", "set", "br0", "up")
        for member, address in ADDRESSES.items():
            port = "p" + member
            run(["ip", "-n", self.ns["hub"], "link", "add", port, "type", "veth",
                 "peer", "name", "eth0", "netns", self.ns[member]])
            self.ip("hub", "link", "set", port, "master", "br0")
            self.ip("hub", "link", "set", port, "up")
            self.ip(member, "addr", "add", address + "/24", "dev", "eth0")
            self.ip(member, "link", "set", "eth0", "up")

    def start_device(self, role, *extra):
        data = os.path.join(self.tmp.name, role)
        os.makedirs(data)
        argv = ["ip", "netns", "exec", self.ns[role], self.keyring, self.binary, "run", "--data-dir", data,
                "--port", str(PORT), "--verbose"] + list(extra)
        device = Device(argv, role)
        self.devices.append(device)  # stopped at the end even if it never gets ready
        device.wait_ready()
        return device

    def close(self):
        with self._lock:
            if self._closed:
                return
            self._closed = True
            for device in self.devices:
                try:
                    device.stop()
                except Exception as e:  # keep going: the namespaces must go
                    log("could not stop %s: %s" % (device.name, e))
            for name in reversed(self.made):
                out = run(["ip", "netns", "del", name], check=False)
                if out.returncode != 0:
                    log("could not delete namespace %s: %s" % (name, out.stderr.strip()))
            self.tmp.cleanup()

    def dump_logs(self):
        for device in self.devices:
            log("---- %s (%s) stderr tail ----" % (device.name, device.hashname))
            sys.stdout.write("".join(device.stderr[-60:]))
            log("---- %s unclaimed events ----" % device.name)
            for e in device.events[-20:]:
                log(json.dumps(e))


def scenario(lab):
    lab.build()
    log("namespaces: %s" % ", ".join(lab.made))

    # a gathers its own paths from its interfaces; b and c are bound.
    a = lab.start_device("a")
    b = lab.start_device("b", "--ip", ADDRESSES["b"])
    c = lab.start_device("c", "--ip", ADDRESSES["c"])
    pa = a.ok({"cmd": "profile", "firstname": "Ada", "lastname": "Quill"})["profile"]
    pb = b.ok({"cmd": "profile", "firstname": "Bo", "lastname": "Reed"})["profile"]

    link = a.ok({"cmd": "invite-link"})["link"]
    text = link[len("zolan:invite/"):]
    document = json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))
    log("a's link (%d characters): device paths %s, %d seeds" % (
        len(link), document["device"]["paths"], len(document["seeds"])))
    assert document["seeds"] == [], "no seed anywhere, yet the link carries %s" % document["seeds"]
    assert {"type": "ipv4", "ip": ADDRESSES["a"], "port": PORT} in document["device"]["paths"], document

    preview = b.ok({"cmd": "open-link", "link": link})["preview"]
    assert preview["profile"] == pa and preview["name"] == "Ada Quill" and preview["group"] == "", preview
    assert b.ok({"cmd": "friends"})["friends"] == [], "the preview changed something"

    opened = b.ok({"cmd": "open-link", "link": link, "confirm": True}, timeout=2 * WAIT)
    assert opened["friend"]["profile"] == pa and opened["friend"]["state"] == 3, opened
    log("b reached a directly and asked for friendship")

    request = a.wait_event(lambda e: e.get("event") == "friend-request", "b's friend request")["friend"]
    assert request["profile"] == pb, request
    a.ok({"cmd": "accept", "friend": pb})
    b.wait_event(lambda e: e.get("event") == "friend" and e["friend"]["profile"] == pa
                 and e["friend"]["state"] == 5, "a's acceptance")
    log("a and b are friends")

    chat = b.ok({"cmd": "chat", "with": [pa]})["chat"]
    said = b.ok({"cmd": "say", "chat": chat, "text": "hello across the LAN"}, timeout=2 * WAIT)["message"]
    got = a.wait_event(lambda e: e.get("event") == "message" and e.get("message") == said, "b's message",
                       timeout=2 * WAIT)
    assert got["text"] == "hello across the LAN", got
    log("b's message reached a")

    for device in (a, b):
        friends = device.ok({"cmd": "friends"})["friends"]
        assert [(f["profile"], f["state"]) for f in friends] == [(pb if device is a else pa, 5)], friends
    lines = c.ok({"cmd": "lines"})["lines"]
    assert lines == [], "c was contacted by someone: %s" % lines

    for device in (a, b, c):
        device.command({"cmd": "quit"})
        code = device.proc.wait(timeout=WAIT)
        assert code == 0, "%s exited with %s after quit" % (device.name, code)


def preflight():
    if os.geteuid() != 0:
        raise Skip("needs root to make network namespaces")
    if not shutil.which("ip"):
        raise Skip("no `ip` on PATH")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary, keyring = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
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
        # A second signal must not cut the clean-up short.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        lab.close()


if __name__ == "__main__":
    sys.exit(main())
