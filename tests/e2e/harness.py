"""End-to-end test harness: real processes against the radio simulator.

Everything a test starts goes through a Harness, which stops it and removes what it made (processes,
links, network namespaces, temporary files) when the test ends, also when it fails.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("KESTLE_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
KESTLE_RADIO = os.path.join(BUILD, "cmd", "kestle-radio", "kestle-radio")
RADIOSIM = os.path.join(BUILD, "tools", "radiosim", "radiosim")
SKIP = 77  # CTest's skip status for these scripts


def require_root(why):
    """Skips the whole test program unless it runs as root."""
    if os.geteuid() != 0:
        print(f"SKIPPED: needs root ({why})")
        sys.exit(SKIP)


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


def run(args, timeout=30, input=None, **kw):
    """Runs a program to completion; returns CompletedProcess with text stdout and stderr."""
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, input=input, **kw)


class Sim:
    """A running radiosim with its control socket."""

    def __init__(self, harness, radios=1, link_dir="/dev/serial/by-id", extra=()):
        self.control_path = os.path.join(harness.tmp, f"sim{len(harness.procs)}.sock")
        args = [RADIOSIM, "--radios", str(radios), "--control", self.control_path, "--link-dir", link_dir, *extra]
        self.proc = harness.spawn(args, stdout=subprocess.PIPE)
        self.radios = []
        for line in self.proc.stdout:
            msg = json.loads(line)
            if msg.get("ready"):
                break
            self.radios.append(msg)
        else:
            raise AssertionError("radiosim ended before it was ready")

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


class Harness(unittest.TestCase):
    """Base class for end-to-end tests; cleans up whatever a test started."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestle-e2e-")
        self.procs = []
        self.addCleanup(self._cleanup)

    def spawn(self, args, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(args, text=True, **kw)
        self.procs.append(p)
        return p

    def sim(self, **kw):
        return Sim(self, **kw)

    def kestle(self, *args, timeout=30, input=None):
        return run([KESTLE_RADIO, *args], timeout=timeout, input=input)

    def _cleanup(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    unittest.main(verbosity=2)
