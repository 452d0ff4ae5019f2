"""The shipped configuration answers a refused GET with 403, so a client
that stops on errors (curl -f) reports the refusal instead of saving the
page as the download: a client the access rules refuse, a URL-filter deny
rule and a URL blacklist category, with nginx as the origin and curl as
the client."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxytest import CURL, NGINX, Curl, Nginx, Proxy  # noqa: E402
from quilltest import replace_section, wait_for  # noqa: E402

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
        cls.proxy = Proxy(cache=False, refusal_statuses=True)
        with open(cls.proxy.inst.config) as f:
            text = f.read()
        text = replace_section(text, "url-filtering", (
            "<enabled>true</enabled><allow-first>false</allow-first><template></template>"
            "<deny><enabled>true</enabled><comment>t</comment><profiles></profiles><host></host>"
            "<path>^/denied</path><addresses></addresses><template></template></deny>"))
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

if __name__ == "__main__":
    unittest.main()
