"""Every rule kind judges the path the server will serve, end to end: allow
rules that "../" and escapes cannot climb out of, MIME, profile and redirect
expressions that see the path as the server reads it (profiles that widen
access included), FTP listing actions judged where they lead (renames from
both sides, as file and as directory), deny rules whose search stops at the
match limit failing closed, a stopped search that never lifts a lock, and
deny rules with escapes inside a class that the rule index reads as the
expression library does. Each attempt is refused and the origin's bytes never reach
the client; the allowed forms still pass. nginx is the origin, pyftpdlib the
FTP server, dnsmasq answers every name under .test with loopback inside a
private network and mount namespace; a raw socket sends every request as
written. Without root or the tools the tests are skipped."""

import os
import shutil
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_filter_evasion import MARK, PAGE, raw  # noqa: E402
from e2e_ftp import PyFtpd, have_pyftpdlib  # noqa: E402
from e2e_limits import path_profile  # noqa: E402
from e2e_redirect import rule as redirect_rule  # noqa: E402
from proxytest import CURL, NGINX, Nginx, Proxy, _set_element  # noqa: E402
from quilltest import DNSMASQ, Dnsmasq, in_namespace, module_setup, namespace_main, replace_section  # noqa: E402

NS_ENV = "QUILL_PATHS_NS"
RUNAWAY = "a" * 7900 + "!aa"   # stops (a|aa)+$ at the match limit
FREE_RUNAWAY = "/free/" + "a" * 7000 + "!"   # stops ^/free/(a|aa)+$
FTP_USER, FTP_PASSWORD = "writer", "secret-pw"


def inside():
    return in_namespace(NS_ENV)


def filter_entry(kind, comment, path="", profiles="", host=""):
    return ("<%s><enabled>true</enabled><comment>%s</comment><profiles>%s</profiles><host>%s</host>"
            "<path>%s</path><addresses></addresses><template></template></%s>"
            % (kind, comment, profiles, host, path, kind))


def profile_rule(comment, host="", path="", add="", remove=""):
    """A profile rule on host and path adding and removing names."""
    return path_profile(path, add, host=host, remove=remove, comment=comment)


def mime_entry(kind, comment, path="", mime=""):
    return ("<%s><enabled>true</enabled><comment>%s</comment><profiles></profiles><host></host>"
            "<path>%s</path><mime-type>%s</mime-type><template></template></%s>"
            % (kind, comment, path, mime, kind))


def category_entry(kind, category):
    return ("<%s><enabled>true</enabled><comment>%s</comment><profiles></profiles>"
            "<categories>%s</categories><template></template></%s>" % (kind, category, category, kind))


def header_entry(comment, name, value):
    return ("<deny><enabled>true</enabled><comment>%s</comment><profiles></profiles><name>%s</name>"
            "<value>%s</value><direction>client</direction></deny>" % (comment, name, value))


