"""Whole nodes end to end: `kestle-radio run` processes on the simulated radios, each in a network
namespace of its own, reached by real clients through their SOCKS5 proxies.

The "Internet" is one more namespace with a web server and dnsmasq at documentation addresses; the
only routes anywhere lead between the test's own namespaces, so no packet leaves the machine."""
import hashlib
import json
import os
import signal
import socket
import struct
import subprocess

import harness
import nodes

WEB4, DNS4, GW4 = "198.51.100.80", "198.51.100.53", "198.51.100.1"
WEB6, GW6 = "2001:db8::80", "2001:db8::1"
SITE = "www.example.test"


def payload(n, seed):
    """n bytes that differ from run to run and are easy to check."""
    out = b""
    while len(out) < n:
        out += hashlib.sha256(f"{seed}:{len(out)}".encode()).digest()
    return out[:n]


def dns_query(name, qid=0x4B52):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack(">HH", 1, 1)


# Runs inside a node's namespace: one DNS query over SOCKS5 UDP ASSOCIATE; prints the answer in hex.
UDP_CLIENT = r"""
import socket, struct, sys
proxy, server, query = ("127.0.0.1", 1080), sys.argv[1], bytes.fromhex(sys.argv[2])
ctl = socket.create_connection(proxy, timeout=10)
ctl.sendall(b"\x05\x01\x00")
assert ctl.recv(2) == b"\x05\x00"
ctl.sendall(b"\x05\x03\x00\x01" + bytes(4) + bytes(2))
rep = ctl.recv(10)
assert rep[:2] == b"\x05\x00", rep
relay = (socket.inet_ntoa(rep[4:8]), struct.unpack(">H", rep[8:10])[0])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(15)
header = b"\x00\x00\x00\x01" + socket.inet_aton(server) + struct.pack(">H", 53)
for attempt in range(4):
    u.sendto(header + query, relay)
    try:
        data, _ = u.recvfrom(2048)
        break
    except socket.timeout:
        continue
else:
    sys.exit("no answer")
assert data[:10] == header, data[:10]
print(data[10:].hex())
"""


# Runs inside a node's namespace: a line-echo service with a banner, as an SSH server greets first.
ECHO_SERVER = r"""
import socket, sys, threading
srv = socket.create_server(("::", int(sys.argv[1])), family=socket.AF_INET6, dualstack_ipv6=True)
def serve(c):
    with c:
        c.sendall(b"SSH-2.0-kestle-test\r\n")
        f = c.makefile("rb")
        for line in f:
            c.sendall(line.upper())
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""

# Runs inside a node's namespace: a SOCKS5 CONNECT by name, then a line exchange after the banner.
ECHO_CLIENT = r"""
import socket, struct, sys
host, port, lines = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
c = socket.create_connection(("127.0.0.1", 1080), timeout=60)
c.sendall(b"\x05\x01\x00")
assert c.recv(2) == b"\x05\x00"
c.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host.encode() + struct.pack(">H", port))
rep = c.recv(4)
assert rep[:2] == b"\x05\x00", rep
c.recv(18 if rep[3] == 4 else 6)
f = c.makefile("rb")
print(f.readline().decode().strip())
for line in lines:
    c.sendall(line.encode() + b"\n")
    print(f.readline().decode().strip())
