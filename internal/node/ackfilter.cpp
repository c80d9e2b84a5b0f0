#include "internal/node/ackfilter.h"

#include <algorithm>

namespace kestle::mesh {

namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10, kUrg = 0x20;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kOptionSACK = 5;
// A bare acknowledgement waits at most this many pacing intervals, and never longer than kMaxHold:
// long enough to meet the next segment of a bulk transfer at fast pacing (seven messages a segment).
// The round trip of a full segment (its seven messages, the hold, the acknowledgement's message)
// stays within kRoundTripBound, clear of the 5 s retransmission floor: at slow pacing the hold
// shrinks, and from 600 ms on nothing is held.
constexpr int kHoldIntervals = 15;
constexpr Duration kMaxHold = std::chrono::milliseconds(1500);
constexpr Duration kRoundTripBound = std::chrono::milliseconds(4500);
constexpr int kSegmentMessages = 8;  // a full segment and the acknowledgement
constexpr size_t kMaxFlows = 256;    // flows remembered; past it those with nothing held are forgotten

uint16_t BE16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t BE32(ByteView b, size_t at) { return static_cast<uint32_t>(LoadBE(b.subspan(at, 4))); }

// Whether the TCP options hold a SACK option; a malformed list counts as none.
bool HasSACK(ByteView opts) {
  for (size_t i = 0; i < opts.size();) {
    if (opts[i] == 0) return false;
    if (opts[i] == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= opts.size() || opts[i + 1] < 2) return false;
    if (opts[i] == kOptionSACK) return true;
    i += opts[i + 1];
  }
  return false;
}

}  // namespace

std::optional<tcpSegment> parseTCP(ByteView p) {
  tcpSegment s;
  ByteView t;
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    const size_t ihl = (p[0] & 0x0F) * 4u, total = BE16(p, 2);
    if (ihl < 20 || total < ihl || total > p.size() || p[9] != kProtoTCP || (BE16(p, 6) & 0x3FFF) != 0)
      return std::nullopt;
    s.flow[10] = s.flow[11] = 0xFF;  // IPv4-mapped, so both families share one key form
    std::copy_n(p.begin() + 12, 4, s.flow.begin() + 12);
    s.flow[26] = s.flow[27] = 0xFF;
    std::copy_n(p.begin() + 16, 4, s.flow.begin() + 28);
    t = p.subspan(ihl, total - ihl);
  } else if (p.size() >= 40 && p[0] >> 4 == 6) {
    const size_t len = BE16(p, 4);
    if (p[6] != kProtoTCP || 40 + len > p.size()) return std::nullopt;
    std::copy_n(p.begin() + 8, 32, s.flow.begin());
    t = p.subspan(40, len);
  } else {
    return std::nullopt;
  }
  if (t.size() < 20) return std::nullopt;
  const size_t off = (t[12] >> 4) * 4u;
  if (off < 20 || off > t.size()) return std::nullopt;
  std::copy_n(t.begin(), 4, s.flow.begin() + 32);
  s.seq = BE32(t, 4);
  s.ack = BE32(t, 8);
  s.flags = t[13];
  s.window = BE16(t, 14);
  s.payload = t.size() - off;
  s.sack = HasSACK(t.subspan(20, off - 20));
  return s;
}

ackFilter::ackFilter(Duration interval)
    : interval_(interval),
      hold_(std::clamp<Duration>(kRoundTripBound - interval * kSegmentMessages, Duration::zero(),
                                 std::min<Duration>(kMaxHold, interval * kHoldIntervals))) {}

void ackFilter::forgetIdle() {
  if (flows_.size() < kMaxFlows) return;
  std::erase_if(flows_, [](const auto& kv) { return !kv.second.held; });
}

void ackFilter::Enqueue(std::vector<transmission>& queue, ByteView packet, std::vector<transmission> frames, Time now) {
  const auto seg = parseTCP(packet);
  if (seg && seg->flags & kAck) {
    forgetIdle();
    flowState& f = flows_[seg->flow];
    const bool bare = seg->payload == 0 && !(seg->flags & (kSyn | kFin | kRst | kUrg));
    const bool advances = !f.seen || static_cast<int32_t>(seg->ack - f.ack) >= 0;
    const bool duplicate = bare && f.seen && seg->ack == f.ack && seg->window == f.window;
    const bool signal = duplicate || seg->sack;
    const bool reopens = f.seen && f.window == 0 && seg->window > 0;
    Time until = now + hold_;
    if (f.held) {
      auto it = std::find_if(queue.begin(), queue.end(),
                             [&](const transmission& t) { return t.Retries == 0 && t.Data == *f.held; });
      if (it != queue.end()) {
        // A segment with data replaces it only if it leaves no later than the held one would: its
        // first frame waits behind every frame already due.
        const auto due = std::count_if(queue.begin(), queue.end(), [&](const transmission& t) { return t.At <= now; });
        const bool soon = bare || now + interval_ * due <= it->At;
        if (advances && !signal && !(seg->flags & kRst) && soon) {
          until = it->At;
          queue.erase(it);
        } else {
          it->At = Time();  // it goes at once, ahead of this one
        }
      }
      f.held.reset();
    }
    if (bare && advances && !signal && !reopens && !f.recovering && frames.size() == 1) {
      frames[0].At = until;
      f.held = frames[0].Data;
    }
    if (signal) {
      f.recovering = true;
    } else if (advances && seg->ack != f.ack) {
      f.recovering = false;
    }
    if (advances) {
      f.seen = true;
      f.ack = seg->ack;
      f.window = seg->window;
    }
    if (seg->flags & kRst) flows_.erase(seg->flow);
  }
  for (transmission& t : frames) queue.push_back(std::move(t));
}

}  // namespace kestle::mesh
