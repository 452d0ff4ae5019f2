"""Configuration loads under load: 32 kept-alive clients fetch through the
daemon from nginx, with the cache and a disk store on, while the web
interface's "Load settings" loads the configuration again and again, spread
over the run (the next load starts once the clients have got a further
share of their answers). The loads alternate between the configuration the
daemon runs on, whose stores stay as they are, and one whose store has
another size, which reads the store again from its journal. Every load must
be answered "File loaded" and logged, and every request answered whole and
right: a load never loses or spoils a request beside it, whichever way the
cache takes it. How long a load takes under load is measured by
scripts/bench.sh (BENCH_ONLY=reload)."""

import http.client
import os
import re
import shutil
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_interface import HOST, form_value  # noqa: E402
from e2e_parallel_rules import CLIENTS, run_clients  # noqa: E402
from proxytest import NGINX, Nginx, Proxy  # noqa: E402
from quilltest import wait_for  # noqa: E402

PAGE = b"<html>the origin page</html>\n" * 40
REQUESTS = 150       # per client, on one kept-alive connection
LOADS = 40
LOADED = "loaded in"


def load_settings(port, filename):
    """Posts "Load settings" of filename through the proxy port, with the
    form value the served form holds; returns the status and page."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("GET", "http://%s/load" % HOST, headers={"Host": HOST})
        key = form_value(conn.getresponse().read().decode("latin-1"))
        body = urllib.parse.urlencode([("filename", filename), ("overwrite", "yes"),
                                       ("formkey", key or "")])
        conn.request("POST", "http://%s/load" % HOST, body,
                     {"Host": HOST, "Referer": "http://%s/" % HOST,
                      "Content-Type": "application/x-www-form-urlencoded"})
        response = conn.getresponse()
        return response.status, response.read().decode("latin-1")
    finally:
        conn.close()


@unittest.skipUnless(NGINX, "needs nginx")
class LoadsUnderLoad(unittest.TestCase):
    def setUp(self):
        self.nginx = Nginx({"page%d.html" % n: PAGE for n in range(50)}).start()
        self.addCleanup(self.nginx.stop)
        self.store = tempfile.mkdtemp(prefix="quill-reload-store-")
        self.addCleanup(shutil.rmtree, self.store, True)
        self.proxy = Proxy(permissions="interface,proxy,connect,commands", store=self.store)
        config = self.proxy.inst.config
        with open(config) as f:
            text = f.read()
        # The same configuration but for the store's size.
        self.resized = os.path.join(self.proxy.inst.dir, "resized.xml")
        start = text.index("<directory>%s</directory>" % self.store)
        resized, count = re.subn(r"<size>[^<]*</size>", "<size>1999M</size>", text[start:], 1)
        self.assertEqual(1, count)
        with open(self.resized, "w") as f:
            f.write(text[:start] + resized)
        self.proxy.start()
        self.addCleanup(self.proxy.stop)
        self.answered = 0
        self.lock = threading.Lock()

    def client(self, number, wrong, errors):
        conn = http.client.HTTPConnection("127.0.0.1", self.proxy.port, timeout=60)
        try:
            for i in range(REQUESTS):
                # A few pages every client asks for (hits once cached) and
                # one of its own per request (misses).
                path = ("/page%d.html" % (i % 50) if i % 2 else
                        "/page%d.html?c=%d&i=%d" % (i % 50, number, i))
                conn.request("GET", "http://127.0.0.1:%d%s" % (self.nginx.port, path))
                response = conn.getresponse()
                body = response.read()
                if response.status != 200 or body != PAGE:
                    wrong.append((number, path, response.status, body[:80]))
                with self.lock:
                    self.answered += 1
        except (OSError, http.client.HTTPException) as e:
            errors.append("client %d: %r" % (number, e))
        finally:
            conn.close()

    def test_every_load_and_every_request_beside_it_complete(self):
        loads = []

        def loader():
            total = CLIENTS * REQUESTS
            for k in range(LOADS):
                share = total * (k + 1) // (LOADS + 1)
                wait_for(lambda: self.answered >= share or clients_done.is_set(), 120)
                config = self.proxy.inst.config if k % 2 else self.resized
                loads.append(load_settings(self.proxy.port, config))

        clients_done = threading.Event()
        loading = threading.Thread(target=loader)
        loading.start()
        try:
            wrong, errors = run_clients(self.client)
        finally:
            clients_done.set()
            loading.join()
        self.assertEqual([], errors, self.proxy.log()[-3000:])
        self.assertEqual([], wrong[:10], "%d wrong answers" % len(wrong))
        self.assertEqual(CLIENTS * REQUESTS, self.answered)
        refused = [(status, page[-300:]) for status, page in loads
                   if status != 200 or "File loaded" not in page]
        self.assertEqual([], refused[:3])
        self.assertEqual(LOADS, len(loads))
        # The start's load and each of the interface's.
        self.assertTrue(wait_for(lambda: self.proxy.log().count(LOADED) >= LOADS + 1),
                        self.proxy.log()[-3000:])
        self.assertEqual(LOADS + 1, self.proxy.log().count(LOADED))
        self.assertNotIn("Segmentation", self.proxy.log())


if __name__ == "__main__":
    unittest.main()
