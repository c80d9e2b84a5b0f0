/*
 * Simulates the air between radios as a discrete-event queue. Submit parses a send command into a
 * shared Packet queued at the radio, and startTransmission puts the queue head on the air and
 * schedules its end. endTransmission rolls each outgoing link's loss, duplication, corruption and
 * delay and schedules arrivals, and arrive hands the packet to the driver and queues relays.
 * Submit and SetPowered first run Advance, so earlier events happen under the old state. Links are
 * only marked down, never erased, so their statistics and random sequences persist.
 */
#include "internal/radiosim/mesh.h"

#include <algorithm>

namespace radiosim {

using kestle::LoadBE;
using nlohmann::ordered_json;

namespace {

constexpr uint8_t kTagAddress = 0x06;
constexpr uint8_t kTagPayload = 0x05;
constexpr uint8_t kTagHopLimit = 0x22;
constexpr uint8_t kTagHopCount = 0x20;
constexpr size_t kSeenMemory = 65536;  // message ids a radio remembers to drop copies from other paths

// Mixes a 64-bit value so that neighbouring link keys give unrelated seeds.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

double Millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

std::optional<Channel> ParseChannel(std::string_view name) {
  if (name == "radio") return Channel::PerRadio;
  if (name == "shared") return Channel::Shared;
  return std::nullopt;
}

const char* ChannelName(Channel c) { return c == Channel::Shared ? "shared" : "radio"; }

// Walks tag, length, value records: the hop limit record is consumed, every other record is copied
// in order into records, and a later address or hop limit overrides an earlier one.
std::optional<SendHeader> ParseSend(ByteView m) {
  SendHeader h;
  bool have_address = false, have_limit = false;
  for (size_t i = 0; i < m.size();) {
    // Rejects a record whose header or value runs past the end.
    if (m.size() - i < 2 || m.size() - i - 2 < m[i + 1]) return std::nullopt;
    uint8_t tag = m[i];
    ByteView v = m.subspan(i + 2, m[i + 1]);
    if (tag == kTagHopLimit) {
      if (v.size() != 1) return std::nullopt;
      h.hop_limit = v[0];
      have_limit = true;
    } else {
      if (tag == kTagAddress) {
        if (v.empty()) return std::nullopt;
        // Formats 0 and 1 carry a nonzero big-endian address in bytes 3-8 of a 10-byte value;
        // format 2 with three bytes is broadcast.
        if (v[0] == 0 || v[0] == 1) {
          if (v.size() != 10) return std::nullopt;
          h.destination = LoadBE(v.subspan(3, 6));
          if (h.destination == 0) return std::nullopt;
        } else if (v[0] == 2 && v.size() == 3) {
          h.destination = 0;
        } else {
          return std::nullopt;
        }
        have_address = true;
      }
      // The offset is where this value will start in records, past tag, length and 22 header
      // bytes. Example: with 12 bytes kept and a 40-byte value, body is (36, 18).
      if (tag == kTagPayload && v.size() >= 24 && v[0] == 0xFB && v[1] == 0x10)
        h.body = {h.records.size() + 2 + 22, v.size() - 22};  // the data and its checksum, after the header
      h.records.insert(h.records.end(), m.begin() + static_cast<long>(i),
                       m.begin() + static_cast<long>(i + 2 + v.size()));
    }
    i += 2 + v.size();
  }
  if (!have_address || !have_limit || h.hop_limit < 1 || h.hop_limit > 15) return std::nullopt;
  return h;
}

Mesh::Mesh(size_t radios, uint64_t seed) : seed_(seed), radios_(radios) {}

std::mt19937_64 Mesh::linkRandom(size_t from, size_t to) const {
  // Each directed link's sequence depends only on the seed and the pair, not on when the link was
  // created.
  return std::mt19937_64(SplitMix(seed_ ^ SplitMix((static_cast<uint64_t>(from) << 32) | to)));
}

void Mesh::Reseed(uint64_t seed) {
  seed_ = seed;
  // Down links are reseeded too; statistics are kept.
  for (auto& [key, l] : links_) l.rng = linkRandom(key.first, key.second);
}

void Mesh::SetAirTime(size_t radio, AirTime a) { radios_.at(radio).air = a; }

void Mesh::SetLink(size_t from, size_t to, LinkParams p) {
  // Unknown radios and self links are ignored without error.
  if (from >= radios_.size() || to >= radios_.size() || from == to) return;
  auto [it, added] = links_.try_emplace({from, to});
  if (added) it->second.rng = linkRandom(from, to);
  it->second.params = p;
  it->second.up = true;
}

void Mesh::RemoveLink(size_t from, size_t to) {
  // The entry stays, so StatsOf still answers and a later SetLink resumes it.
  if (auto it = links_.find({from, to}); it != links_.end()) it->second.up = false;
}

void Mesh::RemoveAllLinks() {
  for (auto& [key, l] : links_) l.up = false;
}

std::optional<LinkParams> Mesh::Link(size_t from, size_t to) const {
  auto it = links_.find({from, to});
  if (it == links_.end() || !it->second.up) return std::nullopt;
  return it->second.params;
}

const Mesh::LinkStats* Mesh::StatsOf(size_t from, size_t to) const {
  auto it = links_.find({from, to});
  // Down links still answer; the pointer stays valid for the Mesh's life since entries are never
  // erased.
  return it == links_.end() ? nullptr : &it->second.stats;
}

void Mesh::SetPowered(size_t radio, bool on, TimePoint now) {
  Advance(now);
  Radio& r = radios_.at(radio);
  if (r.powered == on) return;
  r.powered = on;
  // Power-on only sets the flag; the identity stays 0 until SetIdentity.
  if (on) return;
  for (const auto& q : r.queue) {
    ++r.stats.dropped;
    r.stats.dropped_bytes += q.packet->records.size() + 3;
  }
  r.queue.clear();
  r.identity = 0;
  // The pending end event no longer matches, so an interrupted transmission produces no arrivals.
  ++r.generation;
  if (r.waiting) std::erase(waiting_, radio);
  r.waiting = false;
  if (std::exchange(r.on_air, false) && channel_ == Channel::Shared) {
    finishOnAir(radio, now);  // the rest of its transmission never goes out
    takeTurns(now);
  }
}

bool Mesh::markSeen(Radio& r, uint64_t id) {
  // Holds 65536 ids; an id older than that arrives as new again.
  if (!r.seen.insert(id).second) return false;
  r.seen_order.push_back(id);
  if (r.seen_order.size() > kSeenMemory) {
    r.seen.erase(r.seen_order.front());
    r.seen_order.pop_front();
  }
  return true;
}

Mesh::Submitted Mesh::Submit(size_t radio, ByteView message, TimePoint now) {
  Advance(now);
  Radio& r = radios_.at(radio);
  if (!r.powered) return Submitted::Off;
  auto h = ParseSend(message);
  if (!h) {
    ++r.stats.invalid;
    return Submitted::Invalid;
  }
  // The queue limit counts the message on the air.
  if (r.queue.size() >= r.air.queue) {
    ++r.stats.busy;
    return Submitted::Busy;
  }
  auto p = std::make_shared<Packet>(Packet{next_id_++, h->destination, h->hop_limit, std::move(h->records), h->body});
  // The origin marks its own id, so copies relayed back are neither delivered nor relayed.
  markSeen(r, p->id);
  ++r.stats.sent;
  r.stats.sent_bytes += message.size();
  r.queue.push_back({p, 0});
  startTransmission(radio, now);
  return Submitted::Accepted;
}

void Mesh::enqueue(size_t radio, Queued q, TimePoint now) {
  Radio& r = radios_[radio];
  if (r.queue.size() >= r.air.queue) {
    ++r.stats.dropped;
    r.stats.dropped_bytes += q.packet->records.size() + 3;
    return;
  }
  ++r.stats.relayed;
  r.queue.push_back(std::move(q));
  startTransmission(radio, now);
}

void Mesh::schedule(Event e) {
  // The stamp makes events at one time pop in insertion order.
  e.order = next_order_++;
  events_.push(std::move(e));
}

bool Mesh::hears(size_t from, size_t to) const {
  auto it = links_.find({from, to});
  return it != links_.end() && it->second.up;
}

bool Mesh::channelBusy(size_t radio) const {
  for (size_t t = 0; t < radios_.size(); ++t)
    if (t != radio && radios_[t].on_air && hears(t, radio)) return true;
  return false;
}

// Whether the transmission of `from` over [start, end) is lost at `to`: another transmission that
// `to` hears overlaps it, or `to` was transmitting itself (a radio cannot receive while it sends).
bool Mesh::collided(size_t from, size_t to, TimePoint start, TimePoint end) const {
  for (const OnAir& o : air_)
    if (o.radio != from && o.start < end && o.end > start && (o.radio == to || hears(o.radio, to))) return true;
  return false;
}

void Mesh::finishOnAir(size_t radio, TimePoint end) {
  for (OnAir& o : air_)
    if (o.radio == radio && !o.done) {
      o.end = end;
      o.done = true;
    }
  // Only transmissions that may overlap one still in progress matter.
  std::optional<TimePoint> oldest;
  for (const OnAir& o : air_)
    if (!o.done && (!oldest || o.start < *oldest)) oldest = o.start;
  // A finished transmission is dropped once no transmission in progress started before its end;
  // with none in progress, all finished ones go.
  std::erase_if(air_, [&](const OnAir& o) { return o.done && (!oldest || o.end <= *oldest); });
}

// The channel may have become free: the radios in line start in turn, each unless it hears one of
// those that started before it.
void Mesh::takeTurns(TimePoint now) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const size_t w = *it;
    // A radio that still hears a transmitter keeps its place in line.
    if (channelBusy(w)) {
      ++it;
      continue;
    }
    it = waiting_.erase(it);
    radios_[w].waiting = false;
    startTransmission(w, now);
  }
}

