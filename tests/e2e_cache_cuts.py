"""The cache against origins that die, revalidate and outgrow memory.

Clients that join an object of unknown length while it is fetched (a
chunked or a read-to-close origin) see the cut when the origin dies
half-way: an HTTP/1.1 reader gets chunks and no last chunk, and only a
complete body ends with it. A revalidation carries the origin's own
validators (If-None-Match with the stored ETag, If-Modified-Since with the
stored Last-Modified or Date), and a 304's header fields update the stored
copy and its freshness. A disk store larger than the memory cache serves
every object after a restart, with the origin up and down. A store on a
tmpfs that fills up while an object is written passes the full disk: once
space is back the cleanings keep its entries."""

import os
import random
import subprocess
import socket
import struct
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_cache import Origin, fetch  # noqa: E402
from proxytest import NGINX, Nginx, Proxy, ScriptedOriginCase, _set_element  # noqa: E402
from quilltest import wait_for  # noqa: E402


class DyingOrigin:
    """One response at a time, sent in two parts: the head and the first
    `offset` bytes of body at once, the rest only when `go` is set. With
    `dies`, the rest is never sent: the connection is reset instead."""

    def __init__(self, body, offset, chunked, dies):
        self.body, self.offset, self.chunked, self.dies = body, offset, chunked, dies
        self.go = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def _framed(self, data):
        if not self.chunked or not data:
            return data
        return b"%x\r\n%s\r\n" % (len(data), data)

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            conn.settimeout(60)
            request = b""
            while b"\r\n\r\n" not in request:
                request += conn.recv(65536)
            framing = b"Transfer-Encoding: chunked\r\n" if self.chunked else b"Connection: close\r\n"
            conn.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n" + framing + b"\r\n" +
                         self._framed(self.body[:self.offset]))
            self.go.wait(60)
            if self.dies:
                # A reset: the proxy cannot take the end for a complete body.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            conn.sendall(self._framed(self.body[self.offset:]) + (b"0\r\n\r\n" if self.chunked else b""))
            if not self.chunked:
                conn.shutdown(socket.SHUT_WR)

    def stop(self):
        self.go.set()
        self.sock.close()


def dechunk(data):
    """The body of a chunked message and whether its last chunk arrived."""
    body = b""
    while True:
        line, sep, rest = data.partition(b"\r\n")
        if not sep:
            return body, False
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return body, True
        if len(rest) < size + 2:
            return body + rest[:size], False
        body += rest[:size]
        data = rest[size + 2:]


class Reader:
    """A client on a raw socket: sends a GET through the proxy and reads
    the answer until the proxy closes or the body is framed complete."""

    def __init__(self, port, url, version):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(("GET %s HTTP/%s\r\nHost: 127.0.0.1\r\n\r\n" % (url, version)).encode())
        self.data = b""

    def read_head(self):
        while b"\r\n\r\n" not in self.data:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.data += chunk
        return self.data.partition(b"\r\n\r\n")[0].decode("latin-1")

    def read_rest(self):
        """Reads until the close, or until a chunked body's last chunk."""
        while True:
            head, _, body = self.data.partition(b"\r\n\r\n")
            if b"transfer-encoding: chunked" in head.lower() and dechunk(body)[1]:
                return
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            self.data += chunk

    def close(self):
        self.sock.close()


class JoinedReadersSeeTheCut(ScriptedOriginCase):
    """Readers joined to a fetch of unknown length whose origin dies (or
    not) at several offsets, HTTP/1.1 and HTTP/1.0."""

    BODY = random.Random(5).randbytes(200000)
    CASES = [(chunked, offset, dies)
             for chunked in (True, False)
             for offset in (1, 4000, 70000)
             for dies in (True, False)]

    def test_joined_readers(self):
        """No reader of a dying origin gets a short body framed as complete."""
        for number, (chunked, offset, dies) in enumerate(self.CASES):
            with self.subTest(chunked=chunked, offset=offset, dies=dies):
                origin = DyingOrigin(self.BODY, offset, chunked, dies)
                self.addCleanup(origin.stop)
                url = origin.url("/obj-%d" % number)
                first = Reader(self.proxy.port, url, "1.1")
                self.addCleanup(first.close)
                first.read_head()
                self.assertTrue(self.proxy.wait_log("create: " + url), self.proxy.log())
                readers = {version: Reader(self.proxy.port, url, version) for version in ("1.1", "1.0")}
                for version, reader in readers.items():
                    self.addCleanup(reader.close)
                    head = reader.read_head()
                    self.assertIn("HIT", head, version)   # joined the object being written
                origin.go.set()
                for version, reader in [("writer", first)] + list(readers.items()):
                    reader.read_rest()
                    head, _, body = reader.data.partition(b"\r\n\r\n")
                    head = head.decode("latin-1").lower()
                    if version == "1.0":
                        self.assertNotIn("transfer-encoding", head)
                        self.assertNotIn("content-length", head)
                        self.assertEqual(self.BODY[:len(body)], body)
                        if not dies:
                            self.assertEqual(self.BODY, body)
                        continue
                    self.assertIn("transfer-encoding: chunked", head, version)
                    content, complete = dechunk(body)
                    self.assertEqual(not dies, complete, version)
                    self.assertEqual(self.BODY[:len(content)], content, version)
                    if complete:
                        self.assertEqual(self.BODY, content, version)


