"""The FTP gateway seen from outside: curl through the daemon to pyftpdlib
(an anonymous server and one with a user and write access), in passive and
active mode, and to a scripted stand-in for what no real server would do:
multi-line greetings, a PASV reply naming another address, USER answered
230, RETR refused after PASV, short transfers, odd listings, listing sizes
that are no length (each answer read strictly), an endless LIST, a CWD
answered 421 and a silent server."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quilltest import read_text, serve_loopback, start_peer, stop_process, wait_for  # noqa: E402
from proxytest import CURL, Curl, Proxy, _set_element, free_port  # noqa: E402
from strictread import StrictClient  # noqa: E402

PYTHON = "/usr/bin/python3"


def have_pyftpdlib():
    return subprocess.run([PYTHON, "-c", "import pyftpdlib"], capture_output=True).returncode == 0


class PyFtpd:
    """pyftpdlib on loopback; passive ports are left to the kernel."""

    def __init__(self, root, user=None, password=None):
        self.root = root
        self.port = free_port()
        self.log_path = os.path.join(tempfile.mkdtemp(prefix="quill-ftpd-"), "ftpd.log")
        login = ["-u", user, "-P", password, "-w"] if user else []
        self.log = open(self.log_path, "wb")
        self.proc = start_peer(self, lambda: subprocess.Popen(
            [PYTHON, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(self.port), "-d", root,
             "-D"] + login, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log))
        if not self.proc:
            raise RuntimeError("pyftpdlib did not start: " + self.text())

    def text(self):
        return read_text(self.log_path)

    def stop(self):
        stop_process(self.proc)
        self.log.close()
        shutil.rmtree(os.path.dirname(self.log_path), ignore_errors=True)


class ScriptedFtp:
    """A stand-in FTP server on loopback for replies no real server sends.
    The options change one behaviour each; every command received is
    recorded in self.commands."""

    LISTING = (b"-rw-r--r-- 1 ftp ftp 5 Mar 03 2020 f.txt\r\n"
               b"drwxr-xr-x 2 ftp ftp 4096 Mar 03 2020 sub\r\n")

    def __init__(self, greeting=b"220 ready\r\n", user_reply=b"331 password\r\n",
                 pasv_address="127,0,0,1", listing=LISTING, endless_list=False,
                 retr_refused=False, file_data=b"hello", cwd_reply=None, silent=False,
                 idle_421=False):
        self.greeting = greeting
        self.user_reply = user_reply
        self.pasv_address = pasv_address
        self.listing = listing
        self.endless_list = endless_list
        self.retr_refused = retr_refused
        self.file_data = file_data
        self.cwd_reply = cwd_reply
        self.silent = silent
        self.idle_421 = idle_421
        self.sessions = 0
        self.commands = []
        self.stopped = False
        self.sock, self.port = serve_loopback(self._session, backlog=8,
                                              running=lambda: not self.stopped)

    def _session(self, conn):
        conn.settimeout(60)
        data_listener = None
        types = 0
        self.sessions += 1
        try:
            if self.silent:
                time.sleep(30)
                return
            conn.sendall(self.greeting)
            f = conn.makefile("rb")
            while True:
                line = f.readline()
                if not line:
                    return
                cmd = line.decode(errors="replace").rstrip("\r\n")
                self.commands.append(cmd)
                verb = cmd.split(" ")[0].upper()
                arg = cmd[len(verb) + 1:]
                if verb == "USER":
                    conn.sendall(self.user_reply)
                elif verb == "PASS":
                    conn.sendall(b"230 in\r\n")
                elif verb == "TYPE":
                    types += 1
                    if self.idle_421 and types > 1:
                        conn.sendall(b"421 Control connection timed out.\r\n")
                        return
                    conn.sendall(b"200 type\r\n")
                elif verb == "CWD":
                    if self.cwd_reply:
                        conn.sendall(self.cwd_reply)
                    elif arg.endswith("/") or arg == "/":
                        conn.sendall(b"250 ok\r\n")
                    else:
                        conn.sendall(b"550 not a directory\r\n")
                elif verb == "PASV":
                    data_listener = socket.socket()
                    data_listener.bind(("127.0.0.1", 0))
                    data_listener.listen(1)
                    p = data_listener.getsockname()[1]
                    conn.sendall(b"227 Entering Passive Mode (%s,%d,%d).\r\n"
                                 % (self.pasv_address.encode(), p >> 8, p & 255))
                elif verb in ("LIST", "RETR"):
                    if verb == "RETR" and self.retr_refused:
                        conn.sendall(b"550 no such file\r\n")
                        continue
                    conn.sendall(b"150 opening\r\n")
                    data_listener.settimeout(20)
                    d, _ = data_listener.accept()
                    try:
                        if verb == "LIST" and self.endless_list:
                            row = b"-rw-r--r-- 1 ftp ftp 5 Mar 03 2020 " + b"x" * 200 + b"\r\n"
                            while True:
                                d.sendall(row * 100)
                        d.sendall(self.listing if verb == "LIST" else self.file_data)
                    except OSError:
                        pass
                    d.close()
                    data_listener.close()
                    conn.sendall(b"226 done\r\n")
                else:
                    conn.sendall(b"500 unknown\r\n")
        except OSError:
            pass
        finally:
            conn.close()

    def url(self, path="/"):
        return "ftp://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.stopped = True
        self.sock.close()


def ftp_proxy(passive=True, timeout=10):
    p = Proxy()
    with open(p.inst.config) as f:
        text = f.read()
    text = _set_element(text, "ftp", "passive", "true" if passive else "false")
    text = _set_element(text, "ftp", "timeout", str(timeout))
    with open(p.inst.config, "w") as f:
        f.write(text)
    return p.start()


@unittest.skipUnless(CURL and have_pyftpdlib(), "curl and python3-pyftpdlib are needed")
class FtpGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quill-ftproot-")
        os.chmod(cls.root, 0o755)
        os.mkdir(os.path.join(cls.root, "pub"))
        with open(os.path.join(cls.root, "pub", "readme.txt"), "wb") as f:
            f.write(b"line one\nline two\n")
        cls.binary = bytes(range(256)) * 4000 + b"\0\r\n\r\n"
        with open(os.path.join(cls.root, "pub", "data.bin"), "wb") as f:
            f.write(cls.binary)
        with open(os.path.join(cls.root, "pub", "a b.txt"), "wb") as f:
            f.write(b"blank in the name")
        with open(os.path.join(cls.root, "pub", "say \"hi\" <b>.txt"), "wb") as f:
            f.write(b"quoted")
        for name, size in (("small.dat", 1), ("big.dat", 3000), ("mid.dat", 200)):
            with open(os.path.join(cls.root, "pub", name), "wb") as f:
                f.write(b"x" * size)
        cls.userroot = tempfile.mkdtemp(prefix="quill-ftpuser-")
        os.chmod(cls.userroot, 0o777)
        with open(os.path.join(cls.userroot, "secret.txt"), "wb") as f:
            f.write(b"for the user only")
        cls.anon = PyFtpd(cls.root)
        cls.userftp = PyFtpd(cls.userroot, "tester", "s3cret")
        cls.proxy = ftp_proxy(passive=True)
        cls.active = ftp_proxy(passive=False)

    @classmethod
    def tearDownClass(cls):
        for p in (cls.proxy, cls.active):
            p.stop()
        cls.anon.stop()
        cls.userftp.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        shutil.rmtree(cls.userroot, ignore_errors=True)

    def get(self, url, *args, proxy=None):
        r = Curl((proxy or self.proxy).port, url, *args)
        self.addCleanup(r.cleanup)
        return r

    def anon_url(self, path):
        return "ftp://127.0.0.1:%d%s" % (self.anon.port, path)

    def test_listing_page_and_redirect(self):
        """A directory is a listing page with escaped names and encoded links;
        without its slash it is a 302 to the directory form."""
        r = self.get(self.anon_url("/pub"))
        self.assertEqual(302, r.status)
        self.assertEqual("/pub/", r.headers().get("location"))
        r = self.get(self.anon_url("/pub/"))
        self.assertEqual(200, r.status)
        self.assertIn("text/html", r.headers().get("content-type", ""))
        body = r.body().decode(errors="replace")
        self.assertIn("Directory listing for ftp://127.0.0.1:%d/pub/" % self.anon.port, body)
        self.assertIn("readme.txt", body)
        self.assertIn('href="a%20b.txt"', body)
        self.assertNotIn('say "hi" <b>', body)
        self.assertIn("say &quot;hi&quot; &lt;b&gt;.txt", body)
        self.assertIn('href="say%20%22hi%22%20%3Cb%3E.txt"', body)
        self.assertIn('value="rematch"', body)
        self.assertTrue(self.proxy.wait_access(self.anon_url("/pub/")))

    def test_files_byte_identical(self):
        """Text and binary files, and a name with a blank, arrive whole with
        their length and GMT date, in passive and active mode."""
        cases = [("/pub/readme.txt", b"line one\nline two\n"), ("/pub/data.bin", self.binary),
                 ("/pub/a%20b.txt", b"blank in the name")]
        for proxy in (self.proxy, self.active):
            for path, want in cases:
                with self.subTest(path=path, passive=proxy is self.proxy):
                    r = self.get(self.anon_url(path) + ("?x=%d" % proxy.port), proxy=proxy)
                    self.assertEqual(200, r.status, r.stderr)
                    self.assertEqual(want, r.body())
                    self.assertEqual(str(len(want)), r.headers().get("content-length"))
                    self.assertRegex(r.headers().get("last-modified", ""),
                                     r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")

    def test_missing_and_wrong_password(self):
        """A missing file, a missing directory and a wrong password get their
        pages with status 404."""
        r = self.get(self.anon_url("/pub/nothere.txt"))
        self.assertEqual(404, r.status)
        self.assertTrue(self.proxy.wait_log("ftp: failed to retrieve FTP file"))
        r = self.get(self.anon_url("/nodir/file.txt"))
        self.assertEqual(404, r.status)
        self.assertTrue(self.proxy.wait_log("ftp: file not found"))
        r = self.get("ftp://tester:wrong@127.0.0.1:%d/" % self.userftp.port)
        self.assertEqual(404, r.status)
        self.assertTrue(self.proxy.wait_log(
            "ftp: authentication failed for user: tester, reason: invalid password"))

    def test_user_credentials_never_cached(self):
        """Credentials in the URL log in as that user; the file is fetched
        but never cached, while an anonymous file is."""
        url = "ftp://tester:s3cret@127.0.0.1:%d/secret.txt" % self.userftp.port
        for _ in range(2):
            r = self.get(url)
            self.assertEqual(200, r.status)
            self.assertEqual(b"for the user only", r.body())
            self.assertIn("MISS", r.headers().get("x-cache", ""))
        url = self.anon_url("/pub/mid.dat")
        self.get(url)
        r = self.get(url)
        self.assertEqual(b"x" * 200, r.body())
        self.assertIn("HIT", r.headers().get("x-cache", ""))

    def test_head(self):
        """HEAD gets the header with the length and no body."""
        r = self.get(self.anon_url("/pub/big.dat"), "-I")
        self.assertEqual(200, r.status)
        self.assertEqual("3000", r.headers().get("content-length"))
        self.assertNotIn(b"xxx", r.body())

    def test_sort_and_rematch(self):
        """The sort links order the rows; rematch keeps matching names."""
        def order(body):
            return [n for n in re.findall(r'value="([^"]+)"', body) if n.endswith(".dat")]
        r = self.get(self.anon_url("/pub/?order=ascending&field=size"))
        self.assertEqual(["small.dat", "mid.dat", "big.dat"], order(r.body().decode()))
        r = self.get(self.anon_url("/pub/?order=descending&field=size"))
        self.assertEqual(["big.dat", "mid.dat", "small.dat"], order(r.body().decode()))
        r = self.get(self.anon_url("/pub/?action=rematch&argument=%5C.DAT%24"))
        body = r.body().decode()
        self.assertEqual(3, len(order(body)))
        self.assertNotIn("readme.txt", body)

    def test_mkdir_and_delete(self):
        """The listing's actions make a directory and delete a file."""
        base = "ftp://tester:s3cret@127.0.0.1:%d/" % self.userftp.port
        with open(os.path.join(self.userroot, "gone.txt"), "wb") as f:
            f.write(b"x")
        r = self.get(base + "?action=mkdir&argument=newdir")
        self.assertEqual(200, r.status)
        self.assertTrue(os.path.isdir(os.path.join(self.userroot, "newdir")))
        self.assertIn("newdir/", r.body().decode())
        r = self.get(base + "?action=delete&filename=gone.txt")
        self.assertEqual(200, r.status)
        self.assertFalse(os.path.exists(os.path.join(self.userroot, "gone.txt")))

    def test_injection_refused(self):
        """A line break or NUL in a path or parameter is refused before any
        command goes out."""
        before = self.userftp.text().count("DELE")
        base = "ftp://tester:s3cret@127.0.0.1:%d/" % self.userftp.port
        for url in (base + "x%0d%0aDELE%20secret.txt", base + "?action=mkdir&argument=a%0d%0aDELE%20secret.txt",
                    base + "?action=delete&filename=secret.txt%00.bak"):
            with self.subTest(url=url):
                r = self.get(url)
                self.assertEqual(404, r.status)
        self.assertEqual(before, self.userftp.text().count("DELE"))
        self.assertTrue(os.path.exists(os.path.join(self.userroot, "secret.txt")))

    def test_one_login_for_two_files(self):
        """Two anonymous files in a row share one pooled, logged-in control
        connection."""
        server = PyFtpd(self.root)
        try:
            for path in ("/pub/readme.txt", "/pub/small.dat"):
                r = Curl(self.proxy.port, "ftp://127.0.0.1:%d%s?one" % (server.port, path),
                         "-H", "Cache-Control: no-cache")
                self.assertEqual(200, r.status)
                r.cleanup()
            self.assertTrue(wait_for(lambda: server.text().count("<- RETR") == 2, 10))
            self.assertEqual(1, server.text().count("<- USER anonymous"))
        finally:
            server.stop()

    def test_revalidation_outside_utc(self):
        """Under a zone with daylight saving the listing date revalidates
        the cached copy; a changed date refetches it."""
        saved = os.environ.get("TZ")
        os.environ["TZ"] = "CET-1CEST"
        try:
            proxy = ftp_proxy()
        finally:
            if saved is None:
                del os.environ["TZ"]
            else:
                os.environ["TZ"] = saved
        try:
            path = os.path.join(self.root, "pub", "reval.txt")
            with open(path, "wb") as f:
                f.write(b"first")
            os.utime(path, (1700000000, 1700000000))
            url = self.anon_url("/pub/reval.txt")
            r = Curl(proxy.port, url)
            self.assertEqual(b"first", r.body())
            self.assertEqual("Tue, 14 Nov 2023 00:00:00 GMT", r.headers().get("last-modified"))
            r.cleanup()
            r = Curl(proxy.port, url, "-H", "Cache-Control: no-cache")
            self.assertEqual(b"first", r.body())
            r.cleanup()
            self.assertTrue(proxy.wait_log("ftp: validated: "))
            with open(path, "wb") as f:
                f.write(b"second")
            os.utime(path, (1700086400, 1700086400))
            r = Curl(proxy.port, url, "-H", "Cache-Control: no-cache")
            self.assertEqual(b"second", r.body())
            r.cleanup()
            self.assertTrue(proxy.wait_log("ftp: validation failed: "))
        finally:
            proxy.stop()


