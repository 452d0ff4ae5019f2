"""The README read the newcomer's way: every XML snippet of its
walk-throughs is one of the files in etc/examples/, quoted whole, and each
file is quoted; the daemon starts on the shipped configuration with each
walk-through's snippets put in as the README says (a section replaced, or
the disk store added inside the cache section) and answers through the
proxy as the walk-through promises: the blocked site gets the "blocked"
page with 403, and the interface answers the login of the LAN example."""

import base64
import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quilltest import SOURCE, InstallCase, read_text, receive, replace_section, wait_for  # noqa: E402

EXAMPLES = os.path.join(SOURCE, "etc", "examples")


def example(name):
    with open(os.path.join(EXAMPLES, name)) as f:
        return f.read()


def section_body(snippet):
    """The content of a whole-section snippet (its outer element dropped)
    and the section's name."""
    m = re.match(r"\s*<([a-z-]+)>(.*)</\1>\s*$", snippet, re.S)
    assert m, snippet
    return m.group(1), m.group(2)


def ask(port, request):
    """The answer of the proxy on port to the request, read to its close."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        return receive(s)


class ReadmeSnippets(unittest.TestCase):
    def test_each_snippet_is_an_example_file_quoted_whole(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        blocks = re.findall(r"```xml\n(.*?)```", readme, re.S)
        files = sorted(n for n in os.listdir(EXAMPLES) if n.endswith(".xml"))
        texts = {example(n): n for n in files}
        for block in blocks:
            self.assertIn(block, texts, "an XML snippet of the README is no example file")
        for name in files:
            self.assertIn("```xml\n" + example(name) + "```", readme, name)
        self.assertIn("```\n" + example("pam-service") + "```", readme)


class Walkthroughs(InstallCase):
    """Each walk-through's snippets in the shipped configuration, loaded by
    the daemon."""

    def start_with(self, edit, address="127.0.0.1"):
        with open(self.inst.config) as f:
            text = edit(f.read())
        with open(self.inst.config, "w") as f:
            f.write(text)
        port = self.inst.start_listening(self.inst.port, address=address)
        self.assertIsNotNone(port, self.inst.log_text())
        return port

    def put(self, text, name):
        section, body = section_body(example(name))
        return replace_section(text, section, body)

    def test_lan(self):
        def edit(text):
            text = self.put(text, "lan-network.xml").replace("<port>8080</port>",
                                                            "<port>%d</port>" % self.inst.port)
            return self.put(text, "lan-access.xml")
        port = self.start_with(edit, address="0.0.0.0")
        login = base64.b64encode(b"admin:change-this-password").decode()
        got = ask(port, ("GET http://quill.invalid/ HTTP/1.0\r\nAuthorization: Basic %s\r\n\r\n"
                         % login).encode())
        self.assertRegex(got.split(b"\r\n", 1)[0], rb"^HTTP/1\.[01] 200 ", got[:300])

    def test_block_site(self):
        port = self.start_with(lambda text: self.put(text, "block-site.xml"))
        for target in (b"GET http://www.games.example/x HTTP/1.0\r\n\r\n",
                       b"CONNECT games.example:443 HTTP/1.0\r\n\r\n"):
            got = ask(port, target)
            self.assertTrue(got.startswith(b"HTTP/1.0 403 ") or got.startswith(b"HTTP/1.1 403 "),
                            got[:300])
        self.assertTrue(wait_for(lambda: read_text(self.inst.access).count("TCP_DENIED/403") == 2),
                        read_text(self.inst.access))

    def test_pam_login(self):
        self.start_with(lambda text: self.put(text, "pam-login.xml"))

    def test_disk_store(self):
        store = os.path.join(self.inst.dir, "cache2")
        os.mkdir(store)

        def edit(text):
            entry = example("disk-store.xml").replace("/srv/cache2/quillmere", store)
            text, count = re.subn(r"\n    </cache>", "\n" + entry.rstrip("\n") + "\n    </cache>",
                                  text)
            self.assertEqual(1, count)
            return text
        self.start_with(edit)
        self.assertTrue(os.path.isdir(os.path.join(store, "tmp")), os.listdir(store))
        self.assertNotIn("not writable", self.inst.log_text())


if __name__ == "__main__":
    unittest.main()
