#!/usr/bin/env python3
"""A second device of the same person: `zolan-node profile-export` on one
machine, `profile-import` on another, and the second machine's device runs
under the same profile hashname with a device hashname of its own. A machine
is one run of run-with-keyring.sh (its own session bus, keyring and home), so
this file drives itself once per machine: as the test (two arguments) and as
the work done on one machine (`--machine ROLE ...`, run inside the wrapper).

usage: zolan_node_profile_transfer_test.py PATH/TO/zolan-node PATH/TO/run-with-keyring.sh
"""
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

from zn_process import ZolanNodeProcess

WAIT = float(os.environ.get("ZOLAN_CLI_TEST_WAIT", "30"))
PASSPHRASE = "two devices, one person"


# ---- work on one machine (inside run-with-keyring.sh) ----------------------

def check(condition, what):
    if not condition:
        raise AssertionError(what)


def node_command(node, args, stdin_text=""):
    return subprocess.run([node] + args, input=stdin_text, capture_output=True, text=True, timeout=WAIT)


def me(node, data_dir):
    """Starts the device on `data_dir`, asks `me`, quits."""
    proc = ZolanNodeProcess([node, "run", "--data-dir", data_dir, "--ip", "127.0.0.1"], "device", WAIT)
    try:
        proc.await_ready()
        answer = proc.request({"cmd": "me"})
        check(answer.get("ok") is True, "me failed: %s" % answer)
        check(proc.quit() == 0, "device did not quit cleanly")
        return {"profile": answer["profile"], "device": answer["device"]}
    finally:
        proc.kill()


def exporter(node, data_dir, out):
    """The first device: started once, then its profile exported."""
    ids = me(node, data_dir)
    result = node_command(node, ["profile-export", "--data-dir", data_dir, "--out", out], PASSPHRASE + "\n")
    check(result.returncode == 0, "export failed: %s" % result.stderr)
    check(json.loads(result.stdout)["profile"] == ids["profile"], "export reports another profile: " + result.stdout)
    # Never over an existing file without --force; with it, atomically.
    again = node_command(node, ["profile-export", "--data-dir", data_dir, "--out", out], PASSPHRASE + "\n")
    check(again.returncode == 1 and "--force" in again.stderr, "overwrote without --force: %s" % again.stderr)
    forced = node_command(node, ["profile-export", "--data-dir", data_dir, "--out", out, "--force"],
                          PASSPHRASE + "\n")
    check(forced.returncode == 0, "--force export failed: %s" % forced.stderr)
    # An empty passphrase protects nothing.
    empty = node_command(node, ["profile-export", "--data-dir", data_dir, "--out", out + ".empty"], "\n")
    check(empty.returncode == 1 and "empty" in empty.stderr, "empty passphrase: %s" % empty.stderr)
    check(not os.path.exists(out + ".empty"), "a file was written for an empty passphrase")
    # This device has databases: it cannot take a profile.
    taken = node_command(node, ["profile-import", "--data-dir", data_dir, "--in", out], PASSPHRASE + "\n")
    check(taken.returncode == 1 and "holds databases" in taken.stderr, "import over databases: %s" % taken.stderr)
    return ids


def importer(node, data_dir, file, passphrase_file):
    """The second device: a wrong passphrase first, then the import, then
    its first start."""
    wrong = node_command(node, ["profile-import", "--data-dir", data_dir, "--in", file], "not the passphrase\n")
    check(wrong.returncode == 1, "wrong passphrase accepted: %s" % wrong.stdout)
    check("passphrase is wrong" in wrong.stderr, "unclear wrong-passphrase message: %s" % wrong.stderr)
    check(wrong.stdout == "", "output after a failed import: %s" % wrong.stdout)
    # The failed attempt created no keychain item: this import would be
    # refused if it had.
    result = node_command(node, ["profile-import", "--data-dir", data_dir, "--in", file,
                                 "--passphrase-file", passphrase_file])
    check(result.returncode == 0, "import failed: %s" % result.stderr)
    imported = json.loads(result.stdout)["profile"]
    twice = node_command(node, ["profile-import", "--data-dir", data_dir, "--in", file], PASSPHRASE + "\n")
    check(twice.returncode == 1 and "exists in the keychain already" in twice.stderr,
          "second import: %s" % twice.stderr)
    ids = me(node, data_dir)
    check(ids["profile"] == imported, "device runs under %s, imported %s" % (ids["profile"], imported))
    return ids


def machine(role, args):
    node = args[0]
    if role == "exporter":
        ids = exporter(node, args[1], args[2])
    elif role == "importer":
        ids = importer(node, args[1], args[2], args[3])
    else:
        raise SystemExit("unknown role " + role)
    print(json.dumps(ids))


# ---- the test: one wrapper run per machine ---------------------------------

NODE = None
KEYRING = None


class ProfileTransferTest(unittest.TestCase):
    def on_machine(self, role, *args):
        result = subprocess.run([KEYRING, sys.executable, os.path.abspath(__file__), "--machine", role, NODE]
                                + list(args), capture_output=True, text=True, timeout=10 * WAIT)
        self.assertEqual(result.returncode, 0, "%s machine: %s" % (role, result.stderr[-3000:]))
        return json.loads(result.stdout.strip().splitlines()[-1])

    def test_second_device_has_the_same_profile_and_its_own_device(self):
        with tempfile.TemporaryDirectory() as tmp:
            profile_file = os.path.join(tmp, "profile.zolan")
            first = self.on_machine("exporter", os.path.join(tmp, "first"), profile_file)
            mode = stat.S_IMODE(os.stat(profile_file).st_mode)
            self.assertEqual(mode, 0o600)
            with open(profile_file) as f:
                document = json.load(f)
            self.assertEqual(document["format"], "Zolan Messenger Profile")
            self.assertEqual(document["kdf"], "argon2id")
            self.assertEqual([n for n in os.listdir(tmp) if n.startswith(".zolan")], [])

            passphrase_file = os.path.join(tmp, "passphrase")
            with open(passphrase_file, "w") as f:
                f.write(PASSPHRASE + "\n")
            second = self.on_machine("importer", os.path.join(tmp, "second"), profile_file, passphrase_file)
            self.assertEqual(second["profile"], first["profile"])
            self.assertNotEqual(second["device"], first["device"])
            self.assertRegex(second["device"], "^[0-9a-f]{64}$")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--machine":
        machine(sys.argv[2], sys.argv[3:])
        sys.exit(0)
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    NODE = os.path.abspath(sys.argv[1])
    KEYRING = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]])