@unittest.skipUnless(CURL, "curl is needed")
class HostileFtp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = ftp_proxy(passive=True, timeout=3)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()

    def run_case(self, server, path="/"):
        self.addCleanup(server.stop)
        r = Curl(self.proxy.port, server.url(path), timeout=60)
        self.addCleanup(r.cleanup)
        return r

    def test_tolerated_oddities(self):
        """A multi-line greeting, USER answered 230 (no PASS follows), a PASV
        naming another address (used only for its port), lines with too few
        fields and an eight-field first line all still give the listing."""
        cases = [
            dict(greeting=b"220-Welcome\r\n220-to the test\r\n220 ready\r\n"),
            dict(user_reply=b"230 no password needed\r\n"),
            dict(pasv_address="10,1,2,3"),
            dict(listing=b"-rw-r--r-- 1 ftp 5 Mar 03 2020 f.txt\r\n-rw-r--r-- 1 ftp 7 Mar 03 2020 a b.txt\r\n"),
            dict(listing=b"-rw-r--r-- 1 ftp ftp 5 Mar 03 2020 f.txt\r\nbroken line\r\n"),
        ]
        for case in cases:
            with self.subTest(case=case):
                server = ScriptedFtp(**case)
                r = self.run_case(server)
                self.assertEqual(200, r.status, r.stderr)
                self.assertIn("f.txt", r.body().decode())
                if "user_reply" in case:
                    self.assertFalse(any(c.startswith("PASS") for c in server.commands))
                if "pasv_address" in case:
                    self.assertTrue(self.proxy.wait_log("PASV reply names 10.1.2.3"))
                if b"a b.txt" in case.get("listing", b""):
                    self.assertIn("a b.txt", r.body().decode())
                if b"broken" in case.get("listing", b""):
                    self.assertTrue(self.proxy.wait_log("FTP: unparsable ftp dir entry: broken line"))

    def test_refusals(self):
        """Each fault gets its clear answer: RETR refused after PASV "nofile",
        CWD answered 421 "badresponse", an endless listing "badresponse",
        a silent server "noconnect"; all within the time-out."""
        cases = [
            (dict(retr_refused=True), "/f.txt", "ftp: failed to retrieve FTP file"),
            (dict(cwd_reply=b"421 going away\r\n"), "/", "ftp: Bad response from FTP server"),
            (dict(endless_list=True), "/", "ftp: listing of"),
            (dict(silent=True), "/", "ftp: connection failed to"),
        ]
        for case, path, line in cases:
            with self.subTest(case=case):
                started = time.monotonic()
                r = self.run_case(ScriptedFtp(**case), path)
                self.assertEqual(404, r.status, r.stderr)
                self.assertLess(time.monotonic() - started, 45)
                self.assertTrue(self.proxy.wait_log(line), self.proxy.log()[-2000:])

    def test_listing_sizes_read_strictly(self):
        """A listing size is the file's Content-Length only when it is plain
        digits within 63 bits; any other is unknown and the file goes to
        the close without a length. Each answer reads strictly: a length in
        digits only, never negative, and nothing after the body."""
        cases = [
            # size column, framing seen, whole
            (b"5", "length", True),
            (b"00000000000000000005", "length", True),
            (b"9223372036854775807", "length", False),   # fits, but the file is shorter
            (b"-1", "close", True),
            (b"+5", "close", True),
            (b"5x", "close", True),
            (b"9223372036854775808", "close", True),
            (b"18446744073709551615", "close", True),
            (b"99999999999999999999", "close", True),
        ]
        for size, framing, whole in cases:
            with self.subTest(size=size):
                server = ScriptedFtp(listing=b"-rw-r--r-- 1 ftp ftp %s Mar 03 2020 f.txt\r\n" % size)
                self.addCleanup(server.stop)
                client = StrictClient(self.proxy.port, timeout=60)
                a = client.request("GET", server.url("/f.txt"))
                self.assertEqual(200, a.status)
                self.assertEqual((framing, whole), (a.framing, a.complete))
                if whole:
                    self.assertEqual(b"hello", a.body)
                self.assertEqual(b"", client.finish())

    def test_pooled_connection_timed_out(self):
        """A pooled control connection that the server timed out (421) is
        replaced by a fresh login."""
        server = ScriptedFtp(idle_421=True)
        for _ in range(2):
            r = self.run_case(server, "/?again")
            self.assertEqual(200, r.status, r.stderr)
        self.assertEqual(2, server.sessions)

    def test_short_transfer(self):
        """A file shorter than its listing says is not passed on as whole:
        the client connection closes and nothing is cached."""
        server = ScriptedFtp(file_data=b"hel")
        r = self.run_case(server, "/f.txt")
        self.assertNotEqual(0, r.code)
        self.assertTrue(self.proxy.wait_log("ftp: transfer of GET"))
        r2 = self.run_case(ScriptedFtp(file_data=b"hello"), "/f.txt")
        self.assertEqual(b"hello", r2.body())


if __name__ == "__main__":
    unittest.main()
