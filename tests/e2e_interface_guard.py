"""The web interface kept to its administrators, seen from outside. One
daemon listens twice: on 127.0.0.1 (the proxy port) and on every address
(the interface port); a client from 127.0.0.1 may use the interface, one
from 127.0.0.2 only the proxy. A proxy request for one of the daemon's own
listeners, in any spelling, is served as a request for the daemon itself
and never sent out to come back; under a name that is not the daemon's own
(one that resolves to it only for now, as a rebinding attacker's does:
dnsmasq answers it inside a network namespace of the test's own) it is
refused as a loop. A request that already passed the daemon (its tagged
Via entry, here through squid as an upstream that sends everything back)
is refused, while another proxy's entry on the same address and port is
not. The Referer is judged as it came: a label in its path is no URL
command, and a page of a LAN name cannot pass for the interface to save,
load or log in. The login token is bound to the daemon's process and
expires: a daemon of the same configuration, a restart, an hour on the
clock and eight hours after the login (libfaketime moves the daemon's
clock) void it, while every page renews it within those eight hours. Five
wrong passwords within a minute make the next attempts wait unchecked, and
no flood of other addresses lifts the wait. A 101 that no Upgrade asked
for never reaches the client. Headless Chromium refuses to show any
interface page, the login form and the diagnostic pages inside a frame of
another site; as the administrator's browser it carries a LAN page's
forms and opens a rebinding name's URL without any effect on the
interface."""

import html
import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxytest import allow_rule, proxy_config  # noqa: E402
from quilltest import (DNSMASQ, Dnsmasq, Install, chromium_ready, free_port,  # noqa: E402
                       in_namespace, node_modules, replace_section, run_in_namespace, wait_for)
from origin_scripted import ScriptedOrigin  # noqa: E402
from e2e_interface import PASSWORD, USER, Reply, form_value  # noqa: E402
from e2e_config import Form  # noqa: E402
from e2e_connect import peer_rule  # noqa: E402
from squidtest import SQUID, Squid  # noqa: E402

HOST = "quill.invalid"
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
ADMIN = "127.0.0.1"      # the interface client
OUTSIDER = "127.0.0.2"   # the proxy-only client
NS_ENV = "QUILL_GUARD_NS"
LAN_REFERER = "http://xx--a/x.%s/" % HOST   # a page of the LAN host "xx--a"
REBOUND = "self.evil.test"                 # resolves to this host, by the attacker's leave


ADMIN_PERMISSIONS = "interface,proxy,connect,commands"


def guard_config(proxy_port, interface_port, pair=(USER, PASSWORD), forward=None,
                 admins=ADMIN, permissions=ADMIN_PERMISSIONS, cache=False):
    """The shipped configuration with the proxy port on 127.0.0.1 and the
    interface port on every address; the admins (an address list) may use
    the interface (with the login pair and permissions given), the outsider
    only the proxy; forward is the XML of the forward section's peers; cache
    switches the object cache on."""
    text = proxy_config(proxy_port, general={"cportrange": "1-65535"}, cache=cache, allow_rules=[
        allow_rule(addresses=admins, permissions=permissions,
                   interface_username=pair[0], interface_password=pair[1]),
        allow_rule(addresses=OUTSIDER, permissions="proxy,connect")])
    listeners = ("\n        <listen>\n            <enabled>true</enabled>\n"
                 "            <comment>proxy</comment>\n            <port>%d</port>\n"
                 "            <address>127.0.0.1</address>\n        </listen>\n"
                 "        <listen>\n            <enabled>true</enabled>\n"
                 "            <comment>interface</comment>\n            <port>%d</port>\n"
                 "            <address></address>\n        </listen>\n    "
                 % (proxy_port, interface_port))
    text = replace_section(text, "network", listeners)
    if forward:
        text = replace_section(text, "forward",
                               "\n        <enabled>true</enabled>\n        <carp>false</carp>\n"
                               "        <carp-buckets>0</carp-buckets>\n%s\n    " % forward)
    return text


class Daemon:
    """One daemon of guard_config in the foreground, on the proxy port given
    (default: a free one); env adds to its environment."""

    def __init__(self, env=None, port=None, **config):
        self.port = port or free_port()
        self.interface_port = free_port()
        self.inst = Install(config=guard_config(self.port, self.interface_port, **config))
        self.env = dict(os.environ, **(env or {}))
        self.proc = None

    def start(self):
        """Starts the daemon and waits until the log, past what it held
        before, shows the interface port open."""
        mark = len(self.log())
        self.out = open(os.path.join(self.inst.dir, "stdout"), "ab")
        self.proc = subprocess.Popen(self.inst.args("-f"), stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT, env=self.env)
        self.inst.proc = self.proc
        needle = "listening on 0.0.0.0:%d" % self.interface_port
        if not wait_for(lambda: needle in self.log()[mark:], 20):
            raise RuntimeError("daemon did not start:\n" + self.log()[mark:])
        return self

    def restart(self):
        self.stop()
        self.start()

    def stop(self):
        self.inst.stop()
        if self.proc:
            self.proc = None
            self.out.close()

    def cleanup(self):
        self.stop()
        self.inst.cleanup()

    def log(self):
        return self.inst.log_text()


def exchange(port, request, source=ADMIN, body=b""):
    """Sends one request (text; a body is added with its length) from the
    source address to the loopback port and returns the reply."""
    head = request
    if body:
        head += "Content-Length: %d\r\nContent-Type: application/x-www-form-urlencoded\r\n" % len(body)
    data = (head + "Connection: close\r\n\r\n").encode("latin-1") + body
    with socket.create_connection(("127.0.0.1", port), timeout=30,
                                  source_address=(source, 0)) as c:
        c.sendall(data)
        # The daemon closes after its answer.
        return Reply(c.makefile("rb").read())


def page(port, path="/stats", cookie=None, source=ADMIN):
    """An interface page through the proxy port, with a login cookie."""
    extra = "Cookie: login=%s\r\n" % cookie if cookie else ""
    return exchange(port, "GET http://%s%s HTTP/1.1\r\nHost: %s\r\n%s" % (HOST, path, HOST, extra),
                    source)


def post(port, path, fields, referer, source=ADMIN, extra=""):
    """Posts the form fields (name, value pairs) to an interface page
    through the proxy port with the Referer given (None: none) and the extra
    header lines; returns the reply."""
    head = "POST http://%s%s HTTP/1.1\r\nHost: %s\r\n" % (HOST, path, HOST)
    if referer:
        head += "Referer: %s\r\n" % referer
    return exchange(port, head + extra, source, urllib.parse.urlencode(fields).encode())


