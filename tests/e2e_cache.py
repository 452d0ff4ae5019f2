"""The object cache seen from outside, with nginx as the origin server: a
cacheable object is a hit the second time (byte-identical, X-Cache HIT, the
origin sees one request), a no-store object always goes to the origin, a
stale object is revalidated with its own validators and a 304 (and replaced
when it changed), a stopped origin gets the stale copy served, and the
cache survives a restart of the daemon through its journal.

Clients that ask while an object is still arriving all get it whole from
one fetch. The tests skip themselves when nginx is not installed.

With a scripted origin: only a 304 whose validator is the stored one
validates (a full answer replaces the copy; a 304 with another ETag makes
the proxy ask again without conditions), a request's no-store keeps its
response out of the cache, a stale copy served because the origin is gone
is recorded as such, and replaced objects survive a load that changes the
store. On small tmpfs file systems (as root), a full store is reported
once a minute with a count and records a full log disk lost are counted
and reported when writing works again."""

import http.client
import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_interface import HOST, PASSWORD, USER, form_value, interface_config  # noqa: E402
from origin_scripted import ScriptedOrigin  # noqa: E402
from proxytest import NGINX, Nginx, proxy_config  # noqa: E402
from quilltest import Install, free_port, read_text, wait_for  # noqa: E402

class Origin(Nginx):
    """nginx on a free loopback port with a directory per caching rule
    (fresh, nostore, stale, slow, cookie)."""

    LOCATIONS = ("if_modified_since before;\n"
                 "    location /fresh/ { expires 1h; }\n"
                 "    location /nostore/ { add_header Cache-Control no-store; }\n"
                 "    location /stale/ { add_header Expires \"Thu, 01 Jan 1998 00:00:00 GMT\"; }\n"
                 "    location /slow/ { expires 1h; limit_rate 1m; }\n"
                 "    location /cookie/ { expires 1h; add_header Set-Cookie \"session=$request_id\"; }\n")

    def __init__(self):
        super().__init__({}, locations=self.LOCATIONS, gzip=False)
        self.www = self.root
        for sub in ("fresh", "nostore", "stale", "slow", "cookie"):
            os.makedirs(os.path.join(self.www, sub))

    def put(self, path, data):
        full = os.path.join(self.www, path.lstrip("/"))
        with open(full, "wb") as f:
            f.write(data)
        # An hour old: the Last-Modified a revalidation sends back is the
        # file's, and a later change is newer than it.
        old = os.stat(full).st_mtime - 3600
        os.utime(full, (old, old))

    def settle(self):
        """Waits until the log holds every request answered so far: nginx
        (one worker) writes a request's line right after its last byte, so
        once a request of our own, sent now, is in the log, so are they."""
        self.settles = getattr(self, "settles", 0) + 1
        marker = "/settle-%d" % self.settles
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", marker)
            conn.getresponse().read()
        finally:
            conn.close()
        wait_for(lambda: any(marker in line for _, _, line, _ in super(Origin, self).requests()))

    def requests(self, path):
        """The "METHOD STATUS" of every request the origin served for path
        (whatever its query)."""
        self.settle()
        out = []
        for _, _, line, status in super().requests():
            words = line.split()
            if len(words) == 3 and words[1].split("?")[0] == path:
                out.append("%s %d" % (words[0], status))
        return out


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower(), "")


def fetch(proxy_port, url, extra_headers=None, timeout=20):
    """GET url through the proxy; a Reply, or None when no HTTP answer came."""
    conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=timeout)
    try:
        conn.request("GET", url, headers=extra_headers or {})
        r = conn.getresponse()
        body = r.read()
        headers = {k.lower(): v for k, v in r.getheaders()}
        return Reply(r.status, headers, body)
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


