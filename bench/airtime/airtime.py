"""Air time: the radio messages nodes send for typical traffic, counted by the simulator, beside the
least the traffic needs, on one shared channel (every message takes the channel for one pacing
interval; radios that hear each other take turns, hidden ones collide). A client node reaches the
Internet namespace through a gateway node one hop away (pacing 100 ms).

    bulk         32 KiB downloaded, then 32 KiB uploaded over HTTP: messages of both radios against
                 L = ceil(32768/182) + SYN + SYN-ACK + request, the sender's messages against
                 ceil(B/182) + 1, wall time against all messages x interval; from the nodes' capture
                 logs, the TCP segments each side put on the air, those sent again without need, and
                 the longest silence of the transfer
    interactive  one byte echoed over TCP, ten times, each after the line has gone quiet: messages per
                 round trip; then typed, a keystroke every 200 ms: messages per keystroke
    small fetch  DNS lookup + 1 KiB HTTP GET by host name: messages in all
    loss         6000 bytes fetched over one and over two hops with 1 %, 3 % and 5 % per-message loss
                 on every link, ten runs each, completed or not: median time against the lossless time

AIRTIME_BEFORE=DIR (or LABEL=DIR,LABEL=DIR...) runs every part with the kestle-radio of those builds
too, side by side in the same run (the simulator is always this build's). AIRTIME_PARTS=main,loss picks parts; AIRTIME_LOSS_RUNS
and AIRTIME_LOSS_MAX (seconds per fetch, default 200) size the loss runs. AIRTIME_DEBUG=1 lists
every TCP segment of the bulk and typed runs.
"""
import json
import math
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402
import nodes  # noqa: E402
import topology  # noqa: E402
from topology import WEB4  # noqa: E402
import wire  # noqa: E402

DATA_PER_MESSAGE = 182  # payload bytes one radio message carries after the frame's own headers
BULK = 32 * 1024
LEAST = math.ceil(BULK / DATA_PER_MESSAGE) + 3  # + SYN, SYN-ACK and the request (or its answer)
KEYSTROKES = 10
TYPED = 30  # keystrokes typed without waiting for their echoes
TYPING_MS = 200
LOSS_BYTES = 6000
LOSSES = (0.01, 0.03, 0.05)

ECHO_SERVER = r"""
import socket, sys
srv = socket.create_server((sys.argv[1], 7))
while True:
    c, _ = srv.accept()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while (b := c.recv(64)):
        c.sendall(b)
    c.close()
"""

# Takes one HTTP request with a body (Content-Length) per connection and answers 200 with no body.
UPLOAD_SERVER = r"""
import socket, sys
srv = socket.create_server((sys.argv[1], 8080))
while True:
    c, _ = srv.accept()
    buf = b""
    while b"\r\n\r\n" not in buf and (d := c.recv(65536)):
        buf += d
    head, _, body = buf.partition(b"\r\n\r\n")
    n = max([int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")] or [0])
    while len(body) < n and (d := c.recv(65536)):
        body += d
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    c.close()
"""

# In the client's namespace: a SOCKS5 connection to the echo service; prints a line when connected.
SOCKS_TO_ECHO = r"""
import socket, struct, sys, threading, time
c = socket.create_connection(("127.0.0.1", 1080), timeout=60)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
c.sendall(b"\x05\x01\x00"); assert c.recv(2) == b"\x05\x00"
c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(sys.argv[1]) + struct.pack(">H", 7))
assert c.recv(10)[:2] == b"\x05\x00"
print("connected", flush=True)
"""

# Then one byte at a time: a keystroke for each line on stdin, and a line when it is echoed.
ECHO_CLIENT = SOCKS_TO_ECHO + r"""
for line in sys.stdin:
    c.sendall(b"k")
    assert c.recv(1) == b"k"
    print("echoed", flush=True)
"""

# Or typed: after a line on stdin, a keystroke every TYPING_MS whatever the echoes do, TYPED of them;
# a line when every echo is back; the connection stays until stdin ends (the bench has counted).
ECHO_TYPIST = SOCKS_TO_ECHO + r"""
sys.stdin.readline()
keys, gap = int(sys.argv[2]), int(sys.argv[3]) / 1000
def type_keys():
    for _ in range(keys):
        c.sendall(b"k")
        time.sleep(gap)
threading.Thread(target=type_keys, daemon=True).start()
got = 0
while got < keys:
    got += len(c.recv(64))
print("echoed", flush=True)
sys.stdin.read()
"""


