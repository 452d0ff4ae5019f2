"""One record per request, in both access logs: a table of request kinds
(hit and miss, HEAD, the error pages, refusals, a client redirect, CONNECT
refused and granted, requests that do not parse or hold a NUL byte, the
redirect that carries a Referer's URL commands) through one daemon with
nginx as the origin, each leaving one access record and one extended record
with the status and size the client got, the cache code log analysers know,
and the request's User-Agent and Referer (a proxy-login challenge and a
refusal past the request limit too); calamaris, a squid-log analyser,
reads the access log without an invalid line. A start with nowhere to
listen fails with status 1 and a line naming the value. A request running
when the daemon gets SIGTERM (a download, one blocked on a silent origin or
on a client that stops reading, a tunnel to a silent peer) is cut and
recorded once in both logs, marked as cut."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from contenttest import ContentProxy, keyword_rule  # noqa: E402
from e2e_cache_rules import reply  # noqa: E402
from e2e_limits import limit_rule  # noqa: E402
from e2e_redirect import rule as redirect_rule  # noqa: E402
from e2e_requestchecks import rule as filter_rule  # noqa: E402
from origin_scripted import ScriptedOrigin  # noqa: E402
from proxytest import CURL, NGINX, Curl, Nginx, allow_rule, raw_exchange  # noqa: E402
from quilltest import free_port, head_received, receive, wait_for  # noqa: E402

CALAMARIS = shutil.which("calamaris") or ("/usr/bin/calamaris"
                                           if os.path.exists("/usr/bin/calamaris") else None)
CACHED = b"c" * 1000
KEYWORD_PAGE = b"<html><body>a page with the word forbiddenword in it</body></html>\n"


def split(data):
    """(status, body) of one HTTP response in data."""
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def records(path):
    try:
        with open(path, errors="replace") as f:
            return [line for line in f.read().splitlines() if line and not line.startswith("#")]
    except FileNotFoundError:
        return []


# Clients by loopback address: 127.0.0.1 uses the proxy freely, 127.0.0.2
# is refused, 127.0.0.3 must log in, and 127.0.0.4's requests carry the
# profile of a limit of one request.
LOGIN, LIMITED = "127.0.0.3", "127.0.0.4"
PERMISSIONS = "proxy,connect,commands,bypass"
ACCESS_RULES = [allow_rule("127.0.0.1", PERMISSIONS),
                allow_rule(LOGIN, PERMISSIONS, username="ann", password="secret"),
                allow_rule(LIMITED, PERMISSIONS).replace("<add-profiles></add-profiles>",
                                                         "<add-profiles>limited</add-profiles>")]
REFERER = "http://referring.test/page?from=records"
EXTENDED = re.compile(r'^"[^"]*" \d+ \S+ "[^"]*" "\d+" \[[^\]]*\] "(\S+) (\S+)" (\d+) (\d+) '
                      r'"([^"]*)" "([^"]*)" \S+ "[^"]*" "[^"]*" "[^"]*" (\S+)$')
AGENT = "records-test/1.0"


@unittest.skipUnless(NGINX and CURL, "needs nginx and curl")
class Records(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nginx = Nginx({"cached.txt": CACHED, "head.txt": CACHED, "word.html": KEYWORD_PAGE,
                           "tunnel.txt": b"through the tunnel\n", "limited.txt": CACHED},
                          locations='location = /cached.txt { add_header Cache-Control '
                                    '"max-age=3600"; }\n',
                          gzip=False).start()
        n = cls.nginx.port
        sections = {
            "url-filtering": "<enabled>true</enabled><allow-first>false</allow-first>"
                             "<template></template>" + filter_rule("deny", "denied", path="^/denied")
                             + filter_rule("deny", "denied host", host=r"(^|\.)denied\.example$"),
            "keywords-filtering": "<enabled>true</enabled><threshold>50</threshold>"
                                  "<template></template>" + keyword_rule("forbiddenword", 100),
            "redirect": "<enabled>true</enabled>"
                        + redirect_rule(r"/moved/(.*)$", "http://127.0.0.1:%d/$1" % n, client=True),
            "limits": "<enabled>true</enabled>" + limit_rule(maxrequests=1, profiles="limited"),
        }
        cls.proxy = ContentProxy(sections, general={"cportrange": str(n)}, cache=True,
                                 allow_rules=ACCESS_RULES).start()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.nginx.stop()

    def get(self, url, method="GET", extra=b""):
        data, _ = raw_exchange(self.proxy.port, b"%s %s HTTP/1.1\r\nHost: x\r\n%s"
                               b"User-Agent: %s\r\nConnection: close\r\n\r\n"
                               % (method.encode(), url.encode(), extra, AGENT.encode()))
        return data

    def raw(self, data):
        """(status, body size) of the answer to data, which must close the
        connection."""
        got, closed = raw_exchange(self.proxy.port, data)
        self.assertTrue(closed)
        status, body = split(got)
        return status, len(body)

    def curl(self, url, source):
        """(status, body size) of curl's GET of url from the loopback
        address source, sending the test's User-Agent and REFERER."""
        c = Curl(self.proxy.port, url, "-A", AGENT, "-e", REFERER, "--interface", source)
        self.addCleanup(c.cleanup)
        return c.status, c.size

    def connect(self, port, source="127.0.0.1", host="127.0.0.1"):
        """A CONNECT to host:port from source; when granted, a GET
        through the tunnel. Returns (status, bytes relayed both ways); a
        refusal must close the connection after its page."""
        s = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=30,
                                     source_address=(source, 0))
        try:
            target = b"%s:%d" % (host.encode(), port)
            s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target))
            head, _, rest = receive(s, until=head_received).partition(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            if status != 200:
                page = receive(s, rest)   # to the close: no tunnel follows
                self.assertIn(b"</html>", page)
                return status, len(page)
            request = b"GET /tunnel.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
            s.sendall(request)
            return status, len(request) + len(receive(s, rest))
        finally:
            s.close()

    def test_every_answered_request_is_recorded_once(self):
        nginx = self.nginx
        must_revalidate = ScriptedOrigin([reply(["Cache-Control: max-age=0, must-revalidate",
                                                 "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT"])
                                          + ScriptedOrigin.CLOSE])
        self.addCleanup(must_revalidate.stop)
        garbage = ScriptedOrigin([b"HTTP/1.1 2x0 OK\r\n\r\n" + ScriptedOrigin.CLOSE])
        self.addCleanup(garbage.stop)
        closed = free_port()
        n = nginx.port

        def exchange(url, method="GET", extra=b""):
            return lambda: split(self.get(url, method, extra))

        def body_size(url, method="GET", extra=b""):
            def run():
                status, body = split(self.get(url, method, extra))
                return status, 0 if method == "HEAD" else len(body)
            return run

        def stale_then_504():
            must_revalidate.stop()
            return body_size(must_revalidate.url("/kept"))()

        cases = [
            # (what, request giving (status, size the client got), method, status, cache code)
            ("GET miss", body_size(nginx.url("/cached.txt")), "GET", 200, "TCP_MISS"),
            ("GET hit", body_size(nginx.url("/cached.txt")), "GET", 200, "TCP_HIT"),
            ("HEAD", body_size(nginx.url("/head.txt"), "HEAD"), "HEAD", 200, "TCP_MISS"),
            ("400 ambiguous framing",
             body_size(nginx.url("/post"), "POST",
                       b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), "POST", 400, "NONE"),
            ("400 bad response", body_size(garbage.url("/bad")), "GET", 400, "TCP_MISS"),
            ("503 unreachable", body_size("http://127.0.0.1:%d/x" % closed), "GET", 503, "NONE"),
            ("GET miss to revalidate", body_size(must_revalidate.url("/kept")), "GET", 200,
             "TCP_MISS"),
            ("504 revalidation failed", stale_then_504, "GET", 504, "NONE"),
            ("URL filter refusal", body_size(nginx.url("/denied/x")), "GET", None, "TCP_DENIED"),
            ("keyword refusal", body_size(nginx.url("/word.html")), "GET", 200, "TCP_DENIED"),
            ("client redirect", body_size(nginx.url("/moved/cached.txt")), "GET", 302, "NONE"),
            ("refused CONNECT", lambda: self.connect(closed), "CONNECT", 404, "TCP_DENIED"),
            ("granted CONNECT", lambda: self.connect(nginx.port), "CONNECT", 200, "TCP_MISS"),
            ("CONNECT from a refused client", lambda: self.connect(nginx.port, "127.0.0.2"),
             "CONNECT", 403, "TCP_DENIED"),
            # a URL command's page, a template or an interface page opens
            # no tunnel: never 2xx, recorded with the status sent
            ("CONNECT xx--profiles.", lambda: self.connect(n, host="xx--profiles.127.0.0.1"),
             "CONNECT", 403, "NONE"),
            ("CONNECT xx--limits.", lambda: self.connect(n, host="xx--limits.127.0.0.1"),
             "CONNECT", 403, "NONE"),
            ("CONNECT xx--cache.", lambda: self.connect(n, host="xx--cache.127.0.0.1"),
             "CONNECT", 403, "NONE"),
            ("CONNECT xx--filter. passed", lambda: self.connect(n, host="xx--filter.127.0.0.1"),
             "CONNECT", 403, "NONE"),
            ("CONNECT xx--filter. with a deny rule",
             lambda: self.connect(n, host="xx--filter.denied.example"), "CONNECT", 403, "NONE"),
            ("CONNECT to the interface", lambda: self.connect(n, host="quill.invalid"),
             "CONNECT", None, "NONE"),
            ("gopher:// URL", lambda: self.raw(b"GET gopher://127.0.0.1:%d/x HTTP/1.1\r\n\r\n"
                                               % closed), "GET", 200, "NONE"),
            ("request line without a target",
             lambda: self.raw(b"GARBAGE\r\n\r\n"), "GARBAGE", 400, "NONE"),
            ("method alone", lambda: self.raw(b"GET\r\n\r\n"), "GET", 400, "NONE"),
            ("two Host lines", lambda: self.raw(b"GET / HTTP/1.1\r\nHost: a.test\r\n"
                                                b"Host: b.test\r\n\r\n"), "GET", 400, "NONE"),
            ("non-ASCII host", lambda: self.raw(b"GET http://\xc3\xa9t\xc3\xa9.test/ HTTP/1.1\r\n"
                                                b"Host: x\r\n\r\n"), "GET", 400, "NONE"),
            ("CONNECT port 443x80", lambda: self.raw(b"CONNECT 127.0.0.1:443x80 HTTP/1.1\r\n"
                                                     b"Host: x\r\n\r\n"), "CONNECT", 400, "NONE"),
            ("NUL byte in the request line",
             lambda: self.raw(b"GET http://127.0.0.1:%d/a\x00b HTTP/1.1\r\nHost: x\r\n\r\n" % n),
             "-", 400, "NONE"),
            ("302 carrying the Referer's commands",
             body_size(nginx.url("/cached.txt"),
                        extra=b"Referer: http://xx--nocache.127.0.0.1:%d/page\r\n" % n),
             "GET", 302, "TCP_MISS"),
            ("407 challenge", lambda: self.curl(nginx.url("/cached.txt"), LOGIN), "GET", 407,
             "TCP_DENIED"),
            ("GET within the request limit", lambda: self.curl(nginx.url("/limited.txt"), LIMITED),
             "GET", 200, "TCP_MISS"),
            ("maxrequests refusal", lambda: self.curl(nginx.url("/head.txt"), LIMITED), "GET",
             None, "TCP_DENIED"),
        ]
        # what each request sent of its own: URL, User-Agent and Referer
        sent = {
            "client redirect": (nginx.url("/moved/cached.txt"), AGENT, "-"),
            "302 carrying the Referer's commands":
                (nginx.url("/cached.txt"), AGENT, "http://xx--nocache.127.0.0.1:%d/page" % n),
            "GET miss": (nginx.url("/cached.txt"), AGENT, "-"),
            "refused CONNECT": ("connect://127.0.0.1:%d/" % closed, "-", "-"),
            "request line without a target": ("-", "-", "-"),
            "407 challenge": (nginx.url("/cached.txt"), AGENT, REFERER),
            "maxrequests refusal": (nginx.url("/head.txt"), AGENT, REFERER),
        }
        # what the extended record names as the reason of a refusal
        reasons = {"maxrequests refusal": "max-requests restrictions"}
        access, extended = self.proxy.inst.access, self.proxy.inst.extended
        for number, (what, run, method, status, code) in enumerate(cases, 1):
            with self.subTest(what):
                got_status, got_size = run()
                if status is not None:
                    self.assertEqual(status, got_status)
                if method == "CONNECT" and what != "granted CONNECT":
                    self.assertFalse(200 <= got_status < 300, got_status)   # no tunnel opened
                self.assertTrue(wait_for(lambda: len(records(access)) >= number
                                         and len(records(extended)) >= number),
                                (records(access), records(extended)))
                plain = records(access)[number - 1].split(" ")
                self.assertEqual(10, len(plain), plain)
                self.assertEqual("%s/%d" % (code, got_status), plain[3], plain)
                self.assertEqual(str(got_size), plain[4], plain)
                self.assertEqual(method, plain[5], plain)
                m = EXTENDED.match(records(extended)[number - 1])
                self.assertTrue(m, records(extended)[number - 1])
                self.assertEqual((method, str(got_status), str(got_size), code),
                                 (m.group(1), m.group(3), m.group(4), m.group(7)))
                if what in sent:
                    url, agent, referer = sent[what]
                    self.assertEqual(url, plain[6], plain)
                    self.assertEqual((url, referer, agent), (m.group(2), m.group(5), m.group(6)))
                if what in reasons:
                    self.assertIn(reasons[what], records(extended)[number - 1])
        # one record each, none written twice or late
        self.assertEqual(len(cases), len(records(access)), records(access))
        self.assertEqual(len(cases), len(records(extended)), records(extended))

        if CALAMARIS:
            with open(access, "rb") as f:
                out = subprocess.run([CALAMARIS, "-a"], stdin=f, capture_output=True,
                                     timeout=120)
            report = out.stdout.decode(errors="replace")
            self.assertEqual(0, out.returncode, out.stderr)
            invalid = re.search(r"invalid lines[^0-9]*(\d+)", report, re.I)
            self.assertTrue(invalid, report[:3000])
            self.assertEqual("0", invalid.group(1), report[:3000])


class EndlessOrigin:
    """Answers its one request with a huge Content-Length and sends body
    blocks until the proxy goes away."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            receive(conn, until=head_received)
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (1 << 40))
                while True:
                    conn.sendall(b"e" * 65536)
            except OSError:
                return

    def stop(self):
        self.sock.close()


def send_blocked(local_port, remote_port):
    """Whether the loopback TCP socket from local_port to remote_port has a
    full send buffer (ss: the bytes queued reach the buffer's size), so a
    writer on it waits until the peer reads."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", "sport", "=", ":%d" % local_port,
                          "dport", "=", ":%d" % remote_port],
                         capture_output=True, text=True).stdout
    m = re.search(r"\btb(\d+),.*\bw(\d+)", out)
    return bool(m) and int(m.group(1)) - int(m.group(2)) < 8192