def fetch_to_close(proxy_port, url, timeout=20):
    """GET url through the proxy with "Connection: close"; every byte up to
    the proxy's close, by which time the request's records are written."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout) as sock:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url).encode())
        got = b""
        while True:
            data = sock.recv(65536)
            if not data:
                return got
            got += data


@unittest.skipUnless(NGINX, "nginx is not installed")
class CacheEndToEnd(unittest.TestCase):
    def setUp(self):
        # Cleanups, unlike tearDown, also run when setUp skips or fails.
        self.origin = Origin()
        self.addCleanup(self.origin.stop)
        self.origin.start()
        self.store = tempfile.mkdtemp(prefix="quill-store-")
        self.addCleanup(shutil.rmtree, self.store, True)
        self.port = free_port()
        self.inst = Install(config=proxy_config(self.port, store=self.store))
        self.addCleanup(self.inst.cleanup)
        self.start_proxy()

    def start_proxy(self):
        """Starts the daemon and waits until this start listens."""
        self.port = self.inst.start_listening(self.port)
        self.assertTrue(self.port, self.inst.log_text())

    def stop_proxy(self):
        self.inst.stop()
        self.inst.proc = None

    def test_hit_second_time(self):
        """A fresh object is served from the cache the second time, byte-identical."""
        data = random.Random(1).randbytes(300000)
        self.origin.put("/fresh/a.bin", data)
        first = fetch(self.port, self.origin.url("/fresh/a.bin"))
        self.assertIsNotNone(first)
        self.assertEqual(200, first.status)
        self.assertEqual(data, first.body)
        self.assertIn("MISS", first.header("X-Cache"))
        second = fetch(self.port, self.origin.url("/fresh/a.bin"))
        self.assertIsNotNone(second)
        self.assertEqual(200, second.status)
        self.assertEqual(data, second.body)
        self.assertIn("HIT", second.header("X-Cache"))
        self.assertEqual(["GET 200"], self.origin.requests("/fresh/a.bin"))

    def test_no_store_not_served_from_cache(self):
        """A no-store response goes to the origin every time."""
        self.origin.put("/nostore/b.txt", b"private stuff")
        for _ in range(2):
            r = fetch(self.port, self.origin.url("/nostore/b.txt"))
            self.assertIsNotNone(r)
            self.assertEqual(b"private stuff", r.body)
            self.assertNotIn("HIT", r.header("X-Cache"))
        self.assertEqual(["GET 200", "GET 200"], self.origin.requests("/nostore/b.txt"))

    def test_set_cookie_never_shared(self):
        """A fresh response that sets a cookie is not stored: a second client
        gets its own cookie from the origin, never the first client's."""
        self.origin.put("/cookie/s.txt", b"welcome")
        first = fetch(self.port, self.origin.url("/cookie/s.txt"))
        second = fetch(self.port, self.origin.url("/cookie/s.txt"))
        for r in (first, second):
            self.assertIsNotNone(r)
            self.assertEqual(b"welcome", r.body)
            self.assertIn("session=", r.header("Set-Cookie"))
            self.assertNotIn("HIT", r.header("X-Cache"))
        self.assertNotEqual(first.header("Set-Cookie"), second.header("Set-Cookie"))
        # nginx logs a request just after answering it.
        self.assertTrue(wait_for(lambda: self.origin.requests("/cookie/s.txt") ==
                                 ["GET 200", "GET 200"], 5), self.origin.requests("/cookie/s.txt"))

    def test_stale_revalidated_with_304(self):
        """An expired object is revalidated with its validators; a 304 serves the copy."""
        self.origin.put("/stale/c.txt", b"stale but good")
        first = fetch(self.port, self.origin.url("/stale/c.txt"))
        self.assertEqual(b"stale but good", first.body)
        second = fetch(self.port, self.origin.url("/stale/c.txt"))
        self.assertIsNotNone(second)
        self.assertEqual(200, second.status)
        self.assertEqual(b"stale but good", second.body)
        self.assertIn("HIT", second.header("X-Cache"))
        self.assertEqual(["GET 200", "GET 304"], self.origin.requests("/stale/c.txt"))
        self.assertTrue(self.inst.wait_log("validated: " + self.origin.url("/stale/c.txt")),
                        self.inst.log_text())

    def test_changed_object_replaces_the_copy(self):
        """A stale object changed at the origin fails validation: the new body is
        served as a miss and replaces the copy."""
        self.origin.put("/stale/g.txt", b"old body")
        self.assertEqual(b"old body", fetch(self.port, self.origin.url("/stale/g.txt")).body)
        self.origin.put("/stale/g.txt", b"the new body")
        later = time.time() + 120   # newer than the stored Last-Modified
        os.utime(os.path.join(self.origin.www, "stale", "g.txt"), (later, later))
        r = fetch(self.port, self.origin.url("/stale/g.txt"))
        self.assertIsNotNone(r)
        self.assertEqual(200, r.status)
        self.assertEqual(b"the new body", r.body)
        self.assertIn("MISS", r.header("X-Cache"))
        self.assertNotIn("HIT", r.header("X-Cache"))
        self.assertEqual(["GET 200", "GET 200"], self.origin.requests("/stale/g.txt"))
        self.assertTrue(self.inst.wait_log("failed validation: " + self.origin.url("/stale/g.txt")),
                        self.inst.log_text())

    def test_stopped_origin_gets_stale_copy(self):
        """With the origin down, the stale copy is served instead of an error."""
        self.origin.put("/stale/d.txt", b"keep serving me")
        self.assertEqual(b"keep serving me", fetch(self.port, self.origin.url("/stale/d.txt")).body)
        self.origin.halt()
        r = fetch(self.port, self.origin.url("/stale/d.txt"))
        self.assertIsNotNone(r)
        self.assertEqual(200, r.status)
        self.assertEqual(b"keep serving me", r.body)
        self.assertTrue(self.inst.wait_log("cache: using unvalidated cache for failed connection"),
                        self.inst.log_text())

    def test_readers_join_while_written(self):
        """Clients asking while the object is still arriving all get it whole, from one fetch."""
        data = random.Random(3).randbytes(1 << 20)
        self.origin.put("/slow/f.bin", data)
        url = self.origin.url("/slow/f.bin")
        results = {}

        def one(i):
            results[i] = fetch(self.port, url, timeout=60)

        first = threading.Thread(target=one, args=(0,))
        first.start()
        self.assertTrue(self.inst.wait_log("create: " + url), self.inst.log_text())
        others = [threading.Thread(target=one, args=(i,)) for i in range(1, 6)]
        for t in others:
            t.start()
        for t in [first] + others:
            t.join(90)
        for i in range(6):
            self.assertIsNotNone(results.get(i), i)
            self.assertEqual(200, results[i].status, i)
            self.assertTrue(results[i].body == data, "client %d got %d bytes" % (i, len(results[i].body)))
        self.assertEqual(["GET 200"], self.origin.requests("/slow/f.bin"))

    def test_survives_restart(self):
        """The journal carries the cache across a restart: a hit with the origin down."""
        data = random.Random(2).randbytes(150000)
        self.origin.put("/fresh/e.bin", data)
        self.assertEqual(data, fetch(self.port, self.origin.url("/fresh/e.bin")).body)
        # The writer finishes the object after the client has its bytes:
        # wait until it is served as a hit before stopping the daemon.
        def served_as_hit():
            r = fetch(self.port, self.origin.url("/fresh/e.bin"))
            return r is not None and "HIT" in (r.header("X-Cache") or "")
        self.assertTrue(wait_for(served_as_hit, 10), self.inst.log_text())
        self.origin.halt()
        self.stop_proxy()
        self.assertTrue(self.inst.wait_log("cache: starting graceful done"), self.inst.log_text())
        self.assertTrue(os.path.exists(os.path.join(self.store, "journal")))
        self.start_proxy()
        r = fetch(self.port, self.origin.url("/fresh/e.bin"))
        self.assertIsNotNone(r)
        self.assertEqual(200, r.status)
        self.assertEqual(data, r.body)
        self.assertIn("HIT", r.header("X-Cache"))


