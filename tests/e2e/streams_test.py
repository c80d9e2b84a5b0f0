"""Every program outlives the reader of its output: a pipe whose reading end has gone makes writes
fail, never ends the process. A node keeps serving, and stops as usual on a signal."""
import json
import os
import signal
import socket
import subprocess

import harness
import nodes

HOTKEY = os.path.join(harness.BUILD, "src", "nibwork-hotkey")
BATTERY = os.path.join(harness.BUILD, "src", "nibwork-battery")
MODEMD = os.path.join(harness.BUILD, "tools", "modemd-standin", "modemd-standin")


def gone_reader():
    """The writing end of a pipe whose reading end is closed already."""
    r, w = os.pipe()
    os.close(r)
    return w


class StreamsTest(harness.Harness):
    def spawn_unread(self, args, **kw):
        """Starts a program whose standard output and error nobody reads."""
        out, err = gone_reader(), gone_reader()
        try:
            return self.spawn(args, stdout=out, stderr=err, **kw)
        finally:
            os.close(out)
            os.close(err)

    def test_node_keeps_serving_without_a_reader_and_stops_cleanly(self):
        harness.require_root("links under /dev/serial/by-id")
        sim = self.sim(scenario=nodes.scenario(2))
        bravo = nodes.Node(self, sim, 1, "bravo", socksPort=harness.free_port())
        bravo.up()
        cfg = nodes.config(sim, 0, "alpha", socksPort=harness.free_port())
        err_path = os.path.join(self.tmp, "alpha.err")
        # A managing parent that has stopped reading the status lines and keeps standard input open.
        with open(err_path, "w") as err:
            out = gone_reader()
            alpha = self.spawn([harness.KESTLE_RADIO, "run", "--managed"], stdin=subprocess.PIPE, stdout=out,
                               stderr=err)
            os.close(out)
        alpha.stdin.write(json.dumps(cfg) + "\n")
        alpha.stdin.flush()

        def alpha_seen(internet):
            return lambda s: any(p["gid"] == cfg["gid"] and p["internet"] == internet for p in s["peers"])

        # Bravo hears alpha's first hello, which alpha sends before its first status line.
        bravo.wait(alpha_seen(False), what="alpha's hello")
        with socket.create_connection(("127.0.0.1", cfg["socksPort"]), timeout=10) as c:
            c.sendall(b"\x05\x01\x00")
            self.assertEqual(c.recv(2), b"\x05\x00", "alpha's SOCKS5 server answers")
        alpha.stdin.write('{"shareInternet":true}\n')
        alpha.stdin.flush()
        bravo.wait(alpha_seen(True), what="alpha's update to reach bravo")
        self.assertIsNone(alpha.poll())

        alpha.send_signal(signal.SIGTERM)
        self.assertEqual(alpha.wait(timeout=15), 0)
        bravo.wait(lambda s: not s["peers"], timeout=5, what="alpha's goodbye")
        with open(err_path) as f:
            self.assertEqual(f.read(), "")

    def test_programs_without_a_reader_end_by_status_never_by_signal(self):
        shortcuts = os.path.join(self.tmp, "shortcuts")
        os.mkdir(shortcuts)
        env = dict(os.environ, NIBWORK_SHORTCUT_DIRECTORY=shortcuts, NIBWORK_BATTERY_ROOT=self.tmp)
        kestle, radioctl = harness.KESTLE_RADIO, harness.RADIOCTL
        missing = os.path.join(self.tmp, "no-such-radio")
        cases = [  # each writes to standard output, standard error or both
            ([kestle], 1),
            ([kestle, "init"], 1),  # the output that is the command's result could not be written
            ([kestle, "version"], 1),
            ([kestle, "devices"], 1),
            ([kestle, "probe", missing], 1),
            ([kestle, "run", "--help"], 1),
            ([kestle, "ctl"], None),
            ([kestle, "helper-request"], 1),
            ([kestle, "unknown"], 1),
            ([HOTKEY, "help"], 0),
            ([HOTKEY, "list"], 0),
            ([HOTKEY, "nonsense"], 1),
            ([BATTERY], 1),
            ([BATTERY, "--prompt"], 0),
            ([radioctl], 2),
            ([radioctl, missing, "info"], 1),
            ([harness.RADIOSIM, "--radios"], 2),
        ]
        for args, status in cases:
            with self.subTest(args=args[1:], program=os.path.basename(args[0])):
                p = self.spawn_unread(args, env=env)
                code = p.wait(timeout=30)
                self.assertGreaterEqual(code, 0, f"ended by signal {-code}")
                if status is not None:
                    self.assertEqual(code, status)

    def test_services_without_a_reader_serve_and_stop_on_sigterm(self):
        # The simulator: its radio lines and ready line go nowhere.
        control = os.path.join(self.tmp, "sim.sock")
        links = os.path.join(self.tmp, "links")
        os.mkdir(links)
        sim = self.spawn_unread([harness.RADIOSIM, "--radios", "2", "--control", control, "--link-dir", links])

        def radios():
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.settimeout(5)
                    s.connect(control)
                    s.sendall(b'{"cmd":"radios"}\n')
                    return json.loads(s.makefile().readline())
            except OSError:
                return None

        self.assertEqual(len(harness.wait_for(radios, what="the simulator's control socket")["radios"]), 2)

        # The control service: its start line goes nowhere.
        port = harness.free_port()
        gui = self.spawn_unread([harness.KESTLE_RADIO, "gui", "--listen", f"127.0.0.1:{port}",
                                 "--state", os.path.join(self.tmp, "state", "radio-control.json"), "--remote", ""])

        def page():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                    c.sendall(f"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"
                              .encode())
                    return c.makefile("rb").readline()
            except OSError:
                return None

        self.assertEqual(harness.wait_for(page, what="the control service"), b"HTTP/1.1 200 OK\r\n")

        # The radio daemon stand-in: its ready line goes nowhere.
        sock = os.path.join(self.tmp, "modemd.sock")
        modemd = self.spawn_unread([MODEMD, "--socket", sock])
        harness.wait_for(lambda: os.path.exists(sock), what="the daemon's socket")

        for p in (sim, gui, modemd):
            self.assertIsNone(p.poll())
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(timeout=20), 0, p.args[0])


if __name__ == "__main__":
    harness.main()
