"""`kestle-radio run` as a process: managed mode, signals, the capture log, and the radio it holds."""
import json
import os
import signal
import stat
import subprocess

import harness
import nodes


class RunTest(harness.Harness):
    def setUp(self):
        harness.require_root("links under /dev/serial/by-id")
        super().setUp()

    def test_managed_mode_configuration_updates_and_end_of_input(self):
        sim = self.sim(scenario=nodes.scenario(1))
        n = nodes.Node(self, sim, 0, "managed", managed=True, socksPort=harness_port())
        s = n.up()
        self.assertFalse(s["shareInternet"])
        self.assertEqual(s["serial"], "SIM000001")
        n.send({"shareInternet": True, "gatewayPriority": 7})
        n.wait(lambda s: s["shareInternet"], what="sharing on in the status")
        n.proc.stdin.close()
        code, rest = n.finish()
        self.assertEqual(code, 0, n.stderr())
        self.assertEqual(n.statuses[-1]["state"], "stopped")
        self.assertEqual(n.statuses[-1]["queuedFrames"], 0)

    def test_a_line_that_is_no_update_stops_like_end_of_input(self):
        sim = self.sim(scenario=nodes.scenario(1))
        for line in ["stop", '{"gatewayPriority":"high"}']:
            with self.subTest(line=line):
                n = nodes.Node(self, sim, 0, "managed", managed=True, socksPort=harness_port())
                n.up()
                n.send(line)
                code, _ = n.finish()
                self.assertEqual((code, n.stderr()), (0, ""))
                self.assertEqual(n.statuses[-1]["state"], "stopped")

    def test_config_from_standard_input_ignores_the_rest(self):
        sim = self.sim(scenario=nodes.scenario(1))
        cfg = nodes.config(sim, 0, "stdin", socksPort=harness_port())
        p = self.spawn([harness.KESTLE_RADIO, "run", "-config", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        lines = harness.Lines(p.stdout)
        p.stdin.write(json.dumps(cfg) + "\nnot an update\n")
        p.stdin.flush()
        lines.expect(lambda l: json.loads(l)["state"] == "up", timeout=20)
        p.stdin.close()  # without --managed the end of input does not stop the node
        lines.expect(lambda l: json.loads(l)["state"] == "up", timeout=5, what="a further status line")
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=15), 0)

    def test_startup_failures(self):
        missing_hops = os.path.join(self.tmp, "nohops.json")
        with open(missing_hops, "w") as f:
            cfg = json.loads(harness.run([harness.KESTLE_RADIO, "init"]).stdout)
            del cfg["maxHops"]
            cfg["devicePath"] = "/dev/ttyACM0"
            json.dump(cfg, f)
        cases = [
            (["--managed"], "", "missing initial configuration\n"),
            (["-config", "-"], "", "missing initial configuration\n"),
            (["--managed"], "{\n", None),
            (["--config", os.path.join(self.tmp, "none.json")], "", f"open {self.tmp}/none.json: no such file or directory\n"),
            (["--config", missing_hops], "", None),
        ]
        for args, stdin, err in cases:
            with self.subTest(args=args):
                r = harness.run([harness.KESTLE_RADIO, "run", *args], input=stdin, timeout=20)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                if err is not None:
                    self.assertEqual(r.stderr, err)
                else:
                    self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        r = harness.run([harness.KESTLE_RADIO, "run", "--help"])
        self.assertEqual(r.returncode, 1)
        self.assertIn("Usage of run:", r.stderr)
        for flag in ("-config", "-managed", "-log"):
            self.assertIn(flag, r.stderr)
        self.assertTrue(r.stderr.endswith("flag: help requested\n"), r.stderr)

    def test_sigterm_stops_and_peers_drop_the_node(self):
        sim = self.sim(scenario=nodes.scenario(2))
        a = nodes.Node(self, sim, 0, "alpha", socksPort=harness_port())
        b = nodes.Node(self, sim, 1, "bravo", socksPort=harness_port())
        a.up(peers=1)
        b.up(peers=1)
        # While run holds the radio, probe fails at once with the lock error.
        r = harness.run([harness.KESTLE_RADIO, "probe", sim.path(0)], timeout=5)
        self.assertEqual((r.returncode, r.stderr), (1, "resource temporarily unavailable\n"))
        a.proc.send_signal(signal.SIGTERM)
        code, _ = a.finish()
        self.assertEqual(code, 0, a.stderr())
        self.assertEqual(a.statuses[-1]["state"], "stopped")
        b.wait(lambda s: not s["peers"], timeout=5, what="the withdrawal to reach bravo")
        self.assertEqual(b.proc.poll(), None)

    def test_capture_log_in_a_new_directory(self):
        sim = self.sim(scenario=nodes.scenario(2))
        log = os.path.join(self.tmp, "captures", "deep", "rx.jsonl")
        a = nodes.Node(self, sim, 0, "alpha", args=["--log", log], socksPort=harness_port())
        b = nodes.Node(self, sim, 1, "bravo", socksPort=harness_port())
        a.up(peers=1)
        b.up(peers=1)
        for d in (os.path.dirname(log), os.path.dirname(os.path.dirname(log))):
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700, d)
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)
        b.proc.send_signal(signal.SIGTERM)  # its goodbye is one more message for alpha
        self.assertEqual(b.finish()[0], 0)
        a.wait(lambda s: not s["peers"], timeout=5)
        a.proc.send_signal(signal.SIGTERM)
        self.assertEqual(a.finish()[0], 0)
        with open(log) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual(len(records), a.statuses[-1]["rxFrames"], "one line per received message")
        self.assertGreaterEqual(len(records), 2)
        for rec in records:
            self.assertEqual(list(rec), ["time", "gid", "raw"])
            self.assertEqual(rec["gid"], a.gid)
        # A second run appends.
        c = nodes.Node(self, sim, 0, "again", args=["--log", log], socksPort=harness_port())
        c.up()
        c.proc.send_signal(signal.SIGTERM)
        c.finish()
        with open(log) as f:
            self.assertGreaterEqual(len(f.readlines()), len(records))


def harness_port():
    """A loopback TCP port that was free a moment ago."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    harness.main()