@unittest.skipUnless(NGINX, "nginx is not installed")
@unittest.skipUnless(os.geteuid() == 0, "needs root to run the daemon as another user")
class StoreWriteCheck(unittest.TestCase):
    """A daemon run as "proxy" on a store whose parts a run as root left
    behind: a store it cannot write is named in one line at start and its
    objects stay in memory; a store it can write gets the object's file."""

    CASES = (
        # name, what root left in the store, expected to be written
        ("all the run-as user's", (), True),
        ("tmp root's", ("tmp",), False),
        ("object subdirectory root's", ("00",), False),
        ("tmp a plain file", ("tmp-file",), False),
    )

    def test_store_write_check(self):
        user = pwd.getpwnam("proxy")
        origin = Origin()
        self.addCleanup(origin.stop)
        origin.start()
        data = random.Random(3).randbytes(20000)
        origin.put("/fresh/w.bin", data)
        for name, rooted, writable in self.CASES:
            with self.subTest(case=name):
                store = tempfile.mkdtemp(prefix="quill-store-")
                self.addCleanup(shutil.rmtree, store, True)
                for sub in ("tmp", "00"):
                    if sub in rooted:
                        os.mkdir(os.path.join(store, sub), 0o755)
                    elif sub + "-file" in rooted:
                        open(os.path.join(store, sub), "w").close()
                for d, dirs, files in os.walk(store):
                    for entry in [d] + [os.path.join(d, f) for f in files]:
                        if os.path.basename(entry) not in rooted:
                            os.chown(entry, user.pw_uid, user.pw_gid)
                port = free_port()
                inst = Install(config=proxy_config(port, store=store))
                self.addCleanup(inst.cleanup)
                os.chmod(inst.dir, 0o777)
                self.assertTrue(inst.start_listening(port, "-u", "proxy"), inst.log_text())
                line = ("warning: cache: store %s is not writable by proxy: objects are kept "
                        "in memory only\n" % store)
                self.assertEqual(0 if writable else 1, inst.log_text().count(line),
                                 inst.log_text())

                def served_as_hit():
                    r = fetch(port, origin.url("/fresh/w.bin"))
                    return r is not None and r.body == data and "HIT" in r.header("X-Cache")
                self.assertTrue(wait_for(served_as_hit, 10), inst.log_text())
                objects = [f for _, _, files in os.walk(store) for f in files
                           if len(f) == 32]
                self.assertEqual(1 if writable else 0, len(objects), inst.log_text())
                inst.cleanup()



