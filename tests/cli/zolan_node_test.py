#!/usr/bin/env python3
"""Real-process tests of zolan-node: keygen files and arguments, and two
nodes on 127.0.0.1 that connect, exchange reliable-channel packets both ways
and reconnect after one restarts. Every wait is bounded; every process
started here is killed at the end.

usage: zolan_node_test.py PATH/TO/zolan-node
"""
import base64
import hashlib
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from zn_process import ZolanNodeProcess, hashname_for_parts, write_seeds

NODE = None
WAIT = float(os.environ.get("ZOLAN_CLI_TEST_WAIT", "30"))


def run(args, timeout=WAIT, stdin=None):
    return subprocess.run([NODE] + args, capture_output=True, text=True, timeout=timeout, input=stdin)


def start_node(identity, port=0, name="node", extra=()):
    """One `zolan-node run` process on 127.0.0.1, once it is ready."""
    node = ZolanNodeProcess([NODE, "run", "--identity", identity, "--ip", "127.0.0.1", "--port", str(port)]
                            + list(extra), name, WAIT)
    try:
        node.await_ready()
    except BaseException:
        node.kill()
        raise
    return node


class KeygenTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def test_keygen_writes_private_file_and_prints_matching_description(self):
        path = os.path.join(self.dir.name, "id.json")
        out = run(["keygen", "--out", path])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        lines = out.stdout.splitlines()
        self.assertEqual(len(lines), 1)
        desc = json.loads(lines[0])
        self.assertEqual(set(desc), {"hashname", "parts", "keys"})
        key = base64.b64decode(desc["keys"]["2a"], validate=True)
        self.assertEqual(desc["parts"]["2a"], hashlib.sha256(key).hexdigest())
        self.assertEqual(desc["hashname"], hashname_for_parts(desc["parts"]))
        with open(path) as f:
            stored = json.load(f)
        private = stored["privateKeys"]["2a"]
        self.assertGreater(len(private), 1000)
        self.assertNotIn(private, out.stdout + out.stderr)
        self.assertEqual(stored["hashname"], desc["hashname"])

        # An existing file is refused and left as it was...
        again = run(["keygen", "--out", path])
        self.assertEqual(again.returncode, 1)
        self.assertIn("exists", again.stderr)
        with open(path) as f:
            self.assertEqual(json.load(f)["privateKeys"]["2a"], private)
        # ...unless forced: a new key, still private to its owner.
        os.chmod(path, 0o644)
        forced = run(["keygen", "--out", path, "--force"])
        self.assertEqual(forced.returncode, 0, forced.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertNotEqual(json.loads(forced.stdout)["hashname"], desc["hashname"])
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["id.json"])  # no temporary left

    def test_usage_errors_exit_2(self):
        cases = [
            [], ["bogus"], ["keygen"], ["keygen", "--out"], ["keygen", "--out", "x", "--frob"],
            ["run"], ["run", "--identity"], ["run", "--identity", "x", "--port", "70000"],
            ["run", "--identity", "x", "--port", "-1"], ["run", "--identity", "x", "--ip", "1.2.3"],
            ["run", "--identity", "x", "--out", "y"],
            ["keygen", "--out", "x", "--csid", "4a"], ["keygen", "--out", "x", "--csid", ""],
            ["keygen", "--out", "x", "--csid=", ], ["keygen", "--out", "x", "--csid"],
            ["keygen", "--out", "x", "--csid", "2a,2a"], ["keygen", "--out", "x", "--csid", "2a,"],
            ["keygen", "--out", "x", "--csid", "2A"], ["run", "--identity", "x", "--csid", "3a"],
        ]
        for args in cases:
            with self.subTest(args=args):
                out = run(args)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertTrue(out.stderr.strip())
                self.assertEqual(out.stdout, "")

    def test_keygen_csid_gives_a_key_pair_per_set(self):
        for csid, sets in (("3a", {"3a"}), ("2a,3a", {"2a", "3a"}), ("3a,2a", {"2a", "3a"}), ("2a", {"2a"})):
            with self.subTest(csid=csid):
                path = os.path.join(self.dir.name, "id-%s.json" % csid.replace(",", "-"))
                out = run(["keygen", "--out", path, "--csid", csid])
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                desc = json.loads(out.stdout)
                self.assertEqual(set(desc["parts"]), sets)
                self.assertEqual(set(desc["keys"]), sets)
                for cs in sets:
                    key = base64.b64decode(desc["keys"][cs], validate=True)
                    self.assertEqual(desc["parts"][cs], hashlib.sha256(key).hexdigest())
                if "3a" in sets:
                    self.assertEqual(len(base64.b64decode(desc["keys"]["3a"])), 32)
                self.assertEqual(desc["hashname"], hashname_for_parts(desc["parts"]))
                with open(path) as f:
                    stored = json.load(f)
                self.assertEqual(set(stored["privateKeys"]), sets)
                for cs in sets:
                    self.assertNotIn(stored["privateKeys"][cs], out.stdout + out.stderr)
                self.assertEqual({k: stored[k] for k in ("hashname", "parts", "keys")}, desc)
                # The file runs, and the node describes itself with every set.
                node = start_node(path, name="csid-" + csid)
                try:
                    self.assertEqual({k: node.ready[k] for k in ("hashname", "parts", "keys")}, desc)
                    node.command({"cmd": "quit"})
                    self.assertEqual(node.proc.wait(timeout=WAIT), 0)
                finally:
                    node.kill()

    def test_identities_holding_3a_come_with_a_warning(self):
        """3a authenticates every open between two identities with one key:
        keygen naming it, and a node loading a file that holds it, say so on
        standard error and point to 2a. The default, 2a alone, stays quiet."""
        for csid in ("2a", "3a", "2a,3a"):
            with self.subTest(csid=csid):
                weak = "3a" in csid.split(",")
                path = os.path.join(self.dir.name, "warn-%s.json" % csid.replace(",", "-"))
                made = run(["keygen", "--out", path, "--csid", csid])
                self.assertEqual(made.returncode, 0, made.stderr)
                loaded = run(["run", "--identity", path, "--ip", "127.0.0.1"], stdin='{"cmd":"quit"}\n')
                self.assertEqual(loaded.returncode, 0, loaded.stderr)
                for what, stderr in (("keygen", made.stderr), ("run", loaded.stderr)):
                    warnings = [l for l in stderr.splitlines() if "Poly1305" in l]
                    if not weak:
                        self.assertEqual(warnings, [], what)
                        continue
                    self.assertEqual(len(warnings), 1, "%s: %s" % (what, stderr))
                    for word in ("3a", "forge", "2a"):
                        self.assertIn(word, warnings[0], what)
                    # Only on standard error: the description stays clean JSON.
                    self.assertNotIn("Poly1305", made.stdout + loaded.stdout)
        # Nothing asked for: a 2a identity.
        path = os.path.join(self.dir.name, "default.json")
        made = run(["keygen", "--out", path])
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(set(json.loads(made.stdout)["parts"]), {"2a"})
        self.assertNotIn("Poly1305", made.stderr)

    def test_bad_identity_files_exit_1(self):
        missing = os.path.join(self.dir.name, "missing.json")
        garbage = os.path.join(self.dir.name, "garbage.json")
        with open(garbage, "w") as f:
            f.write('{"privateKeys":{"2a":"AAAA"}}')
        short3a = os.path.join(self.dir.name, "short3a.json")
        with open(short3a, "w") as f:
            f.write('{"privateKeys":{"3a":"AAAA"}}')
        unknown = os.path.join(self.dir.name, "unknown.json")
        with open(unknown, "w") as f:
            f.write('{"privateKeys":{"4a":"AAAA"}}')
        for path in (missing, garbage, short3a, unknown):
            with self.subTest(path=path):
                out = run(["run", "--identity", path, "--ip", "127.0.0.1"])
                self.assertEqual(out.returncode, 1)
                self.assertTrue(out.stderr.strip())
        out = run(["keygen", "--out", os.path.join(self.dir.name, "no-such-dir", "id.json")])
        self.assertEqual(out.returncode, 1)


