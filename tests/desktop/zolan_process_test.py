#!/usr/bin/env python3
"""zolan as a real process, offscreen, on a private session bus with a real
Secret Service (tests/keychain/run-with-keyring.sh). The data folder is made
first by zolan-node and given one seed group, so the desktop asks nothing.
A second start hands its
URL to the running one and exits 0; SIGTERM quits with "offline" sent and the
instance socket removed; after a crash (SIGKILL) the left-over socket does
not stop the next start.

usage: run-with-keyring.sh zolan_process_test.py PATH/TO/zolan PATH/TO/zolan-node
"""
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

WAIT = float(os.environ.get("ZOLAN_CLI_TEST_WAIT", "60"))


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def add_seed_group(node, data_dir, scratch):
    # One group of one seed in the data folder's own seeds: it is taken
    # without asking (with none, the desktop offers to make a group).
    key = os.path.join(scratch, "seed.json")
    described = subprocess.run([node, "keygen", "--out", key], capture_output=True, check=True, timeout=WAIT)
    description = json.loads(described.stdout)
    entry = {"paths": [{"type": "ipv4", "ip": "127.0.0.1", "port": 9}],
             "parts": description["parts"], "keys": description["keys"]}
    seeds = os.path.join(data_dir, "Zolan Messenger", "seeds")
    os.makedirs(seeds, exist_ok=True)
    with open(os.path.join(seeds, "local.json"), "w") as out:
        json.dump({description["hashname"]: entry}, out)


def make_device(node, data_dir):
    # zolan-node creates the databases and the keychain item, answering the
    # first-start questions with their defaults; "quit" once it is ready.
    process = subprocess.Popen([node, "run", "--data-dir", data_dir, "--ip", "127.0.0.1"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = process.stdout.readline()
    assert b'"ready"' in line, (line, process.stderr.read())
    process.stdin.write(b'{"cmd":"quit"}\n')
    process.stdin.flush()
    assert process.wait(timeout=WAIT) == 0


def socket_path(data_dir):
    digest = hashlib.sha256(os.path.abspath(data_dir).encode()).hexdigest()[:16]
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "zolan-messenger-%d-%s" % (os.getuid(), digest))


def start(zolan, data_dir, log):
    return subprocess.Popen([zolan, "--data-dir", data_dir], stdout=log, stderr=subprocess.STDOUT)


def read(log):
    log.flush()
    with open(log.name, errors="replace") as text:
        return text.read()


def starts(log):
    # One per start that got as far as the switch.
    return read(log).count("MethodCall - ZLController :: initTelehash")


def main():
    zolan, node = sys.argv[1], sys.argv[2]
    os.environ["QT_QPA_PLATFORM"] = "offscreen"
    with tempfile.TemporaryDirectory() as data_dir, tempfile.TemporaryDirectory() as scratch, \
            tempfile.NamedTemporaryFile("w+") as log:
        add_seed_group(node, data_dir, scratch)
        make_device(node, data_dir)
        sock = socket_path(data_dir)

        first = start(zolan, data_dir, log)
        wait_for(lambda: starts(log) == 1 or first.poll() is not None, "the first start")
        assert first.poll() is None, read(log)
        assert os.path.exists(sock), sock

        second = subprocess.run([zolan, "--data-dir", data_dir, "thchat:cafe0123"],
                                capture_output=True, timeout=WAIT)
        assert second.returncode == 0, second
        wait_for(lambda: "handleURL: thchat:cafe0123" in read(log), "the handed-over URL")
        bad = subprocess.run([zolan, "--data-dir", data_dir, "https://example.com/"],
                             capture_output=True, timeout=WAIT)
        assert bad.returncode == 2, bad

        first.send_signal(signal.SIGTERM)
        assert first.wait(timeout=WAIT) == 0, read(log)
        assert "goOffline" in read(log), read(log)
        assert not os.path.exists(sock), "the instance socket was left behind"

        # A crash leaves the socket file; the next start takes it over.
        crashed = start(zolan, data_dir, log)
        wait_for(lambda: starts(log) == 2 or crashed.poll() is not None, "the start before the crash")
        crashed.kill()
        crashed.wait()
        assert os.path.exists(sock)
        again = start(zolan, data_dir, log)
        wait_for(lambda: starts(log) == 3 or again.poll() is not None, "the start after the crash")
        assert again.poll() is None, read(log)
        third = subprocess.run([zolan, "--data-dir", data_dir, "thtp://after/crash"],
                               capture_output=True, timeout=WAIT)
        assert third.returncode == 0, third
        wait_for(lambda: "handleURL: thtp://after/crash" in read(log), "the URL after a crash")
        again.send_signal(signal.SIGTERM)
        assert again.wait(timeout=WAIT) == 0, read(log)
    print("ok")


if __name__ == "__main__":
    main()
