#!/usr/bin/env python3
"""Invitation links between two zolan-node devices on 127.0.0.1, each with
its own data folder, session bus and keyring. a uses a seed that b does not
know; a's link carries it. b previews the link (nothing changes), confirms
it (the seed is kept in a group of b's own beside the chosen one, a's device
is reached and asked), a accepts, and they chat.

usage: zolan_node_invitation_test.py PATH/TO/zolan-node PATH/TO/run-with-keyring.sh
"""
import base64
import glob
import json
import os
import sys
import unittest

from zn_process import Workspace

NODE = None
KEYRING = None
WAIT = float(os.environ.get("ZOLAN_CLI_TEST_WAIT", "30"))


def seed_groups(device):
    """Group name -> seed hashnames of a device's data folder's own groups."""
    groups = {}
    for path in glob.glob(os.path.join(device.data, "**", "seeds", "*.json"), recursive=True):
        with open(path) as f:
            groups[os.path.basename(path)[:-5]] = sorted(json.load(f))
    return groups


def encode(document):
    return "zolan:invite/" + base64.urlsafe_b64encode(json.dumps(document).encode()).decode().rstrip("=")


def decode(link):
    text = link[len("zolan:invite/"):]
    return json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))


class InvitationLinks(unittest.TestCase):
    def setUp(self):
        self.work = Workspace(NODE, WAIT, KEYRING)
        self.addCleanup(self.work.close)

    def test_a_link_alone_makes_friends(self):
        seed, seeds = self.work.seed()

        a = self.work.device("a", "--seeds", seeds)
        b = self.work.device("b")
        pa = a.ok({"cmd": "profile", "firstname": "Ada", "lastname": "Quill", "nickname": "ada"})["profile"]
        pb = b.ok({"cmd": "profile", "firstname": "Bo", "lastname": "Reed", "nickname": "bo"})["profile"]

        made = a.ok({"cmd": "invite-link"})
        link = made["link"]
        self.assertTrue(link.startswith("zolan:invite/"), link)
        self.assertNotIn("=", link)
        document = decode(link)
        self.assertEqual(document, made["invitation"])
        self.assertEqual(document["device"]["hashname"], a.hashname)
        self.assertEqual(document["profile"], pa)
        self.assertEqual(document["name"], "Ada Quill")
        self.assertEqual([s["hashname"] for s in document["seeds"]], [seed.hashname])
        print("link of a device and one seed: %d characters" % len(link))

        # Hostile or malformed commands and links are refused and change
        # nothing.
        b.refused({"cmd": "open-link"})
        b.refused({"cmd": "open-link", "link": 7})
        b.refused({"cmd": "open-link", "link": link, "confirm": "yes"})
        b.refused({"cmd": "open-link", "link": link[:-10]})
        forged = dict(document, device=dict(document["device"], hashname=seed.hashname))
        self.assertIn("not the one of its parts", b.refused({"cmd": "open-link", "link": encode(forged)})["error"])
        broadcast = json.loads(json.dumps(document))
        broadcast["seeds"][0]["paths"][0]["ip"] = "255.255.255.255"
        self.assertIn("not an address", b.refused({"cmd": "open-link", "link": encode(broadcast)})["error"])
        self.assertIn("own", a.refused({"cmd": "open-link", "link": link})["error"])

        # The preview shows who invites and changes nothing.
        preview = b.ok({"cmd": "open-link", "link": link})["preview"]
        self.assertEqual(preview["name"], "Ada Quill")
        self.assertEqual(preview["profile"], pa)
        self.assertEqual(preview["fingerprint"].replace(" ", ""), pa)
        self.assertEqual(preview["fingerprint"].split(" ")[0], pa[:4])
        self.assertEqual(preview["seeds"], [seed.hashname])
        self.assertEqual(preview["group"], "ada-quill-" + pa[:8])
        self.assertEqual(seed_groups(b), {})
        self.assertEqual(b.ok({"cmd": "friends"})["friends"], [])

        # Confirmed: the seed is kept in a group of b's own, a is reached and
        # asked.
        opened = b.ok({"cmd": "open-link", "link": link, "confirm": True}, timeout=2 * WAIT)
        self.assertEqual(opened["friend"]["profile"], pa)
        self.assertEqual(opened["friend"]["state"], 3)
        self.assertEqual(seed_groups(b), {preview["group"]: [seed.hashname]})
        b.wait_event(lambda e: e.get("event") == "line" and e.get("hashname") == seed.hashname, "a line to the seed")

        request = a.wait_event(lambda e: e.get("event") == "friend-request", "the friend request")["friend"]
        self.assertEqual(request["profile"], pb)
        a.ok({"cmd": "accept", "friend": pb})
        b.wait_event(lambda e: e.get("event") == "friend" and e["friend"]["profile"] == pa
                     and e["friend"]["state"] == 5, "a's acceptance")

        chat = b.ok({"cmd": "chat", "with": [pa]})["chat"]
        said = b.ok({"cmd": "say", "chat": chat, "text": "found you"}, timeout=2 * WAIT)["message"]
        got = a.wait_event(lambda e: e.get("event") == "message" and e.get("message") == said, "b's message",
                           timeout=2 * WAIT)
        self.assertEqual(got["text"], "found you")

        # Opened again: the group is kept as it is, nothing doubles.
        again = b.ok({"cmd": "open-link", "link": link, "confirm": True}, timeout=2 * WAIT)
        self.assertEqual(again["friend"]["state"], 5)
        self.assertEqual(seed_groups(b), {preview["group"]: [seed.hashname]})


if __name__ == "__main__":
    NODE, KEYRING = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
