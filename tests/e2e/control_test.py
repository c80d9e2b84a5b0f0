"""The control web service (`gui`) and its client (`ctl`) as real processes on test ports."""
import http.client
import json
import os
import random
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import harness
import nodes

SECURITY_HEADERS = {
    "Cache-Control": "no-store",
    "X-Content-Type-Options": "nosniff",
    "Content-Security-Policy": "default-src 'self'; script-src 'self' 'unsafe-inline'; "
                               "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'",
}
CTL_USAGE = "ctl [--host macbox] [--config FILE] status|peers|devices|profile|start|stop|update|save\n"
PUBLIC_KEY = "7c1a9e03f5b82d46e0a7c3f19b5d28e64a0c7e3b91f5d2a86c4e0b7a39d1f5c2"


def as_user(uid, args):
    """The command line running `args` under user and group id `uid` (no account needed)."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *args]


class Reply:
    def __init__(self, r):
        self.status = r.status
        self.headers = r.headers
        self.body = r.read()

    @property
    def text(self):
        return self.body.decode()

    def json(self):
        return json.loads(self.body)


class Gui:
    """A running `kestle-radio gui` on a loopback test port."""

    def __init__(self, test, remote="", state=None, env=None, port=None, ip="127.0.0.1", user=None):
        self.test = test
        self.ip = ip
        self.port = port or harness.free_port()
        self.host = f"[{ip}]:{self.port}" if ":" in ip else f"{ip}:{self.port}"
        self.state = state or os.path.join(test.tmp, "state", "radio-control.json")
        args = [harness.KESTLE_RADIO, "gui", "--listen", self.host, "--state", self.state, "--remote", remote]
        self.proc = test.spawn(args if user is None else as_user(user, args), stdout=subprocess.PIPE, env=env)
        line = harness.Lines(self.proc.stdout).next(timeout=10, what="the start line")
        test.assertEqual(line, f"Kestle Modem radio controls: http://{self.host}\n")
        self.token = self.get("/api/config").json()["token"]

    def request(self, method, path, body=None, host=True, headers=None):
        c = http.client.HTTPConnection(self.ip, self.port, timeout=30)
        try:
            c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            if host is True:
                c.putheader("Host", self.host)
            elif host is not None:
                c.putheader("Host", host)
            for k, v in (headers or {}).items():
                c.putheader(k, v)
            data = body.encode() if isinstance(body, str) else body
            if data is not None:
                c.putheader("Content-Length", str(len(data)))
            c.endheaders(data)
            return Reply(c.getresponse())
        finally:
            c.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body="", token=True, **kw):
        headers = kw.pop("headers", {})
        if token is True:
            headers["X-Kestle-Token"] = self.token
        elif token is not None:
            headers["X-Kestle-Token"] = token
        return self.request("POST", path, body=body, headers=headers, **kw)

    def control(self, target, action, body=None, method=None):
        path = f"/api/control?target={target}&action={action}"
        if method == "GET" or (method is None and body is None):
            return self.get(path)
        return self.post(path, body if body is not None else "")

    def saved(self):
        with open(self.state) as f:
            return json.load(f)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        err = self.proc.stderr.read()
        return self.proc.wait(timeout=20), err


class GuiTest(harness.Harness):
    def gui(self, **kw):
        return Gui(self, **kw)

    def assertRefused(self, reply, status, text):
        self.assertEqual((reply.status, reply.text), (status, text + "\n"))
        self.assertEqual(reply.headers["Content-Type"], "text/plain; charset=utf-8")

    def assertError(self, reply, message):
        self.assertEqual((reply.status, reply.headers["Content-Type"]), (400, "application/json"))
        self.assertEqual(reply.text, json.dumps({"error": message}, separators=(",", ":"))
                         .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026") + "\n")

    def test_access_rules(self):
        g = self.gui()
        old = self.gui()  # another run: its token is not this one's
        self.assertNotEqual(old.token, g.token)
        self.assertRegex(g.token, "^[0-9a-f]{64}$")
        status = "/api/control?target=local&action=status"
        other_port = f"127.0.0.1:{g.port + 1 if g.port < 65535 else g.port - 1}"
        for host in (f"localhost:{g.port}", f"[::1]:{g.port}", other_port, "127.0.0.1", None, ""):
            with self.subTest(host=host):
                self.assertRefused(g.get(status, host=host), 403, "invalid host")
                self.assertRefused(g.get("/", host=host), 403, "invalid host")
        for origin in ("http://evil.example", f"https://{g.host}", f"http://localhost:{g.port}", "null"):
            with self.subTest(origin=origin):
                self.assertRefused(g.get(status, headers={"Origin": origin}), 403, "invalid origin")
        for token in (None, "", "0" * 64, old.token, g.token[:-1], g.token + "0", g.token.upper()):
            with self.subTest(token=token):
                self.assertRefused(g.post(status, token=token), 403, "missing control token")
        # The checks run in their order: a wrong Host wins over a foreign Origin and a missing token.
        self.assertRefused(g.post(status, token=None, host="localhost", headers={"Origin": "http://x"}), 403,
                           "invalid host")
        self.assertRefused(g.post(status, token=None, headers={"Origin": "http://x"}), 403, "invalid origin")

        # Every right request passes; every reply carries the three security headers.
        replies = [g.get(status), g.get(status, headers={"Origin": f"http://{g.host}"}),
                   g.control("local", "devices"), g.control("local", "profile"), g.get("/api/config"),
                   g.post(status), g.post("/api/control?target=local&action=stop"), g.get("/")]
        for r in replies:
            self.assertEqual(r.status, 200, r.text)
            for k, v in SECURITY_HEADERS.items():
                self.assertEqual(r.headers[k], v)
        self.assertRefused(g.get("/nope"), 404, "404 page not found")
        self.assertEqual(g.get("/nope").headers["Cache-Control"], "no-store")

        page = g.get("/")
        self.assertEqual(page.headers["Content-Type"], "text/html; charset=utf-8")
        self.assertNotIn("CONTROL_TOKEN", page.text)
        self.assertIn(g.token, page.text)
        self.assertEqual(g.get("/").text, page.text, "the same token within one run")
        self.assertNotIn(g.token, old.get("/", host=old.host).text)

        cfg = g.get("/api/config")
        self.assertEqual(cfg.headers["Content-Type"], "application/json")
        body = cfg.json()
        self.assertEqual(list(body), ["configs", "moshLauncher", "token", "username"])
        self.assertEqual(body["token"], g.token)
        self.assertEqual(body["moshLauncher"], os.path.join(os.path.dirname(os.path.realpath(harness.KESTLE_RADIO)),
                                                            "kestle-radio-mosh"))
        self.assertEqual(list(body["configs"]), ["local"])
        self.assertTrue(cfg.text.endswith("}\n"))

    def test_error_table(self):
        g = self.gui(remote="box")
        self.assertRefused(g.get("/api/config/"), 404, "404 page not found")
        self.assertRefused(g.post("/api/config"), 404, "404 page not found")
        self.assertRefused(g.post("/"), 404, "404 page not found")
        self.assertRefused(g.request("PUT", "/", headers={"X-Kestle-Token": g.token}), 404, "404 page not found")
        self.assertRefused(g.request("DELETE", "/api/config", headers={"X-Kestle-Token": g.token}), 404,
                           "404 page not found")
        self.assertError(g.control("nobody", "status"), "unknown target")
        self.assertError(g.control("", "status"), "unknown target")
        self.assertError(g.control("nobody", "start", body="{}"), "unknown target")
        for action in ("start", "stop", "update", "save", "bogus", ""):
            self.assertError(g.control("local", action, method="GET"), "this action requires POST")
        self.assertRefused(g.request("PUT", "/api/control?target=local&action=status"), 403, "missing control token")
        self.assertError(g.request("PUT", "/api/control?target=local&action=status",
                                   headers={"X-Kestle-Token": g.token}), "unsupported method")
        self.assertError(g.control("local", "bogus", body=""), "unknown action")
        self.assertError(g.control("local", "update", body='{"devicePath":"/dev/ttyACM0"}'), "radio is not running")

        before = g.saved()
        mtime = os.stat(g.state).st_mtime_ns
        decoding = [
            ("", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
                 "expected '[', '{', or a literal"),
            ("{", "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of "
                  "input; expected string literal"),
            ("[1]", "invalid configuration: want a JSON object, not an array"),
            ('{"gid":"x"}', 'invalid configuration: "gid" must be an unsigned 64-bit integer, not a string'),
            ('{"maxHops":0}', None),
            ('{"nodeName":"Bad Name"}', None),
        ]
        for body, message in decoding:
            with self.subTest(body=body):
                r = g.control("local", "start", body=body)
                self.assertEqual(r.status, 400, r.text)
                if message is not None:
                    self.assertError(r, message)
                r = g.control("box", "save", body=body)
                self.assertEqual(r.status, 400, r.text)
        self.assertEqual(g.saved(), before, "nothing refused is saved")
        self.assertEqual(os.stat(g.state).st_mtime_ns, mtime)
        self.assertEqual(g.control("local", "status").json()["state"], "stopped", "nothing was started")

        # A body is decoded from its first 65536 bytes: a longer one is cut there and fails.
        long = '{"nodeName":"ok"' + " " * 70000 + "}"
        r = g.control("local", "save", body=long)
        self.assertEqual(r.status, 400)
        self.assertIn("unexpected end of input", r.json()["error"])
        # Only the first value counts; what follows it is not read.
        self.assertEqual(g.control("local", "save", body='{"nodeName":"first","devicePath":"/dev/ttyACM0"} trailing').status, 200)
        self.assertEqual(g.saved()["local"]["nodeName"], "first")

        # A state file that cannot be written: the error, with the new configuration kept in memory.
        os.rename(os.path.dirname(g.state), os.path.dirname(g.state) + ".moved")
        with open(os.path.dirname(g.state), "w"):
            pass
        r = g.control("local", "save", body='{"nodeName":"kept"}')
        self.assertEqual(r.status, 400)
        self.assertEqual(r.json()["error"], f"mkdir {os.path.dirname(g.state)}: not a directory")
        self.assertEqual(g.control("local", "profile").json()["nodeName"], "kept")

    def test_saves_merge_onto_the_saved_configuration(self):
        g = self.gui(remote="box")
        full = dict(g.saved()["local"], nodeName="kitchen", devicePath="/dev/ttyACM7", socksPort=1099,
                    intervalMS=250, gatewayPriority=7)
        self.assertEqual(g.control("local", "save", body=json.dumps(full)).text, '{"ok":true}\n')
        self.assertEqual(g.saved()["local"], full)
        # Absent members keep their saved values, unknown ones are ignored, the key is the public one.
        r = g.control("local", "save", body='{"shareInternet":true,"bogus":1,"networkKey":"' + "ab" * 32 + '"}')
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(g.saved()["local"], dict(full, shareInternet=True))
        self.assertEqual(g.control("local", "profile").json(), dict(full, shareInternet=True))

        # Peer mode keeps its own key.
        peer = {"peerGID": 5, "devicePath": "/dev/cu.usbmodem1", "networkKey": "cd" * 32, "localIPv4": "10.1.0.1", "peerIPv4": "10.1.0.2",
                "localIPv6": "fd01::1", "peerIPv6": "fd01::2"}
        r = g.control("box", "save", body=json.dumps(peer))
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(g.saved()["box"]["networkKey"], "cd" * 32)

    def test_save_for_an_ssh_target_runs_nothing(self):
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        log = os.path.join(self.tmp, "ssh.log")
        with open(os.path.join(bin_dir, "ssh"), "w") as f:
            f.write(f'#!/bin/sh\necho "$@" >> {log}\necho "no route to $6" >&2\nexit 255\n')
        os.chmod(os.path.join(bin_dir, "ssh"), 0o755)
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])
        g = self.gui(remote="box", env=env)
        before = g.saved()
        r = g.control("box", "save", body='{"nodeName":"shed","devicePath":"/dev/cu.usbmodem1"}')
        self.assertEqual(r.text, '{"ok":true}\n')
        self.assertEqual(g.saved(), dict(before, box=dict(before["box"], nodeName="shed", devicePath="/dev/cu.usbmodem1")))
        self.assertFalse(os.path.exists(log), "save sends nothing")
        # The other actions of an SSH target do go through ssh; its failure is the reply.
        r = g.control("box", "stop", body="")
        self.assertEqual(r.status, 400)
        self.assertTrue(r.json()["error"].startswith("SSH control failed: exit status 255: no route to"), r.text)
        with open(log) as f:
            self.assertIn("box", f.read())

    def test_targets_follow_the_remote_option(self):
        state = os.path.join(self.tmp, "deep", "er", "radio-control.json")
        g = self.gui(remote=" a ,, b,", state=state)
        saved = g.saved()
        self.assertEqual(list(saved), ["a", "b", "local"])
        for t in ("a", "b"):
            self.assertTrue(saved[t]["nativeInterface"])
            self.assertEqual(saved[t]["networkKey"], saved["local"]["networkKey"])
            self.assertFalse(saved["local"]["nativeInterface"])
        self.assertEqual(stat.S_IMODE(os.stat(state).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(state)).st_mode), 0o700)
        with open(state) as f:
            text = f.read()
        self.assertFalse(text.endswith("\n"))
        self.assertTrue(text.startswith('{\n  "a": {\n    "nodeName": "",\n'))
        self.assertEqual(g.stop()[0], 0)

        # A saved configuration survives a restart; a target dropped from --remote is forgotten.
        self.assertEqual(self.gui(remote="b", state=state).saved(), {"b": saved["b"], "local": saved["local"]})
        # A peer-mode configuration keeps its key; one in mesh mode always carries the public key.
        with open(state, "w") as f:
            json.dump({"local": dict(saved["local"], networkKey="ab" * 32),
                       "b": dict(saved["b"], networkKey="ab" * 32, peerGID=9)}, f)
        again = self.gui(remote="b", state=state).saved()
        self.assertEqual(again["local"]["networkKey"], PUBLIC_KEY)
        self.assertEqual(again["b"]["networkKey"], "ab" * 32)

    def test_start_up_refusals(self):
        for listen in ("0.0.0.0:8777", "localhost:8777", "127.0.0.1", "[::]:8777", "10.0.0.1:8777", "[::1]"):
            with self.subTest(listen=listen):
                r = self.kestle("gui", "--listen", listen, "--state", os.path.join(self.tmp, "s.json"))
                self.assertEqual((r.returncode, r.stderr), (1, "GUI must bind a literal loopback address\n"))
        g = self.gui()
        r = self.kestle("gui", "-listen", g.host, "-state", os.path.join(self.tmp, "other.json"))
        self.assertEqual((r.returncode, r.stderr), (1, f"listen tcp {g.host}: bind: address already in use\n"))

        bad = os.path.join(self.tmp, "bad.json")
        for text, message in (("not json", "parse error at line 1, column 2: syntax error while parsing value - "
                                           "invalid literal; last read: 'no'"),
                              ("[]", "want a JSON object of configurations, not an array")):
            with open(bad, "w") as f:
                f.write(text)
            r = self.kestle("gui", "--listen", f"127.0.0.1:{harness.free_port()}", "--state", bad)
            self.assertEqual((r.returncode, r.stderr), (1, f"invalid saved configuration: {message}\n"))
        r = self.kestle("gui", "--bogus")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("flag provided but not defined: -bogus\nUsage of gui:\n"), r.stderr)
        self.assertIn('  -listen string\n    \tloopback control panel (default "127.0.0.1:8777")\n', r.stderr)
        self.assertIn('  -remote string\n    \tcomma-separated SSH targets (default "macbox")\n', r.stderr)
        self.assertIn("  -state string\n    \tprivate configuration file\n", r.stderr)

    def test_sigterm_ends_the_service(self):
        g = self.gui()
        self.assertEqual(g.stop(), (0, ""))

    def test_state_file_is_never_partial(self):
        # Saves from several clients at once while the service is killed at a random moment: what is
        # left under the state file's name always parses and holds one whole saved configuration.
        state = os.path.join(self.tmp, "flood", "radio-control.json")
        rng = random.Random(os.getpid())
        rounds = 40
        for n in range(rounds):
            g = self.gui(state=state)
            stop = threading.Event()
            sent = [0]

            def flood(k):
                i = 0
                while not stop.is_set():
                    i += 1
                    name = f"n{k}x{i}" + "a" * rng.randrange(0, 20)
                    try:
                        g.control("local", "save", body=json.dumps({"nodeName": name[:32], "devicePath": "/dev/ttyACM0"}))
                        sent[0] += 1
                    except Exception:  # the service was killed under the request
                        return

            threads = [threading.Thread(target=flood, args=(k,)) for k in range(4)]
            for t in threads:
                t.start()
            harness.wait_for(lambda: sent[0] >= 5, timeout=20, what="saves to be under way")
            time.sleep(rng.uniform(0, 0.05))
            g.proc.kill()
            g.proc.wait()
            stop.set()
            for t in threads:
                t.join()
            with open(state) as f:
                saved = json.load(f)
            self.assertEqual(list(saved), ["local"], f"round {n}")
            self.assertRegex(saved["local"]["nodeName"], r"^(n\dx\d+a*)?$")
        # The state file itself was always whole. Temporary files of interrupted saves may remain until
        # the next start removes them; other files are left alone.
        folder = os.path.dirname(state)
        for name in os.listdir(folder):
            self.assertTrue(name == "radio-control.json" or name.startswith(".radio-config-"), name)
        for name in (".radio-config-killed", ".radio-config", "radio-config-x"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("{")
        self.gui(state=state)
        self.assertEqual(sorted(os.listdir(folder)), [".radio-config", "radio-config-x", "radio-control.json"])


# Opens one connection per raw request to the service at argv[1]:argv[2] as whoever runs it, sends
# the request (nothing for null) and prints, as a JSON line, all that came back until the service
# ended the connection, and whether it ended with a reset.
PROBE = r"""
import json, socket, sys
for raw in json.loads(sys.argv[3]):
    got, reset = b"", False
    with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20) as s:
        try:
            if raw is not None:
                s.sendall(raw.encode())
            while chunk := s.recv(65536):
                got += chunk
        except (ConnectionResetError, BrokenPipeError):
            reset = True
    print(json.dumps({"reply": got.decode(), "reset": reset}))