def scenario(radios, topo="full"):
    """Every message takes the shared channel for one pacing interval."""
    return nodes.scenario(radios, topology=topo, channel="shared", messageMS=nodes.PACING_MS)


def sent(sim):
    return [r["sent"] for r in sim.stats()["radios"]]


def quiet(sim, seconds=1.0):
    """Waits until no radio has sent for a while (the last ACKs and FINs are out)."""
    last, since = sent(sim), time.monotonic()
    while time.monotonic() - since < seconds:
        time.sleep(0.2)
        now = sent(sim)
        if now != last:
            last, since = now, time.monotonic()


def dump(title, *sides):
    """With AIRTIME_DEBUG set: every TCP segment each side put on the air."""
    if not os.environ.get("AIRTIME_DEBUG"):
        return
    print(title)
    for name, w in sides:
        print(" ", name, "messages", w.messages, "hellos", w.hellos)
        for seg in w.tcp():
            print("    frames %d, compressed %d bytes, sequence space %d, flags %#x, duplicate %s, resent %s" % seg)


def summary(w):
    segs = w.tcp()
    data = [s for s in segs if s[2]]
    bare = [s for s in segs if not s[2]]
    return f"{len(data)} ({sum(s[0] for s in data)}) / {len(bare)} ({sum(s[0] for s in bare)}), {w.hellos}"


def duplicates(w):
    return sum(1 for s in w.tcp() if s[4])


def resent(w):
    return sum(1 for s in w.tcp() if s[5])


def silence(*sides):
    """The longest gap in seconds (capture logs count whole seconds) between messages of a transfer."""
    times = sorted(t for w in sides for t in w.times)
    return max((b - a for a, b in zip(times, times[1:])), default=0)


class Logs:
    """The two nodes' capture logs, read from a mark on."""

    def __init__(self, logs, a, b):
        self.logs, self.a, self.b = logs, a, b
        self.mark()

    def mark(self):
        self.marks = {n: wire.lines(p) for n, p in self.logs.items()}

    def read(self):
        """(what the client heard of the gateway, what the gateway heard of the client)."""
        return (wire.read(self.logs["client"], self.b.gid, self.marks["client"]),
                wire.read(self.logs["gw"], self.a.gid, self.marks["gw"]))