def login(port, password=PASSWORD, referer="http://%s/" % HOST, source=ADMIN):
    """Posts the login form through the proxy port, by default from the
    interface's own page; returns the reply."""
    return post(port, "/stats", [("username", USER), ("password", password)], referer, source)


def token_of(reply):
    """The login token a reply sets, or None."""
    for cookie in reply.cookies:
        match = re.match(r"login=([^;]+);", cookie)
        if match:
            return match.group(1)
    return None


def issued(token):
    """The issue time of a login token."""
    return int(token.split(".")[1])


def shows_pages(reply):
    return reply.status == 200 and "Top Menu" in reply.text


def shows_login(reply):
    return reply.status == 200 and "Web interface login" in reply.text and \
        "Top Menu" not in reply.text


class Loops(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon().start()
        self.addCleanup(self.daemon.cleanup)

    def test_own_listeners_in_any_spelling(self):
        """The outsider asks the proxy port for the interface port's pages
        under five names of this machine: each is refused as a request for
        the daemon itself and none reaches a listener; the admin gets the
        pages through the proxy, at the interface port and by the same
        looping URL."""
        d = self.daemon
        ip = d.interface_port
        for host in ("127.0.0.1", "2130706433", "127.1", "127.0.0.3", "localhost"):
            with self.subTest(host=host):
                url = "http://%s:%d/%s/stats" % (host, ip, HOST)
                r = exchange(d.port, "GET %s HTTP/1.1\r\nHost: %s:%d\r\nReferer: http://%s/\r\n"
                             % (url, host, ip, HOST), source=OUTSIDER)
                self.assertEqual(403, r.status, r.text[:300])
                self.assertNotIn("Top Menu", r.text)
                self.assertNotIn("Web interface login", r.text)
        self.assertEqual(5, d.log().count(
            "[IP:%s] web interface request refused: no interface permission" % OUTSIDER), d.log())

        # Outside the interface's paths, and through a tunnel: refused too.
        r = exchange(d.port, "GET http://127.1:%d/other HTTP/1.1\r\nHost: x\r\n" % ip,
                     source=OUTSIDER)
        self.assertEqual(404, r.status)
        self.assertIn("[IP:%s] Breach: denied: request for the proxy itself:%d" % (OUTSIDER, ip),
                      d.log())
        r = exchange(d.port, "CONNECT 2130706433:%d HTTP/1.1\r\nHost: x\r\n" % ip, source=OUTSIDER)
        self.assertEqual(403, r.status)
        self.assertIn("[IP:%s] Forwarding loop detected" % OUTSIDER, d.log())
        # Nothing ever connected to the interface port: no request came
        # from the daemon itself.
        self.assertNotIn("on port %d " % ip, d.log())

        cookie = token_of(login(d.port))
        self.assertTrue(cookie, d.log())
        self.assertTrue(shows_pages(page(d.port, cookie=cookie)))
        r = exchange(ip, "GET /%s/stats HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: login=%s\r\n"
                     % (HOST, ip, cookie))
        self.assertTrue(shows_pages(r), r.text[:300])
        r = exchange(d.port, "GET http://2130706433:%d/%s/stats HTTP/1.1\r\nHost: x\r\n"
                     "Cookie: login=%s\r\n" % (ip, HOST, cookie))
        self.assertTrue(shows_pages(r), r.text[:300])


class ForeignPages(unittest.TestCase):
    """A page of the LAN host "xx--a" sends the administrator's browser to
    the interface with the Referer "http://xx--a/x.quill.invalid/": a label
    of its path once passed for a URL command, and the rest for the
    interface's own page."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quill-foreign-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def daemon(self, **config):
        d = Daemon(**config).start()
        self.addCleanup(d.cleanup)
        return d

    def test_lan_page_cannot_save_or_load(self):
        """Without a login pair: the LAN page's save writes nothing, its load
        applies nothing (the outsider stays out), its GET gets the page and
        no redirect off the interface host, and a link's action is dropped
        while its display arguments show; from the interface's own page the
        same save works once it carries the value of the served form."""
        d = self.daemon(pair=("", ""))
        written = os.path.join(self.dir, "written.xml")
        evil = os.path.join(self.dir, "evil.xml")
        with open(evil, "w") as f:
            f.write(guard_config(d.port, d.interface_port, pair=("", ""),
                                 admins="%s,%s" % (ADMIN, OUTSIDER)))
        rows = [("/save", [("filename", written)], "File saved"),
                ("/load", [("filename", evil), ("overwrite", "yes")], "File loaded")]
        for path, fields, done in rows:
            with self.subTest(path=path):
                r = post(d.port, path, fields, LAN_REFERER)
                self.assertTrue(shows_pages(r), r.text[:300])
                self.assertNotIn(done, r.text)
        self.assertEqual(2, d.log().count("web interface request from invalid referer (%s)"
                                          % LAN_REFERER), d.log()[-3000:])
        self.assertFalse(os.path.exists(written))
        self.assertEqual(403, page(d.port, source=OUTSIDER).status)

        r = exchange(d.port, "GET http://%s/config HTTP/1.1\r\nHost: %s\r\nReferer: %s\r\n"
                     % (HOST, HOST, LAN_REFERER))
        self.assertTrue(shows_pages(r), r.text[:300])
        self.assertEqual("", r.field("Location"))

        # A link from anywhere: the page shows what it names, acts on nothing.
        r = page(d.port, "/save?filename=" + urllib.parse.quote(written))
        self.assertIn("The action was not applied", r.text)
        self.assertFalse(os.path.exists(written))
        r = page(d.port, "/log?pattern=shown-pattern")
        self.assertIn('value="shown-pattern"', r.text)
        self.assertNotIn("The action was not applied", r.text)

        # The form the interface serves carries the value that lets it act.
        key = form_value(page(d.port, "/save").text)
        self.assertTrue(key)
        r = post(d.port, "/save", [("filename", written)], "http://%s/" % HOST)
        self.assertIn("The action was not applied", r.text)
        self.assertFalse(os.path.exists(written))
        r = post(d.port, "/save", [("filename", written), ("formkey", key)], "http://%s/" % HOST)
        self.assertIn("File saved", r.text)
        self.assertTrue(os.path.exists(written))

    def test_referer_commands_stay_on_proxied_pages(self):
        """A page reached from a page with URL commands is still redirected
        to carry them; a label in the Referer's path is none."""
        d = self.daemon()
        url = "http://127.0.0.1:%d/x" % free_port()
        r = exchange(d.port, "GET %s HTTP/1.1\r\nHost: x\r\nReferer: http://xx--bypass.example.org/"
                     "\r\n" % url)
        self.assertEqual(302, r.status)
        self.assertEqual(url.replace("://", "://xx--bypass."), r.field("Location"))
        r = exchange(d.port, "GET %s HTTP/1.1\r\nHost: x\r\nReferer: %s\r\n" % (url, LAN_REFERER))
        self.assertNotEqual(302, r.status)
        self.assertEqual("", r.field("Location"))

    def test_login_attempts_a_page_cannot_make(self):
        """Wrong logins posted from the LAN page, a foreign site or no page
        are not read, so they count against nobody: the administrator's
        right login goes through at once."""
        d = self.daemon()
        for referer in (LAN_REFERER, "http://evil.test/", None):
            for _ in range(6):
                self.assertTrue(shows_login(login(d.port, "wrong", referer=referer)))
        self.assertNotIn("web interface login failed", d.log())
        r = login(d.port)
        self.assertTrue(shows_pages(r), d.log()[-2000:])
        self.assertTrue(token_of(r))


OWN_PAGE = "http://%s/" % HOST
NOT_APPLIED = "The action was not applied"


def without_key(pairs):
    """The pairs of a served form or link with its form value taken out."""
    return [(n, v) for n, v in pairs if n != "formkey"]


def link_pairs(href):
    """The query pairs of a link as the page wrote it (HTML)."""
    return urllib.parse.parse_qsl(html.unescape(href).split("?", 1)[1], keep_blank_values=True)


class FormValues(unittest.TestCase):
    """Raw clients with a valid login cookie and the interface's own Referer:
    every action, by GET and by POST, without the form value its form or
    link holds, with a wrong one, or announced by the browser as made by
    another site, is "not applied" and changes nothing; the same forms and
    links as served act."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quill-forms-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.d = Daemon().start()
        self.addCleanup(self.d.cleanup)
        self.cookie = token_of(login(self.d.port))
        self.assertTrue(self.cookie, self.d.log()[-2000:])

    def get(self, path, extra=""):
        return exchange(self.d.port, "GET http://%s%s HTTP/1.1\r\nHost: %s\r\nReferer: %s\r\n"
                        "Cookie: login=%s\r\n%s" % (HOST, path, HOST, OWN_PAGE, self.cookie, extra))

    def send(self, path, fields, extra=""):
        return post(self.d.port, path, fields, OWN_PAGE,
                    extra="Cookie: login=%s\r\n%s" % (self.cookie, extra))

    def served(self, path, marker):
        """The pairs of the first form of the page at path holding marker."""
        for form in Form(self.get(path).text).forms:
            if marker in form:
                return form
        self.fail("no form with %r at %s" % (marker, path))

    def entries(self):
        """The profiles entries: (id, Delete, Clone, Up links as served)."""
        text = self.get("/config?section=profiles").text
        rows = []
        for m in re.finditer(r'<a href="(config\?[^"]*action=delete&amp;id=(\d+)[^"]*)">Delete</a> '
                             r'<a href="([^"]*)">Clone</a> <a href="([^"]*)">Up</a>', text):
            rows.append((m.group(2), m.group(1), m.group(3), m.group(4)))
        return rows, text

    def state(self):
        """What the actions would change: the host name, the entries, the
        log size, the saved file, and who has the interface."""
        rows, text = self.entries()
        general = dict(self.served("/config?section=general", ("action", "global")))
        size = re.search(r'name="size" size="10" value="(\d+)"', self.get("/log").text).group(1)
        return (general["F0"], [r[0] for r in rows], "attacker-entry" in text, size,
                os.path.exists(self.written), page(self.d.port, source=OUTSIDER).status)

    def test_actions_need_the_form_value(self):
        d = self.d
        self.written = os.path.join(self.dir, "written.xml")
        evil = os.path.join(self.dir, "evil.xml")
        with open(evil, "w") as f:
            f.write(guard_config(d.port, d.interface_port, pair=("attacker", "attacker-pass"),
                                 admins="%s,%s" % (ADMIN, OUTSIDER)))
        # Two entries to act on, added through the served form.
        for name in ("entry one", "entry two"):
            form = self.served("/config?section=profiles&subsection=profile&dialog=show",
                               ("action", "add"))
            self.assertNotIn(NOT_APPLIED, self.send("/config", [(n, name if n == "F1" else v)
                                                                for n, v in form]).text)
        rows, _ = self.entries()
        self.assertEqual(2, len(rows), self.d.log()[-2000:])
        last = rows[-1]
        general = self.served("/config?section=general", ("action", "global"))
        actions = [
            ("save", "/save", [("filename", self.written)]),
            ("load", "/load", [("filename", evil), ("overwrite", "yes")]),
            ("global edit", "/config", [(n, "attacker.example" if n == "F0" else v)
                                        for n, v in without_key(general)]),
            ("add", "/config", [(n, "attacker-entry" if n == "F1" else v) for n, v in without_key(
                self.served("/config?section=profiles&subsection=profile&dialog=show",
                            ("action", "add")))]),
            ("edit", "/config", [(n, "attacker-entry" if n == "F1" else v) for n, v in without_key(
                self.served("/config?section=profiles&subsection=profile&dialog=show&id=" + last[0],
                            ("action", "edit")))]),
            ("delete", "/config", without_key(link_pairs(last[1]))),
            ("clone", "/config", without_key(link_pairs(last[2]))),
            ("move", "/config", without_key(link_pairs(last[3]))),
            ("log clear and size", "/log", [("clear", "on"), ("size", "3")]),
            ("cache delete", "/cache", [("show", "yes"), ("delete", "on"), ("pattern", ".")]),
            ("tavrin refresh", "/tavrin", [("domain", "refresh.example"), ("refresh", "yes")]),
        ]
        before = self.state()
        self.assertEqual((False, 403), before[-2:])
        key = form_value(self.get("/save").text)
        self.assertTrue(key)
        tries = []
        for what, path, fields in actions:
            query = path + "?" + urllib.parse.urlencode(fields)
            tries += [(what + " by GET", lambda q=query: self.get(q)),
                      (what + " by POST", lambda p=path, f=fields: self.send(p, f))]
        # A wrong value, and the right one from a page of another site.
        save = actions[0][2]
        tries += [("save, wrong value", lambda: self.send("/save", save + [("formkey", key[::-1])])),
                  ("save from another site", lambda: self.send(
                      "/save", save + [("formkey", key)], "Sec-Fetch-Site: cross-site\r\n")),
                  ("link from a sibling site", lambda: self.get(
                      "/save?" + urllib.parse.urlencode(save + [("formkey", key)]),
                      "Sec-Fetch-Site: same-site\r\n"))]
        for what, attempt in tries:
            with self.subTest(what=what):
                r = attempt()
                self.assertTrue(shows_pages(r), r.text[:300])
                self.assertEqual(1, r.text.count(NOT_APPLIED), r.text[-3000:])
                for done in ("File saved", "File loaded", "Saved failed", "Load failed"):
                    self.assertNotIn(done, r.text)
        self.assertEqual(before, self.state())
        log = d.log()
        self.assertEqual(2 * len(actions), log.count(
            "[IP:%s] web interface action without the form value of the session, not applied"
            % ADMIN), log[-3000:])
        self.assertEqual(1, log.count("web interface action with a wrong form value"))
        self.assertIn("web interface request from another site (Sec-Fetch-Site: cross-site)", log)
        self.assertIn("web interface request from another site (Sec-Fetch-Site: same-site)", log)

        # The controls: the forms and links as served act.
        for what, path, fields in actions[2:-1]:
            with self.subTest(control=what):
                r = self.send(path, fields + [("formkey", key)])
                self.assertNotIn(NOT_APPLIED, r.text)
        after = self.state()
        self.assertEqual("attacker.example", after[0])
        self.assertNotEqual(before[1], after[1])
        self.assertTrue(after[2])
        self.assertEqual("3", after[3])
        self.assertIn("File saved", self.send("/save", save + [("formkey", key)]).text)
        self.assertTrue(os.path.exists(self.written))
        r = self.send("/load", actions[1][2] + [("formkey", key)])
        self.assertIn("File loaded", r.text)
        self.assertTrue(shows_login(page(d.port, source=OUTSIDER)))

    def test_a_value_is_one_line(self):
        """A host name with a line break is refused as a flawed value, and
        the saved file holds no line of it."""
        form = self.served("/config?section=general", ("action", "global"))
        for value in ("host.example\nssh-ed25519 AAAAC3Nz attacker", "host.example\r* * * * * x",
                      "host.example\x00.evil"):
            with self.subTest(value=value):
                r = self.send("/config", [(n, value if n == "F0" else v) for n, v in form])
                self.assertIn("must be one line, without line breaks or NUL bytes", r.text)
        self.assertEqual("localhost", dict(self.served("/config?section=general",
                                                       ("action", "global")))["F0"])
        saved = os.path.join(self.dir, "saved.xml")
        key = dict(form)["formkey"]
        self.assertIn("File saved", self.send("/save", [("filename", saved), ("formkey", key)]).text)
        with open(saved) as f:
            text = f.read()
        self.assertNotIn("ssh-ed25519", text)
        self.assertNotIn("* * * * *", text)


class LoginCookieStaysHere(unittest.TestCase):
    def test_token_never_reaches_a_server(self):
        """A proxied request carrying the daemon's valid login token beside
        other pairs: the origin gets the other pairs, byte for byte; a line
        of the token alone is not sent, also from a client whose own rule
        has no login pair; a token of another daemon goes on."""
        origin = ScriptedOrigin([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                 b"Cache-Control: no-store\r\n\r\nok"])
        self.addCleanup(origin.stop)
        d = Daemon().start()
        self.addCleanup(d.cleanup)
        token = token_of(login(d.port))
        self.assertTrue(token)
        other = Daemon().start()
        foreign = token_of(login(other.port))
        other.cleanup()
        r = exchange(d.port, "GET %s HTTP/1.1\r\nHost: x\r\nCookie: a=1; login=%s;  b=\"2;x\"\r\n"
                     "Cookie: login=%s\r\n" % (origin.url("/one"), token, token))
        self.assertEqual(200, r.status, d.log()[-2000:])
        head = origin.requests[-1][1].split(b"\r\n\r\n")[0].decode("latin-1")
        self.assertEqual(["Cookie: a=1;  b=\"2;x\""],
                         [line for line in head.split("\r\n") if line.lower().startswith("cookie")])
        self.assertNotIn(token, head)
        # from the outsider, whose rule has no login pair: the token is
        # still the daemon's, and still stays
        r = exchange(d.port, "GET %s HTTP/1.1\r\nHost: x\r\nCookie: login=%s; c=3\r\n"
                     % (origin.url("/three"), token), source=OUTSIDER)
        self.assertEqual(200, r.status, d.log()[-2000:])
        head = origin.requests[-1][1].split(b"\r\n\r\n")[0].decode("latin-1")
        self.assertIn("Cookie: c=3\r\n", head + "\r\n")
        self.assertNotIn(token, head)
        r = exchange(d.port, "GET %s HTTP/1.1\r\nHost: x\r\nCookie: login=%s\r\n"
                     % (origin.url("/two"), foreign))
        self.assertEqual(200, r.status)
        self.assertIn("Cookie: login=%s\r\n" % foreign,
                      origin.requests[-1][1].decode("latin-1"))

    def test_cookie_path_under_a_numeric_host(self):
        """Logged in at http://127.0.0.1:PORT/quill.invalid/, the cookie is
        the interface prefix's alone; under the interface host it is "/"."""
        d = Daemon().start()
        self.addCleanup(d.cleanup)
        own = "http://127.0.0.1:%d/%s/" % (d.interface_port, HOST)
        body = urllib.parse.urlencode([("username", USER), ("password", PASSWORD)]).encode()
        r = exchange(d.interface_port, "POST /%s/stats HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                     "Referer: %s\r\n" % (HOST, d.interface_port, own), body=body)
        self.assertTrue(shows_pages(r), r.text[:300])
        self.assertRegex(r.field("Set-Cookie"), r"^login=[^;]+; path=/%s; expires=" % HOST)
        self.assertRegex(login(d.port).field("Set-Cookie"), r"^login=[^;]+; path=/; expires=")


@unittest.skipUnless(in_namespace(NS_ENV) and DNSMASQ, "needs a network namespace and dnsmasq")
class OwnNames(unittest.TestCase):
    """dnsmasq answers the attacker's name with this host's address, as a
    rebinding attacker's server does once the administrator's browser
    holds the attacker's page."""

    def test_interface_only_under_its_own_names(self):
        """Under the rebinding name, at either listener, the interface is
        refused as a loop and shows nothing; under the numeric address, the
        configured host name and its own name it is served."""
        dns = Dnsmasq("--address=/%s/127.0.0.1" % REBOUND).start()
        self.addCleanup(dns.cleanup)
        d = Daemon(pair=("", "")).start()
        self.addCleanup(d.cleanup)
        for port in (d.interface_port, d.port):
            for path in ("/config?section=access", "/log", "/stats"):
                url = "http://%s:%d/%s%s" % (REBOUND, port, HOST, path)
                with self.subTest(url=url):
                    r = exchange(d.port, "GET %s HTTP/1.1\r\nHost: %s:%d\r\n" % (url, REBOUND, port))
                    self.assertEqual(403, r.status, r.text[:300])
                    self.assertNotIn("Top Menu", r.text)
                    self.assertIn("[IP:%s] Forwarding loop detected: %s" % (ADMIN, url), d.log())
        self.assertIn(REBOUND, dns.text())   # the name did resolve to the daemon
        for host in ("127.0.0.1", "localhost"):   # "localhost": the configured name
            r = exchange(d.port, "GET http://%s:%d/%s/stats HTTP/1.1\r\nHost: x\r\n"
                         % (host, d.interface_port, HOST))
            self.assertTrue(shows_pages(r), host)
        self.assertTrue(shows_pages(page(d.port)))


@unittest.skipUnless(SQUID, "needs squid")
class LoopThroughUpstream(unittest.TestCase):
    def test_upstream_sending_requests_back(self):
        """The daemon forwards to squid, which sends everything back to the
        daemon: the request returns with the daemon's Via and is refused."""
        # The daemon first: squid gives up on a parent it cannot reach at
        # its start.
        squid_port = free_port()
        daemon = Daemon(forward=peer_rule("127.0.0.1", squid_port, "http", "http")).start()
        self.addCleanup(daemon.cleanup)
        squid = Squid(port=squid_port,
                      extra=["cache_peer 127.0.0.1 parent %d 0 no-query default" % daemon.port,
                             "never_direct allow all"])
        self.addCleanup(squid.stop)
        url = "http://127.0.0.1:%d/loop" % free_port()
        r = exchange(daemon.port, "GET %s HTTP/1.1\r\nHost: x\r\n" % url, source=OUTSIDER)
        self.assertEqual(403, r.status, r.text[:300])
        self.assertTrue(daemon.inst.wait_log("[IP:127.0.0.1] Forwarding loop detected: " + url),
                        daemon.log()[-3000:])
        self.assertTrue(squid.wait_access("GET " + url), squid.access_lines())


def via_entries(request):
    """The Quillmere entries of a forwarded request's Via: (address:port,
    tag) pairs."""
    head = request.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    via = ", ".join(line.split(":", 1)[1] for line in head.split("\r\n")[1:]
                    if line.lower().startswith("via:"))
    return re.findall(r"(\S+) \(Quillmere [^;)]*; ([0-9a-f]{16})\)", via)


@unittest.skipUnless(SQUID, "needs squid")
class ViaEntries(unittest.TestCase):
    def setUp(self):
        self.origin = ScriptedOrigin([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                      b"Cache-Control: no-store\r\n\r\nok"])
        self.addCleanup(self.origin.stop)

    def test_only_the_tagged_entry_loops(self):
        """squid is the daemon's parent on another address with the daemon's
        own port. A request with the entry another proxy on the daemon's
        address and port writes passes through squid to the origin; one
        with the daemon's own tagged entry is refused; a restart draws a new
        tag."""
        port = free_port()
        squid = Squid(port=port, address="127.0.0.5")
        self.addCleanup(squid.stop)
        d = Daemon(port=port, forward=peer_rule("127.0.0.5", port, "http", "http")).start()
        self.addCleanup(d.cleanup)

        def ask(path, via=None):
            extra = "Via: %s\r\n" % via if via else ""
            return exchange(d.port, "GET %s HTTP/1.1\r\nHost: x\r\n%s" % (self.origin.url(path), extra),
                            source=OUTSIDER)

        self.assertEqual(200, ask("/plain").status, d.log()[-2000:])
        self.assertTrue(squid.wait_access("GET " + self.origin.url("/plain")), squid.access_lines())
        entries = via_entries(self.origin.requests[-1][1])
        self.assertEqual([("127.0.0.1:%d" % d.port, entries[0][1])], entries)
        tag = entries[0][1]

        others = ["1.1 127.0.0.1:%d (Quillmere 0.1.0)" % d.port,
                  "1.1 127.0.0.1:%d (Quillmere 0.1.0; %016x)" % (d.port, int(tag, 16) ^ 1)]
        for via in others:
            with self.subTest(via=via):
                self.assertEqual(200, ask("/other", via).status, d.log()[-2000:])
        self.assertEqual(403, ask("/own", "1.1 squid, 127.0.0.1:%d (Quillmere 0.1.0; %s)"
                                  % (d.port, tag)).status)
        self.assertIn("[IP:%s] Forwarding loop detected: %s" % (OUTSIDER, self.origin.url("/own")),
                      d.log())
        self.assertNotIn("/own", b"".join(r for _, r in self.origin.requests).decode("latin-1"))

        d.restart()
        self.assertEqual(200, ask("/again", "127.0.0.1:%d (Quillmere 0.1.0; %s)"
                                  % (d.port, tag)).status)
        self.assertNotEqual(tag, via_entries(self.origin.requests[-1][1])[-1][1])

    def test_chain_of_two_daemons(self):
        """A child forwarding to a parent daemon: both entries reach the
        origin, each with its own tag, and neither daemon takes the other's
        for its own."""
        parent = Daemon().start()
        self.addCleanup(parent.cleanup)
        child = Daemon(forward=peer_rule("127.0.0.1", parent.port, "http", "http")).start()
        self.addCleanup(child.cleanup)
        # The child's requests come from 127.0.0.1, the parent's admin.
        r = exchange(child.port, "GET %s HTTP/1.1\r\nHost: x\r\n" % self.origin.url("/chain"),
                     source=OUTSIDER)
        self.assertEqual(200, r.status, child.log()[-2000:] + parent.log()[-2000:])
        entries = via_entries(self.origin.requests[-1][1])
        self.assertEqual(["127.0.0.1:%d" % child.port, "127.0.0.1:%d" % parent.port],
                         [e[0] for e in entries])
        self.assertNotEqual(entries[0][1], entries[1][1])


class Upgrades(unittest.TestCase):
    def test_101_only_after_an_upgrade(self):
        """An origin that answers with 101 Switching Protocols, to a request
        with or without Upgrade (never forwarded): the client gets the
        bad-response page, and the server connection is closed."""
        origin = ScriptedOrigin([b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                 b"Upgrade: websocket\r\n\r\nswitched-bytes"])
        self.addCleanup(origin.stop)
        d = Daemon().start()
        self.addCleanup(d.cleanup)
        for extra in ("", "Connection: Upgrade\r\nUpgrade: websocket\r\n"):
            with self.subTest(upgrade=bool(extra)):
                before = origin.connections
                r = exchange(d.port, "GET %s HTTP/1.1\r\nHost: x\r\n%s" % (origin.url("/ws"), extra))
                self.assertEqual(400, r.status, r.body[:300])
                self.assertNotIn(b"switched-bytes", r.body)
                self.assertTrue(wait_for(lambda: origin.connections == before + 1, 10))
        self.assertNotIn(b"upgrade:", b"".join(q for _, q in origin.requests).lower())
        self.assertEqual(2, d.log().count("101 Switching Protocols to a request that asked for "
                                          "no upgrade, response refused"), d.log()[-2000:])


class Tokens(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quill-clock-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.clock = os.path.join(self.dir, "faketime")
        self.set_clock(0)
        env = {}
        if os.path.exists(FAKETIME):
            env = {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": self.clock,
                   "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                   # The sanitizer's allocator reads the clock when it
                   # gives memory back; at start-up that call can reach
                   # libfaketime before it is set up, whose set-up then
                   # allocates under the allocator's own lock and hangs.
                   "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
                   ":verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1"}
        self.daemon = Daemon(env=env).start()
        self.addCleanup(self.daemon.cleanup)

    def set_clock(self, seconds):
        """Moves the daemon's clock seconds ahead of the real one."""
        with open(self.clock + ".new", "w") as f:
            f.write("%+d\n" % seconds)
        os.replace(self.clock + ".new", self.clock)

    def test_token_of_this_process_only_and_for_an_hour(self):
        d = self.daemon
        token = token_of(login(d.port))
        # The login's time, the token's issue time (the same at the login)
        # and the MAC.
        self.assertRegex(token or "", r"^(\d+)\.\1\.[0-9a-f]{64}$", d.log())

        # Every page renews it with a token issued then.
        r = page(d.port, cookie=token)
        self.assertTrue(shows_pages(r))
        self.assertTrue(token_of(r))
        self.assertGreaterEqual(issued(token_of(r)), issued(token))

        # A daemon of the same configuration does not take it, nor does it
        # take that daemon's token.
        other = Daemon().start()
        try:
            self.assertTrue(shows_login(page(other.port, cookie=token)))
            foreign = token_of(login(other.port))
            self.assertTrue(foreign)
            self.assertTrue(shows_pages(page(other.port, cookie=foreign)))
            self.assertTrue(shows_login(page(d.port, cookie=foreign)))
        finally:
            other.cleanup()

        if not os.path.exists(FAKETIME):
            self.skipTest("the ageing needs libfaketime (scripts/install-deps.sh)")
        # Half an hour on: still taken, and renewed.
        self.set_clock(1800)
        r = page(d.port, cookie=token)
        self.assertTrue(shows_pages(r), d.log()[-2000:])
        renewed = token_of(r)
        self.assertGreaterEqual(issued(renewed), issued(token) + 1800)
        # An hour and more after it was issued the first token is refused;
        # the renewed one is taken.
        self.set_clock(3700)
        self.assertTrue(shows_login(page(d.port, cookie=token)))
        self.assertTrue(shows_pages(page(d.port, cookie=renewed)))

        # A restart voids every token.
        d.restart()
        self.assertTrue(shows_login(page(d.port, cookie=renewed)))
        self.assertTrue(token_of(login(d.port)))

    def test_login_ends_eight_hours_after(self):
        """A token renewed every 50 minutes keeps the login's time, and eight
        hours after the login it is refused however fresh; a new login
        works."""
        if not os.path.exists(FAKETIME):
            self.skipTest("the ageing needs libfaketime (scripts/install-deps.sh)")
        d = self.daemon
        token = token_of(login(d.port))
        logged_in = token.split(".")[0]
        for step in range(1, 10):
            self.set_clock(step * 3000)
            r = page(d.port, cookie=token)
            self.assertTrue(shows_pages(r), (step, d.log()[-2000:]))
            token = token_of(r)
            self.assertEqual(logged_in, token.split(".")[0])
        # 27,000 s after the login: renewed just now, but the login is
        # eight hours old 1,800 s on.
        self.set_clock(28800 + 5)
        self.assertTrue(shows_login(page(d.port, cookie=token)))
        self.assertTrue(shows_pages(page(d.port, cookie=token_of(login(d.port)))))

    def test_guessing_waits(self):
        """After five wrong passwords within a minute a sixth is not
        checked, nor is the right one sent then; it works after the wait,
        found by polling. The wait is logged once, with the client's
        address."""
        d = self.daemon
        failed = "[IP:%s] web interface login failed" % ADMIN
        waiting = ("[IP:%s] web interface logins failed too often: further attempts are not "
                   "checked for 1 s" % ADMIN)
        # The wait is one second: the run counts when the right password
        # went out within it, else (a slow machine) it starts again.
        for attempt in range(5):
            before = d.log().count(failed)
            for _ in range(4):
                self.assertTrue(shows_login(login(d.port, "wrong")))
            start = time.monotonic()
            self.assertTrue(shows_login(login(d.port, "wrong")))
            sixth = login(d.port, "wrong")
            right = login(d.port)
            elapsed = time.monotonic() - start
            self.assertTrue(shows_login(sixth))
            if elapsed < 1.0:
                break
            self.assertTrue(wait_for(lambda: shows_pages(login(d.port)), 10))
        else:
            self.fail("no run of the attempts fitted into the one-second wait")
        self.assertTrue(shows_login(right), right.text[:300])
        self.assertEqual([], right.cookies)
        self.assertEqual(before + 5, d.log().count(failed), d.log()[-2000:])
        self.assertEqual(attempt + 1, d.log().count(waiting), d.log()[-2000:])

        reply = wait_for(lambda: (lambda r: r if shows_pages(r) else None)(login(d.port)), 10)
        self.assertTrue(reply, d.log()[-2000:])
        self.assertTrue(token_of(reply))
        # The success cleared the address: four new failures start no wait.
        for _ in range(4):
            self.assertTrue(shows_login(login(d.port, "wrong")))
        self.assertTrue(shows_pages(login(d.port)))
        self.assertEqual(attempt + 1, d.log().count(waiting))


class Flood(unittest.TestCase):
    FLOOD = 4096 + 8   # more addresses than the guard remembers

    def test_flood_of_addresses_lifts_no_wait(self):
        """The admin's address is made to wait 16 s; then one wrong login
        from each of 4,104 other addresses (more than the guard remembers)
        must not lift that wait: the guard still knows the address. A wrong
        login from it after the flood is not checked while the wait lasts,
        or, when the flood outlasted the wait, fails and starts the next,
        doubled one; a guard that forgot the address would check it and
        fail it with no wait at all. Then the right password gets in once
        the wait is over."""
        d = Daemon(admins="%s,127.1.0.0-127.1.255.255" % ADMIN).start()
        self.addCleanup(d.cleanup)
        waits = "[IP:%s] web interface logins failed too often: further attempts are not " \
                "checked for %d s"
        for _ in range(5):
            self.assertTrue(shows_login(login(d.port, "wrong")))
        for seconds in (1, 2, 4, 8):
            self.assertIn(waits % (ADMIN, seconds), d.log())
            # Wrong logins until one is checked again after the wait, which
            # starts the next, doubled one.
            self.assertTrue(wait_for(lambda: shows_login(login(d.port, "wrong")) and
                                     waits % (ADMIN, seconds * 2) in d.log(), 30), d.log()[-2000:])
        sources = ["127.1.%d.%d" % (i // 250, 1 + i % 250) for i in range(self.FLOOD)]
        failed = []

        def flood(part):
            for source in part:
                if not shows_login(login(d.port, "wrong", source=source)):
                    failed.append(source)

        threads = [threading.Thread(target=flood, args=(sources[i::16],)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([], failed)
        self.assertTrue(wait_for(lambda: d.log().count("web interface login failed") >=
                                 self.FLOOD + 9, 30))
        mark = len(d.log())
        probe = login(d.port, "wrong")
        self.assertTrue(shows_login(probe), d.log()[-2000:])
        self.assertEqual([], probe.cookies)
        self.assertTrue(wait_for(lambda: shows_pages(login(d.port)), 60), d.log()[-2000:])
        after = d.log()[mark:]
        if "[IP:%s] web interface login failed" % ADMIN in after:
            self.assertIn(waits % (ADMIN, 32), after)


class BrowserCase(unittest.TestCase):
    """Headless Chromium driven by a script of tests/browser, with a daemon
    that asks for no login (every page shows) and one that asks for it
    (the login form shows)."""

    def setUp(self):
        from e2e_browser import (BROWSER_DIR, Origin, browser_env,  # noqa: E402
                                 run_browser_script, stop_leftovers)
        self.BROWSER_DIR, self.browser_env, self.Origin = BROWSER_DIR, browser_env, Origin
        self.stop_leftovers, self.run_browser_script = stop_leftovers, run_browser_script
        chromium_ready(self)
        self.dir = tempfile.mkdtemp(prefix="quill-browser-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.open = Daemon(pair=("", "")).start()
        self.addCleanup(self.open.cleanup)
        self.closed = Daemon().start()
        self.addCleanup(self.closed.cleanup)

    def run_script(self, name, cases):
        """Runs the browser script name with QUILL_CASES, stops whatever of
        the browser is left, and fails with the script's output and the
        daemons' logs unless it exits 0."""
        env = self.browser_env(self.modules, self.dir)
        env.update(TMPDIR=self.dir, QUILL_CASES=json.dumps(cases))
        try:
            code, out, err = self.run_browser_script(os.path.join(self.BROWSER_DIR, name), env, 180)
        finally:
            self.stop_leftovers(self.dir)
        sys.stdout.write(out)
        self.assertEqual(0, code, out + err + "\n--- daemon log ---\n" +
                         self.open.log()[-3000:] + self.closed.log()[-2000:])


@unittest.skipUnless(in_namespace(NS_ENV) and DNSMASQ, "needs a network namespace and dnsmasq")
class BrowserAttacks(BrowserCase):
    """dnsmasq answers the LAN name "xx--a" and the rebinding name with
    this host's address."""

    def setUp(self):
        self.dns = Dnsmasq("--address=/xx--a/127.0.0.1", "--address=/%s/127.0.0.1" % REBOUND).start()
        self.addCleanup(self.dns.cleanup)
        super().setUp()

    def lan_page(self, forms):
        """The LAN host's page at /x.quill.invalid/, which sends its full
        URL as the Referer and posts the form (action, fields) as it
        loads. Returns its URL."""
        action, fields = forms
        inputs = "".join('<input name="%s" value="%s">' % (n, v) for n, v in fields)
        body = ('<html><head><meta name="referrer" content="unsafe-url"></head><body>'
                '<form id="f" method="POST" action="%s">%s</form>'
                '<script>document.getElementById("f").submit();</script></body></html>'
                % (action, inputs))
        site = self.Origin({"/x.%s/" % HOST: ("text/html", body.encode())})
        self.addCleanup(site.stop)
        return "http://xx--a:%d/x.%s/" % (site.port, HOST)

    def test_pages_of_other_names_in_chromium(self):
        """The LAN page's save and load through the administrator's browser
        apply nothing and its login attempts count against nobody; the
        rebinding name shows no page of the interface; the administrator's
        own pages show."""
        written = os.path.join(self.dir, "written.xml")
        save = self.lan_page(("http://%s/save" % HOST, [("filename", written)]))
        load = self.lan_page(("http://%s/load" % HOST,
                              [("filename", os.path.join(self.dir, "none.xml")),
                               ("overwrite", "yes")]))
        guess = self.lan_page(("http://%s/stats" % HOST,
                               [("username", USER), ("password", "wrong")]))
        rebound = ["http://%s:%d/%s/config?section=access" % (REBOUND, d.interface_port, HOST)
                   for d in (self.open, self.closed)]
        cases = [
            {"proxy": "127.0.0.1:%d" % self.open.port, "steps": [
                {"url": save, "target": "/save", "shows": ["Top Menu"],
                 "hides": ["File saved", "Saved failed"]},
                {"url": load, "target": "/load", "shows": ["Top Menu"],
                 "hides": ["File loaded", "Load failed"]},
                {"url": rebound[0], "status": 403, "hides": ["Top Menu", "section"]},
                {"url": "http://%s/config?section=access" % HOST, "shows": ["Top Menu"]},
            ]},
            {"proxy": "127.0.0.1:%d" % self.closed.port, "steps": [
                {"url": guess, "target": "/stats", "shows": ["Web interface login"]}
                for _ in range(6)
            ] + [
                {"url": rebound[1], "status": 403, "hides": ["Web interface login"]},
            ]},
        ]
        self.run_script("interface_attacks.js", cases)
        self.assertFalse(os.path.exists(written))
        # Chromium sent each LAN page's whole URL, and it was judged as sent.
        for d, count in ((self.open, 2), (self.closed, 6)):
            self.assertEqual(count, d.log().count("web interface request from invalid referer "
                                                  "(http://xx--a:"), d.log()[-2000:])
        self.assertNotIn("web interface login failed", self.closed.log())
        self.assertTrue(shows_pages(login(self.closed.port)))
        for d in (self.open, self.closed):
            self.assertIn("Forwarding loop detected: http://%s:%d/" % (REBOUND, d.interface_port),
                          d.log())


class BrowserForms(BrowserCase):
    """The administrator's Chromium, under an access rule without URL
    commands, with the object cache on."""

    def setUp(self):
        super().setUp()
        self.daemon = Daemon(permissions="interface,proxy,connect", cache=True).start()
        self.addCleanup(self.daemon.cleanup)

    def cached_link_shown(self, path):
        """True when the cache browser lists path (a raw, logged-in search
        with the form value of its form)."""
        d = self.daemon
        cookie = "Cookie: login=%s\r\n" % token_of(login(d.port))
        key = form_value(exchange(d.port, "GET http://%s/cache HTTP/1.1\r\nHost: %s\r\n%s"
                                  % (HOST, HOST, cookie)).text)
        r = post(d.port, "/cache", [("show", "yes"), ("pattern", path), ("mbyear", "2037"),
                                    ("abyear", "2037"), ("formkey", key)], OWN_PAGE, extra=cookie)
        return "xx--cache." in r.text

    def test_cached_redirect_and_every_form(self):
        """A proxy user's page, cached, now redirects to a load of the
        attacker's configuration: the administrator's click on its link in
        "View cache entries" loads nothing, and the password still works
        while the attacker's does not; every form as served acts."""
        d = self.daemon
        evil = os.path.join(self.dir, "evil.xml")
        with open(evil, "w") as f:
            f.write(guard_config(d.port, d.interface_port, pair=("attacker", "attacker-pass"),
                                 admins="%s,%s" % (ADMIN, OUTSIDER)))
        attack = "http://%s/load?filename=%s&overwrite=yes" % (HOST, urllib.parse.quote(evil))
        # Stale as it arrives (an Age past its max-age), so the click
        # revalidates it and gets the redirect.
        origin = ScriptedOrigin([
            b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: max-age=2\r\n"
            b"Age: 10\r\nContent-Length: 13\r\n\r\n<p>mine</p>\r\n",
            ("HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
             % attack).encode()])
        self.addCleanup(origin.stop)
        # A host name: a browser takes a host whose last label is a number
        # for an address, and "xx--cache.127.0.0.1" for no host at all.
        r = exchange(d.port, "GET http://localhost:%d/users-page HTTP/1.1\r\nHost: x\r\n"
                     % origin.port, source=OUTSIDER)
        self.assertEqual(200, r.status, d.log()[-2000:])
        self.assertTrue(wait_for(lambda: self.cached_link_shown("/users-page"), 20),
                        d.log()[-2000:])
        cases = [{"proxy": "127.0.0.1:%d" % d.port, "user": USER, "password": PASSWORD,
                  "cached": "/users-page", "attack": "%s/load?filename=" % HOST,
                  "save": os.path.join(self.dir, "saved.xml")}]
        try:
            self.run_script("interface_forms.js", cases)
        except AssertionError as e:
            raise AssertionError("%s\n--- this daemon ---\n%s" % (e, d.log()[-6000:])) from None
        # The click did reach the origin, and its redirect the interface
        # (the script saw "not applied" there); the configuration is the
        # administrator's still.
        self.assertEqual(2, len(origin.requests), d.log()[-3000:])
        self.assertIn(b"GET /users-page ", origin.requests[1][1])
        self.assertTrue(shows_pages(login(d.port)))
        self.assertTrue(shows_login(login(d.port, "attacker-pass")))
        self.assertEqual(403, page(d.port, source=OUTSIDER).status)


class Framing(BrowserCase):
    PAGES = ["/", "/connections", "/stats", "/dnscache", "/headers", "/config", "/save",
             "/load", "/log", "/cache", "/pool", "/prefetch", "/urlbl", "/tavrin"]
    COMMANDS = [("limits", "Transfer limits for"), ("profiles", "Active profiles for"),
                ("cache", "Cache information for"), ("variables", "Variables for"),
                ("headers", "HTTP headers to/from")]

    def setUp(self):
        super().setUp()
        Origin = self.Origin
        self.marker = "framed-" + secrets.token_hex(6)
        self.third = Origin({"/ok.html": ("text/html", ("<html><body><p>%s</p></body></html>"
                                                        % self.marker).encode())})
        self.addCleanup(self.third.stop)
        self.site = Origin({"/page.html": ("text/html", b"<html><body>page</body></html>")})
        self.addCleanup(self.site.stop)

    def framing_page(self, name, urls):
        """Puts a page into the framing site: every URL in a frame, and the
        third site's page in one more; each frame counts its load."""
        frames = ['<iframe id="control" src="%s" onload="window.framesLoaded++"></iframe>'
                  % self.third.url("/ok.html")]
        frames += ['<iframe id="f%d" src="%s" onload="window.framesLoaded++"></iframe>' % (i, u)
                   for i, u in enumerate(urls)]
        body = ("<html><head><script>window.framesLoaded = 0;</script></head><body>\n%s\n"
                "</body></html>" % "\n".join(frames))
        self.frames_files["/" + name] = ("text/html", body.encode())
        return self.frames_site.url("/" + name)

    def test_no_interface_page_in_a_frame(self):
        self.frames_files = {}
        self.frames_site = self.Origin(self.frames_files)
        self.addCleanup(self.frames_site.stop)
        site = "localhost:%d" % self.site.port
        pages = [["http://%s%s" % (HOST, p), "Top Menu"] for p in self.PAGES]
        pages += [["http://xx--%s.%s/page.html" % (c, site), m] for c, m in self.COMMANDS]
        login_pages = [["http://%s%s" % (HOST, p), "Web interface login"]
                       for p in ("/", "/config")]
        cases = [
            {"proxy": "127.0.0.1:%d" % self.open.port, "control": self.marker, "pages": pages,
             "frames": self.framing_page("open.html", [u for u, _ in pages])},
            {"proxy": "127.0.0.1:%d" % self.closed.port, "control": self.marker,
             "pages": login_pages,
             "frames": self.framing_page("closed.html", [u for u, _ in login_pages])},
        ]
        self.run_script("framing.js", cases)


def browser_modules_ready():
    """Installs the browser scripts' modules while the network is at hand:
    the namespace the tests run in has none. A failure is left for the
    browser tests to report."""
    if not shutil.which("node"):
        return
    try:
        node_modules()
    except (OSError, RuntimeError, subprocess.SubprocessError) as e:
        sys.stderr.write("browser modules not installed: %s\n" % e)


if __name__ == "__main__":
    if not in_namespace(NS_ENV):
        browser_modules_ready()
        rc = run_in_namespace(__file__, NS_ENV)
        if rc is not None:
            sys.exit(rc)
    unittest.main()
