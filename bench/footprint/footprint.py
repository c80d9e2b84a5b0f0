"""Footprint of `kestle-radio run`: resident memory and CPU of a node with two peers, idle for a
while, then with 16 SOCKS5 clients fetching through a peer that shares a test Internet.

    footprint.py [IDLE_SECONDS]     (default 600)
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


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Bench(harness.Harness):
    def measure(self, pid, seconds, during=None):
        """Peak RSS (KiB) and CPU share of one core over `seconds`, sampling every second."""
        c0, t0, peak = cpu_seconds(pid), time.monotonic(), rss_kib(pid)
        while time.monotonic() - t0 < seconds and (during is None or during()):
            time.sleep(1)
            peak = max(peak, rss_kib(pid))
        took = time.monotonic() - t0
        return peak, (cpu_seconds(pid) - c0) / took, took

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
        rows = []
        rss, cpu, took = self.measure(pid, idle)
        rows.append((f"idle, two peers ({took:.0f} s)", rss, cpu, threads(pid)))

        # 16 clients, each fetching the Internet's page again and again for the same while.
        script = (f"for i in $(seq 1000); do curl -s --max-time 120 --socks5 127.0.0.1:1080 "
                  f"http://{topology.WEB4}/file.bin -o /dev/null; done")
        clients = [ns[0].spawn(["sh", "-c", script], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for _ in range(CLIENTS)]
        time.sleep(2)
        nthreads = threads(pid)
        rss, cpu, took = self.measure(pid, max(30, min(idle, 120)))
        rows.append((f"{CLIENTS} SOCKS5 clients fetching ({took:.0f} s)", rss, cpu, nthreads))
        for c in clients:
            c.terminate()

        print("\n| Node | Peak RSS | CPU (one core) | Threads |\n|---|---|---|---|")
        for what, rss, cpu, n in rows:
            print(f"| {what} | {rss / 1024:.1f} MiB | {cpu * 100:.2f} % | {n} |")


def main():
    if os.geteuid() != 0:
        print("footprint: skipped, needs root (network namespaces)")
        return
    idle = float(sys.argv[1]) if len(sys.argv) > 1 else 600
    b = Bench()
    b.setUp()
    try:
        b.runTest(idle)
    finally:
        b.doCleanups()


if __name__ == "__main__":
    main()