class Bench(harness.Harness):
    """One set of measures with one kestle-radio; `rows` holds (measure, value, goal)."""

    def runTest(self):
        sim = self.sim(scenario=scenario(2))
        client_ns, gw_ns = self.netns(), self.netns()
        inet, _ = topology.internet(self, gw_ns, 1024)
        bulk_dir = os.path.join(self.tmp, "site-" + inet.name)  # the Internet's web server serves it
        with open(os.path.join(bulk_dir, "bulk.bin"), "wb") as f:
            f.write(topology.payload(BULK, "bulk"))
        upload = os.path.join(self.tmp, "upload.bin")
        with open(upload, "wb") as f:
            f.write(topology.payload(BULK, "upload"))
        inet.spawn(["python3", "-c", ECHO_SERVER, WEB4])
        inet.spawn(["python3", "-c", UPLOAD_SERVER, WEB4])
        topology.wait_port(inet, WEB4, 8080)
        logs = {n: os.path.join(self.tmp, f"{n}.rx.jsonl") for n in ("client", "gw")}
        client = nodes.Node(self, sim, 0, "client", ns=client_ns, args=["--log", logs["client"]])
        gw = nodes.Node(self, sim, 1, "gw", ns=gw_ns, shareInternet=True, args=["--log", logs["gw"]],
                        wrap=topology.with_resolv_conf(self, topology.DNS4))
        gw.up(peers=1)
        client.wait(lambda s: s["gateway"] == gw.gid, timeout=30, what="the gateway")
        interval = client.config["intervalMS"] / 1000
        capture = Logs(logs, client, gw)
        rows = self.rows = []

        def transfer(name, cmd, sender_index):
            quiet(sim)
            sim.stats(reset=True)
            before = [client.latest(), gw.latest()]
            capture.mark()
            t0 = time.monotonic()
            r = client_ns.run(cmd, timeout=320)
            wall = time.monotonic() - t0
            assert r.returncode == 0, r.stderr
            quiet(sim)
            msgs = sent(sim)
            after = [client.latest(), gw.latest()]
            from_gw, from_client = capture.read()
            dump(name, ("gateway", from_gw), ("client", from_client))
            retries = [a["sendRetries"] - b["sendRetries"] for a, b in zip(after, before)]
            return r.stdout, wall, msgs, retries, from_gw, from_client

        def bulk_rows(name, stream, wall, msgs, retries, from_gw, from_client, sender):
            total = sum(msgs)
            least_sender = math.ceil(stream / DATA_PER_MESSAGE) + 1
            rows.extend([
                (f"{name}: bytes the sender sent (data + HTTP header)", stream, ""),
                (f"{name}: messages client / gateway", f"{msgs[0]} / {msgs[1]}", ""),
                (f"{name}: messages of both radios / L = {LEAST}", f"{total} / {LEAST} = {total / LEAST:.2f}",
                 "<= 1.12"),
                (f"{name}: sender's messages / (ceil(B/182) + 1)",
                 f"{msgs[sender]} / {least_sender} = {msgs[sender] / least_sender:.2f}", "<= 1.05"),
                (f"{name}: wall time on the shared channel / (all messages x interval)",
                 f"{wall:.1f} s / {total * interval:.1f} s = {wall / (total * interval):.2f}", "<= 1.10"),
                (f"{name}: radio refusals retried (busy channel), client / gateway", f"{retries[0]} / {retries[1]}", ""),
                (f"{name}: gateway's TCP segments: with data (messages) / without (messages), hellos",
                 summary(from_gw), ""),
                (f"{name}: client's TCP segments: with data (messages) / without (messages), hellos",
                 summary(from_client), ""),
                (f"{name}: TCP segments sent again, gateway / client (capture logs)",
                 f"{duplicates(from_gw) + resent(from_gw)} / {duplicates(from_client) + resent(from_client)}",
                 "0"),
                (f"{name}: longest silence on the air during the transfer", f"{silence(from_gw, from_client)} s",
                 ""),
            ])

        # Bulk download, then upload.
        out = os.path.join(self.tmp, "bulk.out")
        stdout, wall, msgs, retries, from_gw, from_client = transfer(
            "download", ["curl", "-sS", "--max-time", "300", "--socks5", "127.0.0.1:1080",
                         f"http://{WEB4}/bulk.bin", "-o", out, "-w", "%{size_header}"], 1)
        assert os.path.getsize(out) == BULK
        bulk_rows("download", BULK + int(stdout), wall, msgs, retries, from_gw, from_client, 1)

        stdout, wall, msgs, retries, from_gw, from_client = transfer(
            "upload", ["curl", "-sS", "--max-time", "300", "--socks5", "127.0.0.1:1080", "-H", "Expect:",
                       "--data-binary", f"@{upload}", f"http://{WEB4}:8080/up", "-o", "/dev/null",
                       "-w", "%{size_request} %{size_upload}"], 0)
        request, uploaded = (int(x) for x in stdout.split())
        assert uploaded == BULK, stdout
        # curl counts the request's header alone or with its body, by version.
        header = request - BULK if request > BULK else request
        bulk_rows("upload", BULK + header, wall, msgs, retries, from_gw, from_client, 0)

        # Interactive.
        echo = harness.Interactive(self, client_ns.command(["python3", "-c", ECHO_CLIENT, WEB4]))
        assert echo.lines.next(60, "the echo connection").strip() == "connected"
        quiet(sim)
        sim.stats(reset=True)
        for _ in range(KEYSTROKES):
            echo.proc.stdin.write("\n")
            echo.proc.stdin.flush()
            assert echo.lines.next(30, "the echo").strip() == "echoed"
            quiet(sim, 2.0)  # longer than a held acknowledgement waits: each keystroke stands alone
        rows.append(("interactive: messages per echoed keystroke, line quiet in between",
                     f"{sum(sent(sim)) / KEYSTROKES:.1f}", "3.0"))
        echo.proc.stdin.close()

        typist = harness.Interactive(self, client_ns.command(
            ["python3", "-c", ECHO_TYPIST, WEB4, str(TYPED), str(TYPING_MS)]))
        assert typist.lines.next(60, "the typist's connection").strip() == "connected"
        quiet(sim)
        sim.stats(reset=True)
        capture.mark()
        typist.proc.stdin.write("\n")
        typist.proc.stdin.flush()
        assert typist.lines.next(60, "the echoes").strip() == "echoed"
        quiet(sim)
        from_gw, from_client = capture.read()
        dump("typed", ("gateway", from_gw), ("client", from_client))
        rows.append((f"interactive, typed (a keystroke every {TYPING_MS} ms): messages per keystroke",
                     f"{sum(sent(sim)) / TYPED:.2f}", "<= 2.05"))
        typist.proc.stdin.close()

        # Small fetch by name.
        quiet(sim)
        sim.stats(reset=True)
        t0 = time.monotonic()
        r = client_ns.run(["curl", "-sS", "--max-time", "120", "--socks5-hostname", "127.0.0.1:1080",
                           topology.SITE_URL, "-o", "/dev/null"], timeout=150)
        wall = time.monotonic() - t0
        assert r.returncode == 0, r.stderr
        quiet(sim)
        c_msgs, g_msgs = sent(sim)
        rows.append(("small fetch (DNS + 1 KiB GET): messages client / gateway / total",
                     f"{c_msgs} / {g_msgs} / {c_msgs + g_msgs} in {wall:.1f} s", "<= 16"))


