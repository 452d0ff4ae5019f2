"""What the server answers is what the filters judge, end to end: an
address whitelist that a name without an address or the offline mode
cannot pass, an interim 103 that meets the header rules, two ranges that
cannot hide a type from the MIME rules, a Content-Type line listing
several types judged type by type (MIME and keyword rules), URL-filter
rules whose class the rule index must not misread, and host expressions
no host can match refused at load. nginx is the origin, a scripted origin
sends the 103 and the multipart answers, squid is the upstream that
resolves names the proxy cannot, and dnsmasq answers every name under
.test inside a private network and mount namespace. Without root or the
tools the tests are skipped."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from contenttest import keyword_rule  # noqa: E402
from e2e_cache_refusals import access, get  # noqa: E402
from e2e_filter_evasion import mime_rule  # noqa: E402
from e2e_forward import ForwardProxy, peer  # noqa: E402
from e2e_limits import path_profile  # noqa: E402
from e2e_rules import header_rule  # noqa: E402
from origin_scripted import ScriptedOrigin  # noqa: E402
from proxytest import CURL, NGINX, Nginx, Proxy, raw_exchange, split_response  # noqa: E402
from quilltest import DNSMASQ, Dnsmasq, in_namespace, module_setup, namespace_main, replace_section  # noqa: E402
from squidtest import SQUID, Squid  # noqa: E402

NS_ENV = "QUILL_ANSWERS_NS"
MARK = b"ORIGIN-BODY"
PAGE = b"<html>" + MARK + b" the origin page</html>\n"
VIDEO = MARK + bytes(range(256)) * 4
SECRET = b"SECRET-HINT"
PUPIL = "127.0.0.1"
STAFF = "127.0.0.3"
# Names the proxy resolves: inside.test into the whitelisted range. The
# upstream reaches both names at loopback through its own hosts file.
WHITELIST = "10.0.0.0-10.255.255.255"
UPSTREAM_HOSTS = "127.0.0.1 inside.test farsite.invalid\n"
# The host expression of the rule index's trap: "[.[:]" is a class of
# three characters, so the second branch matches every dotted number.
TRAP_HOST = "evil[.[:]|^[[:digit:].]+$"
# "\\c]" is one escape (control-]) inside the class: the class ends at the
# second "]", and the expression matches "idx.test".
CONTROL_HOST = r"^[\c]i]dx[.]test$"
# An international name as hosts reach the rules, and as written in UTF-8.
PUNYCODE_HOST = "xn--bcher-kva.test"
UTF8_HOST = "^b\u00fccher[.]test$"
WORD = b"forbiddenword"


# The opening of a filtering section, allow-first given.
SECTION_ON = "<enabled>true</enabled><allow-first>%s</allow-first><template></template>"


def inside():
    return in_namespace(NS_ENV)


def filter_rule(kind, comment, host="", addresses="", profiles=""):
    return ("<%s><enabled>true</enabled><comment>%s</comment><profiles>%s</profiles><host>%s</host>"
            "<path></path><addresses>%s</addresses><template></template></%s>"
            % (kind, comment, profiles, host, addresses, kind))


def multipart(types):
    """A 206 multipart/byteranges answer of one part per type, each
    holding MARK, whatever the request asked."""
    body = b""
    for i, kind in enumerate(types):
        body += (b"--QB\r\nContent-Type: %s\r\nContent-Range: bytes %d-%d/%d\r\n\r\n%s\r\n"
                 % (kind.encode(), i * len(MARK), (i + 1) * len(MARK) - 1, len(MARK) * len(types), MARK))
    body += b"--QB--\r\n"
    return (b"HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=QB\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


# Answers of one Content-Type line, by path: two types on one line, and
# each alone.
TYPED = {
    b"/twotypes": (b"text/plain, image/png", b"\x89PNG" + MARK),
    b"/plain": (b"text/plain", MARK + b" plain text"),
    b"/octetword": (b"application/octet-stream, text/html", b"<html>" + WORD + b" " + MARK + b"</html>"),
    b"/octet": (b"application/octet-stream", b"<html>" + WORD + b" " + MARK + b"</html>"),
}


def scripted(number, request):
    """The scripted origin's answers by path: /early sends a 103 with the
    secret header before its page, /parts and /textparts send parts, the
    paths of TYPED their type and body."""
    line = request.split(b"\r\n", 1)[0]
    for path, (kind, body) in TYPED.items():
        if b" " + path + b" " in line:
            return (b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n%s"
                    % (kind, len(body), body))
    if b" /early " in line:
        return (b"HTTP/1.1 103 Early Hints\r\nX-Secret-Header: " + SECRET + b"\r\n"
                b"Link: </style.css>; rel=preload\r\n\r\n"
                b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n%s"
                % (len(PAGE), PAGE))
    if b" /parts " in line:
        return multipart(["text/plain", "video/mp4"])
    return multipart(["text/plain", "text/plain"])


class Setup:
    """The peers and the two daemons shared by the tests of one run: the
    whitelist daemon (allow-first, staff by address, the rest by the
    address of the host, everything through squid, cache on) and the rules
    daemon (the trap host, the header rule, the MIME rule, cache off)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quill-answers-")
        os.chmod(self.dir, 0o755)
        self.dns = Dnsmasq("--address=/test/127.0.0.1", "--address=/inside.test/10.1.2.3").start()
        self.nginx = Nginx({"page.html": PAGE, "clip.mp4": VIDEO},
                           locations="location ~ [.]mp4$ { types { video/mp4 mp4; } }\n").start()
        self.origin = ScriptedOrigin(scripted)
        self.squid = Squid(extra=["hosts_file {dir}/hosts"], files={"hosts": UPSTREAM_HOSTS})
        self.whitelist = self.start_whitelist()
        self.rules = self.start_rules()

    def start_whitelist(self):
        p = ForwardProxy([peer("127.0.0.1", self.squid.port)], cache=True)
        store = os.path.join(p.inst.dir, "store")
        return started(p, lambda text: text.replace("/var/cache/quillmere", store), {
            "access": "<allow-first>true</allow-first>" + access(STAFF, "staff") + access(PUPIL, ""),
            "url-filtering": SECTION_ON % "true" + filter_rule("allow", "staff", profiles="staff") +
                             filter_rule("allow", "whitelist", addresses=WHITELIST)})

    def start_rules(self):
        return started(Proxy(cache=False), None, {
            "url-filtering": SECTION_ON % "false" + filter_rule("deny", "trap", host=TRAP_HOST) +
                             filter_rule("deny", "control", host=CONTROL_HOST) +
                             filter_rule("deny", "books", host="^xn--bcher-kva[.]test$"),
            "header-filtering": "<enabled>true</enabled><allow-first>false</allow-first>" +
                                header_rule("deny", name="^X-Secret-Header$", direction="server"),
            "mime-filtering": SECTION_ON % "false" + mime_rule("video", mime="^video/") +
                              mime_rule("image", mime="^image/"),
            # The keyword rule only for the paths of its rows: a whole-body
            # check would take ranges away from the other rows.
            "keywords-filtering": "<enabled>true</enabled><threshold>50</threshold><template></template>" +
                                  keyword_rule(WORD.decode(), 100, mime_type="^text/html", profiles="words"),
            "profiles": path_profile("^/octet", "words")})

    def stop(self):
        for service in (self.rules, self.whitelist, self.squid, self.origin, self.nginx):
            service.stop()
        self.dns.cleanup()
        shutil.rmtree(self.dir, ignore_errors=True)


