"""Mesh nodes for end-to-end tests: `kestle-radio run` processes on simulated radios.

    sim = self.sim(scenario=nodes.scenario(2))
    a = nodes.Node(self, sim, 0, name="alpha")                # in the test's own network namespace
    a.wait(lambda s: s["state"] == "up")
"""
import json
import os
import subprocess

import harness

PACING_MS = 100


def scenario(radios, topology="full", **extra):
    """A simulator with quick air time, for nodes paced at 100 ms."""
    return {"radios": radios, "topology": topology, "messageMS": 20, "byteMS": 0, **extra}


def config(sim, i, name, **overrides):
    """A node configuration for radio i: the defaults of `init` with pacing of 100 ms."""
    r = harness.run([harness.KESTLE_RADIO, "init"])
    assert r.returncode == 0, r.stderr
    c = json.loads(r.stdout)
    c.update(nodeName=name, devicePath=sim.path(i), intervalMS=PACING_MS)
    c.update(overrides)
    return c


class Node:
    """A running `kestle-radio run`; status lines are collected as they come."""

    def __init__(self, h, sim, i, name, ns=None, managed=False, args=(), wrap=None, **overrides):
        self.h, self.ns = h, ns
        self.config = config(sim, i, name, **overrides)
        self.gid = self.config["gid"]
        self.statuses = []
        cmd = [harness.KESTLE_RADIO, "run"]
        if managed:
            cmd.append("--managed")
        else:
            self.path = os.path.join(h.tmp, f"{name}.json")
            with open(self.path, "w") as f:
                json.dump(self.config, f)
            cmd += ["--config", self.path]
        cmd += list(args)
        if wrap:
            cmd = wrap(cmd)
        if ns is not None:
            cmd = ns.command(cmd)
        self.err_path = os.path.join(h.tmp, f"{name}.err")
        with open(self.err_path, "w") as err:
            self.proc = h.spawn(cmd, stdin=subprocess.PIPE if managed else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err)
        self.lines = harness.Lines(self.proc.stdout)
        if managed:
            self.send(self.config)

    def send(self, record):
        """One line on the node's standard input (a JSON record, or text as it is)."""
        line = record if isinstance(record, str) else json.dumps(record)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def wait(self, predicate, timeout=20.0, what="a matching status"):
        """Reads status lines until one satisfies `predicate`; returns it."""
        def match(line):
            s = json.loads(line)
            self.statuses.append(s)
            return predicate(s)
        try:
            return json.loads(self.lines.expect(match, timeout=timeout, what=what))
        except AssertionError as e:
            raise AssertionError(f"{e}; stderr: {self.stderr()!r}") from None

    def latest(self, timeout=5.0):
        """The newest status: waits for the next line, then takes whatever else has arrived."""
        s = self.wait(lambda s: True, timeout, "a status line")
        for line in self.lines.pending():
            s = json.loads(line)
            self.statuses.append(s)
        return s

    def up(self, peers=0, timeout=30.0):
        return self.wait(lambda s: s["state"] == "up" and len(s["peers"]) >= peers, timeout,
                         f"state up with {peers} peers")

    def finish(self, timeout=15.0):
        """Waits for the process to end; returns (exit status, every remaining status line)."""
        code = self.proc.wait(timeout=timeout)
        rest = []
        while True:
            try:
                rest.append(json.loads(self.lines.next(timeout=5)))
            except AssertionError:
                break
        self.statuses += rest
        return code, rest
