"""One running `zolan-node run` process, as the process tests drive it: JSON
events read on a thread into a queue, standard error kept for failure
reports, JSON commands written to standard input. Beside it the pieces the
process tests share: a workspace that owns a test's temporary folder and
processes, key files, seed lists, free ports and small pictures."""
import hashlib
import json
import os
import signal
import queue
import socket
import struct
import subprocess
import tempfile
import threading
import time
import zlib

# Runs the node, and once it has ended runs it again with the same arguments
# (a keyring session outlives the first run).
TWICE = '"$0" "$@"; exec "$0" "$@"'
DEVICE_STATUS_ONLINE = 2
FRIEND_STATE_FRIEND = 5


class ZolanNodeProcess:
    def __init__(self, argv, name, wait, **popen_args):
        self.name = name
        self.wait = wait
        self.events = []
        self.stderr = []
        self.queue = queue.Queue()
        self.ready = None
        self.hashname = "?"
        self._next_id = 0
        self._own_session = bool(popen_args.get("start_new_session"))
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1, **popen_args)
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._drain_stderr, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.queue.put(json.loads(line))
            except ValueError:
                self.queue.put({"event": "<not json>", "line": line})
        self.queue.put(None)

    def _drain_stderr(self):
        for line in self.proc.stderr:
            self.stderr.append(line)

    # --- talking to the node ---------------------------------------------

    def command(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def request(self, cmd, timeout=None):
        self._next_id += 1
        cmd = dict(cmd, id="%s-%d" % (self.name, self._next_id))
        self.command(cmd)
        return self.wait_event(lambda e: e.get("event") == "result" and e.get("id") == cmd["id"],
                               "result of %s" % json.dumps(cmd), timeout)

    def ok(self, cmd, timeout=None):
        """The result of a command that must succeed."""
        result = self.request(cmd, timeout)
        assert result.get("ok") is True, (self.name, cmd, result)
        return result

    def refused(self, cmd, timeout=None):
        """The result of a command that must be refused with a reason."""
        result = self.request(cmd, timeout)
        assert result.get("ok") is False and result.get("error"), (self.name, cmd, result)
        return result

    # --- waiting for events ----------------------------------------------

    def wait_event(self, predicate, what, timeout=None):
        """The first event (already seen or arriving within `timeout`) that
        matches; events that do not match are kept for later waits."""
        timeout = self.wait if timeout is None else timeout
        for e in self.events:
            if predicate(e):
                self.events.remove(e)
                return e
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%s: no %s within %ss; unclaimed events %s; stderr tail %s" % (
                    self.name, what, timeout, self.events[-10:], "".join(self.stderr[-15:])))
            try:
                e = self.queue.get(timeout=left)
            except queue.Empty:
                continue
            if e is None:
                raise AssertionError("%s exited (%s) waiting for %s; stderr tail %s" % (
                    self.name, self.proc.poll(), what, "".join(self.stderr[-15:])))
            if predicate(e):
                return e
            self.events.append(e)

    def event(self, name, what, predicate=lambda e: True, timeout=None):
        """The first event called `name` that matches `predicate`."""
        return self.wait_event(lambda e: e.get("event") == name and predicate(e), what, timeout)

    def await_ready(self):
        """Waits for the node's `ready` (again after a restart in the same
        session) and keeps its description."""
        self.ready = self.event("ready", "ready")
        self.hashname = self.ready["hashname"]
        return self.ready

    def online(self):
        self.event("status", "switch online", lambda e: e.get("status") == DEVICE_STATUS_ONLINE)

    def friend_event(self, profile, what, predicate, timeout=None):
        """The first `friend` event of `profile` whose friend matches."""
        return self.event("friend", what, lambda e: e["friend"]["profile"] == profile and predicate(e["friend"]),
                          timeout)

    def description(self):
        return {k: self.ready[k] for k in ("hashname", "parts", "keys", "paths")}

    # --- ending it --------------------------------------------------------

    def quit(self):
        """Asks the node to quit and returns its exit code."""
        if self.proc.poll() is None:
            self.command({"cmd": "quit"})
        return self.proc.wait(timeout=self.wait)

    def stop(self, sig=signal.SIGTERM, grace=None):
        """Sends `sig` (to the whole session when the node has one of its
        own) and returns the exit code; whatever still runs after `grace`
        seconds (the process's wait by default) is killed, and the code is
        then None."""
        grace = self.wait if grace is None else grace
        code = None
        try:
            if self.proc.poll() is None:
                self._signal(sig)
            code = self.proc.wait(timeout=grace)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        finally:
            self.kill()
        return code

    def kill(self):
        """Kills the process and, for one started with start_new_session,
        everything it started (a keyring wrapper's bus and daemon too)."""
        if self.proc.poll() is None:
            try:
                self._signal(signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=self.wait)
        self.proc.stdin.close()

    def _signal(self, sig):
        if self._own_session:
            os.killpg(self.proc.pid, sig)
        else:
            self.proc.send_signal(sig)