class NodesTestBase(unittest.TestCase):
    """Key files for nodes a and b, started on 127.0.0.1 on demand."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.nodes = []
        self.ids = {}
        for name in ("a", "b"):
            path = os.path.join(self.dir.name, name + ".json")
            out = run(["keygen", "--out", path])
            self.assertEqual(out.returncode, 0, out.stderr)
            self.ids[name] = path

    def tearDown(self):
        for node in self.nodes:
            node.kill()
        self.dir.cleanup()

    def start(self, name, port=0):
        node = start_node(self.ids[name], port, name)
        self.nodes.append(node)
        return node

    def exchange(self, sender, receiver, count, tag):
        """Opens a channel sender -> receiver, sends `count` packets on it and
        `count` back; checks both arrive in order, exactly once."""
        to = receiver.ready["hashname"]
        first = sender.request({"cmd": "send", "to": to, "type": "chat", "json": {"tag": tag, "n": 0}})
        self.assertTrue(first["ok"], first)
        ch = first["channel"]
        opened = receiver.wait_event(lambda e: e.get("event") == "channel" and e.get("state") == "open"
                                     and e.get("hashname") == sender.ready["hashname"]
                                     and e.get("channel") == ch, "channel open")
        self.assertEqual(opened["type"], "chat")
        self.assertEqual(opened["channel"], ch)
        for n in range(1, count):
            body = base64.b64encode(bytes([n % 256]) * n).decode()
            r = sender.request({"cmd": "send", "to": to, "channel": ch, "json": {"tag": tag, "n": n}, "body": body})
            self.assertTrue(r["ok"], r)
        for n in range(count):
            p = receiver.wait_event(lambda e: e.get("event") == "packet" and e["json"].get("tag") == tag
                                    and e["json"].get("n") == n, "packet %s %d" % (tag, n))
            self.assertEqual(p["channel"], ch)
            self.assertEqual(p["type"], "chat")
            self.assertFalse({"c", "seq", "ack", "miss"} & set(p["json"]))
            if n == 0:
                self.assertNotIn("body", p)
            else:
                self.assertEqual(base64.b64decode(p["body"]), bytes([n % 256]) * n)
        # The other way, on the same channel.
        for n in range(count):
            r = receiver.request({"cmd": "send", "to": sender.ready["hashname"], "channel": ch,
                                  "json": {"tag": tag + "-back", "n": n}})
            self.assertTrue(r["ok"], r)
        for n in range(count):
            sender.wait_event(lambda e: e.get("event") == "packet" and e["json"].get("tag") == tag + "-back"
                              and e["json"].get("n") == n, "reply %s %d" % (tag, n))
        dupes = [e for e in receiver.events + sender.events if e.get("event") == "packet"
                 and e["json"].get("tag", "").startswith(tag)]
        self.assertEqual(dupes, [])
        return ch



class TwoNodesTest(NodesTestBase):
    def test_connect_exchange_and_reconnect_after_restart(self):
        a = self.start("a")
        b = self.start("b")
        for node in (a, b):
            self.assertEqual(node.ready["paths"], [{"type": "ipv4", "ip": "127.0.0.1",
                                                    "port": node.ready["paths"][0]["port"]}])
            self.assertTrue(node.request({"cmd": "listen", "type": "chat"})["ok"])

        # Malformed commands are answered and change nothing.
        b.command({"nocmd": 1})
        self.assertIn("cmd", b.wait_event(lambda e: e.get("event") == "error", "error")["message"])
        b.proc.stdin.write("{not json\n")
        b.proc.stdin.flush()
        self.assertIn("JSON", b.wait_event(lambda e: e.get("event") == "error", "error")["message"])
        bad = b.request({"cmd": "send", "to": "zz", "type": "chat"})
        self.assertFalse(bad["ok"])
        self.assertIn("to", bad["error"])
        bad = b.request({"cmd": "connect", "peer": {"hashname": a.ready["hashname"]}})
        self.assertFalse(bad["ok"])
        self.assertTrue(bad["error"])

        r = b.request({"cmd": "connect", "peer": a.description()})
        self.assertTrue(r["ok"], r)
        a.wait_event(lambda e: e.get("event") == "line" and e["hashname"] == b.ready["hashname"], "line at a")
        lines = b.request({"cmd": "lines"})["lines"]
        self.assertEqual([l["hashname"] for l in lines], [a.ready["hashname"]])
        self.assertEqual(lines[0]["path"]["port"], a.ready["paths"][0]["port"])

        self.exchange(b, a, 20, "first")
        self.exchange(a, b, 5, "second")

        # A type nobody listens to is refused.
        refused = b.request({"cmd": "send", "to": a.ready["hashname"], "type": "nobody", "json": {}})
        if refused["ok"]:
            b.wait_event(lambda e: e.get("event") == "channel" and e.get("type") == "nobody"
                         and e.get("state") == "errored", "refused channel")

        # b restarts on its port and connects again: a takes the new line.
        port_b = b.ready["paths"][0]["port"]
        self.assertEqual(b.stop(signal.SIGINT), 0)
        # Opens carry their time in whole seconds; a peer that restarts
        # within the same second is not yet told apart from its old line
        # (reported to the switch's owners), so restart in the next one.
        time.sleep(1.2)
        b = self.start("b", port_b)
        self.assertTrue(b.request({"cmd": "listen", "type": "chat"})["ok"])
        r = b.request({"cmd": "connect", "peer": a.description()})
        self.assertTrue(r["ok"], r)
        self.exchange(b, a, 5, "after-restart")
        self.exchange(a, b, 5, "after-restart-a")

        # quit ends both cleanly.
        for node in (a, b):
            node.command({"cmd": "quit"})
            self.assertEqual(node.proc.wait(timeout=WAIT), 0)

    def test_connect_to_own_hashname_is_an_error(self):
        a = self.start("a")
        own = a.ready["hashname"]
        for peer in ({"hashname": own}, a.description()):
            r = a.request({"cmd": "connect", "peer": peer})
            self.assertFalse(r["ok"], r)
            self.assertIn("own", r["error"])
        # Without an id, the answer is an error event.
        a.command({"cmd": "connect", "peer": {"hashname": own}})
        self.assertIn("own", a.wait_event(lambda e: e.get("event") == "error", "error")["message"])
        self.assertEqual(a.request({"cmd": "lines"})["lines"], [])
        self.assertEqual(a.stop(signal.SIGTERM), 0)

    def test_node_keeps_running_without_input(self):
        a = self.start("a")
        a.proc.stdin.close()
        time.sleep(0.5)
        self.assertIsNone(a.proc.poll())
        self.assertEqual(a.stop(signal.SIGTERM), 0)


class SeedIntroductionTest(NodesTestBase):
    """Two nodes that know only a seed reach each other by hashname alone:
    the seed introduces them and relays their line."""

    def setUp(self):
        super().setUp()
        path = os.path.join(self.dir.name, "s.json")
        out = run(["keygen", "--out", path])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.ids["s"] = path

    def test_reach_a_peer_by_hashname_through_a_seed(self):
        s = self.start("s")
        seeds = os.path.join(self.dir.name, "seeds.json")
        write_seeds(seeds, [s])
        a = start_node(self.ids["a"], 0, "a", ("--seeds", seeds))
        b = start_node(self.ids["b"], 0, "b", ("--seeds", seeds))
        self.nodes += [a, b]
        for node in (a, b):
            node.wait_event(lambda e: e.get("event") == "line" and e["hashname"] == s.ready["hashname"],
                            "line to the seed")
            self.assertTrue(node.request({"cmd": "listen", "type": "chat"})["ok"])

        r = a.request({"cmd": "connect", "peer": {"hashname": b.ready["hashname"]}})
        self.assertTrue(r["ok"], r)
        self.exchange(a, b, 5, "introduced")
        self.exchange(b, a, 5, "introduced-back")
        lines = a.request({"cmd": "lines"})["lines"]
        self.assertIn(b.ready["hashname"], [l["hashname"] for l in lines])

    def test_node_reports_online_before_the_seeds_first_ping(self):
        """Online as soon as the seed has answered the handshake, not when the
        seed's first periodic link ping comes 25 s later."""
        s = self.start("s")
        seeds = os.path.join(self.dir.name, "seeds.json")
        write_seeds(seeds, [s])
        started = time.monotonic()
        a = start_node(self.ids["a"], 0, "a", ("--seeds", seeds))
        self.nodes.append(a)
        a.wait_event(lambda e: e.get("event") == "status" and e["status"] == 2, "online", timeout=20)
        delay = time.monotonic() - started
        print("node online %.3f s after it started (the seed pings every 25 s)" % delay)
        self.assertLess(delay, 20)


