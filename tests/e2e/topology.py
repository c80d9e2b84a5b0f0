"""Network topology shared by the end-to-end tests and the demo: veth pairs between namespaces, the
namespace standing for the Internet, a private resolv.conf, and a chain of nodes whose far end shares
the Internet.

Everything goes through a harness.Harness, which removes it again. The "Internet" holds a web server
and dnsmasq at documentation addresses; the only routes lead between the namespaces made here, so no
packet leaves the machine.

    chain = topology.Chain(h)        # three nodes in namespaces, the far one sharing the Internet
    chain.near_ns.run(["curl", "--socks5-hostname", "127.0.0.1:1080", topology.SITE_URL])
"""
import hashlib
import os
import subprocess

import harness
import nodes

WEB4, DNS4, GW4 = "198.51.100.80", "198.51.100.53", "198.51.100.1"
WEB6, GW6 = "2001:db8::80", "2001:db8::1"
SITE = "www.example.test"
SITE_URL = f"http://{SITE}/file.bin"


def payload(n, seed):
    """n bytes that differ from run to run and are easy to check."""
    out = b""
    while len(out) < n:
        out += hashlib.sha256(f"{seed}:{len(out)}".encode()).digest()
    return out[:n]


def veth(h, a, b, addrs_a, addrs_b):
    """A veth pair between namespaces a and b with the given addresses (CIDR) on each side."""
    tag = f"{os.getpid() % 10000}{len(h._undo)}"
    ia, ib = f"ka{tag}"[:15], f"kb{tag}"[:15]
    r = harness.run(["ip", "link", "add", ia, "netns", a.name, "type", "veth", "peer", "name", ib, "netns", b.name])
    if r.returncode != 0:  # the pair goes with either namespace
        raise AssertionError(f"veth {ia}/{ib}: {r.stderr.strip()}")
    for ns, ifname, addrs in ((a, ia, addrs_a), (b, ib, addrs_b)):
        for addr in addrs:
            cmd = ["ip", "addr", "add", addr, "dev", ifname] + (["nodad"] if ":" in addr else [])
            r = ns.run(cmd)
            if r.returncode != 0:
                raise AssertionError(f"{' '.join(cmd)}: {r.stderr.strip()}")
        ns.run(["ip", "link", "set", ifname, "up"])


def serve_files(h, ns, bind, files, port=80):
    """A web server in namespace ns serving `files` (name -> bytes); waits until it answers."""
    site = os.path.join(h.tmp, f"site-{ns.name}")
    os.makedirs(site)
    for name, body in files.items():
        with open(os.path.join(site, name), "wb") as f:
            f.write(body)
    ns.spawn(["python3", "-m", "http.server", "--bind", bind, "--directory", site, str(port)],
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(ns, "::1" if ":" in bind else bind, port)


def wait_port(ns, addr, port, timeout=15):
    harness.wait_for(lambda: ns.run(["python3", "-c", f"import socket; socket.create_connection(('{addr}', {port}), 1)"]).returncode == 0,
                     timeout=timeout, what=f"{addr}:{port} in namespace {ns.name}")


def internet(h, gateway_ns, size=3000):
    """The namespace standing for the Internet, linked to the gateway's; a web server and dnsmasq.
    Returns (namespace, the body of SITE_URL)."""
    inet = h.netns()
    veth(h, gateway_ns, inet, [f"{GW4}/24", f"{GW6}/64"], [f"{WEB4}/24", f"{DNS4}/24", f"{WEB6}/64"])
    body = payload(size, h.tmp)
    serve_files(h, inet, WEB4, {"file.bin": body})
    inet.spawn(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--pid-file=", "--user=root", "--bind-interfaces", f"--listen-address={DNS4}", "--port=53",
                f"--host-record={SITE},{WEB4}"], stderr=subprocess.DEVNULL)
    wait_port(inet, DNS4, 53)
    return inet, body


def with_resolv_conf(h, nameserver):
    """A command wrapper: the program sees a test resolv.conf, bind-mounted in a private mount namespace."""
    path = os.path.join(h.tmp, "resolv.conf")
    with open(path, "w") as f:
        f.write(f"# test\nnameserver {nameserver}\n")
    return lambda cmd: ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        f'mount --bind "{path}" /etc/resolv.conf && exec "$@"', "sh", *cmd]


class Chain:
    """Three nodes in a chain, each in its own namespace: near - mid - gw, the far one (gw) sharing
    the Internet namespace. `mid_native` gives the middle node its native interface. Returns once
    the near node sees both peers and the gateway."""

    def __init__(self, h, mid_native=False, size=3000, scenario=None):
        self.sim = h.sim(scenario=scenario or nodes.scenario(3, topology="chain"))
        self.near_ns, self.mid_ns, self.gw_ns = h.netns(), h.netns(), h.netns()
        self.inet, self.body = internet(h, self.gw_ns, size)
        self.near = nodes.Node(h, self.sim, 0, "near", ns=self.near_ns)
        extra = {"nativeInterface": True} if mid_native else {}
        self.mid = nodes.Node(h, self.sim, 1, "mid", ns=self.mid_ns, **extra)
        self.gw = nodes.Node(h, self.sim, 2, "gw", ns=self.gw_ns, shareInternet=True,
                             wrap=with_resolv_conf(h, DNS4))
        self.mid_status = self.mid.up(peers=2)
        self.gw.up(peers=2)
        self.near_status = self.near.wait(lambda s: len(s["peers"]) == 2 and s["gateway"] == self.gw.gid,
                                          timeout=30, what="both peers and the gateway")
