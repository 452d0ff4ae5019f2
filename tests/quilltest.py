"""Helpers for the end-to-end tests: a temporary installation of the daemon
(configuration, section description file, log files, PID file) that a test
starts, signals and stops as an administrator would; free ports and waits
for them (and a retry when a port was taken meanwhile); stopping a peer
process; peers shared by the tests of one module (SharedPeers,
module_setup); dnsmasq; headless Chromium's set-up (chromium_ready); and
running a test file again in a network and mount namespace of its own."""

import atexit
import fcntl
import hashlib
import os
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

BIN = os.environ.get("QUILL_BIN", "")
SOURCE = os.environ.get("QUILL_SOURCE", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


BROWSER_DIR = os.path.join(SOURCE, "tests", "browser")
CHROMIUM = "/usr/bin/chromium"


def node_modules():
    """The node_modules directory matching the lock file, installed with
    npm ci into the cache on first use. Returns its path."""
    with open(os.path.join(BROWSER_DIR, "package-lock.json"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    target = os.path.join(base, "quillmere-browser-test", digest)
    modules = os.path.join(target, "node_modules")
    if os.path.isdir(os.path.join(modules, "playwright-core")):
        return modules
    # Installed into a fresh directory and moved into place whole, so an
    # interrupted install never leaves a half-filled cache behind.
    os.makedirs(os.path.dirname(target), exist_ok=True)
    work = tempfile.mkdtemp(prefix=digest + ".", dir=os.path.dirname(target))
    try:
        for name in ("package.json", "package-lock.json"):
            shutil.copy(os.path.join(BROWSER_DIR, name), work)
        run = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"],
                             cwd=work, capture_output=True, text=True, timeout=600)
        if run.returncode != 0:
            raise RuntimeError("npm ci failed:\n" + run.stdout + run.stderr)
        shutil.rmtree(target, ignore_errors=True)
        os.rename(work, target)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return modules


def chromium_ready(test):
    """For a test case's setUp: fails it when Chromium or node is missing,
    else sets test.modules to the playwright-core node_modules directory
    (node_modules)."""
    test.assertTrue(os.access(CHROMIUM, os.X_OK),
                    "%s is missing: run scripts/install-deps.sh" % CHROMIUM)
    test.assertTrue(shutil.which("node"), "node is missing: run scripts/install-deps.sh")
    test.modules = node_modules()
    return test.modules



def read_text(path):
    """The text of the file at path (bytes that are not UTF-8 replaced), or
    "" while it is not there."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(predicate, timeout=10.0, interval=0.05):
    """Polls predicate until it returns a true value or the time runs out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


_PICK = random.SystemRandom()


def _outgoing_ports_low():
    """The lowest port the system hands out to outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# Ports handed out by free_port to the test processes of this machine: a
# file per port naming the process that holds it, so that two test files
# run side by side (ctest -j) never get the same port between its choice
# and the bind of whoever is to listen on it. A file whose process has
# ended is stale and taken over.
PORTS_DIR = os.path.join(tempfile.gettempdir(), "quill-test-ports")
_HELD = []


def _release_ports():
    for path in _HELD:
        try:
            with open(path) as f:
                if f.read().strip() == str(os.getpid()):
                    os.unlink(path)
        except OSError:
            pass


atexit.register(_release_ports)


def _reserve(port):
    """True when this process now holds port (no live test process of this
    machine holds it)."""
    try:
        os.makedirs(PORTS_DIR, exist_ok=True)
        os.chmod(PORTS_DIR, 0o1777)
    except OSError:
        pass
    path = os.path.join(PORTS_DIR, str(port))
    try:
        with open(os.path.join(PORTS_DIR, ".lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                with open(path) as f:
                    owner = int(f.read().strip() or 0)
                if owner == os.getpid() or (owner and process_alive(owner)):
                    return False
            except (OSError, ValueError):
                pass
            with open(path, "w") as f:
                f.write(str(os.getpid()))
    except OSError:
        return True   # no shared directory: the bind check alone
    _HELD.append(path)
    return True


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port nobody listens on (TCP, or UDP with SOCK_DGRAM),
    chosen at random below the ports the system hands out to outgoing
    connections: between this call and the bind of whoever is to listen on
    it, no connection of a test running beside this one (a client's, the
    daemon's to its origin) takes it as its own end, and no other test
    process of this machine is handed it (PORTS_DIR) while this one runs.
    A program outside the tests may still take it first: the starts of
    daemons and peers retry on another port when their bind fails."""
    high = _outgoing_ports_low() - 1
    for _ in range(200):
        port = _PICK.randint(min(10000, high), high)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        if _reserve(port):
            return port
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bind_failed(text):
    """True when a daemon's log or standard error says that its listener's
    port was taken: a start the harness may retry on another port."""
    return "Address already in use" in text or "error: failed to bind to" in text


# Starts of a daemon whose port was taken before it could bind it.
BIND_ATTEMPTS = 5


def receive(sock, got=b"", until=None, size=65536, reset_ends=False):
    """got and what sock sends after it, until until(bytes so far) holds or
    the peer closes (or, with reset_ends, resets the connection); size
    bytes at most a read (1: nothing past the point until marks is taken
    from the socket)."""
    while until is None or not until(got):
        try:
            chunk = sock.recv(size)
        except ConnectionResetError:
            if not reset_ends:
                raise
            break
        if not chunk:
            break
        got += chunk
    return got


def head_received(got):
    """For receive's until: the bytes so far hold a whole HTTP head."""
    return b"\r\n\r\n" in got


def serve_loopback(handle, backlog=16, running=lambda: True, threads=True):
    """A TCP server on a port of 127.0.0.1 that the kernel picks, so no
    other program can hold it: a thread accepts connections and hands each
    to handle(conn), on a thread of its own (or, with threads False, on the
    accepting thread), until the listening socket is closed or running()
    turns false. Returns (listening socket, port)."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(backlog)

    def accept():
        while running():
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            if threads:
                threading.Thread(target=handle, args=(conn,), daemon=True).start()
            else:
                handle(conn)

    threading.Thread(target=accept, daemon=True).start()
    return sock, sock.getsockname()[1]


def _listening_inodes(port, address="127.0.0.1"):
    """The inodes of the TCP sockets listening on port of address or of
    every address, in this network namespace."""
    inodes = set()
    mine = "%08X" % int.from_bytes(socket.inet_aton(address), "little")
    for table, addresses in (("/proc/net/tcp", (mine, "00000000")),
                             ("/proc/net/tcp6", ("00000000000000000000000000000000",))):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cells = row.split()
            address, _, hexport = cells[1].partition(":")
            if cells[3] == "0A" and int(hexport, 16) == port and address in addresses:
                inodes.add(cells[9])
    return inodes


def _process_tree(pid):
    """pid and the processes descended from it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                pass
    tree, grown = {pid}, True
    while grown:
        more = {child for child, parent in parents.items() if parent in tree} - tree
        tree |= more
        grown = bool(more)
    return tree


def listens(pid, port, address="127.0.0.1"):
    """True when process pid (or a process it started) holds a socket
    listening on port of the loopback address: a peer listens itself, not
    another program that took the port first."""
    inodes = _listening_inodes(port, address)
    if not inodes:
        return False
    for p in _process_tree(pid):
        try:
            fds = os.listdir("/proc/%d/fd" % p)
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink("/proc/%d/fd/%s" % (p, fd))
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                return True
    return False


def start_peer(peer, launch, configure=lambda: None, timeout=15, address="127.0.0.1",
               attempts=BIND_ATTEMPTS):
    """Starts a peer that listens on port peer.port of the loopback
    address: launch() starts it and returns its process; this waits until
    that process listens there. A peer that exits first, or finds its port
    held by a program outside the tests, gets another free port in
    peer.port, configure() writes it into the peer's configuration, and it
    starts again, up to attempts times (1 for a port the test chose).
    Returns the process, or None when it never listened (the last one
    stopped)."""
    for attempt in range(attempts):
        proc = launch()
        up = lambda: proc.poll() is None and listens(proc.pid, peer.port, address)  # noqa: E731
        wait_for(lambda: proc.poll() is not None or up(), timeout, 0.1)
        if up():
            return proc
        stop_process(proc)
        if attempt + 1 < attempts:
            peer.port = free_port()
            configure()
    return None


def port_open(port, timeout=1.0, host="127.0.0.1"):
    """True when something accepts connections on the port of host (a
    loopback address)."""
    try:
        socket.create_connection((host, port), timeout=timeout).close()
        return True
    except OSError:
        return False


def wait_port(port, timeout=10.0, proc=None):
    """Waits until the loopback port accepts connections; False on the
    time-out, or as soon as proc (the peer that should listen) has exited."""
    wait_for(lambda: port_open(port) or (proc is not None and proc.poll() is not None), timeout)
    return port_open(port)


def stop_process(proc, timeout=10):
    """Terminates a peer process and waits for it; killed when it lingers."""
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def replace_section(text, name, body):
    """The configuration text with the content of its section <name> (an
    element at the document's first level) replaced by body."""
    # The body is taken as it stands: a backslash in an expression is no
    # escape of the replacement.
    element = "\n    <%s>%s</%s>" % (name, body, name)
    text, count = re.subn(r"\n    <%s>.*?</%s>" % (name, name), lambda m: element, text, flags=re.S)
    assert count == 1, name
    return text


def proc_status(pid, field):
    """The number in the field of /proc/<pid>/status (VmRSS, VmHWM and
    Threads, say); 0 when the field is missing."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def close_all(sockets):
    """Closes every socket given; one already closed or broken is passed."""
    for s in sockets:
        try:
            s.close()
        except OSError:
            pass


def close_listener(sock):
    """Closes a listening socket at once: shut down first, so an accept
    blocked on it returns and no later connection is taken."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


class InstallCase(unittest.TestCase):
    """A test case with an Install of the shipped configuration of each
    test's own (self.inst), cleaned up after the test."""

    def setUp(self):
        self.inst = Install()
        self.addCleanup(self.inst.cleanup)


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers signal 0; it is not running.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class Install:
    """A directory with everything one daemon needs."""

    def __init__(self, config=None, sections=None):
        self.dir = tempfile.mkdtemp(prefix="quill-e2e-")
        os.chmod(self.dir, 0o755)
        self.config = os.path.join(self.dir, "quillmere.xml")
        self.sections = os.path.join(self.dir, "section.xml")
        self.log = os.path.join(self.dir, "native.log")
        self.access = os.path.join(self.dir, "access.log")
        self.extended = os.path.join(self.dir, "extended.log")
        self.perf = os.path.join(self.dir, "performance.log")
        self.pidfile = os.path.join(self.dir, "quillmere.pid")
        self.port = None
        if config is None:
            with open(os.path.join(SOURCE, "etc", "quillmere.xml")) as f:
                config = f.read()
            # The shipped listener moves to a free port: a start whose
            # listener cannot be opened fails, and 8080 may be taken.
            self.port = free_port()
            config = config.replace("<port>8080</port>", "<port>%d</port>" % self.port)
        # The shipped cache store is moved into this directory so daemons of
        # different tests never share objects or a journal, nor write into
        # the system's own store.
        with open(self.config, "w") as f:
            f.write(config.replace("/var/cache/quillmere", os.path.join(self.dir, "cache")))
        if sections is None:
            shutil.copy(os.path.join(SOURCE, "etc", "section.xml"), self.sections)
        else:
            with open(self.sections, "w") as f:
                f.write(sections)
        self.proc = None

    def move_port(self, old, new):
        """Moves the listener on port old in the configuration to port new
        (a start that found old taken tries again)."""
        with open(self.config) as f:
            text = f.read()
        with open(self.config, "w") as f:
            f.write(text.replace("<port>%d</port>" % old, "<port>%d</port>" % new))
        if self.port == old:
            self.port = new

    def args(self, *extra, pidfile=True):
        a = [BIN, "-c", self.config, "-s", self.sections, "-l", self.log,
             "-a", self.access, "-e", self.extended, "-r", self.perf]
        if pidfile:
            a += ["-p", self.pidfile]
        return a + list(extra)

    def run(self, *extra, timeout=20):
        """Runs the launcher to completion (daemon mode) and returns it."""
        return subprocess.run(self.args(*extra), capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def launch(self, *extra, timeout=20):
        """Runs the launcher as run does, for a start that is to succeed:
        when it fails because the listener's port (self.port) was taken
        first by a program outside the tests, the listener moves to another
        free port and the launcher runs again, a few times."""
        for attempt in range(BIND_ATTEMPTS):
            r = self.run(*extra, timeout=timeout)
            if r.returncode == 0 or self.port is None or not bind_failed(r.stderr) \
                    or attempt + 1 == BIND_ATTEMPTS:
                return r
            self.move_port(self.port, free_port())
        return r

    def start_foreground(self, *extra):
        self.proc = subprocess.Popen(self.args("-f", *extra), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     stdin=subprocess.DEVNULL)
        return self.proc

    def start_listening(self, port, *extra, address="127.0.0.1"):
        """Starts the daemon in the foreground (start_foreground, with the
        options extra) and waits until this start listens on address:port.
        When its bind fails (a program outside the tests took the port
        first), the listener moves to another free port and the daemon
        starts again, a few times. Returns the port it listens on, or None
        when it exited or did not listen in time (the log tells why)."""
        for attempt in range(BIND_ATTEMPTS):
            line = "listening on %s:%d" % (address, port)
            done = len(self.log_text())
            self.start_foreground(*extra)
            this_start = lambda: self.log_text()[done:]  # noqa: E731
            wait_for(lambda: line in this_start() or bind_failed(this_start())
                     or self.proc.poll() is not None, 20)
            if line in this_start():
                return port
            if attempt + 1 == BIND_ATTEMPTS or not bind_failed(this_start()):
                return None
            self.stop()
            old, port = port, free_port()
            self.move_port(old, port)
        return None

    def log_text(self):
        return read_text(self.log)

    def wait_log(self, text, timeout=10.0):
        return wait_for(lambda: text in self.log_text(), timeout)

    def daemon_pid(self):
        try:
            with open(self.pidfile) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def stop(self):
        """Stops whatever this install started, waiting for it to end."""
        stop_process(self.proc, 10)
        if self.proc:
            for stream in (self.proc.stdout, self.proc.stderr):
                if stream:
                    stream.close()
        pid = self.daemon_pid()
        if pid and process_alive(pid):
            os.kill(pid, signal.SIGTERM)
            if not wait_for(lambda: not process_alive(pid), 10):
                os.kill(pid, signal.SIGKILL)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class SharedPeers:
    """Peers and a directory shared by the tests of one module: each peer
    kept (keep) is stopped by stop(), the last kept first, then the
    directory is removed."""

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)
        self._stops = []

    def keep(self, peer, stop=None):
        """Returns peer, to be stopped by stop() through its own stop
        method or the callable given."""
        self._stops.append(stop or peer.stop)
        return peer

    def stop(self):
        while self._stops:
            self._stops.pop()()
        shutil.rmtree(self.dir, ignore_errors=True)


def module_setup(module, name, make, wanted=lambda: True):
    """setUpModule and tearDownModule for a test module whose tests share
    one set-up: when wanted() is true, make() becomes the module's global
    name (None otherwise), and its stop() runs after the module's tests.
    Use: setUpModule, tearDownModule = module_setup(__name__, "SETUP", ...)."""

    def setUpModule():
        if wanted():
            setattr(sys.modules[module], name, make())

    def tearDownModule():
        shared = getattr(sys.modules[module], name, None)
        if shared:
            shared.stop()

    return setUpModule, tearDownModule


DNSMASQ = shutil.which("dnsmasq") or ("/usr/sbin/dnsmasq" if os.path.exists("/usr/sbin/dnsmasq") else None)
UNSHARE = shutil.which("unshare")
IP = shutil.which("ip") or ("/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else None)


class Dnsmasq:
    """dnsmasq on 127.0.0.1:53 (inside a test's own namespace), with the
    given extra arguments, logging every query to .log."""

    def __init__(self, *args):
        self.dir = tempfile.mkdtemp(prefix="quill-dnsmasq-")
        self.log = os.path.join(self.dir, "queries.log")
        self.args = list(args)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            [DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
             "--no-hosts", "--user=root", "--listen-address=127.0.0.1", "--bind-interfaces",
             "--port=53", "--log-queries", "--log-facility=" + self.log,
             "--pid-file=" + os.path.join(self.dir, "dnsmasq.pid")] + self.args,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: "started" in self.text(), 10):
            raise RuntimeError("dnsmasq did not start")
        return self

    def text(self):
        return read_text(self.log)

    def stop(self):
        stop_process(self.proc)
        self.proc = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def in_namespace(marker):
    """The directory of the namespace's files when this process runs inside
    the namespace that run_in_namespace made for marker, else None."""
    return os.environ.get(marker) or None


def namespace_main(script, marker, hosts=()):
    """A namespace test file's main: outside the namespace, the file runs
    again inside one (run_in_namespace) and exits with its status; inside,
    or where no namespace can be made, its tests run here."""
    import unittest
    if not in_namespace(marker):
        status = run_in_namespace(script, marker, hosts)
        if status is not None:
            sys.exit(status)
    unittest.main(module="__main__")


def run_in_namespace(script, marker, hosts=()):
    """Runs the test file script again inside a new network and mount
    namespace: loopback up, /etc/resolv.conf naming 127.0.0.1 (a Dnsmasq of
    the test's own), and, with hosts, /etc/hosts mapping those names to
    loopback; the machine's own files are never touched. The environment
    variable marker names the namespace's directory inside. Returns the
    exit status, or None when such namespaces cannot be made here."""
    if os.geteuid() != 0 or not (DNSMASQ and UNSHARE and IP):
        return None
    if subprocess.run([UNSHARE, "--net", "--mount", "/bin/true"]).returncode != 0:
        return None
    d = tempfile.mkdtemp(prefix="quill-ns-")
    try:
        with open(os.path.join(d, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        mounts = 'mount --bind "$2/resolv.conf" /etc/resolv.conf; '
        if hosts:
            with open(os.path.join(d, "hosts"), "w") as f:
                f.write("127.0.0.1 localhost %s\n" % " ".join(hosts))
            mounts += 'mount --bind "$2/hosts" /etc/hosts; '
        shell = 'set -e; "$1" link set lo up; ' + mounts + 'shift 2; exec /usr/bin/python3 "$@"'
        env = dict(os.environ, **{marker: d})
        return subprocess.run([UNSHARE, "--net", "--mount", "/bin/sh", "-c", shell, "sh", IP, d,
                               os.path.abspath(script)] + sys.argv[1:], env=env).returncode
    finally:
        shutil.rmtree(d, ignore_errors=True)
