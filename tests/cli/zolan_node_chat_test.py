#!/usr/bin/env python3
"""A seed and three zolan-node devices, each with its own data folder,
session bus and keyring, become friends and hold a group chat: typing, a
message with a picture (fetched by the others into their attachment
folders), receipts (received, read) and delivery states. One device is
killed and started again: it receives what was said while it was away, once.
The chat history finds the messages afterwards, and no message text is in
the clear in any file under any data folder, nor in any log.

The device that is killed runs twice in one keyring session (the keyring
lives as long as the session): SIGKILL ends the first run and the same
session starts the second, whose events continue on the same output.

usage: zolan_node_chat_test.py PATH/TO/zolan-node PATH/TO/run-with-keyring.sh
"""
import os
import signal
import sys
import time
import unittest

from zn_process import TWICE, Workspace, png

NODE = None
KEYRING = None
WAIT = float(os.environ.get("ZOLAN_CLI_TEST_WAIT", "30"))

# Words that appear nowhere but in the messages, so that finding one in a
# file can only mean the message text is there in the clear.
GREETING = "hello marmalade quokka"
AWAY_A = "while you were out zeppelin"
AWAY_B = "and also xylophone"
SECRET_WORDS = ["marmalade", "quokka", "zeppelin", "xylophone"]


def tags(nodes):
    """The element names of a sanitised tree, depth first."""
    found = []
    for node in nodes:
        if "t" in node:
            found.append(node["t"])
            found.extend(tags(node["c"]))
    return found


def kill_node(process):
    """SIGKILL to the zolan-node process of a device's group alone; the
    keyring session and the shell that runs it again stay."""
    node = os.path.realpath(NODE)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            exe = os.path.realpath("/proc/%s/exe" % entry)
        except OSError:
            continue
        if int(fields[2]) == process.proc.pid and exe == node:
            os.kill(int(entry), signal.SIGKILL)
            return
    raise AssertionError("%s: no zolan-node process in its group" % process.name)


