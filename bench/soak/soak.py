"""Fault soak: three nodes in a chain (near - mid - gw, gw sharing the Internet namespace) on the radio
simulator with faults on every link, for SOAK_MINUTES (30). All the while:

    transfers   one at a time, through the near node's SOCKS5 proxy, of a file of 2, 5, 10 or 20 KB
                from the Internet namespace (two hops); each compared byte for byte and classed as
                arrived / failed cleanly (an error, at most a correct prefix) / wrong data / hung (no
                end within 5 minutes: curl gives up at 300 s); 10 s pause after one that failed
    unplugs     the middle radio unplugged every UNPLUG_EVERY seconds (300) for UNPLUG_SECONDS (20);
                the middle node fails with "radio disconnected" and is started again after the replug
    kills       every KILL_EVERY seconds (360, from 180 s) the gateway or the near node, in turn, killed
                with SIGKILL and started again 5 s later with the same identity
    samples     each minute, memory (VmRSS), descriptors and threads of every node and of the simulator

Link faults (env): SOAK_LOSS 0.04, SOAK_DUPLICATE 0.02, SOAK_CORRUPT 0.01, SOAK_REORDER 0.02 (held up
to 400 ms). Nodes pace at 100 ms. Prints a line per transfer and per event as they happen, then the
outcome table and each process's growth over its life (from its first sample, a minute in). Needs root.
Exits 1 when a transfer delivered wrong data or hung, or a node died other than by the soak's hand.
"""
import os
import random
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402
import nodes  # noqa: E402
import topology  # noqa: E402
from topology import WEB4  # noqa: E402

MINUTES = float(os.environ.get("SOAK_MINUTES", "30"))
FAULTS = {"loss": float(os.environ.get("SOAK_LOSS", "0.04")),
          "duplicate": float(os.environ.get("SOAK_DUPLICATE", "0.02")),
          "corrupt": float(os.environ.get("SOAK_CORRUPT", "0.01")),
          "reorder": float(os.environ.get("SOAK_REORDER", "0.02")), "reorderMS": 400}
UNPLUG_EVERY = float(os.environ.get("UNPLUG_EVERY", "300"))
UNPLUG_SECONDS = float(os.environ.get("UNPLUG_SECONDS", "20"))
KILL_EVERY = float(os.environ.get("KILL_EVERY", "360"))
SIZES = (2000, 5000, 10000, 20000)
HUNG = 300  # seconds: a transfer that has not ended by then hangs
SAMPLE_EVERY = 60
FAILED_PAUSE = 10  # seconds between a failed transfer and the next

RADIO = {"near": 0, "mid": 1, "gw": 2}


