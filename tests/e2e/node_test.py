"""Whole nodes end to end: `kestle-radio run` processes on the simulated radios, each in a network
namespace of its own, reached by real clients through their SOCKS5 proxies.

The "Internet" is one more namespace with a web server and dnsmasq at documentation addresses; the
only routes anywhere lead between the test's own namespaces, so no packet leaves the machine."""
import os
import signal
import socket
import struct
import subprocess

import harness
import nodes
import topology
from topology import DNS4, GW4, GW6, SITE, WEB4, payload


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


# Runs inside a node's namespace: one SOCKS5 CONNECT per argument (host and port); prints each reply
# code, or "timeout" when none came within 20 seconds.
CONNECT_CODES = r"""
import ipaddress, socket, struct, sys
for target in sys.argv[1:]:
    host, port = target.rsplit(":", 1)
    host = host.strip("[]")
    ip = ipaddress.ip_address(host)
    atyp = b"\x01" if ip.version == 4 else b"\x04"
    c = socket.create_connection(("127.0.0.1", 1080), timeout=20)
    c.sendall(b"\x05\x01\x00")
    assert c.recv(2) == b"\x05\x00"
    c.sendall(b"\x05\x01\x00" + atyp + ip.packed + struct.pack(">H", int(port)))
    try:
        print(c.recv(2)[1])
    except socket.timeout:
        print("timeout")
    c.close()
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

    def test_two_nodes_reach_a_native_service_by_name_and_address(self):
        sim = self.sim(scenario=nodes.scenario(2))
        server_ns, client_ns = self.netns(), self.netns()
        server = nodes.Node(self, sim, 0, "server", ns=server_ns, nativeInterface=True)
        client = nodes.Node(self, sim, 1, "client", ns=client_ns)
        s = server.up(peers=1)
        self.assertTrue(s["interfaceName"].startswith("kestle"), s)
        client.up(peers=1)

        body = payload(4000, self.tmp)
        topology.serve_files(self, server_ns, "::", {"file.bin": body})
        server_ns.spawn(["python3", "-c", ECHO_SERVER, "22"], stdout=subprocess.DEVNULL)
        topology.wait_port(server_ns, "::1", 22)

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
        chain = topology.Chain(self)
        near, near_ns, body = chain.near, chain.near_ns, chain.body
        self.assertEqual({p["name"]: p["hops"] for p in chain.near_status["peers"]}, {"mid": 1, "gw": 2})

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

        # What the gateway will not reach is refused at once (reply 0x04 as for any failed dial, no
        # connect timeout): classes no mesh node carries are refused by the near node itself, private
        # addresses and the gateway host's own addresses by the gateway, whose service sees nothing.
        topology.serve_files(self, chain.gw_ns, "::", {"private.txt": b"host only"}, port=8080)
        targets = ["127.0.0.1:8080", "[::1]:8080", "0.0.0.0:8080", "169.254.1.1:8080", "[fe80::1]:8080",
                   "224.0.0.1:8080", "255.255.255.255:8080", "[::127.0.0.1]:8080", "10.1.2.3:8080",
                   f"{GW4}:8080", f"[{GW6}]:8080", f"[::ffff:{GW4}]:8080"]
        r = near_ns.run(["python3", "-c", CONNECT_CODES, *targets], timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(dict(zip(targets, r.stdout.split())), {t: "4" for t in targets})


if __name__ == "__main__":
    harness.main()
