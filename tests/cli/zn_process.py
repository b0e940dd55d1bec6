"""One running `zolan-node run` process, as the process tests drive it: JSON
events read on a thread into a queue, standard error kept for failure
reports, JSON commands written to standard input."""
import json
import os
import signal
import queue
import subprocess
import threading
import time


class ZolanNodeProcess:
    def __init__(self, argv, name, wait, **popen_args):
        self.name = name
        self.wait = wait
        self.events = []
        self.stderr = []
        self.queue = queue.Queue()
        self._next_id = 0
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

    def command(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def request(self, cmd, timeout=None):
        self._next_id += 1
        cmd = dict(cmd, id="%s-%d" % (self.name, self._next_id))
        self.command(cmd)
        return self.wait_event(lambda e: e.get("event") == "result" and e.get("id") == cmd["id"],
                               "result of %s" % json.dumps(cmd), timeout)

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

    def kill_group(self):
        """Kills the process and everything it started (a keyring wrapper's
        bus and daemon too), for processes started with start_new_session."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=self.wait)
        self.proc.stdin.close()
