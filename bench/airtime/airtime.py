"""Air time: the radio messages two nodes send for typical traffic, counted by the simulator, beside
the least the traffic needs. A client node reaches the Internet namespace through a gateway node one
hop away (lossless link, pacing 100 ms).

    bulk         32 KiB fetched over HTTP: messages per node, the gateway's against ceil(B/182) + handshake,
                 wall time against messages x interval, IP packets the gateway sent; from the nodes'
                 capture logs, the TCP segments each side put on the air and those sent again
    interactive  one byte echoed over TCP, ten times, each after the line has gone quiet: messages per
                 round trip (least 2); then typed, a keystroke every 200 ms: messages per keystroke
    small fetch  DNS lookup + 1 KiB HTTP GET by host name: messages in all

AIRTIME_DEBUG=1 lists every TCP segment of the bulk and typed runs.
"""
import math
import os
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
KEYSTROKES = 10
TYPED = 30  # keystrokes typed without waiting for their echoes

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
TYPING_MS = 200


def sent(sim):
    return [r["sent"] for r in sim.stats()["radios"]]


def quiet(sim, seconds=1.0):
    """Waits until neither radio has sent for a while (the last ACKs and FINs are out)."""
    last, since = sent(sim), time.monotonic()
    while time.monotonic() - since < seconds:
        time.sleep(0.2)
        now = sent(sim)
        if now != last:
            last, since = now, time.monotonic()


def dump(from_gw, from_client):
    """With AIRTIME_DEBUG set: every TCP segment each side put on the air."""
    if not os.environ.get("AIRTIME_DEBUG"):
        return
    for name, w in (("gateway", from_gw), ("client", from_client)):
        print(name, "messages", w.messages, "hellos", w.hellos)
        for seg in w.tcp():
            print("  frames %d, compressed %d bytes, sequence space %d, flags %#x, retransmitted %s" % seg)


def summary(w):
    segs = w.tcp()
    data = [s for s in segs if s[2]]
    bare = [s for s in segs if not s[2]]
    return (f"{len(data)} ({sum(s[0] for s in data)}) / {len(bare)} ({sum(s[0] for s in bare)}), "
            f"{w.hellos}")


def retransmitted(w):
    return sum(1 for s in w.tcp() if s[4])