def started(proxy, edit, sections):
    """Starts proxy with the sections of its configuration replaced (name ->
    content) and the text passed through edit."""
    with open(proxy.inst.config) as f:
        text = f.read()
    for name, body in sections.items():
        text = replace_section(text, name, body)
    with open(proxy.inst.config, "w") as f:
        f.write(edit(text) if edit else text)
    return proxy.start()


SETUP = None


def peers_present():
    return inside() and NGINX and CURL and DNSMASQ and SQUID


setUpModule, tearDownModule = module_setup(__name__, "SETUP", Setup, peers_present)


def needs_namespace(cls):
    return unittest.skipUnless(peers_present(), "needs root, unshare, ip, dnsmasq, nginx, curl and squid")(cls)


def raw(port, target, extra=""):
    """The whole answer (bytes) to one GET of target sent as raw bytes."""
    request = "GET %s HTTP/1.1\r\nHost: x.test\r\n%sConnection: close\r\n\r\n" % (target, extra)
    return raw_exchange(port, request.encode())[0]


@needs_namespace
class Whitelist(unittest.TestCase):
    """An allow rule with addresses lets through only hosts whose address
    lies in its list: a name the proxy cannot resolve and a request in
    offline mode have none."""

    def test_a_host_without_an_address_is_outside(self):
        n = SETUP.nginx.port
        staff_url = "http://good.test:%d/page.html" % n
        self.assertEqual((200, PAGE), tuple(get(SETUP.whitelist.port, STAFF, staff_url)[::2]))
        rows = [
            # attempt, url, log line
            ("offline copy of a page staff fetched", "http://xx--offline.good.test:%d/page.html" % n,
             "url filter: blocked: good.test/page.html"),
            ("a name only the upstream resolves", "http://farsite.invalid:%d/page.html" % n,
             "url filter: blocked: farsite.invalid/page.html"),
        ]
        for name, url, line in rows:
            with self.subTest(attempt=name):
                status, _, body = get(SETUP.whitelist.port, PUPIL, url)
                self.assertEqual(200, status)
                self.assertNotIn(MARK, body)
                self.assertTrue(SETUP.whitelist.wait_log(line), SETUP.whitelist.log()[-3000:])
        self.assertFalse([line for line in SETUP.squid.access_lines() if "farsite" in line])

    def test_forms_that_pass(self):
        """A host whose address lies in the list, through the upstream; a
        staff client's offline copy, a hit."""
        n = SETUP.nginx.port
        staff_url = "http://good.test:%d/page.html" % n
        self.assertEqual((200, PAGE), tuple(get(SETUP.whitelist.port, STAFF, staff_url)[::2]))
        rows = [
            ("whitelisted address", PUPIL, "http://inside.test:%d/page.html" % n),
            ("staff offline copy", STAFF, "http://xx--offline.good.test:%d/page.html" % n),
        ]
        for name, source, url in rows:
            with self.subTest(form=name):
                status, _, body = get(SETUP.whitelist.port, source, url)
                self.assertEqual((200, PAGE), (status, body))
        self.assertTrue(SETUP.whitelist.wait_access("TCP_HIT/200"), SETUP.whitelist.access_log()[-2000:])