OLD_DATE = "Thu, 01 Jan 1998 00:00:00 GMT"


def answer(status, body=b"", **fields):
    """An origin answer; fields are header lines (underscores become
    dashes). A stale answer: its Expires has passed long ago."""
    reason = {200: "OK", 304: "Not Modified"}[status]
    lines = ["HTTP/1.1 %d %s" % (status, reason), "Expires: " + OLD_DATE]
    lines += ["%s: %s" % (k.replace("_", "-"), v) for k, v in fields.items()]
    if status != 304:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class PathOrigin(ScriptedOrigin):
    """A scripted origin whose answers are a list per path, taken in
    order (the last repeats); every request is kept per path."""

    def __init__(self, answers):
        self.answers = {p: list(a) for p, a in answers.items()}
        self.asked = {}
        super().__init__(self.reply)

    def reply(self, number, request):
        path = request.split(b" ")[1].decode()
        path = urllib.parse.urlsplit(path).path
        with self.lock:
            self.asked.setdefault(path, []).append(request)
            queue = self.answers[path]
            # Each answer closes its connection: a stopped origin answers
            # nothing more, not even on a connection the proxy kept.
            return (queue.pop(0) if len(queue) > 1 else queue[0]) + self.CLOSE


def load_settings(port, filename):
    """Posts the web interface's "Load settings" of filename with the form
    value its served load form holds; the page."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("GET", "http://%s/load" % HOST, headers={"Host": HOST})
        key = form_value(conn.getresponse().read().decode("latin-1"))
    finally:
        conn.close()
    body = urllib.parse.urlencode([("filename", filename), ("overwrite", "yes"),
                                   ("formkey", key or "")])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("POST", "http://%s/load" % HOST, body,
                     {"Host": HOST, "Referer": "http://%s/" % HOST,
                      "Content-Type": "application/x-www-form-urlencoded"})
        return conn.getresponse().read().decode("latin-1")
    finally:
        conn.close()


class ScriptedCache(unittest.TestCase):
    """The daemon with a disk store before a scripted origin."""

    def start(self, answers, permissions="proxy,connect,commands"):
        self.origin = PathOrigin(answers)
        self.addCleanup(self.origin.stop)
        self.store = tempfile.mkdtemp(prefix="quill-store-")
        self.addCleanup(shutil.rmtree, self.store, True)
        port = free_port()
        self.inst = Install(config=proxy_config(port, permissions=permissions, store=self.store))
        self.addCleanup(self.inst.cleanup)
        self.port = self.inst.start_listening(port)
        self.assertTrue(self.port, self.inst.log_text())

    def access_records(self, path):
        with open(self.inst.access) as f:
            return [line for line in f if self.origin.url(path) in line]


class RevalidationAnswers(ScriptedCache):
    # name, the stored answer, the answer to the revalidation (and what
    # comes after it), the body the client gets, whether the origin was
    # asked again without conditions
    CASES = (
        ("200, new body, same Last-Modified",
         [answer(200, b"old body", Last_Modified=OLD_DATE),
          answer(200, b"the new body", Last_Modified=OLD_DATE),
          answer(304, Last_Modified=OLD_DATE)], b"the new body", False),
        ("200, new ETag",
         [answer(200, b"old body", ETag='"a"'),
          answer(200, b"body of b", ETag='"b"'),
          answer(304, ETag='"b"')], b"body of b", False),
        ("304 with another strong ETag",
         [answer(200, b"old body", ETag='"a"'),
          answer(304, ETag='"z"'),
          answer(200, b"body of z", ETag='"z"'),
          answer(304, ETag='"z"')], b"body of z", True),
    )

    def test_only_a_matching_304_validates(self):
        """A full answer to a revalidation is served and replaces the copy; a
        304 with another strong ETag updates nothing and the request goes
        again without conditions."""
        paths = {"/r%d" % i: c for i, c in enumerate(self.CASES)}
        self.start({p: c[1] for p, c in paths.items()})
        for path, (name, _, body, again) in paths.items():
            with self.subTest(case=name):
                url = self.origin.url(path)
                self.assertEqual(b"old body", fetch(self.port, url).body)
                r = fetch(self.port, url)
                self.assertEqual((200, body), (r.status, r.body))
                self.assertNotIn("HIT", r.header("X-Cache"))
                asked = self.origin.asked[path]
                self.assertEqual(3 if again else 2, len(asked))
                self.assertIn(b"If-", asked[1])
                if again:
                    self.assertNotIn(b"If-None-Match", asked[2])
                    self.assertNotIn(b"If-Modified-Since", asked[2])
                    self.assertTrue(self.inst.wait_log("304 does not match the stored validator"))
                # The answer was stored: the next revalidation's 304 serves it.
                r = fetch(self.port, url)
                self.assertEqual((200, body), (r.status, r.body))
                self.assertIn("HIT", r.header("X-Cache"))
                self.assertTrue(wait_for(lambda: len(self.access_records(path)) == 3))
                self.assertEqual(["TCP_MISS", "TCP_REFRESH_MISS", "TCP_REFRESH_HIT"],
                                 [re.search(r" (TCP_\w+)/", line).group(1)
                                  for line in self.access_records(path)])

    def test_request_no_store_and_stale_record(self):
        """A request's no-store keeps its response out of the cache, its
        only-if-cached never reaches the origin, and a stale copy served
        because the origin is gone is recorded TCP_REF_FAIL_HIT."""
        fresh = answer(200, b"for this client", Cache_Control="max-age=3600")
        fresh = fresh.replace(b"Expires: " + OLD_DATE.encode() + b"\r\n", b"")
        self.start({"/private": [fresh], "/stale": [answer(200, b"stale copy", ETag='"s"')]})
        url = self.origin.url("/private")
        r = fetch(self.port, url, {"Cache-Control": "no-store"})
        self.assertEqual(b"for this client", r.body)
        r = fetch(self.port, url)
        self.assertEqual(b"for this client", r.body)
        self.assertNotIn("HIT", r.header("X-Cache"))
        self.assertEqual(2, len(self.origin.asked["/private"]))
        # Once stored without no-store, a hit.
        self.assertIn("HIT", fetch(self.port, url).header("X-Cache"))
        # only-if-cached: the copy, or 504 without asking the origin.
        self.assertEqual(b"for this client",
                         fetch(self.port, url, {"Cache-Control": "only-if-cached"}).body)
        r = fetch(self.port, self.origin.url("/never"), {"Cache-Control": "only-if-cached"})
        self.assertEqual(504, r.status)
        self.assertNotIn("/never", self.origin.asked)

        self.assertEqual(b"stale copy", fetch(self.port, self.origin.url("/stale")).body)
        self.origin.stop()
        r = fetch(self.port, self.origin.url("/stale"))
        self.assertEqual((200, b"stale copy"), (r.status, r.body))
        self.assertTrue(wait_for(lambda: len(self.access_records("/stale")) == 2))
        self.assertIn(" TCP_REF_FAIL_HIT/200 ", self.access_records("/stale")[1])


class ReplacedAcrossLoad(ScriptedCache):
    def test_replaced_objects_survive_a_store_change(self):
        """Objects that replaced a copy of their URL (a 304 that changed the
        stored header, a new 200) are all served from the store after a load
        that changes the store, with the origin stopped."""
        paths = {}
        for i in range(10):
            first = answer(200, b"version one of %d" % i, ETag='"1"')
            if i % 2:
                paths["/o%d" % i] = ([first, answer(304, ETag='"1"', X_Version="2")],
                                     b"version one of %d" % i)
            else:
                paths["/o%d" % i] = ([first, answer(200, b"version two of %d" % i, ETag='"2"')],
                                     b"version two of %d" % i)
        self.start({p: a for p, (a, _) in paths.items()},
                   permissions="interface,proxy,connect,commands")
        for path in paths:
            fetch(self.port, self.origin.url(path))
        # The replacements are stored in a later second than the copies
        # they replace, as they are outside a test.
        stored = int(time.time())
        self.assertTrue(wait_for(lambda: int(time.time()) > stored, 5))
        for path, (_, body) in paths.items():
            self.assertEqual(body, fetch(self.port, self.origin.url(path)).body, path)
        with open(self.inst.config) as f:
            text = f.read()
        start = text.index("<directory>%s</directory>" % self.store)
        resized, count = re.subn(r"<size>[^<]*</size>", "<size>1999M</size>", text[start:], 1)
        self.assertEqual(1, count)
        resized_file = os.path.join(self.inst.dir, "resized.xml")
        with open(resized_file, "w") as f:
            f.write(text[:start] + resized)
        self.assertIn("File loaded", load_settings(self.port, resized_file))
        self.origin.stop()
        self.all_served(paths)
        # SIGTERM, then kill -9 while a load that changes the store again
        # runs: each start finds the journal and the files in agreement.
        self.inst.stop()
        self.restart()
        self.all_served(paths)
        other_size = os.path.join(self.inst.dir, "other-size.xml")
        with open(other_size, "w") as f:
            f.write(text[:start] + resized.replace("<size>1999M</size>", "<size>1888M</size>", 1))

        def load():
            try:
                load_settings(self.port, other_size)
            except OSError:
                pass   # the daemon was killed under it
        mark = len(self.inst.log_text())
        loader = threading.Thread(target=load)
        loader.start()
        self.assertTrue(wait_for(lambda: "writing journal for" in self.inst.log_text()[mark:], 10),
                        self.inst.log_text())
        self.inst.proc.kill()
        self.inst.proc.wait()
        loader.join(30)
        self.restart()
        self.all_served(paths)

    def restart(self):
        self.journal_agrees()
        self.port = self.inst.start_listening(self.port)
        self.assertTrue(self.port, self.inst.log_text())

    def all_served(self, paths):
        for path, (_, body) in paths.items():
            r = fetch(self.port, self.origin.url(path))
            self.assertEqual((200, body), (r.status, r.body), path + "\n" + self.inst.log_text())
        self.assertNotIn("failed to open cache file", self.inst.log_text())

    def journal_agrees(self):
        """Every object the journal names finished has its file, and no
        other object file is left."""
        last = {}
        with open(os.path.join(self.store, "journal")) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                last[fields[1]] = int(fields[0])
        named = [k for k, flags in last.items() if flags & 0x80 and not flags & 0x1003]
        files = [f for _, _, names in os.walk(self.store) for f in names if len(f) == 32]
        self.assertEqual(10, len(named), last)
        self.assertEqual(len(named), len(files), (last, files))


def mount_tmpfs(test, options):
    """A tmpfs with options mounted for the test (unmounted at its end), or
    a skip when it cannot be mounted."""
    if os.geteuid() != 0:
        test.skipTest("mounting a tmpfs needs root")
    where = tempfile.mkdtemp(prefix="quill-tmpfs-")
    test.addCleanup(os.rmdir, where)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", options + ",mode=0777", "tmpfs", where],
                      capture_output=True).returncode != 0:
        test.skipTest("tmpfs cannot be mounted here")
    test.addCleanup(subprocess.run, ["umount", "-l", where], capture_output=True)
    return where


def fill(path):
    """Writes path until its file system is full."""
    with open(path, "wb", buffering=0) as f:
        for block in (65536, 1):
            try:
                while True:
                    f.write(b"x" * block)
            except OSError:
                pass


@unittest.skipUnless(NGINX, "nginx is not installed")
class FullDisks(unittest.TestCase):
    def setUp(self):
        self.origin = Origin()
        self.addCleanup(self.origin.stop)
        self.origin.start()

    def test_full_store_reported_once_a_minute(self):
        """Object files refused by a full store give one line with their count.
        The store's file system runs out of inodes, so that its free bytes
        keep the store taking new objects and each one meets ENOSPC."""
        store = mount_tmpfs(self, "size=200M,nr_inodes=400")
        port = free_port()
        inst = Install(config=proxy_config(port, store=store))
        self.addCleanup(inst.cleanup)
        self.assertTrue(inst.start_listening(port), inst.log_text())
        os.mkdir(os.path.join(store, "inodes"))
        try:
            for i in range(1000):
                open(os.path.join(store, "inodes", str(i)), "w").close()
        except OSError:
            pass
        for i in range(20):
            self.origin.put("/fresh/full%d.bin" % i, random.Random(i).randbytes(50000))
            r = fetch(port, self.origin.url("/fresh/full%d.bin" % i))
            self.assertEqual(200, r.status)
        self.assertTrue(inst.wait_log("disk is full for " + store), inst.log_text())
        lines = [line for line in inst.log_text().splitlines() if "disk is full for" in line]
        self.assertEqual(1, len(lines), lines)
        self.assertRegex(lines[0], r"disk is full for %s: 1 object files refused" % store)

    def test_lost_records_counted(self):
        """Records a full log disk lost are counted and reported in the native
        log when writing works again."""
        logs = mount_tmpfs(self, "size=1M")
        port = free_port()
        inst = Install(config=interface_config(port))
        self.addCleanup(inst.cleanup)
        inst.access = os.path.join(logs, "access.log")
        inst.extended = os.path.join(logs, "extended.log")
        self.origin.put("/fresh/l.txt", b"logged")
        self.assertTrue(inst.start_listening(port), inst.log_text())
        self.assertEqual(b"logged", fetch(port, self.origin.url("/fresh/l.txt")).body)
        self.assertTrue(wait_for(lambda: os.path.exists(inst.extended) and
                                 "/fresh/l.txt" in read_text(inst.extended)))
        filler = os.path.join(logs, "filler")
        fill(filler)
        # Rotated, the logs start new files, which the full disk gives no
        # byte: every record from now on is lost until the filler goes.
        os.kill(inst.proc.pid, signal.SIGUSR1)
        # The daemon logs the request before it marks the logs to be moved
        # aside, a step later; the native log may be moved aside already.
        natives = lambda: [os.path.join(inst.dir, n) for n in os.listdir(inst.dir)  # noqa: E731
                           if n.endswith("native.log")]
        self.assertTrue(wait_for(lambda: any("Recieved Signal for Log Rotation" in read_text(n)
                                             for n in natives())), inst.log_text())
        # Each request's records are written before its connection closes:
        # read to the close, so all seven are lost before the filler goes.
        for _ in range(7):
            self.assertTrue(fetch_to_close(port, self.origin.url("/fresh/l.txt")).endswith(b"logged"))
        os.unlink(filler)
        self.assertEqual(b"logged", fetch(port, self.origin.url("/fresh/l.txt")).body)
        for path in (inst.access, inst.extended):
            self.assertTrue(inst.wait_log("log: 7 records could not be written to %s" % path, 15),
                            inst.log_text())
        # The statistics page shows the totals.
        login = urllib.parse.urlencode({"username": USER, "password": PASSWORD})
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("POST", "http://%s/" % HOST, login,
                     {"Referer": "http://%s/" % HOST,
                      "Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse()
        r.read()
        cookie = [v for k, v in r.getheaders() if k.lower() == "set-cookie"][0].split(";")[0]
        conn.request("GET", "http://%s/stats" % HOST, headers={"Cookie": cookie,
                                                              "Referer": "http://%s/" % HOST})
        page = conn.getresponse().read().decode("utf-8", "replace")
        conn.close()
        self.assertIn("<td>Access log</td><td>7</td>", page)
        self.assertIn("<td>Extended log</td><td>7</td>", page)

if __name__ == "__main__":
    unittest.main()