class LossRuns(harness.Harness):
    """`runs` fetches of LOSS_BYTES over `hops` hops with per-message loss `loss` on every link."""

    hops, loss, runs, prefix, limit = 1, 0.0, 1, "L", 200

    def runTest(self):
        n = self.hops + 1
        sim = self.sim(scenario=scenario(n, "chain"), extra=["--serial-prefix", self.prefix])
        spaces = [self.netns() for _ in range(n)]
        inet, _ = topology.internet(self, spaces[-1], LOSS_BYTES)
        logs = [os.path.join(self.tmp, f"n{i}.rx.jsonl") for i in range(n)]
        # From the gateway inwards, one at a time: hellos sent at once by radios hidden from each other
        # collide at the radio between them, and the next round is two minutes away.
        ring = []
        for i in reversed(range(n)):
            extra = {}
            if i == n - 1:
                extra = {"shareInternet": True, "wrap": topology.with_resolv_conf(self, topology.DNS4)}
            ring.insert(0, nodes.Node(self, sim, i, f"n{i}", ns=spaces[i], args=["--log", logs[i]], **extra))
            ring[0].up(timeout=60)
        client, gw = ring[0], ring[-1]
        client.wait(lambda s: s["gateway"] == gw.gid and len(s["peers"]) == n - 1, timeout=300,
                    what="the gateway")
        if self.loss:
            r = sim.control(cmd="topology", topology="chain", loss=self.loss)
            assert r.get("ok"), r
        self.results = []
        out = os.path.join(self.tmp, "loss.out")
        for _ in range(self.runs):
            quiet(sim, 2.0)
            marks = [wire.lines(p) for p in logs]
            if os.path.exists(out):
                os.unlink(out)
            t0 = time.monotonic()
            r = spaces[0].run(["curl", "-sS", "--max-time", str(self.limit), "--socks5", "127.0.0.1:1080",
                               f"http://{WEB4}/file.bin", "-o", out], timeout=self.limit + 30)
            wall = time.monotonic() - t0
            got = os.path.getsize(out) if os.path.exists(out) else 0
            quiet(sim, 2.0)
            from_gw = wire.read(logs[0], gw.gid, marks[0])
            from_client = wire.read(logs[-1], client.gid, marks[-1])
            self.results.append({"completed": r.returncode == 0 and got == LOSS_BYTES, "seconds": round(wall, 1),
                                 "bytes": got, "duplicates": duplicates(from_gw) + duplicates(from_client),
                                 "resent": resent(from_gw) + resent(from_client),
                                 "silence": silence(from_gw, from_client)})