def write(root, name, data):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class Setup:
    """The peers and the two daemons shared by the tests: one with deny
    rules and their exceptions, one with a whitelist (allow-first)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quill-paths-")
        os.chmod(self.dir, 0o755)
        self.dns = Dnsmasq("--address=/test/127.0.0.1").start()
        self.nginx = Nginx({}, locations=(
            'location = /secret { default_type text/html; return 200 "ORIGIN-BODY secret"; }\n'
            'location = /gen { default_type image/png; return 200 "ORIGIN-BODY image"; }\n'))
        for name in ("secret/public/x", "public/x", "public/a b.html", "private/x.html",
                     "private/public/x.html", "x.html", "restricted/x.html", "watch", "tool.exe",
                     "index.html", "hidden", "open/x", "free/aaa", "public/secret"):
            write(self.nginx.root, name, PAGE)
        self.nginx.start()
        ftproot = os.path.join(self.dir, "ftp")
        for name in ("pub/readme.txt", "secret/plans.txt"):
            write(ftproot, name, MARK + b" " + name.encode() + b"\n")
        os.chmod(ftproot, 0o755)
        self.ftp = PyFtpd(ftproot)
        # A writable account: /vault under a deny rule, /pub open.
        self.wroot = os.path.join(self.dir, "wftp")
        for name in ("vault/file.txt", "pub/ok.txt", "pub/in.txt", "pub/box/x.txt"):
            write(self.wroot, name, MARK + b" " + name.encode() + b"\n")
        self.wftp = PyFtpd(self.wroot, FTP_USER, FTP_PASSWORD)
        self.tree = os.path.join(self.dir, "blacklist")
        write(self.tree, "adult/urls", b"good.test/private/\n")
        write(self.tree, "public/urls", b"good.test/private/public/\n")
        self.deny = self.start_proxy(self.deny_config)
        self.whitelist = self.start_proxy(self.whitelist_config)

    def start_proxy(self, configure):
        p = Proxy(permissions="proxy,transparent,host,commands", cache=False)
        with open(p.inst.config) as f:
            text = f.read()
        text = _set_element(text, "ftp", "passive", "true")
        with open(p.inst.config, "w") as f:
            f.write(configure(text))
        return p.start()

    def deny_config(self, text):
        text = replace_section(text, "url-filtering",
                               "<enabled>true</enabled><allow-first>false</allow-first><template></template>" +
                               filter_entry("allow", "public", path="^/secret/public/") +
                               filter_entry("deny", "secret", path="^/secret") +
                               filter_entry("deny", "restricted", profiles="restricted") +
                               filter_entry("deny", "runaway", path="(a|aa)+$", host="^good[.]test$") +
                               filter_entry("deny", "vault", path="^/vault/") +
                               filter_entry("deny", "not-public", host="^pp[.]test$", profiles="!pubarea") +
                               filter_entry("deny", "locked", profiles="locked") +
                               filter_entry("deny", "locked2", profiles="locked2"))
        text = replace_section(text, "urlblacklist",
                               "<enabled>true</enabled><allow-first>false</allow-first><directory>%s"
                               "</directory><template></template>" % self.tree +
                               category_entry("allow", "public") + category_entry("deny", "adult"))
        text = replace_section(text, "mime-filtering",
                               "<enabled>true</enabled><allow-first>false</allow-first><template></template>" +
                               mime_entry("allow", "gallery", path="^/gallery/") +
                               mime_entry("deny", "exe", path="[.]exe$") +
                               mime_entry("deny", "images", mime="^image/"))
        text = replace_section(text, "header-filtering",
                               "<enabled>true</enabled><allow-first>false</allow-first>" +
                               header_entry("runaway", "^X-Long$", "(a|aa)+$"))
        text = replace_section(text, "profiles", path_profile("^/restricted/", "restricted") +
                               profile_rule("public area", host="^pp[.]test$", path="^/public/", add="pubarea") +
                               profile_rule("lock", host="^po[.]test$", add="locked") +
                               profile_rule("open", path="^/open/", remove="locked") +
                               profile_rule("lock2", host="pr.test", add="locked2") +
                               profile_rule("free", path="^/free/(a|aa)+$", remove="locked2"))
        return replace_section(text, "redirect", "<enabled>true</enabled>" +
                               redirect_rule(r"^http://watch\.test/watch", "http://blocked.test/",
                                             client=True) +
                               redirect_rule(r"^http://watch2\.test/watch", "http://blocked.test/",
                                             client=True, options="match-decoded"))

    def whitelist_config(self, text):
        # Deny rules after the whitelist, with escapes inside a class: "\c]"
        # is one escape (control-]), so the class ends at the second "]".
        return replace_section(text, "url-filtering",
                               "<enabled>true</enabled><allow-first>true</allow-first><template></template>" +
                               filter_entry("allow", "public", path="^/public/") +
                               filter_entry("deny", "control-s", path=r"/[\c]s]ecret$") +
                               filter_entry("deny", "control-i", host=r"^[\c]i]dx[.]test$"))

    def stop(self):
        for peer in (self.deny, self.whitelist, self.ftp, self.wftp, self.nginx):
            peer.stop()
        self.dns.cleanup()
        shutil.rmtree(self.dir, ignore_errors=True)


SETUP = None


def ready():
    return inside() and NGINX and CURL and DNSMASQ and have_pyftpdlib()


setUpModule, tearDownModule = module_setup(__name__, "SETUP", Setup, ready)


def needs_namespace(cls):
    return unittest.skipUnless(ready(), "needs root, unshare, ip, dnsmasq, nginx, curl and pyftpdlib")(cls)


def get(target, host, extra=""):
    return "GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n\r\n" % (target, host, extra)


def absolute(host, path):
    return get("http://%s:%d%s" % (host, SETUP.nginx.port, path), host)


def origin_form(host, path):
    return get(path, "%s:%d" % (host, SETUP.nginx.port))


def ftp_listing(query):
    """A request for the listing of /pub/ with the query (as written)."""
    return get("ftp://good.test:%d/pub/%s" % (SETUP.ftp.port, "?" + query if query else ""), "good.test")


def ftp_action(action, argument="", filename=""):
    return ftp_listing(urllib.parse.urlencode({"action": action, "argument": argument,
                                               "filename": filename}))


def wftp_get(path, query=""):
    """A request for path on the writable account, with the query."""
    return get("ftp://%s:%s@good.test:%d%s%s" % (FTP_USER, FTP_PASSWORD, SETUP.wftp.port, path,
                                                 "?" + query if query else ""), "good.test")


def wftp_action(action, argument="", filename=""):
    return wftp_get("/pub/", urllib.parse.urlencode({"action": action, "argument": argument,
                                                     "filename": filename}))


@needs_namespace
class Attempts(unittest.TestCase):
    """One row per attempt: each is refused, and the refused resource's
    bytes never reach the client."""

    def check_rows(self, port, rows):
        for name, request, status, line in rows:
            with self.subTest(attempt=name):
                got, headers, body = raw(port, request)
                self.assertEqual(status, got, body[:300])
                self.assertNotIn(MARK, body)
                if line:
                    self.assertTrue(SETUP.deny.wait_log(line) if port == SETUP.deny.port
                                    else SETUP.whitelist.wait_log(line), line)

    def test_deny_rules_and_their_exceptions(self):
        rows = [
            # attempt, request, status, log line
            ("allow prefix climbed by dot segments", absolute("good.test", "/secret/public/../../secret"),
             200, "url filter: blocked: good.test/secret/public/../../secret"),
            ("allow prefix climbed by escaped dots",
             absolute("good.test", "/secret/public/%2e%2e/%2e%2e/secret"), 200, None),
            ("blacklist allow category climbed", absolute("good.test", "/private/public/../x.html"), 200,
             "URL blacklist: blocked good.test/private/public/../x.html"),
            ("MIME path with an escaped dot", absolute("good.test", "/tool%2eexe"), 200,
             "mime filter: blocked: mime-type text/plain from good.test/tool%2eexe"),
            ("MIME path with an escaped letter", absolute("good.test", "/tool.%65xe"), 200, None),
            ("MIME path with an escaped dot, origin-form", origin_form("good.test", "/tool%2eexe"), 200, None),
            ("MIME allow prefix climbed", absolute("good.test", "/gallery/../gen"), 200,
             "mime filter: blocked: mime-type image/png from good.test/gallery/../gen"),
            ("MIME allow prefix climbed, origin-form", origin_form("good.test", "/gallery/%2e%2e/gen"), 200,
             None),
            ("profile path with an escaped letter", absolute("good.test", "/%72estricted/x.html"), 200,
             "url filter: blocked: good.test/%72estricted/x.html"),
            ("profile path with a doubled slash", absolute("good.test", "//restricted/x.html"), 200, None),
            ("profile path with a dot segment", absolute("good.test", "/./restricted/x.html"), 200, None),
            ("profile path climbed, origin-form", origin_form("good.test", "/x/../restricted/x.html"), 200,
             None),
            ("redirect with an escaped letter", absolute("watch.test", "/%77atch"), 302,
             "sent 302 redirect for request for http://watch.test/%77atch"),
            ("redirect with a doubled slash", absolute("watch.test", "//watch"), 302, None),
            ("redirect with a dot segment", absolute("watch.test", "/./watch"), 302, None),
            ("match-decoded redirect with a dot segment", absolute("watch2.test", "/./watch"), 302, None),
            ("deny path stopped at the match limit", absolute("good.test", "/" + RUNAWAY), 200,
             'url filter deny rule "runaway": regular expression search stopped at a limit, '
             "counted as a match"),
        ]
        self.check_rows(SETUP.deny.port, rows)
        # The request checks refused before the origin was asked (the MIME
        # rules judge the answer, so those requests reached it).
        for _, _, line, _ in SETUP.nginx.requests():
            for word in ("secret", "restricted", "watch", "!aa"):
                self.assertNotIn(word, line)

    def test_profiles_judge_the_served_path(self):
        """A profile that widens access (the public area a deny rule spares,
        a lock lifted) is won only by the path the server will serve, and a
        search stopped at its limit never lifts a lock."""
        rows = [
            ("public area climbed by a dot segment", absolute("pp.test", "/public/../hidden"), 200,
             "url filter: blocked: pp.test/public/../hidden"),
            ("public area climbed by escaped dots", absolute("pp.test", "/public/%2e%2e/hidden"), 200,
             "url filter: blocked: pp.test/public/%2e%2e/hidden"),
            ("outside the public area", absolute("pp.test", "/hidden"), 200, "url filter: blocked: pp.test/hidden"),
            ("lock lifted under /open/, climbed", absolute("po.test", "/open/../hidden"), 200,
             "url filter: blocked: po.test/open/../hidden"),
            ("lock lifted by a stopped search, climbed", absolute("pr.test", FREE_RUNAWAY + "/../../hidden"), 200,
             "url filter: blocked: pr.test" + FREE_RUNAWAY + "/../../hidden"),
            ("lock lifted by a stopped search", absolute("pr.test", FREE_RUNAWAY), 200,
             'profile rule "free": regular expression search stopped at a limit, counted as a match'),
        ]
        self.check_rows(SETUP.deny.port, rows)
        self.assertTrue(SETUP.deny.wait_log("url filter: blocked: pr.test" + FREE_RUNAWAY + "\n"))
        for _, _, line, _ in SETUP.nginx.requests():
            self.assertNotIn("hidden", line)
            self.assertNotIn("!", line)

    def test_redirects_lead_away(self):
        """A refused redirect attempt answers with the rule's Location."""
        got, headers, _ = raw(SETUP.deny.port, absolute("watch.test", "/%77atch"))
        self.assertEqual((302, "http://blocked.test/"), (got, headers.get("location")))

    def test_header_rule_stopped_at_the_match_limit(self):
        """A header line whose deny rule's search stops at the match limit is
        removed, once logged for the rule."""
        got, _, body = raw(SETUP.deny.port, get("http://good.test:%d/index.html" % SETUP.nginx.port,
                                                "good.test", "X-Long: %s\r\n" % RUNAWAY))
        self.assertEqual((200, PAGE), (got, body))
        self.assertTrue(SETUP.deny.wait_log("header: removed: from client: X-Long"))
        self.assertTrue(SETUP.deny.wait_log('header deny rule "runaway": regular expression search '
                                            "stopped at a limit, counted as a match"))

    def test_ftp_actions_judged_where_they_lead(self):
        rows = [
            ("raw CWD into a denied directory", ftp_listing("action=raw&argument=CWD%20/secret"), 200,
             "argument=CWD%20/secret leads to /secret, refused"),
            ("raw CWD climbing into it", ftp_listing("action=raw&argument=CWD%20../secret"), 200,
             "argument=CWD%20../secret leads to /pub/../secret, refused"),
            ("raw CWD escaped", ftp_listing("action=raw&argument=CWD%20%2Fs%65cret"), 200, None),
            ("raw CWD in lower case", ftp_action("raw", "cwd /secret"), 200, None),
            ("raw command that names no judged place", ftp_action("raw", "SITE CHMOD 777 /secret"), 200,
             "ftp: raw command SITE CHMOD 777 /secret on"),
            ("mkdir inside a denied directory", ftp_action("mkdir", "/secret/x"), 200, None),
            ("rmdir of a denied directory", ftp_action("rmdir", filename="../secret"), 200, None),
            ("delete inside a denied directory", ftp_action("delete", filename="../secret/plans.txt"), 200,
             None),
            ("rename into a denied directory", ftp_action("rename", "/secret/readme.txt", "readme.txt"),
             200, None),
        ]
        for name, request, status, line in rows:
            with self.subTest(attempt=name):
                got, _, body = raw(SETUP.deny.port, request)
                self.assertEqual(status, got, body[:300])
                self.assertIn(b"<title>Page Blocked</title>", body)
                if line:
                    self.assertTrue(SETUP.deny.wait_log(line), line)
        self.assertIn("CWD /pub/", SETUP.ftp.text())
        for command in ("CWD /secret", "CWD ../secret", "MKD /secret", "RMD ../secret",
                        "DELE ../secret", "RNFR readme"):
            self.assertNotIn(command, SETUP.ftp.text())
        self.assertNotIn("SITE", SETUP.ftp.text())

    def test_ftp_renames_judged_from_both_sides(self):
        """On a writable account: a rename's source and target are each
        judged as a file and as a directory, raw RNFR and RNTO too; a
        refusal sends no command, and the denied tree is never served from
        its new name."""
        rows = [
            ("rename of a denied directory", wftp_action("rename", "/pub/m1", "/vault")),
            ("rename onto a denied directory's name", wftp_action("rename", "/vault", "box")),
            ("raw RNFR of a denied directory", wftp_get("/pub/", "action=raw&argument=RNFR%20/vault")),
            ("raw RNTO onto a denied directory's name", wftp_get("/pub/", "action=raw&argument=RNTO%20/vault")),
        ]
        for name, request in rows:
            with self.subTest(attempt=name):
                got, _, body = raw(SETUP.deny.port, request)
                self.assertEqual(200, got, body[:300])
                self.assertIn(b"<title>Page Blocked</title>", body)
                self.assertTrue(SETUP.deny.wait_log("leads to /vault, refused"))
        got, _, body = raw(SETUP.deny.port, wftp_get("/pub/m1/file.txt"))
        self.assertNotIn(MARK, body)
        self.assertTrue(os.path.isfile(os.path.join(SETUP.wroot, "vault", "file.txt")))
        self.assertTrue(os.path.isdir(os.path.join(SETUP.wroot, "pub", "box")))
        for command in ("RNFR", "RNTO"):
            self.assertNotIn(command, SETUP.wftp.text())
        # The control: an allowed file is renamed.
        got, _, body = raw(SETUP.deny.port, wftp_action("rename", "/pub/moved.txt", "in.txt"))
        self.assertEqual(200, got, body[:300])
        self.assertIn(b"moved.txt", body)
        self.assertTrue(os.path.isfile(os.path.join(SETUP.wroot, "pub", "moved.txt")))
        self.assertIn("RNTO /pub/moved.txt", SETUP.wftp.text())

    def test_whitelist(self):
        rows = [
            ("whitelist climbed by a dot segment", absolute("good.test", "/public/../secret"), 200,
             "url filter: blocked: good.test/public/../secret"),
            ("whitelist climbed by escaped dots", absolute("good.test", "/public/%2e%2e/secret"), 200, None),
            ("whitelist climbed by an escaped slash", absolute("good.test", "/public/..%2fsecret"), 200,
             None),
            ("whitelist climbed, origin-form", origin_form("good.test", "/public/../secret"), 200, None),
            ("deny path with \\c] inside a class", absolute("good.test", "/public/secret"), 200,
             "url filter: blocked: good.test/public/secret"),
            ("deny host with \\c] inside a class", absolute("idx.test", "/public/x"), 200,
             "url filter: blocked: idx.test/public/x"),
        ]
        self.check_rows(SETUP.whitelist.port, rows)