class CipherSetNodesTest(unittest.TestCase):
    """Nodes whose identities hold different cipher sets connect, agree on
    the highest set both hold and exchange packets both ways."""

    ROWS = [
        ("2a,3a", "2a,3a", "3a"),
        ("2a", "2a,3a", "2a"),
        ("2a,3a", "2a", "2a"),
        ("3a", "2a,3a", "3a"),
    ]

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.nodes = []

    def tearDown(self):
        for node in self.nodes:
            node.kill()
        self.dir.cleanup()

    def node(self, name, csid):
        path = os.path.join(self.dir.name, "%s-%s.json" % (name, csid.replace(",", "-")))
        if not os.path.exists(path):
            out = run(["keygen", "--out", path, "--csid", csid])
            self.assertEqual(out.returncode, 0, out.stderr)
        node = start_node(path, name=name, extra=["--verbose"])
        self.nodes.append(node)
        self.assertEqual(set(node.ready["parts"]), set(csid.split(",")))
        return node

    def open_types(self, node):
        """Cipher sets of the opens a node processed, from its log."""
        found = set()
        for line in node.stderr:
            if "Processing an open from" in line:
                found.add(line.rstrip().rsplit(" ", 1)[-1])
        return found

    def test_pairs_choose_the_highest_common_set(self):
        for csid_b, csid_a, expected in self.ROWS:
            with self.subTest(b=csid_b, a=csid_a):
                a = self.node("a", csid_a)
                b = self.node("b", csid_b)
                self.assertTrue(a.request({"cmd": "listen", "type": "chat"})["ok"])
                self.assertTrue(b.request({"cmd": "listen", "type": "chat"})["ok"])
                r = b.request({"cmd": "connect", "peer": a.description()})
                self.assertTrue(r["ok"], r)
                a.wait_event(lambda e: e.get("event") == "line" and e["hashname"] == b.ready["hashname"], "line")
                TwoNodesTest.exchange(self, b, a, 3, "csid")
                TwoNodesTest.exchange(self, a, b, 3, "csid-a")
                self.assertEqual(self.open_types(a), {expected}, "".join(a.stderr[-20:]))
                self.assertEqual(self.open_types(b), {expected}, "".join(b.stderr[-20:]))
                for node in (a, b):
                    node.command({"cmd": "quit"})
                    self.assertEqual(node.proc.wait(timeout=WAIT), 0)
                self.nodes = []


if __name__ == "__main__":
    NODE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
