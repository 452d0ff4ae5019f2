"""The status pages and the cache browser of the web interface, through the
running daemon: curl and http.client as the browser with the daemon as
their proxy, nginx as the origin that fills the cache, and a slow origin
that holds a request in progress. The pages show requests in progress,
idle client and server connections, the DNS cache, the request's own
header with its credentials redacted, the URL-blacklist search form, and
the cache browser with its defaults, bounds, pattern search, deletion and
links; every text a client or server chose appears escaped."""

import html.parser
import http.client
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quilltest import Install, wait_for  # noqa: E402
from e2e_interface import (HOST, PASSWORD, SKIP_REASON, USER, form_value, free_port,  # noqa: E402
                           interface_config, pipeline_ready)
from e2e_cache import NGINX, Origin, fetch  # noqa: E402
from origin_scripted import ScriptedOrigin  # noqa: E402

# Dates in the forms and the pages are the daemon's local time.
os.environ["TZ"] = "UTC"

REFERER = "http://%s/" % HOST
HOSTILE = '"><svg/onload=window.__x=1>'
MARKUP_CATEGORY = '<i onclick="window.__x=1">'


def held_request(test, proxy_port, path="/held?" + HOSTILE, method="GET"):
    """Sends a request through the proxy to an origin that announces 100
    bytes and sends 4, so it stays in progress while the proxy waits for
    the rest; both connections close with the test. Returns the URL once
    the origin has the request."""
    origin = ScriptedOrigin([b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
                             b"Cache-Control: no-store\r\n\r\nheld"])
    test.addCleanup(origin.stop)
    url = "http://127.0.0.1:%d%s" % (origin.port, path)
    client = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
    test.addCleanup(client.close)
    client.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 0\r\n\r\n"
                    % (method, url, origin.port)).encode())
    test.assertTrue(wait_for(lambda: origin.requests, 10))
    return url


def cached_objects(test):
    """Starts nginx for test with two objects a cache may keep for an hour:
    20,000 bytes and 5 bytes, the small one under a URL that carries
    markup. Returns (origin, big URL, small URL)."""
    origin = Origin()
    test.addCleanup(origin.stop)
    origin.start()
    origin.put("/fresh/big", b"B" * 20000)
    origin.put("/fresh/small", b"small")
    return origin, origin.url("/fresh/big"), origin.url("/fresh/small?" + HOSTILE)


def interface_daemon(test, blacklist=None, header_rules=""):
    """Starts a daemon for test (stopped with it) whose access rule grants
    the interface with the test login pair, with the URL blacklist read from
    the directory blacklist (None: none) and the header rules given (XML of
    entries of the section header-filtering); sets test.port and
    test.inst."""
    test.port = free_port()
    config = interface_config(test.port)
    if blacklist:
        config, count = re.subn(r"(<urlblacklist>.*?<directory>)[^<]*(</directory>)",
                                r"\g<1>%s\g<2>" % blacklist, config, flags=re.S)
        test.assertEqual(1, count)
    if header_rules:
        config, count = re.subn(r"(<header-filtering>.*?)(</header-filtering>)",
                                lambda m: m.group(1) + header_rules + m.group(2), config,
                                flags=re.S)
        test.assertEqual(1, count)
    test.inst = Install(config=config)
    test.addCleanup(test.inst.cleanup)
    test.port = test.inst.start_listening(test.port)
    test.assertTrue(test.port, test.inst.log_text())


