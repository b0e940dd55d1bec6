"""A lab of network namespaces for the process tests that need a network of
their own: namespaces named after the running test (so that those of a run
killed outright are swept at the next start), veth pairs and bridges made
directly inside them (nothing appears in the root namespace), zolan-node
processes started inside them that die with the test, and a harness that
tears all of it down after a pass, a failure, a timeout or a signal.

Needs root and `ip`; a test exits 77 (skipped) only when the namespaces
cannot be made."""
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
# A namespace node is stopped with SIGTERM first, killed after this long.
STOP_GRACE = 5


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


def sweep_stale_namespaces(prefix):
    """Deletes namespaces of earlier runs whose process no longer exists
    (a run killed outright cannot clean up after itself)."""
    pattern = re.compile(r"^%s-(\d+)-[0-9a-f]+-[A-Za-z]+$" % re.escape(prefix))
    for name in netns_names():
        match = pattern.match(name)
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


def preflight(tools):
    if os.geteuid() != 0:
        raise Skip("needs root to make network namespaces")
    for tool in tools:
        if not shutil.which(tool):
            raise Skip("no `%s` on PATH" % tool)


class Lab:
    """The namespaces (one a role), links and processes of one run; `close`
    removes all of them and may be called any number of times, from any
    thread."""

    def __init__(self, prefix, roles, tmp_prefix="zl-netns-"):
        tag = "%s-%d-%s" % (prefix, os.getpid(), secrets.token_hex(3))
        self.roles = roles
        self.ns = {role: "%s-%s" % (tag, role) for role in roles}
        self.made = []
        self.nodes = []
        self.tmp = tempfile.TemporaryDirectory(prefix=tmp_prefix)
        self._lock = threading.Lock()
        self._closed = False

    # --- building -------------------------------------------------------

    def ip(self, role, *args):
        run(["ip", "-n", self.ns[role]] + list(args))

    def exec_in(self, role, argv, timeout=WAIT, check=True):
        return run(["ip", "netns", "exec", self.ns[role]] + list(argv), timeout=timeout, check=check)

    def add_namespaces(self):
        for role in self.roles:
            out = run(["ip", "netns", "add", self.ns[role]], check=False)
            if out.returncode != 0:
                raise Skip("cannot make network namespace %s: %s" % (self.ns[role], out.stderr.strip()))
            self.made.append(self.ns[role])
            self.ip(role, "link", "set", "lo", "up")

    def veth(self, left, left_if, right, right_if):
        # Both ends are created directly in their namespaces: nothing of
        # the test ever appears in the root namespace.
        run(["ip", "-n", self.ns[left], "link", "add", left_if, "type", "veth",
             "peer", "name", right_if, "netns", self.ns[right]])

    def address(self, role, interface, address):
        """Gives `interface` of `role` an address (with its prefix) and
        brings it up."""
        self.ip(role, "addr", "add", address, "dev", interface)
        self.ip(role, "link", "set", interface, "up")

    def bridge_member(self, hub, bridge, port, member, address):
        """Joins `member` to `bridge` in `hub` on a veth pair: `port` on the
        bridge, eth0 with `address`/24 in the member."""
        self.veth(hub, port, member, "eth0")
        self.ip(hub, "link", "set", port, "master", bridge)
        self.ip(hub, "link", "set", port, "up")
        self.address(member, "eth0", address + "/24")

    # --- processes ------------------------------------------------------

    def start(self, role, name, argv, **popen_args):
        """Starts `argv` in the namespace of `role` and waits for its
        `ready`; it is stopped at the end even if it never gets there."""
        node = ZolanNodeProcess(["ip", "netns", "exec", self.ns[role]] + argv, name, WAIT,
                                preexec_fn=_die_with_parent, **popen_args)
        self.nodes.append(node)
        node.await_ready()
        return node

    def path(self, *parts):
        return os.path.join(self.tmp.name, *parts)

    # --- tearing down ---------------------------------------------------

    def close(self):
        with self._lock:
            if self._closed:
                return
            self._closed = True
            for node in self.nodes:
                try:
                    node.stop(grace=STOP_GRACE)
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

    def dump_logs(self, stderr_lines=60, event_lines=20):
        for node in self.nodes:
            log("---- %s (%s) stderr tail ----" % (node.name, node.hashname))
            sys.stdout.write("".join(node.stderr[-stderr_lines:]))
            log("---- %s unclaimed events ----" % node.name)
            for e in node.events[-event_lines:]:
                log(json.dumps(e))


def quit_all(nodes):
    """Asks every node to quit; each must exit with 0."""
    for node in nodes:
        code = node.quit()
        assert code == 0, "%s exited with %s after quit" % (node.name, code)


def run_lab(prefix, make_lab, scenario, deadline, tools=("ip",)):
    """Runs `scenario(lab)` on a fresh lab and returns the exit code: 0 on a
    pass, 1 on a failure, SKIP where the namespaces cannot be made. ctest's
    TIMEOUT kills with SIGKILL, which leaves no chance to clean up: a
    watchdog fails the run after `deadline` seconds, well before it."""
    try:
        preflight(tools)
    except Skip as e:
        log("SKIP: %s" % e)
        return SKIP
    sweep_stale_namespaces(prefix)
    lab = make_lab()

    def on_signal(signum, _frame):
        raise SystemExit("stopped by signal %d" % signum)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)

    def watchdog():
        log("FAIL: no result within %ss; cleaning up" % deadline)
        lab.dump_logs()
        lab.close()
        os._exit(1)

    timer = threading.Timer(deadline, watchdog)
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
