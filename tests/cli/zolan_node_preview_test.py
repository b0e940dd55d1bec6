#!/usr/bin/env python3
"""Link previews of a zolan-node device against real HTTP servers on
127.0.0.2: OpenGraph pages, oEmbed endpoints, redirects, the size and time
limits, and the addresses a preview may never reach. One device runs with
--allow-private-previews (the test aid that makes exactly 127.0.0.2 count as
public), one without; both use a provider table of this test
(--providers). Every process and server started here ends with the test.

usage: zolan_node_preview_test.py PATH/TO/zolan-node PATH/TO/run-with-keyring.sh
"""
import base64
import http.server
import json
import os
import sys
import threading
import time
import unittest
import urllib.parse

from zn_process import Workspace, png

NODE = None
KEYRING = None
WAIT = float(os.environ.get("ZOLAN_CLI_TEST_WAIT", "30"))
HOST = "127.0.0.2"
PNG = png(1, 1, (0x10, 0x20, 0x30))
MIB = 1024 * 1024


def og_page(title, image=None, padding=0):
    head = '<meta property="og:title" content="%s">' % title
    if image:
        head += '<meta property="og:image" content="%s">' % image
    return ("<html><head>%s<title>t</title></head><body>%s</body></html>" % (head, "x" * padding)).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []

    def log_message(self, *args):
        pass

    def send(self, status, body, kind="text/html", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def redirect(self, location):
        self.send(302, b"", headers=[("Location", location)])

    def do_GET(self):
        base = "http://%s:%d" % (HOST, self.server.server_address[1])
        path, _, query = self.path.partition("?")
        Handler.seen.append({"path": path, "query": query, "accept": self.headers.get("Accept")})
        if path == "/og":
            self.send(200, og_page("Page title", base + "/pic.png"))
        elif path == "/og-not-a-picture":
            self.send(200, og_page("Fake picture", base + "/og"))
        elif path == "/pic.png":
            self.send(200, PNG, "image/png")
        elif path == "/oembed":
            self.send(200, json.dumps({"title": "Clip", "author_name": "Ann", "provider_name": "Tube",
                                       "html": "<script>steal()</script>", "width": 640, "height": 360,
                                       "thumbnail_url": base + "/pic.png"}).encode(), "application/json")
        elif path.startswith("/hops/"):
            left = int(path[len("/hops/"):])
            self.redirect(base + ("/hops/%d" % (left - 1) if left > 0 else "/og"))
        elif path == "/to-loopback":
            self.redirect("http://127.0.0.1:%d/og" % self.server.server_address[1])
        elif path == "/to-metadata":
            self.redirect("http://169.254.169.254/latest/meta-data/")
        elif path == "/to-localhost":
            self.redirect("http://localhost:%d/og" % self.server.server_address[1])
        elif path == "/big-early-tags":
            self.send(200, og_page("Early", padding=3 * MIB))
        elif path == "/big-late-tags":
            body = b"<html><head><title>" + b"x" * (2 * MIB) + b"</title>" + \
                b'<meta property="og:title" content="Late"></head></html>'
            self.send(200, body)
        elif path == "/slow":
            time.sleep(8)
            self.send(200, og_page("Too late"))
        else:
            self.send(404, b"not here")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that stops reading at its size cap resets the connection.
        pass


def preview(device, url):
    return device.request({"cmd": "preview", "url": url})


class Previews(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class clean-ups run also when this set-up fails half way.
        cls.work = Workspace(NODE, WAIT, KEYRING)
        cls.addClassCleanup(cls.work.close)
        cls.server = Server((HOST, 0), Handler)
        cls.addClassCleanup(cls.server.server_close)
        cls.addClassCleanup(cls.server.shutdown)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.port = cls.server.server_address[1]
        cls.base = "http://%s:%d" % (HOST, cls.port)
        providers = cls.work.path("providers.json")
        with open(providers, "w") as f:
            json.dump({"providers": [
                {"pattern": r"https?://[^/]*/video/.*", "target": cls.base + "/oembed"},
                {"pattern": r"https?://.*", "target": "opengraph"},
            ]}, f)
        cls.open = cls.work.device("open", "--providers", providers, "--allow-private-previews")
        cls.strict = cls.work.device("strict", "--providers", providers)

    def metadata(self, device, url):
        result = preview(device, url)
        self.assertTrue(result.get("ok"), (url, result))
        return result["metadata"]

    def refused(self, device, url, reason="refused address"):
        result = preview(device, url)
        self.assertIs(result.get("ok"), False, (url, result))
        self.assertIn(reason, result.get("error", ""), (url, result))
        return result

    def picture(self, device, url):
        prefix = "thtp://%s/preview/" % device.hashname
        self.assertTrue(url.startswith(prefix), url)
        resolved = device.request({"cmd": "resolve", "url": url})
        self.assertEqual((resolved["status"], resolved["contentType"]), (200, "image/png"))
        return base64.b64decode(resolved["body"])

    def test_opengraph_page_with_its_picture_kept_on_the_device(self):
        meta = self.metadata(self.open, self.base + "/og")
        self.assertEqual(meta["title"], "Page title")
        self.assertEqual(self.picture(self.open, meta["image"]), PNG)
        # No other device answers for this device's previews, nor does it
        # ask one for them.
        other = self.open.request({"cmd": "resolve", "url": meta["image"].replace(self.open.hashname, "ab" * 32)})
        self.assertEqual(other["status"], 404)

    def test_a_picture_that_is_not_one_is_dropped(self):
        meta = self.metadata(self.open, self.base + "/og-not-a-picture")
        self.assertEqual(meta, {"title": "Fake picture"})

    def test_oembed_endpoint_gets_the_escaped_link_and_gives_plain_fields(self):
        link = self.base + "/video/watch?v=1&t=2"
        Handler.seen.clear()
        meta = self.metadata(self.open, link)
        asked = [s for s in Handler.seen if s["path"] == "/oembed"]
        self.assertEqual(len(asked), 1)
        self.assertEqual(urllib.parse.parse_qs(asked[0]["query"])["url"], [link])
        self.assertNotIn("&t=2", asked[0]["query"])
        self.assertEqual(asked[0]["accept"], "application/json")
        self.assertNotIn("html", meta)
        self.assertEqual({k: meta[k] for k in ("title", "author_name", "provider_name", "width", "height")},
                         {"title": "Clip", "author_name": "Ann", "provider_name": "Tube", "width": 640,
                          "height": 360})
        self.assertEqual(self.picture(self.open, meta["thumbnail_url"]), PNG)

    def test_redirects_are_followed_up_to_five(self):
        self.assertEqual(self.metadata(self.open, self.base + "/hops/4")["title"], "Page title")
        self.refused(self.open, self.base + "/hops/5", "too many redirects")

    def test_redirects_inward_are_refused(self):
        for path in ("/to-loopback", "/to-metadata", "/to-localhost"):
            with self.subTest(path=path):
                self.refused(self.open, self.base + path)

    def test_loopback_in_every_spelling_is_refused(self):
        for host in ("127.0.0.1", "localhost", "2130706433", "0x7f000001", "127.1", "[::ffff:127.0.0.1]",
                     "[::1]", "[::ffff:7f00:2]", "0.0.0.0", "169.254.169.254"):
            with self.subTest(host=host):
                self.refused(self.open, "http://%s:%d/og" % (host, self.port))

    def test_other_schemes_are_not_fetched(self):
        for url in ("file:///etc/passwd", "ftp://%s:%d/og" % (HOST, self.port), "gopher://127.0.0.2/"):
            with self.subTest(url=url):
                self.assertIs(preview(self.open, url).get("ok"), False)

    def test_body_is_read_up_to_one_mebibyte(self):
        self.assertEqual(self.metadata(self.open, self.base + "/big-early-tags")["title"], "Early")
        self.refused(self.open, self.base + "/big-late-tags", "no OpenGraph tags")

    def test_a_slow_server_runs_into_the_time_limit(self):
        started = time.monotonic()
        self.refused(self.open, self.base + "/slow", "time limit")
        print("slow server answered after %.1f s" % (time.monotonic() - started))

    def test_without_the_test_option_the_test_address_is_refused(self):
        for path in ("/og", "/video/x"):
            with self.subTest(path=path):
                self.refused(self.strict, self.base + path)

    def test_malformed_command(self):
        self.assertIs(self.open.request({"cmd": "preview", "url": 7}).get("ok"), False)


if __name__ == "__main__":
    NODE = sys.argv[1]
    KEYRING = sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
