"""The demo: three `kestle-radio run` nodes on simulated radios in a chain, each in its own network
namespace, the far one sharing a namespace that stands for the Internet. The near node fetches a page
by host name over two hops through its SOCKS5 proxy and reaches the middle node's native interface
by its .mesh name. Run by scripts/demo.sh; the namespace set-up is the end-to-end tests' own."""
import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
import topology  # noqa: E402

PROXY = "127.0.0.1:1080"
MID_PAGE = b"hello from mid, over its native interface\n"


def say(text=""):
    print(text, flush=True)


def show_peers(name, status):
    say(f"  {name} ({status['dnsName']}, {status['ipv4']}, {status['ipv6']}) state {status['state']}")
    for p in status["peers"]:
        gw = "  gateway" if p["gid"] == status["gateway"] else ("  shares Internet" if p["internet"] else "")
        say(f"    peer {p['name']:<5} {p['dnsName']:<10} {p['ipv4']:<15} hops {p['hops']}{gw}")


def show_counters(chain):
    say("node counters (frames and IP packets sent/received over the radio):")
    for name, node in (("near", chain.near), ("mid", chain.mid), ("gw", chain.gw)):
        s = node.latest()
        say(f"  {name:<5} txFrames {s['txFrames']:>4}  rxFrames {s['rxFrames']:>4}  txIP {s['txIP']:>4}"
            f"  rxIP {s['rxIP']:>4}  retries {s['sendRetries']:>3}  failures {s['sendFailures']}")
    say("radio counters (from the simulator):")
    for i, r in enumerate(chain.sim.stats()["radios"]):
        say(f"  radio {i}  sent {r['sent']:>4}  transmitted {r['transmitted']:>4}  relayed {r['relayed']:>4}"
            f"  delivered {r['delivered']:>4}  air time {r['airTimeMS'] / 1000:.1f} s")


def curl(ns, url, out):
    t0 = time.monotonic()
    r = ns.run(["curl", "-sS", "--max-time", "120", "--socks5-hostname", PROXY, url, "-o", out], timeout=150)
    return r, time.monotonic() - t0


def demo(h, keep):
    say("# three radios in a chain: near - mid - gw; gw shares the Internet (198.51.100.0/24, 2001:db8::/32)")
    chain = topology.Chain(h, mid_native=True)
    say("peer tables:")
    show_peers("near", chain.near_status)
    show_peers("mid", chain.mid_status)

    # A page on the middle node, reached over its native interface.
    topology.serve_files(h, chain.mid_ns, "::", {"index.html": MID_PAGE})

    say(f"\n$ curl --socks5-hostname {PROXY} {topology.SITE_URL}    # on near: two hops to the Internet")
    out = os.path.join(h.tmp, "fetched.bin")
    r, took = curl(chain.near_ns, topology.SITE_URL, out)
    if r.returncode != 0:
        raise SystemExit(f"the fetch failed: {r.stderr.strip()}")
    with open(out, "rb") as f:
        got = f.read()
    if got != chain.body:
        raise SystemExit("the fetched page differs from the one served")
    say(f"  {len(got)} bytes in {took:.1f} s, identical to the page the Internet serves")

    say(f"\n$ curl --socks5-hostname {PROXY} http://mid.mesh/index.html    # on near: one hop")
    r, took = curl(chain.near_ns, "http://mid.mesh/index.html", out)
    if r.returncode != 0:
        raise SystemExit(f"the fetch failed: {r.stderr.strip()}")
    with open(out, "rb") as f:
        say(f"  {f.read().decode().strip()!r} in {took:.1f} s")
    say()
    show_counters(chain)
    if not keep:
        return chain

    near, mid = chain.near_ns.name, chain.mid_ns.name
    say(f"""
The mesh keeps running. Try:
  ip netns exec {near} curl --socks5-hostname {PROXY} {topology.SITE_URL} -o /dev/null -w '%{{size_download}} bytes\\n'
  ip netns exec {near} curl --socks5-hostname {PROXY} http://mid.mesh/index.html
  ip netns exec {mid} ip addr show {chain.mid_status['interfaceName']}
  tail -f {chain.near.err_path}                                     # near's errors, if any
  python3 -c 'import json,socket; s=socket.socket(socket.AF_UNIX); s.connect("{chain.sim.control_path}"); s.sendall(b"{{\\"cmd\\":\\"stats\\"}}\\n"); print(s.makefile().readline())'
Tear it down: scripts/demo.sh --down   (or kill {os.getpid()})""")
    return chain


def interrupt(*_):
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--pidfile")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("the demo needs root: network namespaces and links under /dev/serial/by-id")
    signal.signal(signal.SIGTERM, interrupt)
    h = harness.Harness()
    h.setUp()
    try:
        chain = demo(h, args.keep)
        if args.keep:
            if args.pidfile:
                with open(args.pidfile, "w") as f:
                    f.write(f"{os.getpid()}\n")
            say("READY")
            while True:  # the status lines are read and dropped as they come
                time.sleep(5)
                for node in (chain.near, chain.mid, chain.gw):
                    node.lines.pending()
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        h.doCleanups()
        if args.pidfile and os.path.exists(args.pidfile):
            os.remove(args.pidfile)
        say("mesh removed")


if __name__ == "__main__":
    main()