def hashname_for_parts(parts):
    """The hashname of a set of cipher set parts, as the test computes it
    independently of the node."""
    rollup = b""
    for csid in sorted(parts):
        rollup = hashlib.sha256(rollup + csid.encode()).digest()
        rollup = hashlib.sha256(rollup + parts[csid].encode()).digest()
    return rollup.hex()


def seed_entry(node):
    """The seed list entry of a running node: how others reach it."""
    return {k: node.ready[k] for k in ("paths", "parts", "keys")}


def write_seeds(path, nodes):
    """Writes a seed list (`--seeds`) of running nodes."""
    with open(path, "w") as f:
        json.dump({node.ready["hashname"]: seed_entry(node) for node in nodes}, f)
    return path


def keygen(binary, path, wait, *extra):
    """Makes a key file and returns the description keygen prints."""
    out = subprocess.run([binary, "keygen", "--out", path] + list(extra), capture_output=True, text=True,
                         timeout=wait)
    assert out.returncode == 0, "keygen %s failed (%d): %s" % (path, out.returncode, out.stderr)
    return json.loads(out.stdout)


def free_port():
    """A UDP port on 127.0.0.1 that nothing holds right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def png(width, height, rgb):
    """A small truecolour PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Workspace:
    """The temporary folder and the zolan-node processes of one test (or one
    test class); `close` kills every process and removes the folder. Devices
    run under `keyring` (the run-with-keyring.sh wrapper), each in a session
    of its own so that killing it takes its bus and keyring too."""

    def __init__(self, node, wait, keyring=None):
        self.node = node
        self.wait = wait
        self.keyring = keyring
        self.tmp = tempfile.TemporaryDirectory()
        self.processes = []

    def path(self, *parts):
        return os.path.join(self.tmp.name, *parts)

    def start(self, argv, name, **popen_args):
        """Starts a process and waits for its `ready`; it is killed at the
        end even if it never gets there."""
        process = ZolanNodeProcess(argv, name, self.wait, **popen_args)
        self.processes.append(process)
        process.await_ready()
        return process

    def keygen(self, name, *extra):
        """Makes NAME.json; returns its path and description."""
        path = self.path(name + ".json")
        return path, keygen(self.node, path, self.wait, *extra)

    def identity_node(self, key, name, *extra):
        return self.start([self.node, "run", "--identity", key, "--ip", "127.0.0.1"] + list(extra), name)

    def seed(self, name="seed"):
        """A seed node of a new key; returns it and a seed list naming it."""
        key, _ = self.keygen(name)
        seed = self.identity_node(key, name)
        return seed, write_seeds(self.path("seeds.json"), [seed])

    def device(self, name, *extra, script=None, **popen_args):
        """A device on a data folder of its own under the keyring wrapper;
        `script` (a `sh -c` text run with the node and its arguments) wraps
        the node's runs."""
        data = self.path(name)
        os.makedirs(data)
        node = [self.node, "run", "--data-dir", data, "--ip", "127.0.0.1"] + list(extra)
        argv = [self.keyring] + (["sh", "-c", script] if script else []) + node
        process = self.start(argv, name, start_new_session=True, **popen_args)
        process.data = data
        return process

    def close(self):
        for process in self.processes:
            process.kill()
        self.tmp.cleanup()