@needs_namespace
class Answers(unittest.TestCase):
    """One row per attempt on the rules daemon: the forbidden bytes never
    reach the client."""

    def test_attempts_refused(self):
        n = SETUP.nginx.port
        o = SETUP.origin.port
        rows = [
            # attempt, target, extra header lines, log line
            ("two ranges of a video", "http://good.test:%d/clip.mp4" % n, "Range: bytes=0-20,21-\r\n",
             "mime filter: blocked: mime-type video/mp4 from good.test/clip.mp4"),
            ("parts sent anyway, one a video", "http://good.test:%d/parts" % o, "Range: bytes=0-10,11-\r\n",
             "mime filter: blocked: mime-type video/mp4 from good.test/parts"),
            ("a dotted number beside a class of \"[\" \".\" \":\"", "http://127.0.0.1:%d/page.html" % n, "",
             "url filter: blocked: 127.0.0.1/page.html"),
            ("a host rule whose class holds \\c]", "http://idx.test:%d/page.html" % n, "",
             "url filter: blocked: idx.test/page.html"),
            ("an ASCII host rule on an international name", "http://%s:%d/page.html" % (PUNYCODE_HOST, n), "",
             "url filter: blocked: %s/page.html" % PUNYCODE_HOST),
            ("text/plain and image/png on one line", "http://good.test:%d/twotypes" % o, "",
             "mime filter: blocked: mime-type text/plain, image/png from good.test/twotypes"),
            ("octet-stream and text/html on one line, with the keyword", "http://good.test:%d/octetword" % o, "",
             "blocked: score:100 threshold:50"),
        ]
        for name, target, extra, line in rows:
            with self.subTest(attempt=name):
                status, headers, body = split_response(raw(SETUP.rules.port, target, extra))
                self.assertEqual(200, status, body[:300])
                self.assertNotIn(MARK, body)
                self.assertNotIn("multipart", headers.get("content-type", ""))
                self.assertTrue(SETUP.rules.wait_log(line), SETUP.rules.log()[-3000:])

    def test_interim_answer_meets_the_header_rules(self):
        """The 103 goes to the client without the header the server-direction
        rule removes and without a Connection or Proxy-Connection line; the
        final answer follows it on the same connection."""
        data = raw(SETUP.rules.port, "http://good.test:%d/early" % SETUP.origin.port)
        self.assertNotIn(SECRET, data)
        interim, _, rest = data.partition(b"\r\n\r\n")
        self.assertTrue(interim.startswith(b"HTTP/1.1 103 "), data[:300])
        self.assertIn(b"rel=preload", interim)
        self.assertNotIn(b"connection:", interim.lower())
        self.assertEqual((200, PAGE), tuple(split_response(rest)[::2]))

    def test_forms_that_pass(self):
        """A single range where no check of the whole body applies (206), two
        ranges of a page while a MIME rule on the type may apply (the whole
        page, 200), and an answer of parts that all pass."""
        n = SETUP.nginx.port
        o = SETUP.origin.port
        rows = [
            ("single range", "http://good.test:%d/page.html" % n, "Range: bytes=0-9\r\n", 206, PAGE[:10]),
            ("a host beside the class's rule", "http://good.test:%d/page.html" % n, "", 200, PAGE),
            ("text/plain alone", "http://good.test:%d/plain" % o, "", 200, TYPED[b"/plain"][1]),
            ("octet-stream alone: the keyword rule is on text/html", "http://good.test:%d/octet" % o, "",
             200, TYPED[b"/octet"][1]),
            ("two ranges of a page", "http://good.test:%d/page.html" % n, "Range: bytes=0-5,6-\r\n",
             200, PAGE),
            ("parts all of a passing type", "http://good.test:%d/textparts" % SETUP.origin.port,
             "Range: bytes=0-10,11-\r\n", 206, None),
        ]
        for name, target, extra, status, body in rows:
            with self.subTest(form=name):
                got_status, headers, got = split_response(raw(SETUP.rules.port, target, extra))
                self.assertEqual(status, got_status, got[:300])
                if body is not None:
                    self.assertEqual(body, got)
                else:
                    self.assertEqual(2, got.count(MARK))


