"""The installed tree: `cmake --install` into a staging directory gives the layout the packages take,
units that systemd accepts, manual pages without lint, and a kestle-radio that runs a node on a
simulated radio the way its unit starts it."""
import glob
import grp
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import subprocess
import unittest

import harness
import nodes


def cache(name):
    with open(os.path.join(harness.BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError(f"{name} is not in the CMake cache")


def unit_settings(path):
    """The unit file's settings as a map from key to the list of its values."""
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", ";", "[")):
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


class InstallTest(harness.Harness):
    @classmethod
    def setUpClass(cls):
        cls.prefix = cache("CMAKE_INSTALL_PREFIX")
        # GNUInstallDirs: an absolute folder stands; the system prefix /usr has its files in /etc.
        sysconf = cache("CMAKE_INSTALL_SYSCONFDIR")
        cls.sysconf = os.path.join("/" if cls.prefix == "/usr" else cls.prefix, sysconf)
        cls.system_units = cache("KESTLE_SYSTEMD_SYSTEM_DIR")
        cls.user_units = cache("KESTLE_SYSTEMD_USER_DIR")
        cls.sysusers = cache("KESTLE_SYSUSERS_DIR")

    def setUp(self):
        super().setUp()
        self.stage = os.path.join(self.tmp, "stage")
        r = harness.run(["cmake", "--install", harness.BUILD], timeout=120, env=dict(os.environ, DESTDIR=self.stage))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def staged(self, path):
        return self.stage + path

    def test_layout(self):
        p, man = self.prefix, os.path.join(self.prefix, "share", "man", "man1")
        expected = {
            *(f"{p}/bin/{b}" for b in
              ("kestle-radio", "nibwork-hotkey", "nibwork-battery", "radiosim", "radioctl", "modemd-standin")),
            *(f"{man}/{b}.1" for b in
              ("kestle-radio", "nibwork-hotkey", "nibwork-battery", "radiosim", "radioctl", "modemd-standin")),
            f"{self.system_units}/kestle-radio@.service",
            f"{self.system_units}/kestle-radio-native@.service",
            f"{self.system_units}/nibwork-hotkey.service",
            f"{self.user_units}/kestle-radio-gui.service",
            f"{self.sysusers}/kestle-radio.conf",
            f"{p}/share/bash-completion/completions/kestle-radio",
            f"{p}/share/doc/kestle-radio/examples/node.example.json",
        }
        found = set()
        for root, dirs, files in os.walk(self.stage):
            found |= {os.path.join(root, f)[len(self.stage):] for f in files}
        self.assertEqual(found, expected)
        self.assertTrue(os.path.isdir(self.staged(f"{self.sysconf}/kestle-radio")))
        self.assertEqual(os.listdir(self.staged(f"{self.sysconf}/kestle-radio")), [])
        for b in ("kestle-radio", "nibwork-hotkey", "nibwork-battery"):
            self.assertTrue(os.access(self.staged(f"{p}/bin/{b}"), os.X_OK), b)
        # The example is a configuration the driver reads; only its identity is left to init.
        with open(self.staged(f"{p}/share/doc/kestle-radio/examples/node.example.json")) as f:
            example = json.load(f)
        fresh = json.loads(harness.run([harness.KESTLE_RADIO, "init"]).stdout)
        self.assertEqual(set(example), set(fresh))
        self.assertEqual(example["gid"], 0)
        # The units name the installed program and configuration folder.
        start = unit_settings(self.staged(f"{self.system_units}/kestle-radio@.service"))["ExecStart"]
        self.assertEqual(start, [f"{p}/bin/kestle-radio run --config {self.sysconf}/kestle-radio/%i.json"])

    def test_units_verify(self):
        env = dict(os.environ, MANPATH=self.staged(os.path.join(self.prefix, "share", "man")))
        # System units, verified in a root holding the staged tree beside systemd's own units and
        # the kill(1) of ExecReload=, so their programs are looked up where they are installed.
        root = os.path.join(self.tmp, "root")
        shutil.copytree(self.stage, root, symlinks=True)
        ours = set(os.listdir(self.staged(self.system_units)))
        shutil.copytree(self.system_units, root + self.system_units, symlinks=True, dirs_exist_ok=True,
                        ignore=lambda d, names: [n for n in names if n in ours])
        os.makedirs(os.path.join(root, "bin"), exist_ok=True)
        shutil.copy2("/bin/kill", os.path.join(root, "bin", "kill"))
        self.assertEqual(len(ours), 3)
        for unit in sorted(ours):
            r = harness.run(["systemd-analyze", "verify", f"--root={root}", root + f"{self.system_units}/{unit}"],
                            env=env)
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), unit)
        # The user unit: systemd-analyze takes no --root for the user manager, so a copy names the
        # staged program (test_layout checks the installed path).
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700)
        with open(self.staged(f"{self.user_units}/kestle-radio-gui.service")) as f:
            text = f.read()
        binary = f"{self.prefix}/bin/kestle-radio"
        self.assertIn(f"ExecStart={binary} gui\n", text)
        user_unit = os.path.join(runtime, "kestle-radio-gui.service")
        with open(user_unit, "w") as f:
            f.write(text.replace(f"ExecStart={binary}", f"ExecStart={self.staged(binary)}"))
        r = harness.run(["systemd-analyze", "verify", "--user", user_unit], env=dict(env, XDG_RUNTIME_DIR=runtime))
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), user_unit)

    def test_node_units_exposure(self):
        for name in ("kestle-radio@.service", "kestle-radio-native@.service"):
            r = harness.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                             self.staged(f"{self.system_units}/{name}")])
            m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", r.stdout)
            self.assertIsNotNone(m, r.stdout + r.stderr)
            self.assertLessEqual(float(m.group(1)), 2.5, r.stdout)

    def test_manual_pages_lint(self):
        pages = sorted(glob.glob(self.staged(os.path.join(self.prefix, "share", "man", "man1", "*.1"))))
        self.assertEqual(len(pages), 6)
        for page in pages:
            r = harness.run(["mandoc", "-T", "lint", "-W", "warning", page])
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), page)
            r = harness.run(["groff", "-man", "-t", "-ww", "-z", page])
            self.assertEqual((r.returncode, r.stderr), (0, ""), page)
        with open(self.staged(os.path.join(self.prefix, "share", "man", "man1", "kestle-radio.1"))) as f:
            text = f.read()
        for section in ("COMMANDS", "CONFIGURATION", "STATUS LINE", "FILES", "EXIT STATUS", "EXAMPLES"):
            self.assertIn(f".SH {section}", text)
        self.assertIn("--socks5-hostname", text)

    def test_completion(self):
        script = self.staged(f"{self.prefix}/share/bash-completion/completions/kestle-radio")
        cases = [  # the words typed, the last one being completed -> the offers
            (["kestle-radio", ""], "init devices probe run gui ctl helper-request version"),
            (["kestle-radio", "c"], "ctl"),
            (["kestle-radio", "run", "--m"], "--managed"),
            (["kestle-radio", "ctl", "--host", "x", "st"], "start status stop"),
            (["kestle-radio", "ctl", "status", ""], ""),  # one action only
        ]
        for words, offers in cases:
            program = (f"source /usr/share/bash-completion/bash_completion; source {shlex.quote(script)}; "
                       f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)}); COMP_CWORD={len(words) - 1}; "
                       f"COMP_LINE={shlex.quote(' '.join(words))}; COMP_POINT=${{#COMP_LINE}}; "
                       f"_kestle_radio kestle-radio {shlex.quote(words[-1])} {shlex.quote(words[-2])}; "
                       "printf '%s\\n' \"${COMPREPLY[@]}\"")
            r = harness.run(["bash", "-c", program])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(r.stdout.split()), sorted(offers.split()), words)

    def test_node_runs_as_its_unit_starts_it(self):
        """ExecStart= with the unit's user rights: no root, the device's group, no new privileges,
        no capabilities, a private user namespace, the environment systemd gives; SIGTERM stops it
        cleanly."""
        harness.require_root("a user switch and the radio's device group")
        unit = unit_settings(self.staged(f"{self.system_units}/kestle-radio@.service"))
        self.assertEqual(unit["KillSignal"], ["SIGTERM"])
        self.assertEqual(unit["Restart"], ["on-failure"])
        self.assertEqual(unit["CapabilityBoundingSet"], [""])
        group = unit["SupplementaryGroups"][0]
        argv = [a.replace("%i", "field") for a in shlex.split(unit["ExecStart"][0])]
        # The programs and the configuration folder are in the staging directory.
        argv = [self.staged(a) if a.startswith((self.prefix + "/", self.sysconf + "/")) else a for a in argv]
        os.chmod(self.tmp, 0o755)  # the unit's user walks into the staging directory

        sim = self.sim(scenario=nodes.scenario(1))
        pty = os.path.realpath(sim.path(0))
        os.chown(pty, 0, grp.getgrnam(group).gr_gid)  # as udev gives a radio to its group
        os.chmod(pty, 0o660)
        port = harness.free_port()
        config = nodes.config(sim, 0, "field", socksPort=port)
        with open(argv[argv.index("--config") + 1], "w") as f:
            json.dump(config, f)

        user = "nobody"  # stands for the unit's system user, which only the package creates
        self.assertEqual(unit["PrivateUsers"], ["yes"])  # a user namespace where the radio's group is unmapped
        uid, gid = pwd.getpwnam(user).pw_uid, grp.getgrnam("nogroup").gr_gid
        cmd = ["setpriv", f"--reuid={uid}", f"--regid={gid}", f"--groups={grp.getgrnam(group).gr_gid}",
               "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", "--",
               "unshare", "--user", f"--map-user={uid}", f"--map-group={gid}", "--",
               "env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/nonexistent", f"USER={user}",
               f"LOGNAME={user}", "LANG=C.UTF-8", *argv]
        err = os.path.join(self.tmp, "node.err")
        with open(err, "w") as e:
            proc = self.spawn(cmd, stdout=subprocess.PIPE, stderr=e)
        lines = harness.Lines(proc.stdout)
        try:
            up = json.loads(lines.expect(lambda l: json.loads(l)["state"] == "up", timeout=30, what="state up"))
        except AssertionError as e:
            with open(err) as f:
                raise AssertionError(f"{e}; stderr: {f.read()!r}") from None
        self.assertEqual(up["name"], "field")
        self.assertEqual(up["gid"], config["gid"])
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass  # the proxy listens
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=20), 0)
        last = json.loads(lines.expect(lambda l: json.loads(l)["state"] != "up", timeout=5, what="the last status"))
        self.assertEqual(last["state"], "stopped")
        with open(err) as f:
            self.assertEqual(f.read(), "")


if __name__ == "__main__":
    harness.main()