def run_case(case):
    """Runs one Harness case in this process; returns it after its clean-up."""
    case.setUp()
    try:
        case.runTest()
    finally:
        case.doCleanups()
    return case


def loss_child(argv):
    """--loss HOPS LOSS RUNS PREFIX: prints the results of one set of loss runs as JSON."""
    c = LossRuns()
    c.hops, c.loss, c.runs, c.prefix = int(argv[0]), float(argv[1]), int(argv[2]), argv[3]
    c.limit = int(os.environ.get("AIRTIME_LOSS_MAX", "200"))
    print(json.dumps(run_case(c).results))


def loss_table(builds):
    """Every (hops, loss, build) set of runs at once, each in processes of its own; prints the table."""
    runs = int(os.environ.get("AIRTIME_LOSS_RUNS", "10"))
    jobs = []
    for label, node in builds:
        for hops in (1, 2):
            for loss in (0.0,) + LOSSES:
                # Lossy runs are split over two meshes so the slow ones finish in time.
                split = [runs - runs // 2, runs // 2] if loss else [3]
                for part, k in enumerate(split):
                    prefix = f"{label[0].upper()}{hops}{int(loss * 100)}{part}"
                    env = dict(os.environ, AIRTIME_NODE=node)
                    p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--loss", str(hops), str(loss),
                                          str(k), prefix], env=env, stdout=subprocess.PIPE, text=True)
                    jobs.append(((label, hops, loss), p))
    results = {}
    for key, p in jobs:
        out, _ = p.communicate()
        lines = [line for line in out.splitlines() if line.startswith("[")]
        assert p.returncode == 0 and lines, f"loss runs {key} failed"
        results.setdefault(key, []).extend(json.loads(lines[-1]))
    print(f"\n{LOSS_BYTES} bytes over HTTP, per-message loss on every link; median over the runs, completed "
          "or not (an unfinished run counts its time limit):\n")
    print("| Hops | Loss | Build | Completed | Median time | Against lossless | Longest silence (median / max) "
          "| Segments resent / sent without need |\n|---|---|---|---|---|---|---|---|")
    for hops in (1, 2):
        for loss in (0.0,) + LOSSES:
            for label, _ in builds:
                rs = results[(label, hops, loss)]
                base = statistics.median(r["seconds"] for r in results[(label, hops, 0.0)])
                med = statistics.median(r["seconds"] for r in rs)
                done = sum(r["completed"] for r in rs)
                sil = [r["silence"] for r in rs]
                print(f"| {hops} | {loss:.0%} | {label} | {done} / {len(rs)} | {med:.1f} s | {med / base:.2f} | "
                      f"{statistics.median(sil)} / {max(sil)} s | {sum(r['resent'] for r in rs)} / "
                      f"{sum(r['duplicates'] for r in rs)} |")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--loss":
        harness.KESTLE_RADIO = os.environ.get("AIRTIME_NODE", harness.KESTLE_RADIO)
        loss_child(sys.argv[2:])
        return
    if os.geteuid() != 0:
        print("airtime: skipped, needs root (network namespaces)")
        return
    builds = []
    for entry in filter(None, os.environ.get("AIRTIME_BEFORE", "").split(",")):
        label, _, folder = entry.rpartition("=")
        builds.append((label or "before", os.path.join(folder, "cmd", "kestle-radio", "kestle-radio")))
    builds.append(("after", harness.KESTLE_RADIO))
    parts = os.environ.get("AIRTIME_PARTS", "main,loss").split(",")
    if "main" in parts:
        tables = []
        for label, node in builds:
            harness.KESTLE_RADIO = node
            tables.append(run_case(Bench()).rows)
        print("\n| Measure | " + " | ".join(label for label, _ in builds) + " | Goal |")
        print("|---|" + "---|" * len(builds) + "---|")
        for i, (what, _, goal) in enumerate(tables[0]):
            print(f"| {what} | " + " | ".join(str(t[i][1]) for t in tables) + f" | {goal} |")
    if "loss" in parts:
        loss_table(builds)


if __name__ == "__main__":
    main()