void Mesh::startTransmission(size_t radio, TimePoint now) {
  Radio& r = radios_[radio];
  if (!r.powered || r.on_air || r.waiting || r.queue.empty()) return;
  // deferred counts each time the radio joins the line.
  if (channel_ == Channel::Shared && channelBusy(radio)) {
    r.waiting = true;
    ++r.stats.deferred;
    waiting_.push_back(radio);
    return;
  }
  r.on_air = true;
  const Queued& q = r.queue.front();
  size_t bytes = q.packet->records.size() + 3;  // the hop limit record goes on the air too
  // Example: with the defaults and 20 record bytes, 50 ms plus 23 ms gives 73 ms.
  Duration t = r.air.per_message + r.air.per_byte * static_cast<int64_t>(bytes);
  ++r.stats.transmitted;
  r.stats.transmitted_bytes += bytes;
  r.stats.air_time += t;
  if (channel_ == Channel::Shared) air_.push_back({radio, now, now + t, false});
  schedule(Event{now + t, 0, false, radio, radio, r.generation, q.packet, static_cast<uint8_t>(q.hops + 1), 1});
}

// Uses the top 53 bits, giving a uniform value in [0, 1).
double Mesh::draw(LinkState& l) { return static_cast<double>(l.rng() >> 11) * 0x1.0p-53; }

