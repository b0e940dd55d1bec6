#!/usr/bin/env python3
"""zolan-node as a device of the messenger (run --data-dir): the own profile
(`me`, `profile` with a picture), the seed group choice (an error naming
--seed-group when several groups are installed, the named group used and
stored), --ip and --port as the own path, and channel types the application
does not take still going to `listen`. Runs inside a private session bus
with a real Secret Service (tests/keychain/run-with-keyring.sh); every
process started here is killed at the end.

usage: run-with-keyring.sh zolan_node_device_test.py PATH/TO/zolan-node
"""
import json
import os
import subprocess
import sys
import unittest

from zn_process import Workspace, free_port, png

NODE = None
WAIT = float(os.environ.get("ZOLAN_CLI_TEST_WAIT", "30"))
PRESENCE = {"online", "away", "unavailable", "idle", "offline"}


class DeviceTest(unittest.TestCase):
    def setUp(self):
        self.work = Workspace(NODE, WAIT)
        self.addCleanup(self.work.close)
        self.path = self.work.path

    def device(self, data_dir, *extra, name="device"):
        # The test itself runs under the keyring wrapper: devices share it.
        return self.work.start([NODE, "run", "--data-dir", data_dir, "--ip", "127.0.0.1"] + list(extra), name)

    def identity_node(self, name, port=0):
        key, _ = self.work.keygen(name)
        return self.work.identity_node(key, name, "--port", str(port))

    def keygen_description(self, name):
        return self.work.keygen(name)[1]

    def write_group(self, data_dir, group, seeds):
        folder = os.path.join(data_dir, "Zolan Messenger", "seeds")
        os.makedirs(folder, exist_ok=True)
        entries = {}
        for description in seeds:
            entries[description["hashname"]] = {k: description[k] for k in ("paths", "parts", "keys")}
        with open(os.path.join(folder, group + ".json"), "w") as f:
            json.dump(entries, f)

    def test_me_and_profile(self):
        data = self.path("data")
        port = free_port()
        dev = self.device(data, "--port", str(port))
        # --ip and --port make the one own path.
        self.assertEqual(dev.ready["paths"], [{"type": "ipv4", "ip": "127.0.0.1", "port": port}])

        me = dev.request({"cmd": "me"})
        self.assertTrue(me["ok"], me)
        self.assertEqual(me["device"], dev.ready["hashname"])
        self.assertRegex(me["profile"], "^[0-9a-f]{64}$")
        self.assertNotEqual(me["profile"], me["device"])
        self.assertIn(me["presence"], PRESENCE)
        for key in ("firstname", "lastname", "nickname"):
            self.assertIsInstance(me[key], str)

        # Bad fields are refused one by one and change nothing.
        picture = self.path("face.png")
        with open(picture, "wb") as f:
            f.write(png(300, 200, (200, 40, 40)))
        not_image = self.path("notes.png")
        with open(not_image, "w") as f:
            f.write("not an image at all\n")
        for bad, word in (({"firstname": 3}, "firstname"), ({"lastname": None}, "lastname"),
                          ({"nickname": ["x"]}, "nickname"), ({"picture": 7}, "picture"),
                          ({"nickname": "X", "picture": not_image}, not_image),
                          ({"nickname": "X", "picture": self.path("missing.png")}, "missing.png")):
            r = dev.request(dict({"cmd": "profile"}, **bad))
            self.assertFalse(r["ok"], bad)
            self.assertIn(word, r["error"])
        self.assertEqual(dev.request({"cmd": "me"})["nickname"], me["nickname"])

        r = dev.request({"cmd": "profile", "firstname": "Ada", "lastname": "Lovelace", "nickname": "countess",
                         "picture": picture})
        self.assertTrue(r["ok"], r)
        self.assertEqual((r["firstname"], r["lastname"], r["nickname"]), ("Ada", "Lovelace", "countess"))
        self.assertEqual((r["device"], r["profile"]), (me["device"], me["profile"]))
        # Only what is given changes.
        r = dev.request({"cmd": "profile", "nickname": "ada"})
        self.assertEqual((r["firstname"], r["nickname"]), ("Ada", "ada"))

        # The profile is stored: the next run is the same device and profile.
        self.assertEqual(dev.quit(), 0)
        again = self.device(data)
        r = again.request({"cmd": "me"})
        self.assertEqual((r["device"], r["profile"], r["firstname"], r["nickname"]),
                         (me["device"], me["profile"], "Ada", "ada"))
        self.assertEqual(again.quit(), 0)
        # A command that needs a device is refused without one.
        plain = self.identity_node("plain")
        r = plain.request({"cmd": "me"})
        self.assertFalse(r["ok"])
        self.assertIn("--data-dir", r["error"])

    def test_seed_group_choice(self):
        data = self.path("data")
        seed = self.identity_node("seed")
        silent = self.keygen_description("silent")
        silent["paths"] = [{"type": "ipv4", "ip": "127.0.0.1", "port": free_port()}]
        self.write_group(data, "alpha", [seed.description()])
        self.write_group(data, "beta", [silent])

        # Two groups and no choice: the device does not start and says how.
        out = subprocess.run([NODE, "run", "--data-dir", data, "--ip", "127.0.0.1"], capture_output=True,
                             text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
        self.assertEqual(out.returncode, 1, out.stdout)
        self.assertIn("--seed-group", out.stderr)
        self.assertIn("alpha", out.stderr)
        self.assertIn("beta", out.stderr)
        self.assertEqual(out.stdout, "")
        # A group that is not installed is refused by name.
        out = subprocess.run([NODE, "run", "--data-dir", data, "--seed-group", "gamma"], capture_output=True,
                             text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
        self.assertEqual(out.returncode, 1)
        self.assertIn("gamma", out.stderr)

        # The named group's seed is contacted, and the choice is kept.
        dev = self.device(data, "--seed-group", "alpha")
        dev.wait_event(lambda e: e.get("event") == "line" and e["hashname"] == seed.ready["hashname"], "seed line")
        self.assertEqual(dev.quit(), 0)
        dev = self.device(data)
        dev.wait_event(lambda e: e.get("event") == "line" and e["hashname"] == seed.ready["hashname"],
                       "seed line after restart")
        dev.wait_event(lambda e: e.get("event") == "status" and e["status"] == 2, "online")

    def test_unhandled_types_still_go_to_listen(self):
        dev = self.device(self.path("data"))
        peer = self.identity_node("peer")
        # "chat" belongs to the chat registry now; other types still reach listen.
        self.assertTrue(dev.request({"cmd": "listen", "type": "game"})["ok"])
        r = peer.request({"cmd": "connect", "peer": dev.description()})
        self.assertTrue(r["ok"], r)
        dev.wait_event(lambda e: e.get("event") == "line" and e["hashname"] == peer.ready["hashname"], "line")
        r = peer.request({"cmd": "send", "to": dev.ready["hashname"], "type": "game", "json": {"n": 1}})
        self.assertTrue(r["ok"], r)
        got = dev.wait_event(lambda e: e.get("event") == "packet" and e.get("type") == "game", "game packet")
        self.assertEqual(got["json"]["n"], 1)
        r = peer.request({"cmd": "send", "to": dev.ready["hashname"], "type": "nobody", "json": {}})
        if r["ok"]:
            peer.wait_event(lambda e: e.get("event") == "channel" and e.get("type") == "nobody"
                            and e.get("state") == "errored", "refused channel")


if __name__ == "__main__":
    NODE = sys.argv.pop(1)
    if os.environ.get("ZOLAN_KEYRING_MODE", "keyring") != "keyring":
        print("needs a Secret Service (run-with-keyring.sh)")
        sys.exit(1)
    unittest.main(verbosity=2)