class Bench(harness.Harness):
    def runTest(self):
        sim = self.sim(scenario=nodes.scenario(2))
        client_ns, gw_ns = self.netns(), self.netns()
        inet, _ = topology.internet(self, gw_ns, 1024)
        bulk_dir = os.path.join(self.tmp, "site-" + inet.name)  # the Internet's web server serves it
        with open(os.path.join(bulk_dir, "bulk.bin"), "wb") as f:
            f.write(topology.payload(BULK, "bulk"))
        inet.spawn(["python3", "-c", ECHO_SERVER, WEB4])
        logs = {n: os.path.join(self.tmp, f"{n}.rx.jsonl") for n in ("client", "gw")}
        client = nodes.Node(self, sim, 0, "client", ns=client_ns, args=["--log", logs["client"]])
        gw = nodes.Node(self, sim, 1, "gw", ns=gw_ns, shareInternet=True, args=["--log", logs["gw"]],
                        wrap=topology.with_resolv_conf(self, topology.DNS4))
        gw.up(peers=1)
        client.wait(lambda s: s["gateway"] == gw.gid, timeout=30, what="the gateway")
        interval = client.config["intervalMS"] / 1000
        rows = []

        # Bulk.
        quiet(sim)
        sim.stats(reset=True)
        gw_before = gw.latest()
        marks = {n: wire.lines(path) for n, path in logs.items()}
        out = os.path.join(self.tmp, "bulk.out")
        t0 = time.monotonic()
        r = client_ns.run(["curl", "-sS", "--max-time", "300", "--socks5", "127.0.0.1:1080",
                           f"http://{WEB4}/bulk.bin", "-o", out, "-w", "%{size_header}"], timeout=320)
        wall = time.monotonic() - t0
        assert r.returncode == 0, r.stderr
        assert os.path.getsize(out) == BULK
        stream = BULK + int(r.stdout)
        quiet(sim)
        c_msgs, g_msgs = sent(sim)
        gw_after = gw.latest()
        limit = math.ceil(stream / DATA_PER_MESSAGE) + 2  # + SYN-ACK and FIN
        packets = gw_after["txIP"] - gw_before["txIP"]
        from_gw = wire.read(logs["client"], gw.gid, marks["client"])  # what the client heard of the gateway
        from_client = wire.read(logs["gw"], client.gid, marks["gw"])
        dump(from_gw, from_client)
        rows += [
            ("bulk: bytes from the gateway (body + HTTP header)", stream, ""),
            ("bulk: messages client / gateway", f"{c_msgs} / {g_msgs}", ""),
            ("bulk: gateway messages / limit ceil(B/182)+2", f"{g_msgs} / {limit} = {g_msgs / limit:.2f}", "<= 1.10"),
            ("bulk: wall time / (gateway messages x interval)",
             f"{wall:.1f} s / {g_msgs * interval:.1f} s = {wall / (g_msgs * interval):.2f}", "<= 1.25"),
            ("bulk: IP packets the gateway sent (send retries, failures)",
             f"{packets} ({gw_after['sendRetries'] - gw_before['sendRetries']}, "
             f"{gw_after['sendFailures'] - gw_before['sendFailures']})", ""),
            ("bulk: gateway's TCP segments on the air: with data / without (messages), hellos",
             summary(from_gw), ""),
            ("bulk: client's TCP segments on the air: with data / without (messages), hellos",
             summary(from_client), ""),
            ("bulk: TCP retransmissions on the air, gateway / client",
             f"{retransmitted(from_gw)} / {retransmitted(from_client)}", "none"),
        ]

        # Interactive.
        echo = harness.Interactive(self, client_ns.command(["python3", "-c", ECHO_CLIENT, WEB4]))
        assert echo.lines.next(60, "the echo connection").strip() == "connected"
        quiet(sim)
        sim.stats(reset=True)
        t0 = time.monotonic()
        for _ in range(KEYSTROKES):
            echo.proc.stdin.write("\n")
            echo.proc.stdin.flush()
            assert echo.lines.next(30, "the echo").strip() == "echoed"
            quiet(sim, 0.5)
        wall = time.monotonic() - t0
        total = sum(sent(sim))
        rows.append(("interactive: messages per echoed keystroke", f"{total / KEYSTROKES:.1f}", "limit 2"))
        echo.proc.stdin.close()

        typist = harness.Interactive(self, client_ns.command(
            ["python3", "-c", ECHO_TYPIST, WEB4, str(TYPED), str(TYPING_MS)]))
        assert typist.lines.next(60, "the typist's connection").strip() == "connected"
        quiet(sim)
        sim.stats(reset=True)
        marks = {n: wire.lines(path) for n, path in logs.items()}
        typist.proc.stdin.write("\n")
        typist.proc.stdin.flush()
        assert typist.lines.next(60, "the echoes").strip() == "echoed"
        quiet(sim)
        dump(wire.read(logs["client"], gw.gid, marks["client"]), wire.read(logs["gw"], client.gid, marks["gw"]))
        rows.append((f"interactive, typed (a keystroke every {TYPING_MS} ms): messages per keystroke",
                     f"{sum(sent(sim)) / TYPED:.2f}", "limit 2"))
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
                     f"{c_msgs} / {g_msgs} / {c_msgs + g_msgs} in {wall:.1f} s", ""))

        print("\n| Measure | Value | Goal |\n|---|---|---|")
        for what, value, goal in rows:
            print(f"| {what} | {value} | {goal} |")


def main():
    if os.geteuid() != 0:
        print("airtime: skipped, needs root (network namespaces)")
        return
    b = Bench()
    b.setUp()
    try:
        b.runTest()
    finally:
        b.doCleanups()


if __name__ == "__main__":
    main()