@needs_namespace
class HostExpressions(unittest.TestCase):
    """A host expression holding a byte outside ASCII can match no host:
    the daemon does not start, and the line names the section, the rule
    and the byte. The ASCII spelling is the control row of Answers."""

    def test_non_ascii_host_refused_at_load(self):
        rows = [
            ("url-filtering", SECTION_ON % "false" + filter_rule("deny", "books", host=UTF8_HOST),
             "section url-filtering, element deny: host must be ASCII", "books"),
            ("mime-filtering", SECTION_ON % "false" +
             mime_rule("books", mime="^image/").replace("<host></host>", "<host>%s</host>" % UTF8_HOST),
             "section mime-filtering, element deny: host must be ASCII", "books"),
            ("profiles", path_profile("", "books", host=UTF8_HOST),
             "section profiles, element profile: host must be ASCII", "test"),
        ]
        for section, inner, line, rule in rows:
            with self.subTest(section=section):
                p = Proxy(cache=False)
                with open(p.inst.config, encoding="utf-8") as f:
                    text = f.read()
                with open(p.inst.config, "w", encoding="utf-8") as f:
                    f.write(replace_section(text, section, inner))
                try:
                    r = p.inst.run("-f", timeout=30)
                    said = r.stdout + r.stderr + p.inst.log_text()
                    self.assertNotEqual(0, r.returncode, said[-2000:])
                    self.assertIn("flawed XML file, " + line, said)
                    self.assertIn('rule "%s" holds the byte 0xc3' % rule, said)
                finally:
                    p.inst.cleanup()


if __name__ == "__main__":
    namespace_main(__file__, NS_ENV)