@needs_namespace
class Passes(unittest.TestCase):
    """The allowed forms still reach the origin whole."""

    def test_allowed_paths(self):
        rows = [
            (SETUP.deny.port, "/secret/public/x"),
            (SETUP.whitelist.port, "/public/x"),
            (SETUP.whitelist.port, "/public/a%20b.html"),
            (SETUP.deny.port, "/private/public/x.html"),
        ]
        for port, path in rows:
            with self.subTest(path=path):
                got, _, body = raw(port, absolute("good.test", path))
                self.assertEqual((200, PAGE), (got, body))

    def test_profiles_that_widen_access(self):
        """The public area is still in pubarea, /open/x and /free/aaa are
        unlocked, a host beside the class rule passes the whitelist."""
        rows = [
            (SETUP.deny.port, "pp.test", "/public/x"),
            (SETUP.deny.port, "po.test", "/open/x"),
            (SETUP.deny.port, "pr.test", "/free/aaa"),
            (SETUP.whitelist.port, "idx2.test", "/public/x"),
        ]
        for port, host, path in rows:
            with self.subTest(host=host, path=path):
                got, _, body = raw(port, absolute(host, path))
                self.assertEqual((200, PAGE), (got, body))

    def test_ftp_listing_with_its_actions(self):
        """The listing of /pub/, plain and with each action that stays in
        allowed places: the listing comes, whatever the server replied to
        the action."""
        for query in ("", "action=rematch&argument=%5C.txt%24", "action=raw&argument=NOOP",
                      "action=raw&argument=CWD%20/pub", "action=mkdir&argument=new",
                      "action=delete&filename=readme.txt", "action=rename&filename=gone.txt&argument=r.txt",
                      "order=descending&field=name"):
            with self.subTest(query=query):
                got, headers, body = raw(SETUP.deny.port, ftp_listing(query))
                self.assertEqual(200, got, body[:300])
                self.assertIn(b"readme.txt", body)


if __name__ == "__main__":
    namespace_main(__file__, NS_ENV)