"""


class OwnerOnlyTest(harness.Harness):
    """The service answers only the user running it, and root."""
    OWNER, STRANGER = 4242, 4343  # user ids without accounts

    def setUp(self):
        harness.require_root("a service and clients under other user ids")
        super().setUp()

    def probe(self, g, uid, requests):
        args = [sys.executable, "-c", PROBE, g.ip, str(g.port), json.dumps(requests)]
        r = harness.run(args if uid is None else as_user(uid, args))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        return [json.loads(line) for line in r.stdout.splitlines()]

    def assertForbidden(self, got):
        head, _, body = got["reply"].partition("\r\n\r\n")
        lines = head.split("\r\n")
        self.assertEqual((lines[0], body), ("HTTP/1.1 403 Forbidden", "forbidden\n"), got["reply"][:300])
        headers = dict(line.split(": ", 1) for line in lines[1:])
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        for k, v in SECURITY_HEADERS.items():
            self.assertEqual(headers[k], v)

    def assertServed(self, got):
        self.assertTrue(got["reply"].startswith("HTTP/1.1 200 OK\r\n"), got["reply"][:300])
        return got["reply"].partition("\r\n\r\n")[2]

    def test_only_the_owner_and_root_are_served(self):
        os.chmod(self.tmp, 0o711)
        home = os.path.join(self.tmp, "owner")
        os.mkdir(home, 0o700)
        os.chown(home, self.OWNER, self.OWNER)
        for n, ip in enumerate(("127.0.0.1", "::1")):
            with self.subTest(ip=ip):
                g = Gui(self, ip=ip, state=os.path.join(home, f"state{n}.json"), user=self.OWNER)  # token read as root
                before = g.saved()

                def request(method, path, body=None):
                    head = f"{method} {path} HTTP/1.1\r\nHost: {g.host}\r\nConnection: close\r\n"
                    if body is not None:
                        head += f"X-Kestle-Token: {g.token}\r\nContent-Length: {len(body)}\r\n"
                    return head + "\r\n" + (body or "")

                def requests(name):  # the page, the token, and a save with the token
                    body = json.dumps({"nodeName": name, "devicePath": "/dev/ttyACM0"})
                    return [request("GET", "/"), request("GET", "/api/config"),
                            request("POST", "/api/control?target=local&action=save", body)]

                # Another user: a connection that sends nothing gets the 403 all the same, as nothing is
                # read; with a request sent, the reply is the 403 or the connection is cut.
                stranger = self.probe(g, self.STRANGER, [None, *requests("intruder")])
                self.assertForbidden(stranger[0])
                for got in stranger[1:]:
                    if got["reply"]:
                        self.assertForbidden(got)
                self.assertEqual(g.saved(), before, "the token did not help")
                url = f"http://{g.host}"
                r = harness.run(as_user(self.STRANGER, [harness.KESTLE_RADIO, "ctl", "--url", url, "status"]))
                self.assertEqual((r.returncode, r.stdout), (1, ""))

                # The owner and root are served as always.
                for uid, name in ((self.OWNER, "owner"), (None, "root")):
                    page, config, saved = (self.assertServed(got) for got in self.probe(g, uid, requests(name)))
                    self.assertIn(g.token, page)
                    self.assertEqual(json.loads(config)["token"], g.token)
                    self.assertEqual(saved, '{"ok":true}\n')
                    self.assertEqual(g.saved()["local"]["nodeName"], name)
                r = harness.run(as_user(self.OWNER, [harness.KESTLE_RADIO, "ctl", "--url", url, "status"]))
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(json.loads(r.stdout)["state"], "stopped")
                self.assertEqual(g.stop(), (0, ""))


class CtlTest(harness.Harness):
    def ctl(self, *args, timeout=60):
        return self.kestle("ctl", *args, timeout=timeout)

    def test_usage_and_the_config_rule(self):
        closed = f"http://127.0.0.1:{harness.free_port()}"
        for args in ([], ["status", "peers"], ["status", "--host", "x"], ["--url", closed]):
            with self.subTest(args=args):
                r = self.ctl(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", CTL_USAGE))
        for action in ("start", "update", "save"):
            r = self.ctl("--url", closed, action)
            self.assertEqual((r.returncode, r.stderr), (1, "start, update, and save require --config FILE\n"))
        bad = os.path.join(self.tmp, "bad.json")
        with open(bad, "w") as f:
            f.write("{nope")
        r = self.ctl("--url", closed, "--config", bad, "status")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("invalid configuration JSON: parse error"), r.stderr)
        r = self.ctl("--url", closed, "-config", os.path.join(self.tmp, "missing.json"), "stop")
        self.assertEqual(r.stderr, f"open {self.tmp}/missing.json: no such file or directory\n")
        # peers does not read the file; it goes on to the (closed) service.
        r = self.ctl("--url", closed, "--config", bad, "peers")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f'Get "{closed}/api/control?target=local&action=status": could not connect to '
                                   f'{closed[7:]}\n')
        r = self.ctl("--bogus", "status")
        self.assertTrue(r.stderr.startswith("flag provided but not defined: -bogus\nUsage of ctl:\n"))
        self.assertIn('  -url string\n    \tlocal GUI service (default "http://127.0.0.1:8777")\n', r.stderr)

    def test_token_request_is_limited_to_five_seconds(self):
        # A service that takes the connection and never answers.
        with socket.socket() as srv:
            srv.bind(("127.0.0.1", 0))
            srv.listen(8)
            url = f"http://127.0.0.1:{srv.getsockname()[1]}"
            r = self.ctl("--url", url, "stop", timeout=25)
        self.assertEqual((r.returncode, r.stderr), (1, f'Get "{url}/api/config": context deadline exceeded\n'))

    def test_replies_pass_through(self):
        g = Gui(self)
        url = f"http://{g.host}"
        for action in ("status", "devices", "profile"):
            with self.subTest(action=action):
                r = self.ctl("-url", url, action)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(r.stdout, g.control("local", action).text, "byte for byte")
        r = self.ctl("--url", url, "peers")
        self.assertEqual(r.stdout, "Radio is not connected. Connect it in the radio settings.\n")

        # stop fetches the token and posts the whole (empty) configuration.
        r = self.ctl("--url", url, "stop")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, '{"ok":true}\n', ""))
        # A 400 reply is the error, exactly as received (the entry adds its own line feed).
        cfg = os.path.join(self.tmp, "c.json")
        with open(cfg, "w") as f:
            json.dump(dict(json.loads(self.kestle("init").stdout), devicePath="/dev/ttyACM0", shareInternet=True), f)
        r = self.ctl("--url", url, "--config", cfg, "update")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", '{"error":"radio is not running"}\n\n'))
        r = self.ctl("--url", url, "--config", cfg, "save")
        self.assertEqual((r.returncode, r.stdout), (0, '{"ok":true}\n'))
        self.assertEqual(g.saved()["local"], json.load(open(cfg)))
        # Members missing from the file are sent as zero values: the whole configuration is posted.
        with open(cfg, "w") as f:
            json.dump({"devicePath": "/dev/ttyACM0"}, f)
        r = self.ctl("--url", url, "--config", cfg, "save")
        self.assertEqual(r.stderr, '{"error":"GIDs must be distinct, nonzero 48-bit identities"}\n\n')
        r = self.ctl("--url", url, "bogus")
        self.assertEqual(r.stderr, '{"error":"unknown action"}\n\n')


class MeshTest(harness.Harness):
    """The service driving a real node on a simulated radio, beside a second node run on its own."""

    def setUp(self):
        harness.require_root("links under /dev/serial/by-id")
        super().setUp()

    def ctl(self, url, *args, config=None):
        if config is not None:
            path = os.path.join(self.tmp, "ctl.json")
            with open(path, "w") as f:
                json.dump(config, f)
            args = ("--config", path, *args)
        return self.kestle("ctl", "--url", url, *args, timeout=60)

    def status(self, url):
        r = self.ctl(url, "status")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_start_update_and_stop_through_the_service(self):
        sim = self.sim(scenario=nodes.scenario(2))
        bravo = nodes.Node(self, sim, 1, "bravo", socksPort=harness.free_port())
        g = Gui(self)
        url = f"http://{g.host}"
        alpha = nodes.config(sim, 0, "alpha", socksPort=harness.free_port())
        r = self.ctl(url, "save", config=alpha)
        self.assertEqual((r.returncode, r.stdout), (0, '{"ok":true}\n'), r.stderr)

        # start with only shareInternet: every other saved member stays, and the node runs with them.
        r = g.control("local", "start", body='{"shareInternet":true}')
        self.assertEqual(r.text, '{"ok":true}\n')
        self.assertEqual(g.saved()["local"], dict(alpha, shareInternet=True))
        s = harness.wait_for(lambda: (lambda s: s if s["state"] == "up" else None)(self.status(url)), timeout=30,
                             what="the local node to be up")
        self.assertEqual((s["name"], s["gid"], s["shareInternet"]), ("alpha", alpha["gid"], True))
        self.assertEqual(g.control("local", "start", body="{}").json(),
                         {"error": "radio already running; stop it before changing its connection"})

        # The second node appears in the peer table.
        def peers():
            r = self.ctl(url, "peers")
            return r.stdout if "bravo" in r.stdout else None
        table = harness.wait_for(peers, timeout=30, what="bravo in ctl peers").splitlines()
        self.assertEqual(len(table), 3, table)
        self.assertTrue(table[0].startswith("NAME"), table)
        peer = self.status(url)["peers"][0]
        cells = [peer["dnsName"], peer["ipv6"], peer["ipv4"], str(peer["hops"])]
        expected = "".join(c.ljust(max(len(c), len(h)) + 2) for c, h in zip(cells, ["NAME", "IPV6", "IPV4", "HOPS"]))
        self.assertTrue(table[1].startswith(expected), (table, expected))
        self.assertEqual(table[2], "Discovered peers; services have not been probed.")
        bravo.up(peers=1)

        # update switches sharing off and on again while the node runs.
        for share in (False, True):
            r = self.ctl(url, "update", config=dict(alpha, shareInternet=share))
            self.assertEqual((r.returncode, r.stdout), (0, '{"ok":true}\n'), r.stderr)
            harness.wait_for(lambda: self.status(url)["shareInternet"] == share, timeout=10,
                             what=f"sharing {share}")
        bravo.wait(lambda s: any(p["internet"] for p in s["peers"]), timeout=30, what="alpha as a gateway")

        r = self.ctl(url, "stop")
        self.assertEqual((r.returncode, r.stdout), (0, '{"ok":true}\n'), r.stderr)
        self.assertEqual(self.status(url)["state"], "stopped")
        self.assertEqual(self.ctl(url, "peers").stdout, "Radio is not connected. Connect it in the radio settings.\n")
        bravo.wait(lambda s: not s["peers"], timeout=10, what="alpha's goodbye")

        # Ending the service stops the local radio: the other node sees it leave.
        r = self.ctl(url, "start", config=alpha)
        self.assertEqual(r.returncode, 0, r.stderr)
        bravo.up(peers=1)
        self.assertEqual(g.stop(), (0, ""))
        bravo.wait(lambda s: not s["peers"], timeout=10, what="alpha's goodbye after SIGTERM")


if __name__ == "__main__":
    harness.main()
