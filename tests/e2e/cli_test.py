"""The kestle-radio entry and its radio subcommands, as real processes against a simulated radio."""
import json
import os
import time

import harness

USAGE = ("usage: kestle-radio init | devices | probe DEVICE | run --config FILE | gui [--remote macbox] | "
         "helper-request | ctl [--host macbox] ACTION\n")


class EntryTest(harness.Harness):
    def test_entry_errors(self):
        cases = [
            ([], USAGE),
            (["Run"], "unknown command\n"),
            (["probe"], "probe requires a serial device path\n"),
            (["probe", "/dev/null", "extra"], "probe requires a serial device path\n"),
            (["probe", "/nonexistent/radio"], "open /nonexistent/radio: no such file or directory\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                r = self.kestle(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", err))

    def test_version(self):
        r = self.kestle("version", "ignored")
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], "kestle-radio 1.0 \u00b7 Kestle Modem driver for goTenna Mesh radios")
        self.assertIn("not affiliated", lines[1].replace("neither affiliated", "not affiliated"))
        self.assertEqual(lines[2:], [""])


class RadioCommandsTest(harness.Harness):
    def setUp(self):
        harness.require_root("links under /dev/serial/by-id")
        super().setUp()

    def test_devices_lists_the_simulated_radios(self):
        self.assertEqual(self.kestle("devices").stdout, "[]\n")
        sim = self.sim(radios=2)
        r = self.kestle("devices")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(json.loads(r.stdout), [sim.path(0), sim.path(1)])
        self.assertEqual(r.stdout.count("\n"), 1)

    def test_probe_prints_radio_info(self):
        sim = self.sim()
        sim.control(cmd="inject", radio=0, raw="0603027358")
        r = self.kestle("probe", sim.path())
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout, '{"Serial":"SIM000001","Firmware":"1.1.12","Queued":1}\n')
        stats = sim.control(cmd="stats")["radios"][0]
        self.assertEqual(stats["identity"], 0, "probe never configures the radio")

    def test_probe_on_a_radio_in_use_fails_at_once(self):
        sim = self.sim()
        sim.fault("delay", opcode=4, value=4000)
        first = self.spawn([harness.KESTLE_RADIO, "probe", sim.path()], stdout=harness.subprocess.PIPE)
        harness.wait_for(lambda: sim.control(cmd="stats")["radios"][0]["commands"] >= 1, what="first probe's command")
        start = time.monotonic()
        second = self.kestle("probe", sim.path())
        self.assertLess(time.monotonic() - start, 2.0, "a refused lock is reported at once, long before the first probe ends")
        self.assertEqual((second.returncode, second.stdout), (1, ""))
        self.assertEqual(second.stderr, "resource temporarily unavailable\n")
        out, err = first.communicate(timeout=15)
        self.assertEqual((first.returncode, err), (0, ""))
        self.assertEqual(json.loads(out)["Serial"], "SIM000001")

    def test_probe_reports_radio_failures(self):
        sim = self.sim()
        cases = [
            ("refuse", {"value": 0x84, "data": "01"}, "radio rejected command 04: 84 01\n"),
            ("short-info", {}, None),
            ("hangup", {}, "radio disconnected\n"),
        ]
        for kind, kw, err in cases:
            with self.subTest(kind=kind):
                sim.fault(kind, opcode=4, **kw)
                r = self.kestle("probe", sim.path())
                if err is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertEqual((r.returncode, r.stderr), (1, err))
        self.assertFalse(os.path.exists(sim.path()), "an unplugged radio's link is gone")
        sim.control(cmd="replug", radio=0)
        self.assertEqual(self.kestle("probe", sim.path()).returncode, 0)

    def test_links_are_removed_when_the_simulator_stops(self):
        sim = self.sim()
        path = sim.path()
        self.assertTrue(os.path.islink(path))
        sim.proc.terminate()
        sim.proc.wait(timeout=5)
        self.assertFalse(os.path.lexists(path))


if __name__ == "__main__":
    harness.main()