"""


class NodeTest(harness.Harness):
    def setUp(self):
        harness.require_root("network namespaces and links under /dev/serial/by-id")
        super().setUp()

    def veth(self, a, b, addrs_a, addrs_b):
        """A veth pair between namespaces a and b with the given addresses (CIDR) on each side."""
        tag = f"{os.getpid() % 10000}{len(self._undo)}"
        ia, ib = f"ka{tag}"[:15], f"kb{tag}"[:15]
        r = harness.run(["ip", "link", "add", ia, "netns", a.name, "type", "veth", "peer", "name", ib, "netns", b.name])
        self.assertEqual(r.returncode, 0, r.stderr)  # the pair goes with either namespace
        for ns, ifname, addrs in ((a, ia, addrs_a), (b, ib, addrs_b)):
            for addr in addrs:
                self.assertEqual(ns.run(["ip", "addr", "add", addr, "dev", ifname, "nodad"] if ":" in addr
                                        else ["ip", "addr", "add", addr, "dev", ifname]).returncode, 0)
            self.assertEqual(ns.run(["ip", "link", "set", ifname, "up"]).returncode, 0)

    def internet(self, gateway_ns):
        """The namespace standing for the Internet, linked to the gateway's; a web server and dnsmasq."""
        inet = self.netns()
        self.veth(gateway_ns, inet, [f"{GW4}/24", f"{GW6}/64"], [f"{WEB4}/24", f"{DNS4}/24", f"{WEB6}/64"])
        site = os.path.join(self.tmp, "site")
        os.makedirs(site)
        body = payload(3000, self.tmp)
        with open(os.path.join(site, "file.bin"), "wb") as f:
            f.write(body)
        inet.spawn(["python3", "-m", "http.server", "--bind", WEB4, "--directory", site, "80"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        inet.spawn(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                    "--pid-file=", "--user=root", "--bind-interfaces", f"--listen-address={DNS4}", "--port=53",
                    f"--host-record={SITE},{WEB4}"], stderr=subprocess.DEVNULL)
        for addr, port in ((WEB4, 80), (DNS4, 53)):
            harness.wait_for(lambda: inet.run(["python3", "-c", f"import socket; socket.create_connection(('{addr}', {port}), 1)"]).returncode == 0,
                             timeout=15, what=f"{addr}:{port} in the Internet namespace")
        return inet, body

    def with_resolv_conf(self, nameserver):
        """A command wrapper: the program sees a test resolv.conf, bind-mounted in a private mount namespace."""
        path = os.path.join(self.tmp, "resolv.conf")
        with open(path, "w") as f:
            f.write(f"# test\nnameserver {nameserver}\n")
        return lambda cmd: ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            f'mount --bind "{path}" /etc/resolv.conf && exec "$@"', "sh", *cmd]

    def test_two_nodes_reach_a_native_service_by_name_and_address(self):
        sim = self.sim(scenario=nodes.scenario(2))
        server_ns, client_ns = self.netns(), self.netns()
        server = nodes.Node(self, sim, 0, "server", ns=server_ns, nativeInterface=True)
        client = nodes.Node(self, sim, 1, "client", ns=client_ns)
        s = server.up(peers=1)
        self.assertTrue(s["interfaceName"].startswith("kestle"), s)
        client.up(peers=1)

        site = os.path.join(self.tmp, "site")
        os.makedirs(site)
        body = payload(4000, self.tmp)
        with open(os.path.join(site, "file.bin"), "wb") as f:
            f.write(body)
        server_ns.spawn(["python3", "-m", "http.server", "--bind", "::", "--directory", site, "80"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server_ns.spawn(["python3", "-c", ECHO_SERVER, "22"], stdout=subprocess.DEVNULL)
        for port in (80, 22):
            harness.wait_for(lambda: server_ns.run(["python3", "-c", f"import socket; socket.create_connection(('::1', {port}), 1)"]).returncode == 0,
                             timeout=15, what=f"port {port} on the server node")

        for what, url in (("IPv6 by name", "http://server.mesh/file.bin"),
                          ("IPv4 by address", f"http://{s['ipv4']}/file.bin")):
            with self.subTest(what):
                out = os.path.join(self.tmp, "fetched.bin")
                r = client_ns.run(["curl", "-sS", "--max-time", "120", "--socks5-hostname", "127.0.0.1:1080", url,
                                   "-o", out], timeout=150)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), body)
                os.remove(out)

        r = client_ns.run(["python3", "-c", ECHO_CLIENT, f"{s['dnsName']}", "22", "hello", "mesh"], timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), ["SSH-2.0-kestle-test", "HELLO", "MESH"])

        server.proc.send_signal(signal.SIGTERM)
        code, _ = server.finish()
        self.assertEqual(code, 0, server.stderr())
        self.assertEqual(server.statuses[-1]["interfaceName"], "")
        self.assertNotIn(s["interfaceName"], server_ns.run(["ip", "-o", "link"]).stdout, "the interface is gone")

    def test_chain_reaches_the_internet_through_a_sharing_node(self):
        sim = self.sim(scenario=nodes.scenario(3, topology="chain"))
        near_ns, mid_ns, gw_ns = self.netns(), self.netns(), self.netns()
        inet, body = self.internet(gw_ns)
        near = nodes.Node(self, sim, 0, "near", ns=near_ns)
        mid = nodes.Node(self, sim, 1, "mid", ns=mid_ns)
        gw = nodes.Node(self, sim, 2, "gw", ns=gw_ns, shareInternet=True, wrap=self.with_resolv_conf(DNS4))
        mid.up(peers=2)
        gw.up(peers=2)
        s = near.wait(lambda s: len(s["peers"]) == 2 and s["gateway"] == gw.gid, timeout=30,
                      what="both peers and the gateway")
        self.assertEqual({p["name"]: p["hops"] for p in s["peers"]}, {"mid": 1, "gw": 2})

        # A fetch by host name over two hops: the name is resolved through the gateway.
        out = os.path.join(self.tmp, "fetched.bin")
        r = near_ns.run(["curl", "-sS", "--max-time", "120", "--socks5-hostname", "127.0.0.1:1080",
                         f"http://{SITE}/file.bin", "-o", out], timeout=150)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), body)

        # A DNS query through the near node's UDP relay, answered by the Internet's dnsmasq.
        r = near_ns.run(["python3", "-c", UDP_CLIENT, DNS4, dns_query(SITE).hex()], timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        answer = bytes.fromhex(r.stdout.strip())
        self.assertEqual(answer[:2], b"\x4b\x52")
        self.assertEqual(struct.unpack(">H", answer[6:8])[0], 1, "one answer record")
        self.assertTrue(answer.endswith(socket.inet_aton(WEB4)), answer.hex())

        s = near.wait(lambda s: s["txIP"] > 0 and s["rxIP"] > 0, timeout=5)
        self.assertEqual(s["sendFailures"], 0)


if __name__ == "__main__":
    harness.main()
