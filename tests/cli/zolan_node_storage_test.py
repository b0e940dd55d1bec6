#!/usr/bin/env python3
"""zolan-node with the application's storage (--data-dir): run inside a
private session bus with a real Secret Service (tests/keychain/
run-with-keyring.sh). The first run makes the device identity, databases and
keychain item; a second run comes back as the same device. Without a Secret
Service the node refuses to start and creates nothing.

usage: run-with-keyring.sh [--no-secret-service] zolan_node_storage_test.py PATH/TO/zolan-node
"""
import json
import os
import select
import stat
import subprocess
import sys
import tempfile
import time

WAIT = float(os.environ.get("ZOLAN_CLI_TEST_WAIT", "60"))


def first_event(process):
    deadline = time.monotonic() + WAIT
    line = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 0.5)
        if ready:
            line = process.stdout.readline()
            break
        if process.poll() is not None:
            break
    return json.loads(line) if line else None


def run_once(node, data_dir):
    process = subprocess.Popen([node, "run", "--data-dir", data_dir, "--ip", "127.0.0.1"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        event = first_event(process)
        if event is not None:
            process.stdin.write(b'{"cmd":"quit"}\n')
            process.stdin.flush()
        code = process.wait(timeout=WAIT)
        return event, code, process.stderr.read().decode(errors="replace")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def main():
    node = sys.argv[1]
    mode = os.environ.get("ZOLAN_KEYRING_MODE", "keyring")
    with tempfile.TemporaryDirectory() as data_dir:
        folder = os.path.join(data_dir, "Zolan Messenger")
        event, code, errors = run_once(node, data_dir)
        if mode == "none":
            assert event is None and code == 1, (event, code, errors)
            assert "Secret Service" in errors, errors
            assert not os.path.exists(folder), "a data folder was made without a keychain"
            print("1 passed, 0 failed")
            return
        assert code == 0 and event and event.get("event") == "ready", (event, code, errors)
        hashname = event["hashname"]
        for name in ("app.db", "cache.db", "messages.db"):
            assert os.path.isfile(os.path.join(folder, name)), name
        assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
        again, code, errors = run_once(node, data_dir)
        assert code == 0 and again and again["hashname"] == hashname, (again, code, errors)
        assert "PRIVATE" not in errors and "privateKey" not in errors
    print("2 passed, 0 failed")


if __name__ == "__main__":
    main()