class Validators(ScriptedOriginCase):
    """A revalidation sends the stored validators; a 304 updates the copy."""

    def test_etag_and_last_modified_then_304_with_new_fields(self):
        """If-None-Match and If-Modified-Since come from the stored ETag and
        Last-Modified; the 304's X-Version and max-age replace the stored ones."""
        stored = (b"HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:20 GMT\r\n"
                  b"Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nETag: \"v1\"\r\n"
                  b"Expires: Thu, 01 Jan 1998 00:00:00 GMT\r\nX-Version: 1\r\n"
                  b"Content-Length: 4\r\n\r\nbody")
        update = (b"HTTP/1.1 304 Not Modified\r\nX-Version: 2\r\n"
                  b"Cache-Control: max-age=300\r\n\r\n")
        origin = self.origin([stored, update])
        url = origin.url("/validated")
        first = fetch(self.proxy.port, url)
        self.assertEqual((200, b"body", "1"), (first.status, first.body, first.header("X-Version")))
        second = fetch(self.proxy.port, url)
        self.assertEqual((200, b"body", "2"), (second.status, second.body, second.header("X-Version")))
        self.assertEqual(2, len(origin.requests))
        conditional = origin.requests[1][1].decode("latin-1")
        self.assertIn("\r\nIf-None-Match: \"v1\"\r\n", conditional)
        self.assertIn("\r\nIf-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n", conditional)
        # Fresh for 300 seconds now: a plain hit that carries the new field.
        third = fetch(self.proxy.port, url)
        self.assertEqual((200, b"body", "2"), (third.status, third.body, third.header("X-Version")))
        self.assertIn("HIT", third.header("X-Cache"))
        self.assertEqual(2, len(origin.requests))
        self.assertTrue(self.proxy.wait_log("validated: " + url), self.proxy.log())

    def test_date_without_last_modified(self):
        """Without Last-Modified and ETag, If-Modified-Since carries the stored Date."""
        stored = (b"HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:20 GMT\r\n"
                  b"Expires: Thu, 01 Jan 1998 00:00:00 GMT\r\nContent-Length: 4\r\n\r\nbody")
        origin = self.origin([stored, b"HTTP/1.1 304 Not Modified\r\n\r\n"])
        url = origin.url("/dated")
        self.assertEqual(b"body", fetch(self.proxy.port, url).body)
        self.assertEqual(b"body", fetch(self.proxy.port, url).body)
        conditional = origin.requests[1][1].decode("latin-1")
        self.assertIn("\r\nIf-Modified-Since: Mon, 01 Jan 2024 00:00:20 GMT\r\n", conditional)
        self.assertNotIn("If-None-Match", conditional)


class StoreCase(unittest.TestCase):
    """nginx as the origin and a store directory of the test's own."""

    def setUp(self):
        store = tempfile.TemporaryDirectory(prefix="quill-store-")
        self.addCleanup(store.cleanup)
        self.store = store.name
        self.origin = Origin()
        self.addCleanup(self.origin.stop)
        self.origin.start()

    def start(self, **cache):
        """The daemon with the store and an 8 MB memory cache (cache: more
        fields of the cache section)."""
        proxy = Proxy(store=self.store)
        with open(proxy.inst.config) as f:
            text = f.read()
        fields = {"memory-cache-size": "8M", "memory-free-extra": "1M"}
        fields.update(cache)
        for name, value in fields.items():
            text = _set_element(text, "cache", name, value)
        with open(proxy.inst.config, "w") as f:
            f.write(text)
        return proxy.start()

    def origin_asked(self):
        """How many object requests the origin has answered."""
        self.origin.settle()
        return sum(1 for _, _, line, _ in Nginx.requests(self.origin) if " /fresh/" in line)


