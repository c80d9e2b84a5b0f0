// The air between simulated radios: which radios hear which, how long each transmission takes, what
// each link loses, duplicates, delays or corrupts, and how radios relay messages to their hop limit.
// The air is either one channel per radio (transmissions never meet) or one shared channel: a radio
// waits while it hears another transmit, then takes its turn, and two transmissions that overlap at a
// receiver that hears both (hidden terminals) are both lost there.
// Pure logic driven by the caller's clock: Submit and Advance take the current time, NextEvent says
// when something happens next, and TakeDeliveries hands out what radios received for their drivers.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/bytes.h"
#include "internal/base/context.h"

namespace radiosim {

using kestle::Bytes;
using kestle::ByteView;
using kestle::Duration;
using kestle::TimePoint;

// What one direction of a link does to the messages crossing it. Probabilities are 0..1.
struct LinkParams {
  double loss = 0;       // the message does not arrive
  double duplicate = 0;  // the receiving radio hands its driver the message twice
  double corrupt = 0;    // one bit of the message body is flipped (the driver's checksum catches it)
  double reorder = 0;    // the message is held back by a random delay of up to reorder_delay
  Duration reorder_delay{};
  bool operator==(const LinkParams&) const = default;
};

// How long a radio needs to transmit, and how many messages it takes before refusing.
struct AirTime {
  Duration per_message = std::chrono::milliseconds(50);
  Duration per_byte = std::chrono::milliseconds(1);
  size_t queue = 8;  // messages accepted but not yet fully transmitted, the one on the air included
};

// The fields of a send command's message that a radio needs to carry it.
struct SendHeader {
  uint64_t destination = 0;  // 0: broadcast
  uint8_t hop_limit = 0;
  Bytes records;  // the message's records without the hop limit (tag 0x22)
  // Where in `records` the payload data and its checksum lie (offset, length), when there is one.
  std::optional<std::pair<size_t, size_t>> body;
};
// Reads the encoded message of a send command; nullopt when it is malformed (no tag-length-value
// list, no usable address record, hop limit missing or outside 1..15).
std::optional<SendHeader> ParseSend(ByteView message);

// How transmissions share the air.
enum class Channel {
  PerRadio,  // every radio has air of its own: transmissions never meet
  Shared,    // radios that hear each other share one channel, with carrier sense and collisions
};
std::optional<Channel> ParseChannel(std::string_view name);  // "radio" or "shared"
const char* ChannelName(Channel c);

class Mesh {
 public:
  enum class Submitted { Accepted, Busy, Invalid, Off };

  struct Delivery {
    size_t radio;
    Bytes raw;  // what the radio hands its driver: the message with a hop count record (tag 0x20)
  };

  struct RadioStats {
    uint64_t sent = 0, sent_bytes = 0;                // accepted from the radio's driver
    uint64_t busy = 0, invalid = 0;                   // sends refused
    uint64_t transmitted = 0, transmitted_bytes = 0;  // on the air, relays included
    Duration air_time{};
    uint64_t relayed = 0;                         // messages of others queued for retransmission
    uint64_t deferred = 0;                        // transmissions that waited for a busy channel (shared air)
    uint64_t delivered = 0, delivered_bytes = 0;  // handed to the radio's driver
    uint64_t dropped = 0,
             dropped_bytes = 0;  // relays refused by a full queue, queues lost at power-off, deliveries refused
  };
  struct LinkStats {
    uint64_t sent = 0, sent_bytes = 0;            // transmissions the link carried
    uint64_t delivered = 0, delivered_bytes = 0;  // of those, the ones that reached the radio
    uint64_t dropped = 0, dropped_bytes = 0;      // lost on the way, or the receiver was off
    uint64_t duplicated = 0, corrupted = 0, delayed = 0;
    uint64_t collided = 0;  // of the dropped, lost to another transmission the receiver heard (shared air)
  };

  Mesh(size_t radios, uint64_t seed);
  size_t Size() const { return radios_.size(); }
  uint64_t Seed() const { return seed_; }
  // Restarts every link's random sequence from `seed`.
  void Reseed(uint64_t seed);

