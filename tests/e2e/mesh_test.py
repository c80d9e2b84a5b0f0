"""The simulated mesh through the driver's real serial code (radioctl), and the harness itself."""
import io
import json
import math
import os
import socket
import subprocess
import tempfile
import unittest

import harness

GIDS = [0xA1, 0xB2, 0xC3]
BAD_MESSAGE = "invalid IP packet or compressed radio frame"


class MeshTest(harness.Harness):
    def mesh(self, flags=(), **scenario):
        """A simulator with its links in a directory of its own, and one driver per radio. A test may run
        several at once: a simulator refuses the links of a live one."""
        link_dir = tempfile.mkdtemp(prefix="by-id-", dir=self.tmp)
        sim = self.sim(scenario=scenario or None, link_dir=link_dir, extra=flags)
        drivers = [self.radioctl(sim.path(i)) for i in range(len(sim.radios))]
        for d, gid in zip(drivers, GIDS):
            self.assertEqual(d.ask(f"configure {gid}"), {"ok": True, "gid": gid})
        return sim, drivers

    def assertReceived(self, driver, sender, destination, hops, data, wait=3000):
        got = driver.ask(f"receive {wait}")
        self.assertEqual(got, {"sender": sender, "destination": destination, "app": 0x7358, "hops": hops,
                               "data": data})

    def assertNothing(self, driver, wait=300):
        self.assertEqual(driver.ask(f"receive {wait}"), {"empty": True})

    def test_unicast_and_broadcast_between_two_radios(self):
        sim, (a, b) = self.mesh(radios=2, messageMS=20, byteMS=0)
        self.assertEqual(a.ask(f"send {GIDS[1]} 6 0102"), {"ok": True})
        self.assertReceived(b, GIDS[0], GIDS[1], 1, "0102")
        self.assertEqual(b.ask("send 0 6 ff"), {"ok": True}, "a broadcast goes out with hop limit 1")
        self.assertReceived(a, GIDS[1], 0, 1, "ff")
        self.assertNothing(a)
        self.assertNothing(b)

    def test_relaying_across_a_chain_of_three(self):
        sim, (a, b, c) = self.mesh(radios=3, topology="chain", messageMS=20, byteMS=0)
        cases = [
            # sender, destination, hop limit, [(driver, hops)] that receive it
            (a, GIDS[1], 1, [(b, 1)]),
            (a, GIDS[2], 2, [(c, 2)]),   # relayed by the middle radio, not by its driver
            (a, GIDS[2], 1, []),         # one hop is not enough
            (c, GIDS[0], 6, [(a, 2)]),   # a generous limit still arrives once
            (b, 0, 6, [(a, 1), (c, 1)]),  # broadcasts reach the direct neighbours...
            (a, 0, 6, [(b, 1)]),          # ...only
        ]
        senders = {id(a): GIDS[0], id(b): GIDS[1], id(c): GIDS[2]}
        for i, (src, dest, limit, receivers) in enumerate(cases):
            with self.subTest(case=i):
                data = f"{i:02x}"
                self.assertEqual(src.ask(f"send {dest} {limit} {data}"), {"ok": True})
                for d, hops in receivers:
                    self.assertReceived(d, senders[id(src)], dest, hops, data)
                for d in (a, b, c):
                    self.assertNothing(d, wait=150)
        stats = sim.stats()
        self.assertEqual([r["relayed"] for r in stats["radios"]], [0, 2, 0])
        self.assertEqual([r["sent"] for r in stats["radios"]], [4, 1, 1])
        self.assertEqual([r["delivered"] for r in stats["radios"]], [2, 2, 2])

    def test_full_mesh_delivers_once(self):
        sim, (a, b, c) = self.mesh(flags=["--radios", "3", "--topology", "full", "--message-ms", "20", "--byte-ms", "0"])
        a.ask(f"send {GIDS[2]} 3 abcd")
        got = c.ask("receive-all 500")
        self.assertEqual(got["messages"], [{"sender": GIDS[0], "destination": GIDS[2], "app": 0x7358, "hops": 1,
                                            "data": "abcd"}])
        self.assertEqual(sim.radio_stats(1)["relayed"], 1, "the other radio relayed a copy")
        self.assertEqual(sim.link_stats(1, 2)["delivered"], 1, "which the destination heard and dropped")

    def test_full_radio_queue_answers_c3(self):
        sim, (a, b) = self.mesh(radios=2, messageMS=1500, byteMS=0, queue=2)
        self.assertEqual(a.ask(f"send {GIDS[1]} 1 01"), {"ok": True})
        self.assertEqual(a.ask(f"send {GIDS[1]} 1 02"), {"ok": True})
        busy = a.ask(f"send {GIDS[1]} 1 03")
        self.assertEqual(busy, {"error": "radio rejected command 03: c3 ", "opcode": 3, "status": 0xC3, "data": ""})
        self.assertEqual(a.ask("info")["Serial"], "SIM000001", "the refusal leaves the radio usable")
        # The queue drains at the air time's pace and takes messages again.
        harness.wait_for(lambda: a.ask(f"send {GIDS[1]} 1 04") == {"ok": True}, timeout=5, interval=0.1,
                         what="room in the radio's queue")
        got = b.ask("receive-all 2000")["messages"]
        self.assertEqual([m["data"] for m in got], ["01", "02", "04"])
        self.assertGreaterEqual(sim.radio_stats(0)["busy"], 1)

    def loss_run(self, seed, n):
        sim, (a, b) = self.mesh(radios=2, seed=seed, messageMS=0.2, byteMS=0, queue=64, inbox=4 * n,
                                loss=0.2, duplicate=0.1)
        self.assertEqual(sim.seed, seed)
        sent = a.ask(f"send {GIDS[1]} 1 aa {n}", timeout=120)
        self.assertEqual((sent.get("ok"), sent.get("sent")), (True, n), sent)
        got = b.ask("receive-all 1000", timeout=300)
        self.assertEqual(got["errors"], [])
        return [int(m["data"][2:], 16) for m in got["messages"]], sim.link_stats(0, 1)

    def test_loss_and_duplication_match_their_rates_on_a_seeded_run(self):
        n, loss, dup = 1000, 0.2, 0.1
        first, link = self.loss_run(1234, n)
        unique = set(first)
        self.assertLessEqual(unique, set(range(n)))
        # What the driver saw is what the simulator counted...
        self.assertEqual(link["sent"], n)
        self.assertEqual(link["dropped"], n - len(unique))
        self.assertEqual(link["duplicated"], len(first) - len(unique))

        # ...and the counts lie within five standard deviations of their binomial expectations.
        def near(count, trials, p):
            return abs(count - trials * p) <= 5 * math.sqrt(trials * p * (1 - p))

        self.assertTrue(near(link["dropped"], n, loss), link)
        self.assertTrue(near(link["duplicated"], len(unique), dup), link)
        # The same seed gives the same run.
        second, link2 = self.loss_run(1234, n)
        self.assertEqual(second, first)
        self.assertEqual((link2["dropped"], link2["duplicated"]), (link["dropped"], link["duplicated"]))

    def test_corrupted_messages_fail_the_drivers_checks(self):
        sim, (a, b) = self.mesh(radios=2, messageMS=1, byteMS=0, corrupt=1.0, seed=5)
        a.ask(f"send {GIDS[1]} 1 0102 20")
        got = b.ask("receive-all 500")
        self.assertEqual((got["messages"], got["errors"]), ([], [BAD_MESSAGE] * 20))
        self.assertEqual(sim.link_stats(0, 1)["corrupted"], 20)

    def test_unplugged_radio_is_disconnected(self):
        sim, (a, b) = self.mesh(radios=2, messageMS=20, byteMS=0)
        self.assertEqual(a.ask("info")["Queued"], 0)
        sim.unplug(0)
        self.assertFalse(os.path.lexists(sim.path(0)), "the link is removed")
        self.assertEqual(a.ask("info"), {"error": "radio disconnected"})
        self.assertEqual(a.ask("info"), {"error": "radio connection lost synchronization"})
        # Switched off, the radio hears nothing.
        b.ask(f"send {GIDS[0]} 1 01")
        harness.wait_for(lambda: sim.link_stats(1, 0)["dropped"] == 1, what="the message to be lost")
        sim.replug(0)
        self.assertTrue(os.path.islink(sim.path(0)))
        again = self.radioctl(sim.path(0))
        self.assertEqual(again.ask("info")["Queued"], 0)
        self.assertEqual(sim.radio_stats(0)["identity"], 0, "a replugged radio has forgotten its identity")
        again.ask(f"configure {GIDS[0]}")
        b.ask(f"send {GIDS[0]} 1 02")
        self.assertReceived(again, GIDS[1], GIDS[0], 1, "02")

    def test_topology_and_link_faults_change_while_running(self):
        sim, (a, b, c) = self.mesh(radios=3, topology="chain", messageMS=10, byteMS=0)
        sim.control(cmd="link", **{"from": 0, "to": 2})
        a.ask(f"send {GIDS[2]} 1 01")
        self.assertReceived(c, GIDS[0], GIDS[2], 1, "01")
        sim.control(cmd="link", **{"from": 0, "to": 2, "loss": 1, "oneway": True})
        a.ask(f"send {GIDS[2]} 1 02")
        self.assertNothing(c)
        c.ask(f"send {GIDS[0]} 1 03")
        self.assertReceived(a, GIDS[2], GIDS[0], 1, "03")
        sim.control(cmd="topology", topology="none")
        b.ask("send 0 1 04")
        self.assertNothing(a)
        self.assertNothing(c)
        self.assertEqual(sim.link_stats(0, 2)["dropped"], 1)
        self.assertFalse(sim.link_stats(1, 0)["up"])
        with self.assertRaisesRegex(AssertionError, "no such radio"):
            sim.control(cmd="link", **{"from": 0, "to": 9})
        # Air time and queue sizes change too, for one radio or all; figures can be reset.
        sim.control(cmd="airtime", radio=1, queue=0)
        self.assertEqual(b.ask("send 0 1 05")["status"], 0xC3)
        self.assertEqual(a.ask("send 0 1 06"), {"ok": True})
        before = sim.stats(reset=True)
        self.assertEqual([r["sent"] for r in before["radios"]], [3, 1, 1])
        self.assertEqual([r["sent"] for r in sim.stats()["radios"]], [0, 0, 0])

    def test_bad_settings_are_refused_with_a_clear_error(self):
        scenario = os.path.join(self.tmp, "s.json")
        with open(scenario, "w") as f:
            f.write('{"radios": 2, "links": [[0, 5]]}')
        broken = os.path.join(self.tmp, "broken.json")
        with open(broken, "w") as f:
            f.write("{")
        cases = [
            (["--scenario", scenario], 1, 'radiosim: scenario: "to" must be within 0 and 1\n'),
            (["--scenario", scenario, "--radios", "6"], None, None),  # flags override the file
            (["--scenario", broken], 1, f"radiosim: {broken} is not valid JSON\n"),
            (["--scenario", os.path.join(self.tmp, "missing.json")], 1, None),
            (["--loss", "2"], 1, 'radiosim: scenario: "loss" must be within 0 and 1\n'),
            (["--topology", "star"], 1,
             'radiosim: scenario: "topology" must be "full", "chain", "ring" or "none"\n'),
            (["--queue", "x"], 2, None),
            (["--link", "0"], 2, None),
        ]
        for args, code, err in cases:
            with self.subTest(args=args):
                if code is None:
                    sim = self.sim(link_dir=os.path.join(self.tmp, "by-id"), extra=args)
                    self.assertEqual(len(sim.radios), 6)
                    continue
                r = harness.run([harness.RADIOSIM, "--no-link", *args], timeout=10)
                self.assertEqual(r.returncode, code, r.stderr)
                if err is not None:
                    self.assertEqual(r.stderr, err)
                elif code == 2:
                    self.assertTrue(r.stderr.startswith("usage: radiosim"))
                else:
                    self.assertIn("cannot read", r.stderr)


