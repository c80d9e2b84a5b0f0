"""End-to-end test harness: real processes against the radio simulator.

Everything a test starts goes through a Harness, which stops it and removes what it made (processes,
links, network namespaces, temporary files) when the test ends, also when it fails, and then checks
that nothing is left. `main()` checks the same for the whole test program.

    class MyTest(harness.Harness):
        def test_something(self):
            sim = self.sim(scenario={"radios": 3, "topology": "chain"})
            a = self.radioctl(sim.path(0))          # an interactive driver of radio 0
            a.ask("configure 0xa1")
            ns = self.netns(veth=True)              # a namespace with a veth pair to the host
            ns.run(["ip", "addr"])
"""
import ipaddress
import itertools
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = os.environ.get("KESTLE_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
KESTLE_RADIO = os.path.join(BUILD, "cmd", "kestle-radio", "kestle-radio")
RADIOSIM = os.path.join(BUILD, "tools", "radiosim", "radiosim")
RADIOCTL = os.path.join(BUILD, "tools", "radiosim", "radioctl")
SKIP = 77  # CTest's skip status for these scripts
NETNS_PREFIX = f"kestle-e2e-{os.getpid()}-"
SERIAL_DIR = "/dev/serial/by-id"
SERIAL_PARENT = os.path.dirname(SERIAL_DIR)
_names = itertools.count()


def require_root(why):
    """Skips the calling test unless it runs as root (a program whose tests all skip exits with 77)."""
    if os.geteuid() != 0:
        print(f"SKIPPED: needs root ({why})")
        raise unittest.SkipTest(f"needs root ({why})")


def wait_for(condition, timeout=10.0, interval=0.05, what="condition"):
    """Polls `condition` until it returns a true value; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def free_port():
    """A loopback TCP port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, timeout=30, input=None, **kw):
    """Runs a program to completion; returns CompletedProcess with text stdout and stderr."""
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, input=input, **kw)


def _netns_names():
    r = run(["ip", "netns", "list"], timeout=10)
    return {line.split()[0] for line in r.stdout.splitlines() if line.strip()}


def _children():
    """Pids of this process's living children (zombies are reaped by their owners' cleanup)."""
    me, kids = str(os.getpid()), set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == me and fields[0] != "Z":
            kids.add(int(pid))
    return kids


def _serial_links():
    try:
        return set(os.listdir(SERIAL_DIR))
    except FileNotFoundError:
        return set()


def leftovers(before=None):
    """What the tests have left behind: simulator links, our namespaces, child processes."""
    found = []
    before = before or {}
    if "mount" in before and _serial_mount() != before["mount"]:
        found.append(f"{SERIAL_PARENT} is no longer this program's own (removed or unmounted from outside)")
    links = _serial_links() - before.get("links", set())
    if links:
        found.append(f"links {sorted(links)}")
    if os.geteuid() == 0:
        ours = sorted(n for n in _netns_names() if n.startswith(NETNS_PREFIX))
        if ours:
            found.append(f"network namespaces {ours}")
    kids = _children()
    if kids:
        found.append(f"processes {sorted(kids)}")
    return found


