"""A strict HTTP/1.1 reader of the proxy's answers, independent of the
daemon's code and of the lenient helpers: one client connection, one
answer per request, read by the framing the answer declares and nothing
else. It refuses what a strict client or a downstream cache would take
differently from the proxy: a malformed status or header line, a
Content-Length that is not digits only or disagrees with another, a
Content-Length beside a Transfer-Encoding, a body on a status or method
that has none (or a Content-Length on a 204), an unsolicited 101, broken
chunk framing, and bytes after an answer on a connection that stays
open (finish() shows them)."""

import re
import socket

STATUS_LINE = re.compile(rb"HTTP/1\.[01] ([1-5][0-9][0-9]) [^\r\n]*\Z")
HEADER_LINE = re.compile(rb"([!#$%&'*+.^_`|~0-9A-Za-z-]+):[ \t]*([^\r\n]*?)[ \t]*\Z")
CHUNK_LINE = re.compile(rb"([0-9A-Fa-f]+)[ \t]*(;[^\r\n]*)?\Z")
HEAD_MAX = 1 << 16


def request_bytes(method, url, headers=(), body=b""):
    """A request in absolute form with its Host line, the headers given (a
    list of pairs) and body with its Content-Length (always for POST and
    PUT)."""
    lines = ["%s %s HTTP/1.1" % (method, url), "Host: %s" % url.split("/")[2]]
    lines += ["%s: %s" % kv for kv in headers]
    if body or method in ("POST", "PUT"):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class FramingError(AssertionError):
    """The answer is not one a strict HTTP/1.1 reader can take."""


class Answer:
    """status, headers (list of (lower-case name, value) as str), body
    (bytes), interim (the 1xx statuses before it), framing ("length",
    "chunked", "close" or "none"), complete (False: the connection ended
    inside a body framed by length or chunks, a truncation the client can
    see) and closed (the proxy closed the connection after it)."""

    def __init__(self):
        self.status = 0
        self.headers = []
        self.body = b""
        self.interim = []
        self.framing = "none"
        self.complete = True
        self.closed = False

    def values(self, name):
        return [v for k, v in self.headers if k == name]

    def header(self, name):
        found = self.values(name)
        return found[0] if found else None


class StrictClient:
    """A connection to the proxy on 127.0.0.1:port."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.pending = b""
        self.eof = False

    def close(self):
        self.sock.close()

    def _fill(self):
        if self.eof:
            return False
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.pending += data
        return True

    def _line(self, limit):
        while b"\r\n" not in self.pending:
            if len(self.pending) > limit:
                raise FramingError("line over %d bytes" % limit)
            if not self._fill():
                return None
        line, _, self.pending = self.pending.partition(b"\r\n")
        return line

    def _exact(self, n):
        while len(self.pending) < n:
            if not self._fill():
                return None
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def send(self, method, url, headers=(), body=b""):
        """Sends one request in absolute form."""
        self.sock.sendall(request_bytes(method, url, headers, body))

    def request(self, method, url, headers=(), body=b""):
        self.send(method, url, headers, body)
        return self.read(method)

    def _head(self, answer):
        line = self._line(HEAD_MAX)
        if line is None:
            raise FramingError("the connection ended before an answer (%r)" % self.pending[:80])
        m = STATUS_LINE.match(line)
        if not m:
            raise FramingError("malformed status line %r" % line[:120])
        answer.status = int(m.group(1))
        answer.headers = []
        size = len(line)
        while True:
            line = self._line(HEAD_MAX)
            if line is None:
                raise FramingError("the connection ended inside a head")
            size += len(line) + 2
            if size > HEAD_MAX:
                raise FramingError("head over %d bytes" % HEAD_MAX)
            if line == b"":
                return
            m = HEADER_LINE.match(line)
            if not m:
                raise FramingError("malformed header line %r" % line[:120])
            answer.headers.append((m.group(1).decode().lower(), m.group(2).decode("latin-1")))

    def read(self, method="GET"):
        """Reads the answer to one request; FramingError when it cannot be
        taken for exactly one well-framed answer."""
        answer = Answer()
        while True:
            self._head(answer)
            if answer.status == 101:
                raise FramingError("101 to a request that asked for no upgrade")
            if answer.status >= 200:
                break
            answer.interim.append(answer.status)
        lengths = answer.values("content-length")
        codings = [c.strip().lower() for v in answer.values("transfer-encoding")
                   for c in v.split(",")]
        for v in lengths:
            if not re.fullmatch(r"[0-9]+", v):
                raise FramingError("Content-Length %r is not digits only" % v)
        if len(set(int(v) for v in lengths)) > 1:
            raise FramingError("Content-Length values differ: %r" % lengths)
        if lengths and codings:
            raise FramingError("Content-Length %r beside Transfer-Encoding %r" % (lengths, codings))
        bodiless = method == "HEAD" or answer.status in (204, 304)
        if answer.status == 204 and lengths:
            raise FramingError("Content-Length on a 204")
        if bodiless and codings:
            raise FramingError("Transfer-Encoding on an answer without a body")
        connection = ",".join(answer.values("connection")).lower()
        if bodiless:
            answer.framing = "none"
        elif codings and codings[-1] == "chunked":
            answer.framing = "chunked"
            self._chunked(answer)
        elif lengths:
            answer.framing = "length"
            n = int(lengths[0])
            data = self._exact(n)
            answer.complete = data is not None
            if data is None:
                data, self.pending = self.pending, b""
            answer.body = data
        else:
            answer.framing = "close"
            while self._fill():
                pass
            answer.body, self.pending = self.pending, b""
        if answer.framing == "close" or not answer.complete or "close" in connection:
            # Nothing may follow: the connection ends here.
            while self._fill():
                pass
            if self.pending:
                raise FramingError("%d bytes after an answer that ends the connection: %r"
                                   % (len(self.pending), self.pending[:80]))
            answer.closed = True
        return answer

    def _chunked(self, answer):
        body = b""
        while True:
            line = self._line(4096)
            if line is None:
                answer.complete = False
                answer.body = body
                self.pending = b""
                return
            m = CHUNK_LINE.match(line)
            if not m:
                raise FramingError("malformed chunk-size line %r" % line[:80])
            size = int(m.group(1), 16)
            if size == 0:
                break
            data = self._exact(size + 2)
            if data is None:
                answer.complete = False
                answer.body = body + self.pending
                self.pending = b""
                return
            if data[-2:] != b"\r\n":
                raise FramingError("chunk data not followed by CRLF")
            body += data[:-2]
        while True:
            line = self._line(HEAD_MAX)
            if line is None:
                raise FramingError("the connection ended inside the trailers")
            if line == b"":
                break
            if not HEADER_LINE.match(line):
                raise FramingError("malformed trailer line %r" % line[:80])
        answer.body = body

    def finish(self):
        """Ends the client's side and returns every byte the proxy still
        sends before it closes: b"" when each answer ended where it said."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        while self._fill():
            pass
        rest, self.pending = self.pending, b""
        self.close()
        return rest