@unittest.skipUnless(NGINX, "nginx is not installed")
class DiskStoreOverMemory(StoreCase):
    """600 objects of 60 KB on disk and an 8 MB memory cache."""

    OBJECTS = 600

    def test_every_object_served_after_restart(self):
        """Every stored object is a hit after a restart, also with the origin down."""
        bodies = {}
        for i in range(self.OBJECTS):
            bodies["/fresh/%d.bin" % i] = random.Random(i).randbytes(60000)
            self.origin.put("/fresh/%d.bin" % i, bodies["/fresh/%d.bin" % i])
        proxy = self.start()
        try:
            for path, body in bodies.items():
                self.assertEqual(body, fetch(proxy.port, self.origin.url(path)).body, path)
        finally:
            proxy.stop()
        proxy = self.start()
        self.addCleanup(proxy.stop)
        asked = self.origin_asked()
        self.assertEqual(self.OBJECTS, asked)
        for round_ in ("origin up", "origin down"):
            for path, body in bodies.items():
                r = fetch(proxy.port, self.origin.url(path))
                self.assertIsNotNone(r, (round_, path))
                self.assertEqual((200, body), (r.status, r.body), (round_, path))
                self.assertIn("HIT", r.header("X-Cache"), (round_, path))
            if round_ == "origin up":
                self.assertEqual(asked, self.origin_asked())
                self.origin.halt()
        self.assertNotIn("memory cache full, object dropped", proxy.log())


@unittest.skipUnless(NGINX, "nginx is not installed")
class FullDiskStore(StoreCase):
    """A store on a 100 MB tmpfs filled to ENOSPC while an object is
    written, then given its space back."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=100m", "tmpfs",
                                                self.store], capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", self.store], capture_output=True)

    def fill(self, path):
        """Writes path until the file system is full."""
        block = b"f" * 65536
        with open(path, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(block)
            except OSError:
                pass

    def test_full_disk_passes(self):
        """After a full disk and space back, the cleanings keep the store's entries."""
        bodies = {"/fresh/%d.bin" % i: random.Random(i).randbytes(100000) for i in range(20)}
        for path, body in bodies.items():
            self.origin.put(path, body)
        # Memory holds a part of them only, so cleanings come every second.
        proxy = self.start(**{"memory-cache-size": "1M", "memory-free-extra": "256K",
                              "clean-interval": "1"})
        self.addCleanup(proxy.stop)
        for path, body in bodies.items():
            self.assertEqual(body, fetch(proxy.port, self.origin.url(path)).body, path)
        asked = self.origin_asked()

        # A chunked object whose blocks the disk must find room for as they
        # come: the disk fills up while it is written.
        big = random.Random(99).randbytes(600000)
        chunked = DyingOrigin(big, 1000, True, False)
        self.addCleanup(chunked.stop)
        result = {}
        slow = threading.Thread(target=lambda: result.update(
            r=fetch(proxy.port, chunked.url("/big"), timeout=60)))
        slow.start()
        self.assertTrue(proxy.wait_log("create: " + chunked.url("/big")), proxy.log())
        filler = os.path.join(self.store, "filler")
        self.fill(filler)
        chunked.go.set()
        slow.join(60)
        self.assertEqual(big, result["r"].body)
        self.assertTrue(proxy.wait_log("disk is full for " + self.store, 30), proxy.log())
        self.assertTrue(proxy.wait_log("has less than", 30), proxy.log())
        os.unlink(filler)
        self.assertTrue(proxy.wait_log("bytes free again, it takes new objects", 30), proxy.log())

        # While the disk was full, a cleaning may rightly have removed entries
        # to find room; each comes back with one fetch. After that, the
        # cleanings with the space back (the fetches fill the memory cache,
        # so they come) leave every entry in place.
        def all_fetched_and_cleaned(mark):
            return (all(fetch(proxy.port, self.origin.url(path)).body == body
                        for path, body in bodies.items()) and
                    "cleaning triggered" in proxy.log()[mark:])
        mark = len(proxy.log())
        self.assertTrue(wait_for(lambda: all_fetched_and_cleaned(mark), 30), proxy.log())
        asked = self.origin_asked()
        mark = len(proxy.log())
        self.assertTrue(wait_for(lambda: all_fetched_and_cleaned(mark), 30), proxy.log())
        for path, body in bodies.items():
            r = fetch(proxy.port, self.origin.url(path))
            self.assertEqual((200, body), (r.status, r.body), path)
            self.assertIn("HIT", r.header("X-Cache"), path)
        self.assertEqual(asked, self.origin_asked())
        with open(os.path.join(self.store, "journal"), "rb") as f:
            journal = f.read()
        self.assertTrue(journal.endswith(b"\n"))
        for line in journal.split(b"\n")[:-1]:
            self.assertEqual(1, line.count(b"http://"), line)

if __name__ == "__main__":
    unittest.main()