class Lines:
    """Reads a stream's lines on a thread, so a test can wait for the next one with a timeout."""

    def __init__(self, stream):
        self._q = queue.Queue()
        self._t = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._t.start()

    def _pump(self, stream):
        try:
            for line in stream:
                self._q.put(line)
        except ValueError:  # the stream was closed under us by the cleanup
            pass
        self._q.put(None)

    def next(self, timeout=10.0, what="a line"):
        try:
            line = self._q.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}") from None
        if line is None:
            raise AssertionError(f"stream ended while waiting for {what}")
        return line

    def pending(self):
        """The lines that have arrived and not been read yet, without waiting."""
        out = []
        while True:
            try:
                line = self._q.get_nowait()
            except queue.Empty:
                return out
            if line is None:
                self._q.put(None)  # the end stays visible to the next reader
                return out
            out.append(line)

    def expect(self, predicate, timeout=10.0, what="a matching line"):
        """Skips lines until `predicate(line)` is true; returns that line."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.next(max(0.0, deadline - time.monotonic()), what)
            if predicate(line):
                return line


class Interactive:
    """A process that answers one JSON line per line it is sent (radioctl without actions)."""

    def __init__(self, harness, args, **kw):
        self.proc = harness.spawn(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, **kw)
        self.lines = Lines(self.proc.stdout)

    def ask(self, line, timeout=30.0):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.lines.next(timeout, f"the answer to {line!r}"))


class Sim:
    """A running radiosim with its control socket."""

    def __init__(self, harness, radios=None, link_dir=SERIAL_DIR, scenario=None, extra=()):
        n = next(_names)
        self.control_path = os.path.join(harness.tmp, f"sim{n}.sock")
        args = [RADIOSIM, "--control", self.control_path, "--link-dir", link_dir]
        if scenario is not None:
            path = os.path.join(harness.tmp, f"scenario{n}.json")
            with open(path, "w") as f:
                json.dump(scenario, f)
            args += ["--scenario", path]
        if radios is not None:
            args += ["--radios", str(radios)]
        # A simulator that ends other than cleanly on SIGTERM (a crash, a sanitizer report) fails the test.
        self._stderr = os.path.join(harness.tmp, f"sim{n}.err")
        harness.defer(self._check_exit)
        with open(self._stderr, "w") as err:
            self.proc = harness.spawn([*args, *extra], stdout=subprocess.PIPE, stderr=err)
        self.radios = []
        lines = Lines(self.proc.stdout)
        while True:
            try:
                msg = json.loads(lines.next(timeout=15, what="radiosim to be ready"))
            except AssertionError as e:
                raise AssertionError(f"{e}: {self._errors()}") from None
            if msg.get("ready"):
                self.seed = msg["seed"]
                break
            self.radios.append(msg)
        # The links go with the simulator; the harness checks that after stopping it.
        harness.expect_gone([r["path"] for r in self.radios])

    def _errors(self):
        with open(self._stderr) as f:
            return f.read()

    def _check_exit(self):
        p = getattr(self, "proc", None)
        if p is not None and p.returncode != 0:
            raise AssertionError(f"radiosim exited with status {self.proc.returncode}: {self._errors()}")

    def path(self, i=0):
        return self.radios[i]["path"]

    def control(self, **request):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(self.control_path)
            s.sendall((json.dumps(request) + "\n").encode())
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        reply = json.loads(buf)
        if "error" in reply:
            raise AssertionError(f"radiosim control {request}: {reply['error']}")
        return reply

    def fault(self, kind, radio=0, **kw):
        return self.control(cmd="fault", radio=radio, kind=kind, **kw)

    def stats(self, reset=False):
        return self.control(cmd="stats", reset=reset)

    def radio_stats(self, i):
        return self.stats()["radios"][i]

    def link_stats(self, a, b):
        return next(l for l in self.stats()["links"] if (l["from"], l["to"]) == (a, b))

    def unplug(self, i):
        return self.control(cmd="unplug", radio=i)

    def replug(self, i):
        return self.control(cmd="replug", radio=i)


class Netns:
    """A network namespace of the test's own, with lo up and optionally a veth pair to the host.

    With veth, the host side is `host_if` with `host_addr`, the namespace side `ns_if` with `ns_addr`
    (IPv4 test addresses of a /30 in 10.231.0.0/16, unique among the test programs running at once)."""

    def __init__(self, harness, veth=False):
        n = next(_names)
        self.name = f"{NETNS_PREFIX}{n}"
        self._harness = harness
        self._check(["ip", "netns", "add", self.name])
        harness.defer(self._delete)
        self._check(["ip", "-n", self.name, "link", "set", "lo", "up"])
        self.host_if = self.ns_if = self.host_addr = self.ns_addr = None
        if veth:
            tag = f"{os.getpid() % 10000}x{n}"
            self.host_if, self.ns_if = f"kh{tag}"[:15], f"kn{tag}"[:15]
            # The host side is shared by the test programs running side by side: each takes the /30s of
            # its process id, 16 of them in 10.231.0.0/16.
            base = ipaddress.ip_address("10.231.0.0") + 4 * ((os.getpid() % 1024) * 16 + n % 16)
            self.host_addr, self.ns_addr = str(base + 1), str(base + 2)
            self._check(["ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.ns_if,
                         "netns", self.name])
            self._check(["ip", "addr", "add", f"{self.host_addr}/30", "dev", self.host_if])
            self._check(["ip", "link", "set", self.host_if, "up"])
            self._check(["ip", "-n", self.name, "addr", "add", f"{self.ns_addr}/30", "dev", self.ns_if])
            self._check(["ip", "-n", self.name, "link", "set", self.ns_if, "up"])

    @staticmethod
    def _check(args):
        r = run(args, timeout=20)
        if r.returncode != 0:
            raise AssertionError(f"{' '.join(args)}: {r.stderr.strip()}")
        return r

    def command(self, args):
        return ["ip", "netns", "exec", self.name, *args]

    def run(self, args, timeout=30, **kw):
        """Runs a program inside the namespace to completion."""
        return run(self.command(args), timeout=timeout, **kw)

    def spawn(self, args, **kw):
        """Starts a program inside the namespace; the harness stops it."""
        return self._harness.spawn(self.command(args), **kw)

    def pids(self):
        r = run(["ip", "netns", "pids", self.name], timeout=10)
        return [int(p) for p in r.stdout.split()]

    def _delete(self):
        for pid in self.pids():  # anything still running inside, also what we did not start
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        if self.host_if:
            run(["ip", "link", "del", self.host_if], timeout=10)  # gone already if the peer went
        self._check(["ip", "netns", "del", self.name])
        wait_for(lambda: self.name not in _netns_names(), timeout=5, what=f"namespace {self.name} to go")


class Harness(unittest.TestCase):
    """Base class for end-to-end tests; cleans up whatever a test started, then checks it is gone."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestle-e2e-")
        self._undo = []  # callables, run last first
        self._gone = []  # paths that must not exist after the cleanup
        self.procs = []
        self.addCleanup(self._cleanup)

    def defer(self, undo):
        """Registers a clean-up step; steps run in reverse order of registration."""
        self._undo.append(undo)

    def expect_gone(self, paths):
        self._gone.extend(paths)

    def spawn(self, args, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(args, text=True, **kw)
        self.procs.append(p)
        self.defer(lambda: self._stop(p))
        return p

    def sim(self, **kw):
        return Sim(self, **kw)

    def netns(self, veth=False):
        require_root("network namespaces")
        return Netns(self, veth=veth)

    def radioctl(self, device):
        """An interactive driver of one radio through the driver's serial code."""
        return Interactive(self, [RADIOCTL, device])

    def kestle(self, *args, timeout=30, input=None):
        return run([KESTLE_RADIO, *args], timeout=timeout, input=input)

    @staticmethod
    def _stop(p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for stream in (p.stdin, p.stdout, p.stderr):
            if stream:
                try:
                    stream.close()
                except OSError:
                    pass

    def _cleanup(self):
        errors = []
        while self._undo:
            try:
                self._undo.pop()()
            except Exception as e:  # keep cleaning; report at the end
                errors.append(f"clean-up step failed: {e}")
        shutil.rmtree(self.tmp, ignore_errors=True)
        errors += [f"left behind: {p}" for p in self._gone if os.path.lexists(p)]
        if errors:
            raise AssertionError("; ".join(errors))


def _own_serial_dir():
    """Runs this test program again in a mount namespace of its own with an empty /dev/serial, so
    that test programs of different build trees (and a demo) never see each other's radios. Returns
    only in the program that is to run the tests."""
    if os.geteuid() != 0 or os.environ.get("KESTLE_E2E_OWN_SERIAL"):
        return
    # The folder stays once made, as udev's would: removing a folder detaches every mount on it in all
    # namespaces, which would take the links away from the programs still running on it.
    os.makedirs(SERIAL_PARENT, exist_ok=True)
    env = dict(os.environ, KESTLE_E2E_OWN_SERIAL="1")
    mount = f'mount -t tmpfs -o mode=0755 kestle-e2e {SERIAL_PARENT} && exec "$@"'
    sys.stdout.flush()
    rc = subprocess.call(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", mount,
                          "sh", sys.executable, *sys.argv], env=env)
    sys.exit(rc)


def _serial_mount():
    """The identity of the /dev/serial this program sees (the file system's device and the folder)."""
    try:
        st = os.stat(SERIAL_PARENT)
    except FileNotFoundError:
        return None
    return st.st_dev, st.st_ino


def _sanitizer_reports():
    """Sends the sanitizer reports of every program the tests start to files of a fresh folder (a
    program under a sanitizer writes none otherwise, and its stderr is often the test's to check).
    Returns the folder."""
    folder = tempfile.mkdtemp(prefix="kestle-e2e-reports-")
    for kind in ("ASAN", "TSAN", "UBSAN", "LSAN"):
        name = f"{kind}_OPTIONS"
        options = [o for o in os.environ.get(name, "").split(":") if o]
        os.environ[name] = ":".join(options + [f"log_path={folder}/{kind.lower()}"])
    return folder


def main():
    """Runs the test program's tests, then fails it if anything was left behind or any program it
    started made a sanitizer report."""
    _own_serial_dir()
    reports = _sanitizer_reports()
    before = {"links": _serial_links(), "mount": _serial_mount()}
    prog = unittest.main(verbosity=2, exit=False)
    left = leftovers(before)
    found = sorted(os.listdir(reports))
    for name in found:
        with open(os.path.join(reports, name), errors="replace") as f:
            print(f"SANITIZER REPORT {name}:\n{f.read()}", file=sys.stderr)
    shutil.rmtree(reports, ignore_errors=True)
    if left:
        print("LEFT BEHIND: " + "; ".join(left), file=sys.stderr)
        sys.exit(1)
    if found:
        sys.exit(1)
    if not prog.result.wasSuccessful():
        sys.exit(1)
    if prog.result.testsRun and len(prog.result.skipped) == prog.result.testsRun:
        sys.exit(SKIP)