def proc_sample(pid):
    """(RSS in KiB, open descriptors, threads) of a process; None when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return int(fields["VmRSS"].split()[0]), fds, int(fields["Threads"])
    except (OSError, KeyError, ValueError):
        return None


class Soak(harness.Harness):
    def log(self, text):
        print(f"[{(time.monotonic() - self.t0) / 60:5.1f} min] {text}", flush=True)

    def start(self, name):
        """Starts (or starts again) node `name` with its identity; waits until it is up."""
        ns = {"near": self.chain.near_ns, "mid": self.chain.mid_ns, "gw": self.chain.gw_ns}[name]
        extra = {"gid": self.gids[name]}
        if name == "gw":
            extra.update(shareInternet=True, wrap=topology.with_resolv_conf(self, topology.DNS4))
        node = nodes.Node(self, self.chain.sim, RADIO[name], name, ns=ns, **extra)
        self.node[name] = node
        self.lives.append({"name": name, "pid": node.proc.pid, "start": time.monotonic(), "samples": []})
        try:
            node.up(timeout=60)
        except AssertionError as e:
            self.findings.append(f"{name} did not come up after its restart: {e}")
        if name == "near":
            self.near_ready.set()

    def stop(self, name, how):
        node = self.node[name]
        if name == "near":
            self.near_ready.clear()
        with self.busy:
            self.events.append(how)
        if how.startswith("kill"):
            node.proc.kill()
            node.proc.wait()
        return node

    def transfers(self):
        rng = random.Random(1604)
        out = os.path.join(self.tmp, "fetched.bin")
        while time.monotonic() < self.end:
            if not self.near_ready.wait(timeout=5):
                continue
            size = rng.choice(SIZES)
            if os.path.exists(out):
                os.remove(out)
            with self.busy:
                self.events = []
            t0 = time.monotonic()
            r = harness.run(self.chain.near_ns.command(
                ["curl", "-sS", "--max-time", str(HUNG), "--socks5", "127.0.0.1:1080", f"http://{WEB4}/{size}.bin",
                 "-o", out]), timeout=HUNG + 60)
            took = time.monotonic() - t0
            got = open(out, "rb").read() if os.path.exists(out) else b""
            body = self.bodies[size]
            if got != body[:len(got)] or (r.returncode == 0 and got != body):
                outcome = "wrong data"
            elif r.returncode == 0:
                outcome = "arrived"
            elif r.returncode == 28 and took >= HUNG - 1:
                outcome = "hung"
            else:
                outcome = "failed cleanly"
            with self.busy:
                during = list(self.events)
            self.results.append((size, outcome, took, during, len(got)))
            detail = "" if r.returncode == 0 else f" (curl {r.returncode}: {r.stderr.strip()[:70]}; {len(got)} B)"
            self.log(f"transfer {len(self.results)}: {size} B {outcome} in {took:.1f} s{detail}"
                     + (f" during {', '.join(during)}" if during else ""))
            if outcome != "arrived":
                time.sleep(FAILED_PAUSE)  # while the path is down, not a tight loop of refusals

    def sample(self):
        for life in self.lives:
            s = proc_sample(life["pid"])
            if s and time.monotonic() - life["start"] >= 50:
                life["samples"].append(s)
        s = proc_sample(self.chain.sim.proc.pid)
        if s:
            self.sim_life["samples"].append(s)

    def check_alive(self):
        """A node that ended without the soak's doing is a finding (then it is started again)."""
        for name, node in self.node.items():
            if node.proc.poll() is not None and not (name == "mid" and self.unplugged):
                self.findings.append(f"{name} ended by itself (exit {node.proc.returncode}): {node.stderr()[-300:]}")
                self.log(f"{name} ended by itself, exit {node.proc.returncode}")
                self.start(name)

    def runTest(self):
        harness.require_root("network namespaces")
        self.failed = True
        self.findings, self.results, self.lives, self.node = [], [], [], {}
        self.events, self.busy, self.near_ready, self.unplugged = [], threading.Lock(), threading.Event(), False
        self.chain = topology.Chain(self)
        self.t0 = time.monotonic()
        self.end = self.t0 + MINUTES * 60
        self.bodies = {n: topology.payload(n, f"{self.tmp}:{n}") for n in SIZES}
        for n, body in self.bodies.items():
            with open(os.path.join(self.tmp, f"site-{self.chain.inet.name}", f"{n}.bin"), "wb") as f:
                f.write(body)
        for name in RADIO:
            node = getattr(self.chain, name)
            self.node[name] = node
            self.lives.append({"name": name, "pid": node.proc.pid, "start": time.monotonic(), "samples": []})
        self.gids = {name: node.gid for name, node in self.node.items()}
        self.sim_life = {"name": "radiosim", "pid": self.chain.sim.proc.pid, "start": self.t0, "samples": []}
        self.chain.sim.control(cmd="topology", topology="chain", **FAULTS)
        self.near_ready.set()
        self.log(f"chain up; faults on every link: {FAULTS}")

        worker = threading.Thread(target=self.transfers, daemon=True)
        worker.start()
        next_sample, next_unplug, next_kill, victims = self.t0, self.t0 + UNPLUG_EVERY, self.t0 + KILL_EVERY / 2, ["gw", "near"]
        while time.monotonic() < self.end:
            now = time.monotonic()
            if now >= next_sample:
                self.sample()
                next_sample += SAMPLE_EVERY
            if now >= next_unplug:
                next_unplug += UNPLUG_EVERY
                self.log("middle radio unplugged")
                self.unplugged = True
                self.stop("mid", "mid unplugged")
                self.chain.sim.unplug(RADIO["mid"])
                code, _ = self.node["mid"].finish(timeout=30)
                last = self.node["mid"].statuses[-1] if self.node["mid"].statuses else {}
                if last.get("lastError") != "radio disconnected":
                    self.findings.append(f"mid after the unplug: exit {code}, {last}")
                time.sleep(UNPLUG_SECONDS)
                self.chain.sim.replug(RADIO["mid"])
                self.unplugged = False
                self.start("mid")
                self.log("middle radio replugged, node up again")
            if now >= next_kill:
                next_kill += KILL_EVERY
                victim = victims[0]
                victims.reverse()
                self.log(f"{victim} killed")
                self.stop(victim, f"kill {victim}")
                time.sleep(5)
                self.start(victim)
                self.log(f"{victim} up again")
            self.check_alive()
            time.sleep(1)
        worker.join(timeout=HUNG + 90)
        self.sample()
        self.report()

    def report(self):
        counts = {}
        for size, outcome, took, during, _ in self.results:
            key = (outcome, bool(during))
            counts[key] = counts.get(key, 0) + 1
        kinds = ("arrived", "failed cleanly", "wrong data", "hung")
        print(f"\nfaults {FAULTS}, {MINUTES:g} minutes, unplug every {UNPLUG_EVERY:g} s for {UNPLUG_SECONDS:g} s, "
              f"a kill every {KILL_EVERY:g} s\n")
        print("| Transfers | " + " | ".join(kinds) + " | all |\n|---|" + "---|" * (len(kinds) + 1))
        for label, hit in (("no event during it", False), ("an unplug or kill during it", True)):
            row = [counts.get((k, hit), 0) for k in kinds]
            print(f"| {label} | " + " | ".join(map(str, row)) + f" | {sum(row)} |")
        row = [counts.get((k, False), 0) + counts.get((k, True), 0) for k in kinds]
        print("| all | " + " | ".join(map(str, row)) + f" | {sum(row)} |")
        arrived = [took for _, outcome, took, _, _ in self.results if outcome == "arrived"]
        if arrived:
            arrived.sort()
            print(f"\narrived: median {arrived[len(arrived) // 2]:.1f} s, longest {arrived[-1]:.1f} s; "
                  f"longest transfer of any outcome {max(r[2] for r in self.results):.1f} s")
        by_size = {}
        for size, outcome, _, _, _ in self.results:
            by_size.setdefault(size, []).append(outcome == "arrived")
        print("by size (arrived / all): " + ", ".join(f"{s} B {sum(v)}/{len(v)}" for s, v in sorted(by_size.items())))

        print("\n| Process (life) | Minutes sampled | RSS KiB first → last (max) | Descriptors first → last (max) "
              "| Threads first → last (max) |\n|---|---|---|---|---|")
        for life in self.lives + [self.sim_life]:
            s = life["samples"]
            if len(s) < 2:
                continue
            cols = [f"{s[0][k]} → {s[-1][k]} ({max(x[k] for x in s)})" for k in range(3)]
            start = (life["start"] - self.t0) / 60
            print(f"| {life['name']} from {max(start, 0):.1f} min | {len(s) - 1} | " + " | ".join(cols) + " |")
        for f in self.findings:
            print(f"FINDING: {f}")
        bad = counts.get(("wrong data", False), 0) + counts.get(("wrong data", True), 0) + \
            counts.get(("hung", False), 0) + counts.get(("hung", True), 0)
        self.failed = bool(bad or self.findings)


def main():
    if os.geteuid() != 0:
        print("soak: skipped, needs root (network namespaces)")
        return 0
    harness._own_serial_dir()
    s = Soak()
    s.setUp()
    try:
        s.runTest()
    finally:
        s.doCleanups()
    return 1 if s.failed else 0


if __name__ == "__main__":
    sys.exit(main())