SILENT_PART = 1000   # body bytes the silent origin sends of the 100,000 it announces


class StopCut(unittest.TestCase):
    """SIGTERM with one request running that will not end by itself: a
    download from an origin that never stops, an origin that goes silent
    in the middle of the body or before its answer, a client that stops
    reading, a tunnel moving data and one to a silent peer. The daemon exits (a watchdog
    bounds the wait), and the request leaves exactly one access record and
    one extended record, marked as cut (its cache code ends in _ABORTED),
    with the bytes it moved. A request blocked on its peer is cut by the
    stop after its wait ("waits cut"); one moving data ends at its next
    block."""

    def request(self, port, target, method=b"GET", source_buffer=None):
        """A client connection to the daemon on port that sent one request
        for target (bytes); source_buffer sets its receive buffer first."""
        client = socket.socket()
        self.addCleanup(client.close)
        if source_buffer:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, source_buffer)
        client.settimeout(60)
        client.connect(("127.0.0.1", port))
        client.sendall(b"%s %s HTTP/1.1\r\nHost: x\r\nUser-Agent: %s\r\n\r\n"
                       % (method, target, AGENT.encode()))
        return client

    def test_running_request_is_cut_and_recorded_at_sigterm(self):
        silent_body = ScriptedOrigin([b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n"
                                      b"Cache-Control: no-store\r\n\r\n" + b"p" * SILENT_PART])
        silent_answer = ScriptedOrigin([b""])
        silent_peer = ScriptedOrigin([b""])
        for origin in (silent_body, silent_answer, silent_peer):
            self.addCleanup(origin.stop)
        tunnelled = b"GET /through HTTP/1.1\r\nHost: x\r\n\r\n"

        def body(got):
            return len(got.partition(b"\r\n\r\n")[2])

        def endless_download(proxy, origin):
            client = self.request(proxy.port, b"http://127.0.0.1:%d/big" % origin.port)
            return client, receive(client, until=lambda got: body(got) > (1 << 20))

        def silent_mid_body(proxy, origin):
            client = self.request(proxy.port, origin.url("/part").encode())
            return client, receive(client, until=lambda got: body(got) >= SILENT_PART)

        def client_stops_reading(proxy, origin):
            client = self.request(proxy.port, b"http://127.0.0.1:%d/big" % origin.port,
                                  source_buffer=4096)
            mine = client.getsockname()[1]
            # The client's window is shut and the daemon's send buffer full:
            # its transfer waits for the client, not for its next block.
            self.assertTrue(wait_for(lambda: send_blocked(proxy.port, mine), 30))
            return client, b""

        def silent_before_answer(proxy, origin):
            client = self.request(proxy.port, origin.url("/never").encode())
            self.assertTrue(wait_for(lambda: origin.requests, 30))
            return client, b""

        def busy_tunnel(proxy, origin):
            client = self.request(proxy.port, b"127.0.0.1:%d" % origin.port, method=b"CONNECT")
            got = receive(client, until=head_received)
            self.assertEqual(200, split(got)[0], got)
            client.sendall(tunnelled)
            return client, receive(client, got, until=lambda got: body(got) > (1 << 20))

        def tunnel_to_silent_peer(proxy, origin):
            client = self.request(proxy.port, b"127.0.0.1:%d" % origin.port, method=b"CONNECT")
            got = receive(client, until=head_received)
            self.assertEqual(200, split(got)[0], got)
            client.sendall(tunnelled)
            self.assertTrue(wait_for(lambda: origin.requests, 30))
            return client, b""

        cases = [
            # (what, origin, start, method, client reads during the stop,
            #  waits cut, recorded size from what the client got)
            ("endless download", EndlessOrigin, endless_download, "GET", True, False,
             lambda got, size: body(got) <= size < (1 << 40)),
            ("CONNECT tunnel moving data", EndlessOrigin, busy_tunnel, "CONNECT", True, False,
             lambda got, size: len(tunnelled) + body(got) <= size < (1 << 40)),
            ("origin silent mid-body", lambda: silent_body, silent_mid_body, "GET", True, True,
             lambda got, size: body(got) == size == SILENT_PART),
            ("client stops reading", EndlessOrigin, client_stops_reading, "GET", False, True,
             lambda got, size: 0 < body(got) <= size < (1 << 40)),
            ("origin silent before its answer", lambda: silent_answer, silent_before_answer,
             "GET", True, True, lambda got, size: size == body(got)),
            ("CONNECT tunnel to a silent peer", lambda: silent_peer, tunnel_to_silent_peer,
             "CONNECT", True, True, lambda got, size: size == len(tunnelled)),
        ]
        for what, make_origin, start, method, reads, waits_cut, size_ok in cases:
            with self.subTest(what):
                origin = make_origin()
                if isinstance(origin, EndlessOrigin):
                    self.addCleanup(origin.stop)
                proxy = ContentProxy({}, general={"cportrange": str(origin.port)}).start()
                self.addCleanup(proxy.stop)
                client, got = start(proxy, origin)
                proxy.proc.send_signal(signal.SIGTERM)
                if reads:
                    got = receive(client, got)   # to the close the stop makes
                # The watchdog: the stop is bounded by its two waits.
                self.assertEqual(0, proxy.proc.wait(60))
                if not reads:
                    got = receive(client, got)
                log = proxy.log()
                access, extended = records(proxy.inst.access), records(proxy.inst.extended)
                self.assertEqual(1, len(access), (access, log[-3000:]))
                self.assertEqual(1, len(extended), extended)
                plain = access[0].split(" ")
                self.assertEqual(10, len(plain), plain)
                self.assertEqual(method, plain[5], plain)
                self.assertRegex(plain[3], r"^[A-Z_]+_ABORTED/\d+$")
                m = EXTENDED.match(extended[0])
                self.assertTrue(m, extended[0])
                self.assertEqual((method, plain[4], plain[3].split("/")[0], AGENT),
                                 (m.group(1), m.group(4), m.group(7), m.group(6)))
                self.assertTrue(size_ok(got, int(plain[4])), (len(got), plain))
                self.assertIn("transfer cut by the daemon's stop after %s bytes" % plain[4], log)
                self.assertNotIn("not recorded", log)
                self.assertEqual(waits_cut, "waits cut" in log, log[-3000:])


if __name__ == "__main__":
    unittest.main()
