"""Reads a node's capture log (one JSON line per received radio message) back into what the messages
carried: hellos, and the IP packets their data frames make up, with the TCP segments inside. Used by
the air-time bench to see where messages go and to count TCP retransmissions on the wire, from the
outside of both stacks.
"""
import itertools
import json
import struct

DATA_WRAPPER = b"MD\x02"
BODY_MARKER = b"GIP\x01"


def tlv(raw):
    i, out = 0, {}
    while i + 2 <= len(raw):
        tag, n = raw[i], raw[i + 1]
        out.setdefault(tag, raw[i + 2:i + 2 + n])
        i += 2 + n
    return out


def message_data(raw):
    """The data a received message carries, or None."""
    p = tlv(raw).get(0x05)
    if not p or len(p) < 24 or p[:2] != b"\xfb\x10" or p[18:22] != BODY_MARKER:
        return None
    return p[22:-2]


def decompress(c):
    """Header fields of a compressed packet that the bench needs: (protocol, transport bytes)."""
    form = c[0]
    if form == 0x00:
        ip = c[1:]
        if ip[0] >> 4 == 6:
            return ip[6], ip[40:]
        return ip[9], ip[(ip[0] & 0x0F) * 4:]
    flags, i = c[1], 2
    proto = 17 if flags & 0x40 else c[i]
    i += 0 if flags & 0x40 else 1
    addr = 4 if form == 0x01 else 16
    i += (1 if form == 0x01 else 4) if flags & 0x04 else 0
    i += 1 if flags & 0x08 else 0
    if form == 0x01:
        i += (2 if flags & 0x10 else 0) + (2 if flags & 0x20 else 0)
    i += 0 if flags & 0x01 else addr
    i += 0 if flags & 0x02 else addr
    return proto, c[i:]


class Wire:
    """The messages one node received from one sender, in order of receipt."""

    def __init__(self):
        self.messages = 0   # messages from the sender
        self.hellos = 0     # of them, discovery hellos
        self.frames = []    # per completed packet: (frames it took, compressed length, protocol, transport)
        self.pending = {}   # packet id -> {offset: chunk}, counted frames
        self.times = []     # when each message was read (seconds)

    def feed(self, data, when=0):
        self.messages += 1
        self.times.append(when)
        if not data.startswith(DATA_WRAPPER):
            self.hellos += 1
            return
        f = data[len(DATA_WRAPPER):]
        if f[:2] != b"GI":
            return
        pid = struct.unpack(">I", f[3:7])[0]
        if f[2] == 3:
            parts, total = {0: f[11:]}, len(f) - 11
        else:
            off, total = struct.unpack(">HH", f[7:11])
            entry = self.pending.setdefault(pid, ({}, [0]))
            entry[0][off] = f[15:]
            entry[1][0] += 1
            parts = entry[0]
            if sum(len(p) for p in parts.values()) < total:
                return
            del self.pending[pid]
        c = b"".join(parts[k] for k in sorted(parts))
        proto, transport = decompress(c)
        self.frames.append((len(parts), len(c), proto, transport))

    def tcp(self):
        """TCP segments in order: (frames, compressed length, sequence space, flags, duplicate, resent).
        A duplicate carries only sequence space the receiver already had (a retransmission that was
        not needed); a resent segment starts before what had arrived but fills a gap (a loss repaired)."""
        base, got, top = {}, {}, {}  # per port pair: first sequence number, ranges received, highest end
        out = []
        for frames, clen, proto, t in self.frames:
            if proto != 6 or len(t) < 20:
                continue
            sport, dport, seq, _ack, off, fl = struct.unpack(">HHIIBB", t[:14])
            n = len(t) - (off >> 4) * 4 + (1 if fl & 0x03 else 0)  # SYN and FIN take a sequence number
            key, dup, resent = (sport, dport), False, False
            if n:
                b = base.setdefault(key, seq)
                lo = (seq - b) & 0xFFFFFFFF
                if lo >= 0x80000000:  # before the first segment seen: count from here
                    lo = 0
                hi = lo + n
                ranges = got.setdefault(key, [])
                dup = any(a <= lo and hi <= z for a, z in ranges)
                resent = not dup and lo < top.get(key, 0)
                ranges.append((lo, hi))
                ranges.sort()
                merged = []
                for a, z in ranges:
                    if merged and a <= merged[-1][1]:
                        merged[-1] = (merged[-1][0], max(merged[-1][1], z))
                    else:
                        merged.append((a, z))
                got[key] = merged
                top[key] = max(top.get(key, 0), hi)
            out.append((frames, clen, n, fl, dup, resent))
        return out


def lines(log):
    """Lines in the capture log so far: where a later read starts."""
    try:
        with open(log) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def read(log, sender, start=0):
    """The messages of `sender` (a GID) in the capture log at path `log`, from line `start` on."""
    w = Wire()
    with open(log) as f:
        for line in itertools.islice(f, start, None):
            entry = json.loads(line)
            raw = bytes.fromhex(entry["raw"])
            data = message_data(raw)
            p = tlv(raw).get(0x05)
            if data is None or struct.unpack(">Q", p[3:11])[0] != sender:
                continue
            w.feed(data, entry.get("time", 0))
    return w