class GroupChatAcrossAKill(unittest.TestCase):
    def setUp(self):
        self.work = Workspace(NODE, WAIT, KEYRING)
        self.addCleanup(self.work.close)
        self.path = self.work.path

    def device(self, name, seeds, twice=False):
        return self.work.device(name, "--seeds", seeds, script=TWICE if twice else None)

    def befriend(self, x, y, py):
        x.ok({"cmd": "lookup", "device": y.hashname}, timeout=WAIT)
        x.ok({"cmd": "request", "friend": py})
        px = y.event("friend-request", "%s's friend request" % x.name)["friend"]["profile"]
        y.ok({"cmd": "accept", "friend": px})
        for me, other, profile in ((x, y, py), (y, x, px)):
            me.event("friend", "%s online as a friend" % other.name,
                     lambda e, p=profile: e["friend"]["profile"] == p and e["friend"]["state"] == 5
                     and e["friend"]["presence"] == "online")

    def test_group_chat_with_a_picture_receipts_and_a_restart(self):
        _, seeds = self.work.seed()

        a = self.device("a", seeds)
        b = self.device("b", seeds)
        c = self.device("c", seeds, twice=True)
        profiles = {}
        for device, first in ((a, "Ada"), (b, "Bo"), (c, "Cy")):
            device.online()
            profiles[device.name] = device.ok({"cmd": "profile", "firstname": first})["profile"]
        self.befriend(a, b, profiles["b"])
        self.befriend(a, c, profiles["c"])
        self.befriend(b, c, profiles["c"])

        # Commands with bad fields are refused with a reason; nothing starts.
        a.refused({"cmd": "chat", "with": profiles["b"]})
        a.refused({"cmd": "chat", "with": ["not a hashname"]})
        a.refused({"cmd": "chat", "with": ["0" * 64]})
        a.refused({"cmd": "say", "chat": "nonsense", "text": "x"})
        a.refused({"cmd": "say", "chat": "0" * 8 + "@" + a.hashname, "text": "x"})
        a.refused({"cmd": "history", "query": 5})
        self.assertEqual(a.ok({"cmd": "chats"})["chats"], [])

        # a starts a group chat with b and c (every device of each).
        chat = a.ok({"cmd": "chat", "with": [profiles["b"], profiles["c"]]})["chat"]
        self.assertTrue(chat.endswith("@" + a.hashname), chat)
        members = {b.hashname, c.hashname}

        for device in (b, c):
            others = {a.hashname} | members - {device.hashname}
            device.event("chat", "%s in the chat with everyone" % device.name,
                         lambda e, others=others: e["chat"] == chat and e["host"] == a.hashname and not e["locked"]
                         and {p["device"] for p in e["participants"] if p["joined"] and p["connected"]} >= others,
                         timeout=2 * WAIT)
        a.event("chat", "a's chat with b and c joined",
                lambda e: e["chat"] == chat and {p["device"] for p in e["participants"]
                                                 if p["joined"] and p["connected"]} == members, timeout=2 * WAIT)
        b.refused({"cmd": "invite", "chat": chat, "friend": profiles["c"]})

        # Typing reaches the others.
        b.ok({"cmd": "typing", "chat": chat, "state": "composing"})
        for device in (a, c):
            device.event("typing", "b composing at %s" % device.name,
                         lambda e: e["chat"] == chat and e["device"] == b.hashname and e["state"] == "composing")
        b.ok({"cmd": "typing", "chat": chat, "state": "paused"})
        a.event("typing", "b paused", lambda e: e["device"] == b.hashname and e["state"] == "paused")

        # A message with a picture: the others get the text and fetch the
        # picture into their attachment folders.
        picture = png(4, 3, (200, 30, 90))
        picture_path = self.path("picture.png")
        with open(picture_path, "wb") as f:
            f.write(picture)
        greeting = a.ok({"cmd": "say", "chat": chat, "text": GREETING, "attachments": [picture_path]})["message"]
        own = a.event("message", "a's own message", lambda e: e["message"] == greeting)
        self.assertTrue(own["own"])
        self.assertEqual(own["device"], a.hashname)
        self.assertEqual(own["profile"], profiles["a"])
        self.assertEqual([x["name"] for x in own["attachments"]], ["picture.png"])
        for device in (b, c):
            shown = device.event("message", "the greeting at %s" % device.name,
                                 lambda e: e["chat"] == chat and e["message"] == greeting)
            self.assertEqual(shown["text"], GREETING)
            self.assertFalse(shown["own"])
            self.assertEqual((shown["device"], shown["profile"]), (a.hashname, profiles["a"]))
            self.assertIn('class="attachment"', shown["html"])
            self.assertEqual(shown["attachments"], own["attachments"])
            saved = device.event("attachment", "the picture at %s" % device.name,
                                 lambda e: e["message"] == greeting)
            self.assertEqual(saved["name"], "picture.png")
            self.assertIn("file", saved, saved)
            self.assertTrue(os.path.realpath(saved["file"]).startswith(os.path.realpath(device.data) + os.sep),
                            saved["file"])
            with open(saved["file"], "rb") as f:
                self.assertEqual(f.read(), picture)
            # The page gets the picture as a tree element, never as markup.
            self.assertIn("img", tags(shown["safe"]))
        for device in (b, c):
            a.event("delivery", "delivered to %s" % device.name,
                    lambda e, d=device: e["message"] == greeting and e["device"] == d.hashname
                    and e["state"] == "delivered")
            a.event("receipt", "received by %s" % device.name,
                    lambda e, d=device: e["message"] == greeting and e["device"] == d.hashname
                    and e["state"] == "received")
        # A file that is not a picture travels as a link: nobody fetches it
        # until asked; b asks and gets it whole, with progress on the way.
        document = os.urandom(3 * 1024 * 1024)
        document_path = self.path("report.bin")
        with open(document_path, "wb") as f:
            f.write(document)
        report = a.ok({"cmd": "say", "chat": chat, "text": "see attached", "attachments": [document_path]})["message"]
        for device in (b, c):
            shown = device.event("message", "the report at %s" % device.name, lambda e: e["message"] == report)
            self.assertEqual([(x["name"], x["image"]) for x in shown["attachments"]], [("report.bin", False)])
            self.assertIn("a", tags(shown["safe"]))
        self.assertIn("no attachment of that name",
                      b.refused({"cmd": "fetch", "chat": chat, "message": report, "name": "other.bin"})["error"])
        b.ok({"cmd": "fetch", "chat": chat, "message": report, "name": "report.bin"})
        saved = b.event("attachment", "the report at b", lambda e: e["message"] == report, timeout=4 * WAIT)
        self.assertIn("file", saved, saved)
        with open(saved["file"], "rb") as f:
            self.assertTrue(f.read() == document, "the report arrived changed")
        steps = [e for e in b.events if e.get("event") == "progress" and e.get("message") == report]
        self.assertGreaterEqual(len(steps), 2, steps)
        self.assertEqual(steps[-1]["bytes"], len(document))
        self.assertTrue(all(e["total"] == len(document) for e in steps), steps)
        self.assertEqual(sorted(e["bytes"] for e in steps), [e["bytes"] for e in steps])
        self.assertEqual([e for e in c.events if e.get("event") == "attachment" and e.get("message") == report], [],
                         "c fetched a file nobody asked for")

        # b reads: the read receipt reaches the sender.
        self.assertEqual(b.ok({"cmd": "read", "chat": chat})["unread"], 0)
        a.event("receipt", "read by b",
                lambda e: e["message"] == greeting and e["device"] == b.hashname and e["state"] == "read")
        listed = a.ok({"cmd": "chats"})["chats"]
        self.assertEqual([x["chat"] for x in listed], [chat])
        self.assertEqual({p["device"] for p in listed[0]["participants"]}, members)

        # c dies without a word; a and b go on talking.
        kill_node(c)
        away_a = a.ok({"cmd": "say", "chat": chat, "text": AWAY_A})["message"]
        away_b = b.ok({"cmd": "say", "chat": chat, "text": AWAY_B})["message"]
        b.event("message", "a's message while c is away", lambda e: e["message"] == away_a)
        a.event("message", "b's message while c is away", lambda e: e["message"] == away_b)

        # c comes back and receives both, once each.
        c.await_ready()
        missed = {}
        deadline = time.monotonic() + 4 * WAIT
        while len(missed) < 2:
            e = c.event("message", "what c missed", lambda e: e["message"] in (away_a, away_b),
                        timeout=max(1, deadline - time.monotonic()))
            self.assertNotIn(e["message"], missed, "shown twice")
            missed[e["message"]] = e
        self.assertEqual(missed[away_a]["text"], AWAY_A)
        self.assertEqual(missed[away_b]["text"], AWAY_B)
        self.assertEqual((missed[away_a]["device"], missed[away_b]["device"]), (a.hashname, b.hashname))
        for sender, message in ((a, away_a), (b, away_b)):
            sender.event("delivery", "%s delivered to c after its return" % message,
                         lambda e, m=message: e["message"] == m and e["device"] == c.hashname
                         and e["state"] == "delivered", timeout=2 * WAIT)
        time.sleep(3)
        again = [e for e in c.events if e.get("event") == "message" and e.get("message") in (away_a, away_b)]
        self.assertEqual(again, [], "a missed message came twice")

        # The history finds the messages, on every device.
        for device in (a, b, c):
            found = device.ok({"cmd": "history", "query": "marmalade"})["messages"]
            self.assertEqual([(m["chat"], m["from"], m["text"]) for m in found], [(chat, a.hashname, GREETING)],
                             device.name)
        found = c.ok({"cmd": "history", "query": "xylophone", "chat": chat})["messages"]
        self.assertEqual([(m["from"], m["text"]) for m in found], [(b.hashname, AWAY_B)])
        self.assertEqual(c.ok({"cmd": "history", "query": "xylophone", "chat": "0" * 8 + "@" + a.hashname})
                         ["messages"], [])

        # Every device ends; no file under any data folder holds message
        # text in the clear, and no log does.
        for device in (a, b, c):
            device.ok({"cmd": "quit"})
        for device in (a, b, c):
            device.proc.wait(timeout=WAIT)
        for device in (a, b, c):
            files = 0
            for root, _, names in os.walk(device.data):
                for name in names:
                    with open(os.path.join(root, name), "rb") as f:
                        raw = f.read()
                    files += 1
                    for word in SECRET_WORDS:
                        self.assertNotIn(word.encode(), raw, "%s in the clear in %s" % (word, os.path.join(root, name)))
            self.assertGreater(files, 0, device.data)
            log = "".join(device.stderr)
            for word in SECRET_WORDS:
                self.assertNotIn(word, log, "%s in %s's log" % (word, device.name))


if __name__ == "__main__":
    NODE, KEYRING = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