def blacklist_tree(test, big=0):
    """A URL blacklist directory for test (removed with it): "ads" with
    domains listed whole and path prefixes, "games" likewise, a category
    whose name and entries carry markup, and with big, a category "big" of
    that many domains. Returns its path."""
    root = tempfile.mkdtemp(prefix="quill-urlbl-")
    test.addCleanup(shutil.rmtree, root, True)
    files = {
        "ads": ("banner.test\ntracker.test\n", "shop.test/promo\nshop.test/cart/ad\n"),
        "games": ("play.test\n", "trackergames.test/top\n"),
        MARKUP_CATEGORY: ("%s.test\n" % HOSTILE.replace("/", ""), "x.test/" + HOSTILE + "\n"),
    }
    if big:
        files["big"] = ("".join("d%d.test\n" % i for i in range(big)), "")
    for category, (domains, urls) in files.items():
        os.mkdir(os.path.join(root, category))
        for name, text in (("domains", domains), ("urls", urls)):
            with open(os.path.join(root, category, name), "w") as f:
                f.write(text)
    return root


class PageCase(unittest.TestCase):
    blacklist = False
    header_rules = ""

    def setUp(self):
        interface_daemon(self, blacklist_tree(self, 10001) if self.blacklist else None,
                         self.header_rules)
        r = self.page("/", {"username": USER, "password": PASSWORD}, cookie=False)
        cookies = [v for k, v in r.getheaders() if k.lower() == "set-cookie"]
        self.assertEqual(1, len(cookies), r.getheaders())
        self.cookie = cookies[0].split(";")[0]

    def page(self, path, form=None, cookie=True, headers=None):
        """The interface page path through the proxy, the form (a dict)
        posted from the interface's own page; returns the response with
        .text holding the body."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = {"Referer": REFERER}
        if cookie:
            h["Cookie"] = self.cookie
        h.update(headers or {})
        body = None
        method = "GET"
        if form is not None:
            method = "POST"
            if cookie and "formkey" not in form:
                form = dict(form, formkey=self.form_key())
            body = urllib.parse.urlencode(form)
            h["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            conn.request(method, "http://%s%s" % (HOST, path), body=body, headers=h)
            r = conn.getresponse()
            r.text = r.read().decode("utf-8", "replace")
        finally:
            conn.close()
        self.assertEqual(200, r.status)
        self.assertIn("Top Menu", r.text) if cookie else None
        return r

    def form_key(self):
        """The form value of this login, as the interface's forms hold it."""
        if not getattr(self, "key_of_forms", None):
            self.key_of_forms = form_value(self.page("/save").text)
            self.assertTrue(self.key_of_forms)
        return self.key_of_forms

    @staticmethod
    def table_after(text, head):
        """The rows (lists of cell texts) of the table whose head row holds
        head, the head rows left out."""
        start = text.find(head)
        if start < 0:
            return None
        end = text.find("</table>", start)
        rows = []
        for m in re.finditer(r'<tr class="(list(?:even|odd))">(.*?)</tr>', text[start:end], re.S):
            rows.append([m.group(1)] + re.findall(r"<td[^>]*>(.*?)</td>", m.group(2), re.S))
        return rows