  void SetChannel(Channel c) { channel_ = c; }
  Channel GetChannel() const { return channel_; }
  void SetAirTime(size_t radio, AirTime a);
  const AirTime& GetAirTime(size_t radio) const { return radios_.at(radio).air; }
  // Links are one-way; a pair of radios that hear each other has one in each direction. Setting an
  // existing link changes its parameters and keeps its statistics and random sequence.
  void SetLink(size_t from, size_t to, LinkParams p);
  void RemoveLink(size_t from, size_t to);
  void RemoveAllLinks();
  std::optional<LinkParams> Link(size_t from, size_t to) const;

  void SetIdentity(size_t radio, uint64_t gid) { radios_.at(radio).identity = gid; }
  // A radio that is off neither transmits, receives nor relays; switching off loses its queue.
  void SetPowered(size_t radio, bool on, TimePoint now);

  // The radio's driver sends `message` (the payload of a send command).
  Submitted Submit(size_t radio, ByteView message, TimePoint now);
  // Processes everything due up to `now`.
  void Advance(TimePoint now);
  std::optional<TimePoint> NextEvent() const;
  std::vector<Delivery> TakeDeliveries();
  // The radio could not keep a delivery (its receive queue was full): count it as dropped.
  void Undelivered(size_t radio, size_t bytes);

  const RadioStats& Stats(size_t radio) const { return radios_.at(radio).stats; }
  const LinkStats* StatsOf(size_t from, size_t to) const;
  void ResetStats();
  // {"seed":..,"radios":[..],"links":[..]}: per radio and per link figures.
  nlohmann::ordered_json StatsJSON() const;

 private:
  struct Packet {
    uint64_t id;
    uint64_t destination;
    uint8_t hop_limit;
    Bytes records;
    std::optional<std::pair<size_t, size_t>> body;
  };
  using PacketPtr = std::shared_ptr<const Packet>;
  struct Queued {
    PacketPtr packet;
    uint8_t hops;  // links travelled before this transmission
  };
  struct Radio {
    AirTime air;
    uint64_t identity = 0;
    bool powered = true;
    bool on_air = false;
    bool waiting = false;     // in line for the shared channel
    uint64_t generation = 0;  // bumped at power-off so pending events of the old life are ignored
    std::deque<Queued> queue;
    std::unordered_set<uint64_t> seen;
    std::deque<uint64_t> seen_order;
    RadioStats stats;
  };
  struct LinkState {
    LinkParams params;
    bool up = true;
    std::mt19937_64 rng;
    LinkStats stats;
  };
  struct Event {
    TimePoint at;
    uint64_t order;  // ties keep insertion order
    bool arrival;    // else the end of a transmission
    size_t radio;    // the transmitter, or the receiver of an arrival
    size_t from;
    uint64_t generation;
    PacketPtr packet;
    uint8_t hops;  // links travelled, this one included
    int copies;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  // A transmission on the shared channel, kept while it may still overlap one in progress.
  struct OnAir {
    size_t radio;
    TimePoint start, end;
    bool done;
  };

  void schedule(Event e);
  bool hears(size_t from, size_t to) const;
  bool channelBusy(size_t radio) const;
  bool collided(size_t from, size_t to, TimePoint start, TimePoint end) const;
  void finishOnAir(size_t radio, TimePoint end);
  void takeTurns(TimePoint now);
  void startTransmission(size_t r, TimePoint now);
  void endTransmission(const Event& e);
  void arrive(const Event& e);
  bool markSeen(Radio& r, uint64_t id);
  void enqueue(size_t r, Queued q, TimePoint now);
  double draw(LinkState& l);
  std::mt19937_64 linkRandom(size_t from, size_t to) const;

  uint64_t seed_;
  Channel channel_ = Channel::PerRadio;
  uint64_t next_id_ = 1;
  uint64_t next_order_ = 0;
  std::vector<Radio> radios_;
  std::map<std::pair<size_t, size_t>, LinkState> links_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  std::vector<Delivery> deliveries_;
  std::vector<OnAir> air_;      // shared air: transmissions in progress and those they may overlap
  std::deque<size_t> waiting_;  // shared air: radios waiting for the channel, in turn order
};

}  // namespace radiosim
