"""The shipped configuration answers a refused GET with 403, so a client
that stops on errors (curl -f) reports the refusal instead of saving the
page as the download: a client the access rules refuse, a URL-filter deny
rule and a URL blacklist category, with nginx as the origin and curl as
the client. A CONNECT that opens no tunnel (a URL command's page, a
template, an interface page, a refusal) is never answered 2xx: it gets 403
or the page's own failure status, is recorded with it and its connection
closes. A scheme the proxy does not fetch (gopher://) gets 501, recorded
NONE, and the named host is never connected to."""

import os
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxytest import CURL, NGINX, Curl, Nginx, Proxy  # noqa: E402
from quilltest import receive, replace_section, wait_for  # noqa: E402

PAGE = b"<html>the origin page</html>\n"


@unittest.skipUnless(NGINX and CURL, "needs nginx and curl")
class ShippedRefusals(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.nginx = Nginx({"index.html": PAGE, "denied.html": PAGE, "listed.html": PAGE}).start()
        cls.tree = tempfile.mkdtemp(prefix="quill-urlbl-")
        os.mkdir(os.path.join(cls.tree, "ads"))
        with open(os.path.join(cls.tree, "ads", "domains"), "w") as f:
            f.write("")
        with open(os.path.join(cls.tree, "ads", "urls"), "w") as f:
            f.write("127.0.0.1/listed.html\n")
        cls.proxy = Proxy(cache=False, refusal_statuses=True,
                          permissions="interface,proxy,connect,commands")
        with open(cls.proxy.inst.config) as f:
            text = f.read()
        text = replace_section(text, "url-filtering", (
            "<enabled>true</enabled><allow-first>false</allow-first><template></template>"
            "<deny><enabled>true</enabled><comment>t</comment><profiles></profiles><host></host>"
            "<path>^/denied</path><addresses></addresses><template></template></deny>"
            "<deny><enabled>true</enabled><comment>host</comment><profiles></profiles>"
            "<host>(^|\\.)denied\\.example$</host><path></path><addresses></addresses>"
            "<template></template></deny>"))
        text = replace_section(text, "urlblacklist", (
            "<enabled>true</enabled><allow-first>false</allow-first><directory>%s</directory>"
            "<template></template><deny><enabled>true</enabled><comment>t</comment>"
            "<profiles></profiles><categories>ads</categories><template></template></deny>"
            % cls.tree))
        with open(cls.proxy.inst.config, "w") as f:
            f.write(text)
        cls.proxy.start()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, ignore_errors=True)
        cls.proxy.stop()
        cls.nginx.stop()

    def test_refused_get_is_403(self):
        cases = [
            # name, path, curl options, status, native log line
            ("allowed", "/index.html", (), 200, None),
            ("access rules", "/index.html", ("--interface", "127.0.0.2"), 403,
             "Access Denied by Access Restrictions"),
            ("URL filter", "/denied.html", (), 403, "url filter: blocked: 127.0.0.1/denied.html"),
            ("URL blacklist", "/listed.html", (), 403, "URL blacklist: blocked 127.0.0.1/listed.html"),
        ]
        for name, path, options, status, line in cases:
            with self.subTest(name):
                url = "http://127.0.0.1:%d%s" % (self.nginx.port, path)
                c = Curl(self.proxy.port, url, "-f", *options)
                self.addCleanup(c.cleanup)
                self.assertEqual(status, c.status, c.stderr)
                if status == 200:
                    self.assertEqual((0, PAGE), (c.code, c.body()))
                    continue
                self.assertEqual(22, c.code, c.stderr)   # curl -f: the server answered an error
                self.assertTrue(self.proxy.wait_log(line), self.proxy.log()[-2000:])
                self.assertTrue(wait_for(lambda: any(
                    "TCP_DENIED/403" in r and url in r for r in self.proxy.access_log().splitlines())),
                    self.proxy.access_log())

    def exchange(self, request):
        """(status, record) of the proxy's answer to request, read to the
        close of the connection (none stays open after it)."""
        before = len(self.records())
        with socket.create_connection(("127.0.0.1", self.proxy.port), timeout=30) as s:
            s.sendall(request)
            got = receive(s)
        self.assertTrue(got.startswith(b"HTTP/1."), got[:200])
        status = int(got.split(b" ", 2)[1])
        self.assertTrue(wait_for(lambda: len(self.records()) > before), self.proxy.access_log())
        return status, self.records()[before].split(" ")

    def records(self):
        return [line for line in self.proxy.access_log().splitlines() if line and not line.startswith("#")]

    def test_connect_without_tunnel_is_never_2xx(self):
        cases = [
            # target, status, cache code
            ("xx--profiles.example.com:443", 403, "NONE"),
            ("xx--limits.example.com:443", 403, "NONE"),
            ("xx--cache.example.com:443", 403, "NONE"),
            ("xx--filter.example.com:443", 403, "NONE"),
            ("xx--filter.denied.example:443", 403, "NONE"),
            ("denied.example:443", 403, "TCP_DENIED"),
        ]
        for target, status, code in cases:
            with self.subTest(target):
                got, record = self.exchange(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                                            % (target.encode(), target.encode()))
                self.assertEqual(status, got)
                self.assertEqual(("%s/%d" % (code, status), "CONNECT"), (record[3], record[5]),
                                 record)

    def test_unimplemented_scheme_is_501_without_a_connection(self):
        host = socket.socket()
        self.addCleanup(host.close)
        host.bind(("127.0.0.1", 0))
        host.listen(4)
        port = host.getsockname()[1]
        url = b"gopher://127.0.0.1:%d/x" % port
        status, record = self.exchange(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url)
        self.assertEqual(501, status)
        self.assertEqual(("NONE/501", "GET", url.decode()), (record[3], record[5], record[6]))
        self.assertTrue(self.proxy.wait_log("Breach: protocol: gopher"), self.proxy.log()[-2000:])
        # The answer came after any connect the proxy made: none is waiting.
        host.setblocking(False)
        with self.assertRaises(BlockingIOError):
            host.accept()


if __name__ == "__main__":
    unittest.main()