@unittest.skipUnless(pipeline_ready(), SKIP_REASON)
class StatusPages(PageCase):
    def test_connections_shows_request_in_progress(self):
        """A request held by a silent origin has its row, escaped, next to
        the page's own request, and the client pool table follows."""
        url = held_request(self, self.port)
        self.assertTrue(url.endswith(HOSTILE))

        text = self.page("/connections").text
        rows = self.table_after(text, "<b>Transferring</b>")
        urls = [r[5] for r in rows]
        self.assertIn(url.replace('"', "&quot;").replace(">", "&gt;").replace("<", "&lt;"),
                      urls)
        self.assertIn("http://%s:80/connections" % HOST, urls)
        self.assertEqual(["listeven", "listodd"][:len(rows)], [r[0] for r in rows][:2])
        for r in rows:
            self.assertEqual("127.0.0.1", r[2])
            self.assertIn(r[4], ("GET", "NONE"))
        self.assertNotIn("<svg", text)
        self.assertIn("<b>Client pool</b>", text)
        self.assertLess(text.find("<b>Transferring</b>"), text.find("<b>Client pool</b>"))

    def test_connections_shows_request_awaiting_its_server(self):
        """A request whose server has not answered yet waits in the client
        pool, on no worker: it is under "Transferring" with its URL all the
        same."""
        origin = ScriptedOrigin([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"], delay=30)
        self.addCleanup(origin.stop)
        url = "http://127.0.0.1:%d/awaited" % origin.port
        client = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.addCleanup(client.close)
        client.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                        % (url, origin.port)).encode())
        self.assertTrue(wait_for(lambda: origin.requests, 10))

        def transferring():
            text = self.page("/connections").text
            return [r[5] for r in self.table_after(text, "<b>Transferring</b>")], text
        self.assertTrue(wait_for(lambda: url in transferring()[0], 10), transferring()[1])

    def test_connections_method_is_escaped(self):
        """A method is a token, which may hold "&" and "'": an entity in it
        shows as the characters the client sent, not as markup."""
        held_request(self, self.port, "/m", "X&lt'M")
        text = self.page("/connections").text
        rows = self.table_after(text, "<b>Transferring</b>")
        methods = [r[4] for r in rows]
        self.assertIn("X&amp;lt&#39;M", methods)

    def test_dnscache_lists_resolved_name(self):
        """A request for localhost leaves its DNS cache entry on the page."""
        origin = ScriptedOrigin([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"])
        self.addCleanup(origin.stop)
        status = fetch(self.port, "http://localhost:%d/dns" % origin.port).status
        self.assertEqual(200, status)
        rows = self.table_after(self.page("/dnscache").text, "<td>Hostname</td>")
        entries = {r[1]: r for r in rows}
        self.assertIn("localhost", entries)
        self.assertEqual("127.0.0.1", entries["localhost"][2])
        self.assertLess(int(entries["localhost"][3]), 60)

    @unittest.skipUnless(NGINX, "nginx is not installed")
    def test_pool_lists_kept_alive_server(self):
        """After a kept-alive request to nginx its connection is listed with
        "(none)" as user."""
        origin = Origin()
        self.addCleanup(origin.stop)
        origin.start()
        origin.put("/fresh/pool", b"pooled")
        status = fetch(self.port, origin.url("/fresh/pool?nocache")).status
        self.assertEqual(200, status)

        def pool_rows():
            return self.table_after(self.page("/pool").text, "<td>Protocol</td>")
        rows = wait_for(pool_rows, timeout=5)
        self.assertEqual([["listeven", "http", "127.0.0.1", str(origin.port), "(none)"]],
                         [r[:5] for r in rows])
        self.assertLess(int(rows[0][5]), 60)

    def test_headers_redacts_credentials_and_escapes(self):
        """Both tables list the request's lines; the login cookie and the
        credentials are redacted; markup is escaped; with the shipped header
        rules (enabled, no entries) every line is kept."""
        text = self.page("/headers", headers={
            "Authorization": "Basic c2VjcmV0OnNlY3JldA==",
            "X-Evil": "<script>window.__x=1</script>",
        }).text
        unfiltered = self.table_after(text, "<b>Unfiltered</b>")
        names = {r[1]: r[2] for r in unfiltered}
        self.assertEqual("[redacted]", names["Authorization"])
        self.assertEqual("login=[redacted]", names["Cookie"])
        self.assertEqual(REFERER, names["Referer"])
        token = self.cookie.split("=", 1)[1]
        self.assertNotIn(token, text)
        self.assertNotIn("c2VjcmV0", text)
        self.assertEqual("&lt;script&gt;window.__x=1&lt;/script&gt;", names["X-Evil"])
        self.assertNotIn("<script>window", text)
        self.assertEqual([r[1:] for r in unfiltered],
                         [r[1:] for r in self.table_after(text, "<b>Filtered</b>")])
        self.assertEqual("listeven", unfiltered[0][0])

    def test_prefetch_page(self):
        """The prefetch page is the frame and the menu alone."""
        text = self.page("/prefetch").text
        self.assertIn("Top Menu", text)
        self.assertNotIn("<table class=\"list\">", text)
        self.assertTrue(text.endswith("</table>\n</td></tr></table></body></html>\n"), text[-200:])


@unittest.skipUnless(pipeline_ready(), SKIP_REASON)
class HeadersFiltered(PageCase):
    header_rules = ("<deny><enabled>true</enabled><comment>no evil</comment>"
                    "<profiles></profiles><name>^x-evil$</name><value></value>"
                    "<direction>client</direction></deny>"
                    "<add><enabled>true</enabled><comment>mark</comment><profiles></profiles>"
                    "<name>X-Added</name><value>by rule</value>"
                    "<direction>client</direction></add>")

    def test_removed_line_missing_from_filtered(self):
        """A line a header rule removed is listed as received but not as
        filtered, where the added line follows the kept ones."""
        text = self.page("/headers", headers={"X-Evil": "<b>gone</b>", "X-Kept": "k"}).text
        unfiltered = [r[1:] for r in self.table_after(text, "<b>Unfiltered</b>")]
        filtered = [r[1:] for r in self.table_after(text, "<b>Filtered</b>")]
        self.assertIn(["X-Evil", "&lt;b&gt;gone&lt;/b&gt;"], unfiltered)
        self.assertNotIn("X-Evil", [name for name, _ in filtered])
        self.assertIn(["X-Kept", "k"], filtered)
        self.assertEqual(["X-Added", "by rule"], filtered[-1])
        self.assertEqual([r for r in unfiltered if r[0] != "X-Evil"], filtered[:-1])


@unittest.skipUnless(pipeline_ready(), SKIP_REASON)
class BlacklistSearch(PageCase):
    blacklist = True

    def results(self, form):
        text = self.page("/urlbl", form).text
        self.assertNotIn("<svg", text)
        self.assertNotIn("<i onclick", text)
        return self.table_after(text, "<td>Category</td>"), text

    def test_first_visit(self):
        """Every category has its box, ticked, in name order; no results."""
        text = self.page("/urlbl").text
        self.assertIn("Search URL blacklist", text)
        boxes = re.findall(r'<input type="checkbox" name="([^"]*)"( checked)?>', text)
        self.assertEqual([("&lt;i onclick=&quot;window.__x=1&quot;&gt;", " checked"),
                          ("ads", " checked"), ("big", " checked"), ("games", " checked")],
                         boxes)
        self.assertIsNone(self.table_after(text, "<td>Category</td>"))

    def test_searches(self):
        """A domain word (without case) in one category, the file expression,
        prefixes, escaping of hostile entries, and the row limit."""
        cases = [
            ({"games": "on", "domain": "TRACKER"}, [["games", "trackergames.test", "/top"]]),
            ({"ads": "on", "domain": "tracker"}, [["ads", "tracker.test", "/"]]),
            ({"ads": "on", "games": "on", "file": "^/[pt]"},
             [["ads", "shop.test", "/promo"], ["games", "trackergames.test", "/top"]]),
            ({"ads": "on", "domain": "shop", "file": "("},
             [["ads", "shop.test", "/promo"], ["ads", "shop.test", "/cart/ad"]]),
            ({MARKUP_CATEGORY: "on"},
             [["&lt;i onclick=&quot;window.__x=1&quot;&gt;",
               "&quot;&gt;&lt;svgonload=window.__x=1&gt;.test", "/"],
              ["&lt;i onclick=&quot;window.__x=1&quot;&gt;", "x.test",
               "/&quot;&gt;&lt;svg/onload=window.__x=1&gt;"]]),
        ]
        for fields, rows in cases:
            with self.subTest(fields=fields):
                form = dict(fields, show="true")
                got, text = self.results(form)
                self.assertEqual(rows, [r[1:] for r in got])
                for name in ("ads", "games", "big"):
                    ticked = 'name="%s" checked>' % name in text
                    self.assertEqual(name in fields, ticked, name)
        got, text = self.results({"show": "true", "big": "on"})
        self.assertEqual(10001, len(got))   # 10,000 domains and the line for the rest
        self.assertEqual(["1 more not shown"], got[-1][1:])
        self.assertEqual(["big", "d0.test", "/"], got[0][1:])


class ServedForm(html.parser.HTMLParser):
    """The values a browser submits for the first form of a page left as
    served (.values): text and hidden fields, ticked boxes ("on"), each
    selection's preselected option, else its first."""

    def __init__(self, text):
        super().__init__()
        self.values = {}
        self.forms = 0          # forms begun; the first one's fields are read
        self.select = None      # the selection being read
        self.chosen = set()     # selections with a preselected option
        self.option = None      # the option being read: whether it is preselected
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms += 1
        if self.forms != 1:
            return
        if tag == "input" and a.get("name"):
            kind = a.get("type", "text")
            if kind in ("text", "hidden"):
                self.values[a["name"]] = a.get("value") or ""
            elif kind == "checkbox" and "checked" in a:
                self.values[a["name"]] = "on"
        elif tag == "select":
            self.select = a.get("name")
        elif tag == "option" and self.select:
            self.option = "selected" in a

    def handle_data(self, data):
        if self.option is None or self.select in self.chosen:
            return
        if self.option:
            self.chosen.add(self.select)
        if self.option or self.select not in self.values:
            self.values[self.select] = data
        self.option = None

    def handle_endtag(self, tag):
        if tag == "select":
            self.select = None
        elif tag == "form" and self.forms == 1:
            self.forms += 1


@unittest.skipUnless(pipeline_ready(), SKIP_REASON)
@unittest.skipUnless(NGINX, "nginx is not installed")
class CacheBrowser(PageCase):
    def setUp(self):
        super().setUp()
        self.origin, self.big, self.small = cached_objects(self)
        for url in (self.big, self.small):
            self.assertEqual(200, fetch(self.port, url).status)
        # Listed once stored in full and let go by the request that wrote it.
        self.assertTrue(wait_for(lambda: len(self.search()[0]) == 2, 10))

    def search(self, **fields):
        """The list of a search with both upper bounds in 2037: (url, size,
        mem, disk, href) per row."""
        form = {"show": "yes", "mbyear": "2037", "abyear": "2037"}
        form.update(fields)
        return self.submit(form)

    def submit(self, form):
        """The list of the cache browser's answer to form: (rows, text)."""
        text = self.page("/cache", form).text
        self.assertNotIn("<svg", text)
        rows = []
        for m in re.finditer(r'<tr class="list(?:even|odd)"><td><a href="([^"]*)">(.*?)</a></td>'
                             r'<td>(\d+)</td><td>(yes|no)</td><td>(yes|no)</td></tr>', text, re.S):
            rows.append((m.group(2).replace("<br>", ""), int(m.group(3)), m.group(4),
                         m.group(5), m.group(1)))
        return rows, text

    def key(self, url):
        """The cache key of an origin URL: with its port and escaped."""
        return (url.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")
                .replace(">", "&gt;"))

    def test_first_visit_defaults(self):
        """Information, the form with its defaults, and no list."""
        text = self.page("/cache").text
        self.assertIn("Cache information", text)
        self.assertRegex(text, r"<td>Memory cache</td><td>\d+ entries / \d+ bytes / \d+% used")
        self.assertRegex(text, r"<td>Disk cache [^<]+</td><td>\d+ entries / \d+ bytes / \d+% used")
        self.assertIn("Regular expression match", text)
        self.assertNotIn("<td>URL</td>", text)
        now = time.gmtime()
        for prefix, year, month in (("ma", 1970, "January"), ("aa", 1970, "January"),
                                    ("mb", now.tm_year, time.strftime("%B", now)),
                                    ("ab", now.tm_year, time.strftime("%B", now))):
            self.assertRegex(text, r'name="%smonth">.*?<option selected>%s</option>'
                             % (prefix, month))
            self.assertIn('name="%syear" size="4" value="%d"' % (prefix, year), text)
        self.assertIn('name="minsize" size="10" value="0"', text)
        self.assertIn('name="maxsize" size="10" value="4294967295"', text)
        for label in ("Epoch time", "Current time", "All sizes", "Delete matches"):
            self.assertIn(label, text)
        self.assertNotRegex(text, r'name="delete" checked')

    def test_argument_table(self):
        """Each argument's effect on the form: defaults for absent or bad
        fields, boxes overriding fields, sizes with units."""
        cases = [
            # (form fields, expected fragments)
            ({"maday": "12abc"}, ['name="maday">.*?<option selected>1</option>']),
            ({"maday": "5", "mamonth": "march"}, ['name="mamonth">.*?<option selected>March',
                                                  'name="maday">.*?<option selected>5<']),
            ({"mayear": "2001", "maepoch": "on"}, ['name="mayear" size="4" value="1970"',
                                                   'name="maepoch" checked']),
            ({"mbyear": "1999", "mbcurtime": "on"},
             ['name="mbyear" size="4" value="%d"' % time.gmtime().tm_year]),
            ({"mayear": "99999999999"}, ['name="mayear" size="4" value="1970"']),
            ({"minsize": "10k", "maxsize": "5g"}, ['name="minsize" size="10" value="10240"',
                                                   'name="maxsize" size="10" value="5368709120"']),
            ({"minsize": "abc", "maxsize": "1x"}, ['name="minsize" size="10" value="0"',
                                                   'name="maxsize" size="10" value="4294967295"']),
            ({"minsize": "7", "allsizes": "on"}, ['name="minsize" size="10" value="0"',
                                                  'name="allsizes" checked']),
            ({"pattern": HOSTILE}, ['name="pattern" size="80" value="&quot;&gt;&lt;svg']),
            ({"mahour": "7", "maminute": "3"},
             ['name="mahour" size="2" value="07"', 'name="maminute" size="2" value="03"']),
        ]
        for form, fragments in cases:
            with self.subTest(form=form):
                text = self.page("/cache", form).text
                self.assertNotIn("<svg", text)
                for f in fragments:
                    self.assertRegex(text, re.compile(f, re.S))

    def test_bounds_sizes_pattern_and_links(self):
        """Bounds in 2037 list both objects with their links; minsize 10k
        the big one; a pattern the small one; bounds in 1971 none."""
        rows, _ = self.search()
        by_url = {r[0]: r for r in rows}
        big = by_url[self.key(self.big)]
        small = by_url[self.key(self.small)]
        self.assertEqual(("yes", "yes"), big[2:4])
        self.assertGreater(big[1], 20000)
        self.assertEqual("http://xx--cache.127.0.0.1:%d/fresh/big" % self.origin.port, big[4])
        self.assertEqual(self.key("http://xx--cache.127.0.0.1:%d/fresh/small?%s"
                                  % (self.origin.port, HOSTILE)), small[4])

        rows, _ = self.search(minsize="10k")
        self.assertEqual([self.key(self.big)], [r[0] for r in rows])
        rows, _ = self.search(pattern="SMALL")
        self.assertEqual([self.key(self.small)], [r[0] for r in rows])
        rows, _ = self.search(pattern="(unclosed")
        self.assertEqual(2, len(rows))
        rows, _ = self.search(maxsize="1k", minsize="abc")
        self.assertEqual([self.key(self.small)], [r[0] for r in rows])
        rows, _ = self.search(allsizes="on", maxsize="100")
        self.assertEqual(2, len(rows))
        rows, text = self.search(mbyear="1971")
        self.assertEqual([], rows)
        self.assertIn("<td>URL</td><td>Size</td><td>Mem</td><td>Disk</td>", text)

    def test_current_time_bounds_find_an_object_fetched_now(self):
        """An object fetched a moment ago is inside both "Current time"
        bounds, which are the current second: found by the next search."""
        # Fetched and searched within one minute, so that a bound at the
        # start of the current minute would miss it.
        self.assertTrue(wait_for(lambda: 1 <= time.localtime().tm_sec <= 50, 15))
        self.origin.put("/fresh/now", b"now")
        url = self.origin.url("/fresh/now")
        self.assertEqual(200, fetch(self.port, url).status)
        self.assertTrue(wait_for(lambda: self.key(url) in [r[0] for r in self.search()[0]], 10))
        rows, text = self.search(pattern="/fresh/now", mbcurtime="on", abcurtime="on",
                                 mbyear="1999", abyear="1999")
        self.assertEqual([self.key(url)], [r[0] for r in rows])
        for box in ("mbcurtime", "abcurtime"):
            self.assertIn('name="%s" checked' % box, text)

    def test_form_as_served_finds_this_minute(self):
        """The form submitted as served, its before-bounds showing the
        current minute, lists an object stored within that minute and one
        used within it: each bound is the end of its minute. A search that
        finds nothing says which bounds applied, its pattern escaped."""
        # Stored, hit and searched within one minute, past its first
        # second, so that a bound at the start of the minute would miss both.
        self.assertTrue(wait_for(lambda: 1 <= time.localtime().tm_sec <= 50, 15))
        self.origin.put("/fresh/minute", b"minute")
        url = self.origin.url("/fresh/minute")
        for u in (url, self.big):   # stored now; stored before and used now
            self.assertEqual(200, fetch(self.port, u).status)
        self.assertEqual(["GET 200"], self.origin.requests("/fresh/big"))
        served = self.page("/cache").text
        now = time.localtime()
        form = ServedForm(served).values
        for prefix in ("mb", "ab"):
            self.assertEqual("%02d" % now.tm_min, form[prefix + "minute"])
            self.assertNotIn(prefix + "curtime", form)   # "Current time" unticked
        self.assertEqual("yes", form["show"])
        self.assertTrue(wait_for(lambda: {self.key(url), self.key(self.big)}
                                 <= {r[0] for r in self.submit(form)[0]}, 10),
                        self.submit(form)[1])

        form["pattern"] = '"><b>nowhere'
        rows, text = self.submit(form)
        self.assertEqual([], rows)
        self.assertNotIn("<b>nowhere", text)
        bound = "%02d %s %s %s:%s:59" % (int(form["mbday"]), form["mbmonth"], form["mbyear"],
                                         form["mbhour"], form["mbminute"])
        self.assertIn('<td colspan="4">No object matches: stored 01 January 1970 00:00:00 to '
                      '%s, used 01 January 1970 00:00:00 to %s, 0 to 4294967295 bytes, URL '
                      'matching &quot;&quot;&gt;&lt;b&gt;nowhere&quot;</td>'
                      % (bound, bound), text)
        rows, text = self.search(pattern="nothing-like-this", allsizes="on", mbcurtime="on")
        self.assertEqual([], rows)
        self.assertRegex(text, r"No object matches: stored 01 January 1970 00:00:00 to \d\d \w+ "
                         r"\d{4} \d\d:\d\d:\d\d, used 01 January 1970 00:00:00 to \d\d \w+ 2037 "
                         r"\d\d:\d\d:59, all sizes, URL matching &quot;nothing-like-this"
                         r"&quot;</td>")

    def test_delete_matches(self):
        """Deleting with a pattern removes the match only: the next search
        no longer finds it, and the next request goes to the origin."""
        rows, text = self.search(pattern="/fresh/big", delete="on")
        self.assertEqual([], rows)
        self.assertNotRegex(text, r'name="delete" checked')
        rows, _ = self.search()
        self.assertEqual([self.key(self.small)], [r[0] for r in rows])
        self.assertEqual(200, fetch(self.port, self.big).status)
        self.assertEqual(["GET 200", "GET 200"], self.origin.requests("/fresh/big"))


if __name__ == "__main__":
    unittest.main()
