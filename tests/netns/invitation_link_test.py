#!/usr/bin/env python3
"""Two zolan-node devices that know each other only from an invitation link
become friends and chat, on one LAN with no seed anywhere. Everything runs
in network namespaces made here: a bridge in a hub namespace joins three
member namespaces into one LAN, on veth pairs that never touch the root
namespace:

    a (10.77.0.2) --+
    b (10.77.0.3) --+-- br0 (hub)
    c (10.77.0.4) --+

a makes the link (its paths gathered from its interfaces, no seeds), b
previews and confirms it, a accepts b's request, b says something and a
gets it. c stays idle on the LAN: nobody is told about it, and it must hear
nothing it was not sent.

Needs root and `ip`; exits 77 (skipped) only when the namespaces cannot be
made. Every namespace and process is removed on the way out, also after a
failure, a timeout or a signal; namespaces left behind by a run that was
killed outright are swept at the next start.

usage: invitation_link_test.py PATH/TO/zolan-node PATH/TO/run-with-keyring.sh
"""
import base64
import json
import os
import sys

from netns_lab import WAIT, Lab, log, quit_all, run_lab

# ctest's TIMEOUT kills with SIGKILL, which leaves no chance to clean up:
# stop well before it.
DEADLINE = float(os.environ.get("ZOLAN_NETNS_TEST_DEADLINE", "270"))
PORT = 42424

PREFIX = "zlinv"
ADDRESSES = {"a": "10.77.0.2", "b": "10.77.0.3", "c": "10.77.0.4"}


class InvitationLab(Lab):
    """Three members on one bridge in a hub namespace."""

    def __init__(self, binary, keyring):
        super().__init__(PREFIX, ("hub", "a", "b", "c"))
        self.binary = binary
        self.keyring = keyring

    def build(self):
        self.add_namespaces()
        self.ip("hub", "link", "add", "br0", "type", "bridge")
        self.ip("hub", "link", "set", "br0", "up")
        for member, address in ADDRESSES.items():
            self.bridge_member("hub", "br0", "p" + member, member, address)

    def start_device(self, role, *extra):
        """One `zolan-node run --data-dir` device inside a namespace, on a
        private session bus and keyring (its own session, so that stopping
        it takes them too)."""
        data = self.path(role)
        os.makedirs(data)
        return self.start(role, role, [self.keyring, self.binary, "run", "--data-dir", data, "--port", str(PORT),
                                       "--verbose"] + list(extra), start_new_session=True)


def scenario(lab):
    lab.build()
    log("namespaces: %s" % ", ".join(lab.made))

    # a gathers its own paths from its interfaces; b and c are bound.
    a = lab.start_device("a")
    b = lab.start_device("b", "--ip", ADDRESSES["b"])
    c = lab.start_device("c", "--ip", ADDRESSES["c"])
    pa = a.ok({"cmd": "profile", "firstname": "Ada", "lastname": "Quill"})["profile"]
    pb = b.ok({"cmd": "profile", "firstname": "Bo", "lastname": "Reed"})["profile"]

    link = a.ok({"cmd": "invite-link"})["link"]
    text = link[len("zolan:invite/"):]
    document = json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))
    log("a's link (%d characters): device paths %s, %d seeds" % (
        len(link), document["device"]["paths"], len(document["seeds"])))
    assert document["seeds"] == [], "no seed anywhere, yet the link carries %s" % document["seeds"]
    assert {"type": "ipv4", "ip": ADDRESSES["a"], "port": PORT} in document["device"]["paths"], document

    preview = b.ok({"cmd": "open-link", "link": link})["preview"]
    assert preview["profile"] == pa and preview["name"] == "Ada Quill" and preview["group"] == "", preview
    assert b.ok({"cmd": "friends"})["friends"] == [], "the preview changed something"

    opened = b.ok({"cmd": "open-link", "link": link, "confirm": True}, timeout=2 * WAIT)
    assert opened["friend"]["profile"] == pa and opened["friend"]["state"] == 3, opened
    log("b reached a directly and asked for friendship")

    request = a.wait_event(lambda e: e.get("event") == "friend-request", "b's friend request")["friend"]
    assert request["profile"] == pb, request
    a.ok({"cmd": "accept", "friend": pb})
    b.wait_event(lambda e: e.get("event") == "friend" and e["friend"]["profile"] == pa
                 and e["friend"]["state"] == 5, "a's acceptance")
    log("a and b are friends")

    chat = b.ok({"cmd": "chat", "with": [pa]})["chat"]
    said = b.ok({"cmd": "say", "chat": chat, "text": "hello across the LAN"}, timeout=2 * WAIT)["message"]
    got = a.wait_event(lambda e: e.get("event") == "message" and e.get("message") == said, "b's message",
                       timeout=2 * WAIT)
    assert got["text"] == "hello across the LAN", got
    log("b's message reached a")

    for device in (a, b):
        friends = device.ok({"cmd": "friends"})["friends"]
        assert [(f["profile"], f["state"]) for f in friends] == [(pb if device is a else pa, 5)], friends
    lines = c.ok({"cmd": "lines"})["lines"]
    assert lines == [], "c was contacted by someone: %s" % lines

    quit_all((a, b, c))


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary, keyring = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    return run_lab(PREFIX, lambda: InvitationLab(binary, keyring), scenario, DEADLINE)


if __name__ == "__main__":
    sys.exit(main())
