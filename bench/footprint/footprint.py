"""Footprint of `kestle-radio run`: resident memory (RSS, and PSS: shared pages divided among the
processes that map them) and CPU of a node with two peers, idle for a while, then with 16 SOCKS5
clients fetching through a peer that shares a test Internet; and where the idle node's resident
pages lie (per mapped file).

    footprint.py [IDLE_SECONDS]     (default 600)

FOOTPRINT_BEFORE=DIR measures the kestle-radio of build DIR too, in the same run.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402
import nodes  # noqa: E402
import topology  # noqa: E402

CLIENTS = 16
TICK = os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def by_mapping(pid, top=6):
    """The mappings holding most resident memory: [(name, RSS KiB, PSS KiB)]."""
    sums, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                name = os.path.basename(fields[5]) if len(fields) > 5 else "[anonymous]"
            elif fields[0] in ("Rss:", "Pss:"):
                r = sums.setdefault(name, [0, 0])
                r[0 if fields[0] == "Rss:" else 1] += int(fields[1])
    return sorted(((n, r, p) for n, (r, p) in sums.items()), key=lambda x: -x[1])[:top]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Bench(harness.Harness):
    def measure(self, pid, seconds, during=None):
        """Peak RSS and PSS (KiB) and CPU share of one core over `seconds`, sampling every second."""
        c0, t0, peak, pss = cpu_seconds(pid), time.monotonic(), rss_kib(pid), pss_kib(pid)
        while time.monotonic() - t0 < seconds and (during is None or during()):
            time.sleep(1)
            peak, pss = max(peak, rss_kib(pid)), max(pss, pss_kib(pid))
        took = time.monotonic() - t0
        return peak, pss, (cpu_seconds(pid) - c0) / took, took

    def runTest(self, idle):
        sim = self.sim(scenario=nodes.scenario(3))
        ns = [self.netns() for _ in range(3)]
        topology.internet(self, ns[1], 1024)
        node = nodes.Node(self, sim, 0, "probe", ns=ns[0])
        gw = nodes.Node(self, sim, 1, "gw", ns=ns[1], shareInternet=True,
                        wrap=topology.with_resolv_conf(self, topology.DNS4))
        nodes.Node(self, sim, 2, "peer", ns=ns[2])
        node.wait(lambda s: len(s["peers"]) == 2 and s["gateway"] == gw.gid, timeout=60, what="two peers")
        pid = node.proc.pid
        rows = self.rows = []
        rss, pss, cpu, took = self.measure(pid, idle)
        rows.append((f"idle, two peers ({took:.0f} s)", rss, pss, cpu, threads(pid)))
        self.mappings = by_mapping(pid)

        # 16 clients, each fetching the Internet's page again and again for the same while.
        script = (f"for i in $(seq 1000); do curl -s --max-time 120 --socks5 127.0.0.1:1080 "
                  f"http://{topology.WEB4}/file.bin -o /dev/null; done")
        clients = [ns[0].spawn(["sh", "-c", script], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for _ in range(CLIENTS)]
        time.sleep(2)
        nthreads = threads(pid)
        rss, pss, cpu, took = self.measure(pid, max(30, min(idle, 120)))
        rows.append((f"{CLIENTS} SOCKS5 clients fetching ({took:.0f} s)", rss, pss, cpu, nthreads))
        for c in clients:
            c.terminate()


def main():
    if os.geteuid() != 0:
        print("footprint: skipped, needs root (network namespaces)")
        return
    idle = float(sys.argv[1]) if len(sys.argv) > 1 else 600
    builds = [("", harness.KESTLE_RADIO)]
    if os.environ.get("FOOTPRINT_BEFORE"):
        builds = [("before", os.path.join(os.environ["FOOTPRINT_BEFORE"], "cmd", "kestle-radio", "kestle-radio")),
                  ("after", harness.KESTLE_RADIO)]
    results = []
    for label, node in builds:
        harness.KESTLE_RADIO = node
        b = Bench()
        b.setUp()
        try:
            b.runTest(idle)
        finally:
            b.doCleanups()
        results.append((label, b))
    print("\n| Node | Build | Peak RSS | Peak PSS | CPU (one core) | Threads |\n|---|---|---|---|---|---|")
    for i in range(len(results[0][1].rows)):
        for label, b in results:
            what, rss, pss, cpu, n = b.rows[i]
            print(f"| {what} | {label} | {rss / 1024:.1f} MiB | {pss / 1024:.1f} MiB | {cpu * 100:.2f} % | {n} |")
    for label, b in results:
        print(f"\nIdle node {label}: resident memory by mapping (RSS / PSS, KiB): " +
              ", ".join(f"{n} {r} / {p}" for n, r, p in b.mappings))


if __name__ == "__main__":
    main()
