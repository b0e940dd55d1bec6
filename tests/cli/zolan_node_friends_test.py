#!/usr/bin/env python3
"""A seed and two zolan-node devices, each with its own data folder, session
bus and keyring, become friends through the seed (lookup, request, accept),
see each other's presence and profile, and still are after both restart; a
second device of one person (its profile exported and imported) is seen by
the friend under the same profile.

Each device runs twice in one keyring session (the keyring lives as long as
the session): `quit` ends the first run and the same session starts the
second, whose events continue on the same output.

usage: zolan_node_friends_test.py PATH/TO/zolan-node PATH/TO/run-with-keyring.sh
"""
import os
import sys
import unittest

from zn_process import TWICE, Workspace

NODE = None
KEYRING = None
WAIT = float(os.environ.get("ZOLAN_CLI_TEST_WAIT", "30"))
# The first device of a person: runs, and once it has quit exports the
# profile ($PROFILE_OUT, passphrase in $PASSPHRASE_FILE) and runs again.
EXPORT_BETWEEN_RUNS = ('"$0" "$@"; "$0" profile-export --data-dir "$DATA_DIR" --out "$PROFILE_OUT" '
                       '--passphrase-file "$PASSPHRASE_FILE" >&2 || exit 1; exec "$0" "$@"')
# The second device: imports the profile before its first run.
IMPORT_THEN_RUN = ('"$0" profile-import --data-dir "$DATA_DIR" --in "$PROFILE_OUT" '
                   '--passphrase-file "$PASSPHRASE_FILE" >&2 || exit 1; exec "$0" "$@"')


class FriendsThroughASeed(unittest.TestCase):
    def setUp(self):
        self.work = Workspace(NODE, WAIT, KEYRING)
        self.addCleanup(self.work.close)
        self.path = self.work.path

    def device(self, name, seeds, script=TWICE):
        os.environ.update(DATA_DIR=self.path(name), PROFILE_OUT=self.path("profile.zolan"),
                          PASSPHRASE_FILE=self.path("passphrase"))
        return self.work.device(name, "--seeds", seeds, script=script)

    def seed(self):
        return self.work.seed()[1]

    def befriend(self, a, b, pb):
        a.ok({"cmd": "lookup", "device": b.hashname}, timeout=WAIT)
        a.ok({"cmd": "request", "friend": pb})
        pa = b.wait_event(lambda e: e.get("event") == "friend-request", "the friend request")["friend"]["profile"]
        b.ok({"cmd": "accept", "friend": pa})
        a.friend_event(pb, "the acceptance", lambda f: f["state"] == 5)
        return pa

    def test_a_second_device_of_one_person_is_seen_under_one_profile(self):
        seeds = self.seed()
        with open(self.path("passphrase"), "w") as f:
            f.write("one person, two machines\n")
        first = self.device("first", seeds, EXPORT_BETWEEN_RUNS)
        friend = self.device("friend", seeds)
        first.online()
        friend.online()
        profile = first.ok({"cmd": "profile", "nickname": "twice"})["profile"]
        pf = friend.ok({"cmd": "me"})["profile"]
        self.assertEqual(self.befriend(friend, first, profile), pf)

        # The first device quits, exports its profile and runs again; the
        # second machine imports it before its first run.
        first.ok({"cmd": "quit"})
        first.await_ready()
        second = self.device("second", seeds, IMPORT_THEN_RUN)
        second.online()
        me = second.ok({"cmd": "me"})
        self.assertEqual(me["profile"], profile)
        self.assertNotEqual(me["device"], first.hashname)

        # The second device makes itself known to the first, a device of
        # the imported list (a signed handshake proves the profile); the
        # friend then learns it from the first device's profile and sees
        # both devices under one friend.
        seen = friend.friend_event(profile, "both devices of one person",
                                   lambda f: {d["device"] for d in f["devices"]} >= {first.hashname, second.hashname}
                                   and all(d["online"] for d in f["devices"]))["friend"]
        self.assertEqual(seen["state"], 5)
        self.assertFalse([e for e in friend.events if e.get("event") == "friend-device"],
                         "a proven device is never reported as an unproven claim")
        friends = friend.ok({"cmd": "friends"})["friends"]
        self.assertEqual([f["profile"] for f in friends], [profile])

    def test_friends_through_a_seed_across_restarts(self):
        seeds = self.seed()

        a = self.device("a", seeds)
        b = self.device("b", seeds)
        a.online()
        b.online()
        pa = a.ok({"cmd": "profile", "firstname": "Ada", "lastname": "Quill", "nickname": "ada"})["profile"]
        pb = b.ok({"cmd": "profile", "firstname": "Bo", "lastname": "Reed", "nickname": "bo"})["profile"]

        # a finds b's device through the seed and asks for friendship.
        found = a.ok({"cmd": "lookup", "device": b.hashname}, timeout=WAIT)["friend"]
        self.assertEqual(found["profile"], pb)
        self.assertEqual(found["fingerprint"].replace(" ", ""), pb)
        self.assertIn(b.hashname, [d["device"] for d in found["devices"]])
        self.assertFalse(a.ok({"cmd": "friends"})["friends"], "a stranger is not a stored friend")
        requested = a.ok({"cmd": "request", "friend": pb})["friend"]
        self.assertEqual(requested["state"], 3)

        request = b.wait_event(lambda e: e.get("event") == "friend-request", "the friend request")["friend"]
        self.assertEqual(request["profile"], pa)
        self.assertEqual(request["state"], 4)
        refused = b.request({"cmd": "request", "friend": "0" * 64})
        self.assertIs(refused["ok"], False)
        accepted = b.ok({"cmd": "accept", "friend": pa})["friend"]
        self.assertEqual(accepted["state"], 5)
        self.assertIs(b.request({"cmd": "accept", "friend": pa})["ok"], False, "nothing waits any more")

        a.friend_event(pb, "b's acceptance", lambda f: f["state"] == 5)
        a.friend_event(pb, "b's profile", lambda f: f["firstname"] == "Bo" and f["displayName"])
        b.friend_event(pa, "a's profile", lambda f: f["firstname"] == "Ada")

        # Presence reaches the friend.
        b.ok({"cmd": "presence", "presence": "away"})
        a.friend_event(pb, "b away", lambda f: f["presence"] == "away")
        b.ok({"cmd": "presence", "presence": "online"})
        a.friend_event(pb, "b online", lambda f: f["presence"] == "online")

        # Both restart: the friendship is kept and they find each other again.
        for device in (a, b):
            device.ok({"cmd": "quit"})
        for device in (a, b):
            device.await_ready()
        for device, other in ((a, pb), (b, pa)):
            friends = device.ok({"cmd": "friends"})["friends"]
            self.assertEqual([(f["profile"], f["state"]) for f in friends], [(other, 5)])
        a.friend_event(pb, "b online after the restart", lambda f: f["presence"] == "online")
        b.friend_event(pa, "a online after the restart", lambda f: f["presence"] == "online")


if __name__ == "__main__":
    NODE, KEYRING = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
