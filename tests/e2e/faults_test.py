"""Transfers between two nodes under faults of the air and of the serial line: every transfer arrives
byte-exact or fails cleanly (an error, never wrong data), the nodes keep running where they should,
and a node whose radio is lost ends "failed" with its error.

A client node fetches a file through its SOCKS5 proxy from the Internet namespace behind a gateway
node one hop away. The table of outcomes and times is printed at the end (figures in bench/README.md)."""
import os
import subprocess
import time

import harness
import nodes
import topology
from topology import WEB4

SIZE = 1500  # a few radio messages each way: short at 100 ms pacing, long enough to be hit
URL = f"http://{WEB4}/file.bin"

# (case, link faults of every link, serial fault on the gateway's radio)
CASES = [
    ("no fault", {}, None),
    ("loss 5%", {"loss": 0.05}, None),
    ("loss 20%", {"loss": 0.20}, None),
    ("duplication 5%", {"duplicate": 0.05}, None),
    ("duplication 20%", {"duplicate": 0.20}, None),
    ("reordering 5%", {"reorder": 0.05, "reorderMS": 400}, None),
    ("reordering 20%", {"reorder": 0.20, "reorderMS": 400}, None),
    ("corruption 5%", {"corrupt": 0.05}, None),
    ("corruption 20%", {"corrupt": 0.20}, None),
    ("busy radio (0xC3 x4)", {}, {"kind": "refuse", "opcode": 0x03, "value": 0xC3, "times": 4}),
    ("busy radio (0xC3 x20)", {}, {"kind": "refuse", "opcode": 0x03, "value": 0xC3, "times": 20}),
    ("garbage bytes on the serial line (x5)", {}, {"kind": "garbage", "value": 7, "times": 5}),
]
UNPLUG = "gateway radio unplugged mid-transfer"
# Faults that TCP and the driver's retries must carry a transfer through.
MUST_ARRIVE = {"no fault", "loss 5%", "duplication 5%", "duplication 20%", "reordering 5%", "corruption 5%",
               "busy radio (0xC3 x4)"}


def shard():
    """The cases this program runs: KESTLE_FAULT_SHARD=i/n takes every n-th from the i-th, so that n
    programs run the matrix side by side, each on nodes of its own."""
    i, n = (int(x) for x in os.environ.get("KESTLE_FAULT_SHARD", "0/1").split("/"))
    return [*CASES, (UNPLUG, None, None)][i::n]


def read(path):
    if not os.path.exists(path):
        return b""
    with open(path, "rb") as f:
        return f.read()


class FaultsTest(harness.Harness):
    def setUp(self):
        harness.require_root("network namespaces and links under /dev/serial/by-id")
        super().setUp()
        self.table = []

    def fetch(self, ns):
        """One transfer; returns (outcome, seconds). A failed one must have written a prefix at most."""
        out = os.path.join(self.tmp, "fetched.bin")
        if os.path.exists(out):
            os.remove(out)
        t0 = time.monotonic()
        r = ns.run(["curl", "-sS", "--max-time", "40", "--socks5", "127.0.0.1:1080", URL, "-o", out], timeout=90)
        took = time.monotonic() - t0
        got = read(out)
        if r.returncode == 0:
            self.assertEqual(got, self.body, "a transfer that succeeds arrives byte-exact")
            return "arrived byte-exact", took
        self.assertEqual(got, self.body[:len(got)], "a failed transfer leaves no wrong data")
        return f"failed cleanly: curl {r.returncode} ({r.stderr.strip()[:60]})", took

    def gateway(self, gid=None):
        extra = {"gid": gid} if gid else {}
        gw = nodes.Node(self, self.air, 1, "gw", ns=self.gw_ns, shareInternet=True,
                        wrap=topology.with_resolv_conf(self, topology.DNS4), **extra)
        gw.up(peers=1)
        self.client.wait(lambda s: s["gateway"] == gw.gid and len(s["peers"]) == 1, timeout=30,
                         what="the gateway in the peer table")
        return gw

    def assert_running_or_failed(self, node, name):
        """A node still running is "up"; one that ended did so "failed" with its error."""
        if node.proc.poll() is None:
            self.assertEqual(node.latest()["state"], "up", f"{name} keeps running")
            return "up"
        node.finish()
        last = node.statuses[-1]
        self.assertEqual(last["state"], "failed", f"{name}: {node.stderr()}")
        self.assertTrue(last["lastError"], last)
        return f"failed: {last['lastError']}"

    def test_transfers_under_faults(self):
        self.air = self.sim(scenario=nodes.scenario(2, seed=1604))
        client_ns, self.gw_ns = self.netns(), self.netns()
        _, self.body = topology.internet(self, self.gw_ns, SIZE)
        self.client = nodes.Node(self, self.air, 0, "client", ns=client_ns)
        self.client.up()
        gw = self.gateway()

        for case, link, serial in shard():
            if case == UNPLUG:
                self.unplug_and_replug(client_ns, gw)
                continue
            with self.subTest(case):
                self.air.control(cmd="topology", topology="full", **link)
                if serial:
                    self.air.fault(radio=1, **serial)
                outcome, took = self.fetch(client_ns)
                self.air.control(cmd="topology", topology="full")
                self.air.control(cmd="clear", radio=1)
                if case in MUST_ARRIVE:
                    self.assertEqual(outcome, "arrived byte-exact")
                self.assertEqual(self.assert_running_or_failed(self.client, "client"), "up")
                state = self.assert_running_or_failed(gw, "gateway")
                self.table.append((case, outcome, took, state))
                if state != "up":
                    gw = self.gateway(gw.gid)

        print("\n| Fault | Transfer | Time (s) | Gateway node |\n|---|---|---|---|")
        for case, outcome, took, state in self.table:
            print(f"| {case} | {outcome} | {took:.1f} | {state} |")

    def unplug_and_replug(self, client_ns, gw):
        """The gateway's radio unplugged mid-transfer, then plugged in again."""
        with self.subTest("unplug"):
            self.air.stats(reset=True)
            out = os.path.join(self.tmp, "unplugged.bin")
            t0 = time.monotonic()
            curl = client_ns.spawn(["curl", "-sS", "--max-time", "40", "--socks5", "127.0.0.1:1080", URL,
                                    "-o", out], stdout=subprocess.DEVNULL)
            harness.wait_for(lambda: self.air.radio_stats(1)["sent"] >= 6, timeout=30,
                             what="the gateway sending its part of the transfer")
            self.air.unplug(1)
            code, _ = gw.finish(timeout=30)
            self.assertNotEqual(code, 0)
            self.assertEqual(gw.statuses[-1]["state"], "failed")
            self.assertEqual(gw.statuses[-1]["lastError"], "radio disconnected")
            rc = curl.wait(timeout=90)
            took = time.monotonic() - t0
            got = read(out)
            if rc == 0:
                self.assertEqual(got, self.body)
            else:
                self.assertEqual(got, self.body[:len(got)], "no wrong data")
            self.assertEqual(self.assert_running_or_failed(self.client, "client"), "up")
            self.table.append((UNPLUG,
                               "arrived byte-exact" if rc == 0 else f"failed cleanly: curl {rc}", took,
                               "failed: radio disconnected"))

            self.air.replug(1)
            gw = self.gateway(gw.gid)
            outcome, took = self.fetch(client_ns)
            self.assertEqual(outcome, "arrived byte-exact")
            self.table.append(("replugged, gateway restarted", outcome, took, "up"))


if __name__ == "__main__":
    harness.main()
