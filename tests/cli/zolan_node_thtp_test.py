#!/usr/bin/env python3
"""Two zolan-node devices (run --data-dir) fetch each other's profile,
public key and picture over THTP, and load thtp URLs as the chat view does.
Each device runs under its own private session bus and keyring
(run-with-keyring.sh per process): two devices under one keyring would share
one profile. Every process started here is killed at the end.

usage: zolan_node_thtp_test.py PATH/TO/zolan-node PATH/TO/run-with-keyring.sh
"""
import base64
import os
import struct
import sys
import unittest

from zn_process import Workspace, png

NODE = None
KEYRING = None
WAIT = float(os.environ.get("ZOLAN_CLI_TEST_WAIT", "30"))
NOT_FOUND = b"File not found... yo"


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:16]
    return struct.unpack(">II", data[16:24])


def body(result):
    return base64.b64decode(result.get("body", ""))


class THTPBetweenDevices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class clean-ups run also when this set-up fails half way.
        cls.work = Workspace(NODE, WAIT, KEYRING)
        cls.addClassCleanup(cls.work.close)
        cls.a = cls.work.device("a")
        cls.b = cls.work.device("b")
        cls.a.ok({"cmd": "profile", "firstname": "Ada", "lastname": "Quill", "nickname": "ada",
                  "picture": cls.picture("red.png", (200, 30, 30))})
        cls.b.ok({"cmd": "connect", "peer": cls.a.description()})

    @classmethod
    def picture(cls, name, rgb):
        path = cls.work.path(name)
        with open(path, "wb") as f:
            f.write(png(150, 90, rgb))
        return path

    def get(self, device, to, path):
        return device.ok({"cmd": "thtp", "to": to, "path": path})

    def test_profile_public_key_and_picture(self):
        me = self.a.ok({"cmd": "me"})
        profile = self.get(self.b, self.a.hashname, "/profile")
        self.assertEqual(profile["status"], 200)
        self.assertEqual(profile["json"]["path"], "/profile")
        self.assertEqual(profile["json"]["profile"],
                         {"firstname": "Ada", "lastname": "Quill", "nickname": "ada"})
        self.assertIn(me["device"], profile["json"]["devices"])
        self.assertIsInstance(profile["json"]["modified"], int)
        self.assertNotIn("timedOut", profile)

        key = self.get(self.b, self.a.hashname, "/profile/public.der")
        self.assertEqual(key["status"], 200)
        self.assertEqual(key["json"]["content-length"], len(body(key)))
        self.assertEqual(body(key)[:1], b"\x30")  # a DER sequence

        thumbnail = self.get(self.b, self.a.hashname, "/profile/thumbnail.png")
        self.assertEqual(thumbnail["status"], 200)
        self.assertEqual(png_size(body(thumbnail)), (64, 64))
        self.assertEqual(thumbnail["json"]["content-length"], len(body(thumbnail)))

    def test_the_other_way_round(self):
        # b has no picture: its thumbnail is empty, not missing.
        profile = self.get(self.a, self.b.hashname, "/profile")
        self.assertEqual(profile["status"], 200)
        self.assertIn(self.b.hashname, profile["json"]["devices"])
        thumbnail = self.get(self.a, self.b.hashname, "/profile/thumbnail.png")
        self.assertEqual((thumbnail["status"], thumbnail["json"]["content-length"]), (200, 0))
        self.assertNotIn("body", thumbnail)

    def test_a_new_picture_is_what_the_other_fetches(self):
        before = body(self.get(self.b, self.a.hashname, "/profile/thumbnail.png"))
        self.a.ok({"cmd": "profile", "picture": self.picture("blue.png", (20, 40, 220))})
        after = body(self.get(self.b, self.a.hashname, "/profile/thumbnail.png"))
        self.assertEqual(png_size(after), (64, 64))
        self.assertNotEqual(before, after)
        resolved = self.b.ok({"cmd": "resolve",
                              "url": "thtp://%s/profile/thumbnail.png?timestamp=7" % self.a.hashname})
        self.assertEqual((resolved["status"], resolved["contentType"]), (200, "image/png"))
        self.assertEqual(body(resolved), after)

    def test_own_device_is_answered_in_place(self):
        own = self.get(self.a, self.a.hashname, "/profile")
        self.assertEqual(own["status"], 200)
        self.assertEqual(own["json"]["profile"]["firstname"], "Ada")

    def test_unknown_paths_answer_not_found(self):
        for path in ("/nothing", "/profile/", "/chat", "/chat/0badc0de@" + "0" * 64,
                     "/chat/not-an-id/roster", "/profile/../profile"):
            with self.subTest(path=path):
                answer = self.get(self.b, self.a.hashname, path)
                self.assertEqual(answer["status"], 404)
                self.assertEqual(body(answer), NOT_FOUND)
        # The device still answers afterwards.
        self.assertEqual(self.get(self.b, self.a.hashname, "/profile")["status"], 200)

    def test_hostile_urls_are_refused_without_traffic(self):
        lines_before = self.b.ok({"cmd": "lines"})["lines"]
        for url in ("thtp://%s/profile/thumbnail.png" % self.a.hashname.upper(),
                    "thtp://%s/profile/thumbnail.png" % self.a.hashname[:63],
                    "thtp://%s/profile%%00/thumbnail.png" % self.a.hashname,
                    "thtp://%s/chat/../profile" % self.a.hashname):
            with self.subTest(url=url):
                answer = self.b.ok({"cmd": "resolve", "url": url})
                self.assertEqual(answer["status"], 404)
                self.assertEqual(answer["contentType"], "application/octet-stream")
                error = self.b.wait_event(lambda e: e.get("event") == "error", "an error event")
                self.assertLessEqual(len(error["message"]), 203)
        self.assertEqual(len(self.b.ok({"cmd": "lines"})["lines"]), len(lines_before))

    def test_bad_requests_are_reported_with_their_source(self):
        # A request whose inner packet does not decode, and one with another
        # method, sent raw on "thtp" channels: the server reports each and
        # answers neither; the device keeps answering.
        undecodable = base64.b64encode(b"\x00\x40{\"path\"").decode()
        self.b.ok({"cmd": "send", "to": self.a.hashname, "type": "thtp", "body": undecodable, "end": True})
        error = self.a.wait_event(lambda e: e.get("event") == "error" and "decode" in e.get("message", ""),
                                  "a decode error event")
        self.assertEqual(error.get("source"), self.b.hashname)
        inner = b'{"path":"/profile","method":"post"}'
        post = base64.b64encode(struct.pack(">H", len(inner)) + inner).decode()
        self.b.ok({"cmd": "send", "to": self.a.hashname, "type": "thtp", "body": post, "end": True})
        self.a.wait_event(lambda e: e.get("event") == "error" and "valid method" in e.get("message", ""),
                          "the invalid method error event")
        self.assertEqual(self.get(self.b, self.a.hashname, "/profile")["status"], 200)

    def test_malformed_commands(self):
        for cmd in ({"cmd": "thtp", "to": "ab", "path": "/profile"},
                    {"cmd": "thtp", "to": self.a.hashname.upper(), "path": "/profile"},
                    {"cmd": "thtp", "to": self.a.hashname},
                    {"cmd": "thtp", "to": self.a.hashname, "path": 5},
                    {"cmd": "resolve", "url": "http://example.com/"},
                    {"cmd": "resolve", "url": "thtp://%s/a%%zz" % self.a.hashname},
                    {"cmd": "resolve"}):
            with self.subTest(cmd=cmd):
                result = self.b.request(cmd)
                self.assertIs(result["ok"], False)
                self.assertTrue(result.get("error"))


if __name__ == "__main__":
    NODE, KEYRING = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