void Mesh::endTransmission(const Event& e) {
  Radio& r = radios_[e.radio];
  // Ignores end events from before a power-off.
  if (e.generation != r.generation || !r.on_air) return;
  r.queue.pop_front();
  r.on_air = false;
  const bool shared = channel_ == Channel::Shared;
  // Per-radio air keeps no OnAir entries, so start stays at the end time and only serves
  // shared-air collision checks.
  TimePoint start = e.at;
  for (const OnAir& o : air_)
    if (o.radio == e.radio && !o.done) start = o.start;
  size_t bytes = e.packet->records.size() + 3;
  // The map is ordered by pair, so this radio's outgoing links are contiguous.
  for (auto it = links_.lower_bound({e.radio, 0}); it != links_.end() && it->first.first == e.radio; ++it) {
    LinkState& l = it->second;
    if (!l.up) continue;
    // Every transmission draws the same five numbers, so a link's fate depends only on the sequence
    // of messages it carried: a seeded run repeats whatever else happens in the mesh.
    double lose = draw(l), dup = draw(l), cor = draw(l), reo = draw(l), delay = draw(l);
    ++l.stats.sent;
    l.stats.sent_bytes += bytes;
    // Collisions are checked before finishOnAir, so this transmission's entry still keeps
    // overlapping ones from being pruned.
    const bool collision = shared && collided(e.radio, it->first.second, start, e.at);
    if (collision) ++l.stats.collided;
    if (collision || lose < l.params.loss) {
      ++l.stats.dropped;
      l.stats.dropped_bytes += bytes;
      continue;
    }
    // Arrivals happen at the end time; arrive ignores generation.
    Event a{e.at, 0, true, it->first.second, e.radio, 0, e.packet, e.hops, 1};
    if (dup < l.params.duplicate) {
      ++l.stats.duplicated;
      a.copies = 2;
    }
    if (cor < l.params.corrupt) {
      ++l.stats.corrupted;
      // The copy leaves other links' packets intact; both duplicate copies carry the same flipped
      // bit.
      auto bad = std::make_shared<Packet>(*e.packet);
      auto [from, span] = bad->body.value_or(std::pair<size_t, size_t>{0, bad->records.size()});
      // Example: body (36, 18) gives 144 bits; bit 100 flips mask 0x10 of byte 48.
      size_t bit = static_cast<size_t>(l.rng() % (span * 8));
      bad->records[from + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      a.packet = std::move(bad);
    }
    if (reo < l.params.reorder && l.params.reorder_delay > Duration::zero()) {
      ++l.stats.delayed;
      // The held-back time is reorder_delay times the fifth draw.
      a.at += std::chrono::duration_cast<Duration>(l.params.reorder_delay * delay);
    }
    schedule(std::move(a));
  }
  if (shared) {
    finishOnAir(e.radio, e.at);
    takeTurns(e.at);  // those already in line go before this radio's next message
  }
  // On per-radio air the next queued message starts at once.
  startTransmission(e.radio, e.at);
}

void Mesh::arrive(const Event& e) {
  Radio& r = radios_[e.radio];
  size_t bytes = e.packet->records.size() + 3;
  auto link = links_.find({e.from, e.radio});
  // An off receiver neither delivers nor relays.
  if (!r.powered) {
    if (link != links_.end()) {
      ++link->second.stats.dropped;
      link->second.stats.dropped_bytes += bytes;
    }
    return;
  }
  if (link != links_.end()) {
    ++link->second.stats.delivered;
    link->second.stats.delivered_bytes += bytes;
  }
  // A copy already seen is counted on the link but neither delivered nor relayed.
  if (!markSeen(r, e.packet->id)) return;  // a copy that came another way
  const Packet& p = *e.packet;
  // A radio without identity gets only broadcasts.
  bool mine = p.destination != 0 && p.destination == r.identity;
  if (p.destination == 0 || mine) {
    Bytes raw = p.records;
    raw.insert(raw.end(), {kTagHopCount, 0x02, e.hops, 0x00});
    for (int i = 0; i < e.copies; ++i) {
      ++r.stats.delivered;
      r.stats.delivered_bytes += raw.size();
      deliveries_.push_back({e.radio, raw});
    }
  }
  // Broadcasts are delivered and relayed. Example: with hop limit 2, first-hop receivers relay and
  // second-hop receivers do not.
  if (!mine && e.hops < p.hop_limit) enqueue(e.radio, {e.packet, e.hops}, e.at);
}

void Mesh::Advance(TimePoint now) {
  // Arrivals scheduled while processing fall at or before now and run in the same call.
  while (!events_.empty() && events_.top().at <= now) {
    Event e = events_.top();
    events_.pop();
    if (e.arrival)
      arrive(e);
    else
      endTransmission(e);
  }
}

std::optional<TimePoint> Mesh::NextEvent() const {
  if (events_.empty()) return std::nullopt;
  return events_.top().at;
}

std::vector<Mesh::Delivery> Mesh::TakeDeliveries() { return std::exchange(deliveries_, {}); }

void Mesh::Undelivered(size_t radio, size_t bytes) {
  RadioStats& s = radios_.at(radio).stats;
  // Moves one delivery to dropped without letting the counters go below zero.
  if (s.delivered > 0) --s.delivered;
  s.delivered_bytes -= std::min<uint64_t>(s.delivered_bytes, bytes);
  ++s.dropped;
  s.dropped_bytes += bytes;
}

void Mesh::ResetStats() {
  // Only counters reset; queues, seen ids and random sequences are untouched.
  for (auto& r : radios_) r.stats = {};
  for (auto& [key, l] : links_) l.stats = {};
}

ordered_json Mesh::StatsJSON() const {
  ordered_json radios = ordered_json::array();
  for (size_t i = 0; i < radios_.size(); ++i) {
    const Radio& r = radios_[i];
    const RadioStats& s = r.stats;
    radios.push_back({{"radio", i},
                      {"identity", r.identity},
                      {"powered", r.powered},
                      {"queued", r.queue.size()},
                      {"sent", s.sent},
                      {"sentBytes", s.sent_bytes},
                      {"busy", s.busy},
                      {"invalid", s.invalid},
                      {"transmitted", s.transmitted},
                      {"transmittedBytes", s.transmitted_bytes},
                      {"airTimeMS", Millis(s.air_time)},
                      {"relayed", s.relayed},
                      {"deferred", s.deferred},
                      {"delivered", s.delivered},
                      {"deliveredBytes", s.delivered_bytes},
                      {"dropped", s.dropped},
                      {"droppedBytes", s.dropped_bytes}});
  }
  ordered_json links = ordered_json::array();
  for (const auto& [key, l] : links_) {
    const LinkStats& s = l.stats;
    links.push_back({{"from", key.first},
                     {"to", key.second},
                     {"up", l.up},
                     {"loss", l.params.loss},
                     {"duplicate", l.params.duplicate},
                     {"corrupt", l.params.corrupt},
                     {"reorder", l.params.reorder},
                     {"reorderMS", Millis(l.params.reorder_delay)},
                     {"sent", s.sent},
                     {"sentBytes", s.sent_bytes},
                     {"delivered", s.delivered},
                     {"deliveredBytes", s.delivered_bytes},
                     {"dropped", s.dropped},
                     {"droppedBytes", s.dropped_bytes},
                     {"duplicated", s.duplicated},
                     {"corrupted", s.corrupted},
                     {"delayed", s.delayed},
                     {"collided", s.collided}});
  }
  return {{"seed", seed_}, {"channel", ChannelName(channel_)}, {"radios", radios}, {"links", links}};
}

}  // namespace radiosim