class HarnessTest(harness.Harness):
    def test_namespace_runs_processes_inside_and_reaches_the_host_over_veth(self):
        ns = self.netns(veth=True)
        p = ns.spawn(["sleep", "60"])
        harness.wait_for(lambda: p.pid in ns.pids(), what="the process to be in the namespace")
        with socket.socket() as srv:
            srv.bind((ns.host_addr, 0))
            srv.listen()
            port = srv.getsockname()[1]
            r = ns.run(["python3", "-c", f"import socket; socket.create_connection(('{ns.host_addr}', {port}), 5)"])
            self.assertEqual(r.returncode, 0, r.stderr)
            conn, peer = srv.accept()
            conn.close()
        self.assertEqual(peer[0], ns.ns_addr)
        # lo is up inside, and the host's own interfaces are not there.
        r = ns.run(["ip", "-o", "link"])
        self.assertIn("lo:", r.stdout)
        self.assertIn("LOWER_UP", r.stdout.split("lo:")[1].splitlines()[0])
        self.assertEqual(len(r.stdout.splitlines()), 2, r.stdout)

    def test_everything_is_removed_when_a_test_fails(self):
        made = {}

        class Failing(harness.Harness):
            def runTest(inner):
                sim = inner.sim(radios=2, link_dir=os.path.join(inner.tmp, "by-id"))
                made["links"] = [sim.path(0), sim.path(1)]
                made["procs"] = [sim.proc, inner.radioctl(sim.path(0)).proc]
                made["tmp"] = inner.tmp
                if os.geteuid() == 0:
                    ns = inner.netns()
                    made["netns"] = ns.name
                    made["procs"].append(ns.spawn(["sleep", "60"]))
                inner.fail("deliberately")

        result = unittest.TestResult()
        Failing().run(result)
        self.assertEqual(len(result.failures), 1)
        self.assertIn("deliberately", result.failures[0][1])
        self.assertEqual(result.errors, [], "the clean-up itself succeeded")
        for p in made["procs"]:
            self.assertIsNotNone(p.poll())
        for path in made["links"]:
            self.assertFalse(os.path.lexists(path))
        self.assertFalse(os.path.exists(made["tmp"]))
        if "netns" in made:
            self.assertNotIn(made["netns"], harness._netns_names())


if __name__ == "__main__":
    harness.main()
