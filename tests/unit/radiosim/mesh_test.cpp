// The simulated air: topology, relaying, air time and link faults, driven by an explicit clock.
#include "internal/radiosim/mesh.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "internal/mesh/message.h"
#include "internal/radiosim/scenario.h"

using namespace std::chrono_literals;
using kestle::Bytes;
using kestle::TimePoint;
using kestle::mesh::DecodeMessage;
using kestle::mesh::EncodeMessage;
using kestle::mesh::ErrPacket;
using kestle::mesh::Message;
using radiosim::AirTime;
using radiosim::LinkParams;
using radiosim::Mesh;

namespace {

// The default time point is the zero from which every test counts its milliseconds.
const TimePoint T0{};

// The encoder's result is dereferenced without a check. Tests that send several messages between
// the same pair of radios pass distinct seq values.
Bytes Encode(Bytes payload, uint64_t sender, uint64_t dest, uint8_t hop_limit, uint16_t seq = 1) {
  return *EncodeMessage(payload, sender, dest, seq, hop_limit, 1700000000);
}

// A decode error is recorded as a test failure, but the message is still returned so the caller
// can go on.
Message Decoded(const Bytes& raw) {
  auto [m, err] = DecodeMessage(raw);
  EXPECT_FALSE(err) << err.Text();
  return m;
}

// n radios with GIDs 0x100 + i, a fixed air time, and the given one-way or two-way links.
Mesh MakeMesh(size_t n, const std::string& topology, AirTime air = {100ms, 0ms, 8}, LinkParams p = {},
              uint64_t seed = 1) {
  // Every link named by the topology gets the same parameters, and radio i gets identity 0x100 +
  // i, so radio 2 is 0x102.
  Mesh m(n, seed);
  for (auto [a, b] : radiosim::TopologyLinks(topology, n)) m.SetLink(a, b, p);
  for (size_t i = 0; i < n; ++i) {
    m.SetAirTime(i, air);
    m.SetIdentity(i, 0x100 + i);
  }
  return m;
}

// Runs the mesh until nothing is left to happen (bounded) and returns what was delivered.
std::vector<Mesh::Delivery> Settle(Mesh& m) {
  // The bound stops a mesh that keeps scheduling events from hanging the test.
  for (int i = 0; i < 100000; ++i) {
    auto next = m.NextEvent();
    if (!next) break;
    // Each step jumps exactly to the next scheduled event; deliveries pile up and are taken once
    // at the end.
    m.Advance(*next);
  }
  return m.TakeDeliveries();
}

}  // namespace

TEST(ParseSend, ReadsWhatTheRadioNeedsAndRefusesTheRest) {
  auto uni = radiosim::ParseSend(Encode({1, 2, 3}, 0xA1, 0xB2, 5));
  ASSERT_TRUE(uni);
  EXPECT_EQ(uni->destination, 0xB2u);
  EXPECT_EQ(uni->hop_limit, 5);
  auto parsed = kestle::mesh::ParseTLV(uni->records);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->contains(0x22)) << "the hop limit stays with the sender";
  ASSERT_TRUE(uni->body);
  // For data {1, 2, 3} the body length is 5, the three data bytes plus two checksum bytes.
  EXPECT_EQ(uni->body->second, 3u + 2u) << "the data and its checksum";

  auto bcast = radiosim::ParseSend(Encode({}, 0xA1, 0, 6));
  ASSERT_TRUE(bcast);
  EXPECT_EQ(bcast->destination, 0u);
  // A hop limit of 6 is asked for, but the parser reads 1 for the broadcast.
  EXPECT_EQ(bcast->hop_limit, 1) << "broadcasts are encoded with hop limit 1";

  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"not a list", {0x06, 0x05, 0x00}},
      {"no address", {0x22, 0x01, 0x01}},
      {"unicast address of 9 bytes", {0x06, 0x09, 0, 0x73, 0x58, 0, 0, 0, 0, 0, 1, 0x22, 0x01, 0x01}},
      {"unicast to GID 0", {0x06, 0x0A, 0, 0x73, 0x58, 0, 0, 0, 0, 0, 0, 0, 0x22, 0x01, 0x01}},
      {"unknown address kind", {0x06, 0x03, 0x07, 0x73, 0x58, 0x22, 0x01, 0x01}},
      {"no hop limit", {0x06, 0x03, 0x02, 0x73, 0x58}},
      {"hop limit 0", {0x06, 0x03, 0x02, 0x73, 0x58, 0x22, 0x01, 0x00}},
      {"hop limit 16", {0x06, 0x03, 0x02, 0x73, 0x58, 0x22, 0x01, 0x10}},
      {"empty", {}},
  };
  // Every malformed list must be refused; the label says which rule it breaks.
  for (const auto& [what, msg] : bad) EXPECT_FALSE(radiosim::ParseSend(msg)) << what;
}

TEST(Mesh, BroadcastReachesDirectNeighboursOnly) {
  Mesh m = MakeMesh(4, "chain");
  // In a chain of four, radio 1's only neighbours are radios 0 and 2.
  ASSERT_EQ(m.Submit(1, Encode({7}, 0x101, 0, 1), T0), Mesh::Submitted::Accepted);
  auto got = Settle(m);
  ASSERT_EQ(got.size(), 2u);
  std::set<size_t> radios;
  for (const auto& d : got) {
    radios.insert(d.radio);
    Message msg = Decoded(d.raw);
    EXPECT_EQ(msg.Hops, 1);
    EXPECT_EQ(msg.Sender, 0x101u);
    EXPECT_EQ(msg.Destination, 0u);
    EXPECT_EQ(msg.Data, Bytes{7});
  }
  EXPECT_EQ(radios, (std::set<size_t>{0, 2}));
  EXPECT_EQ(m.Stats(0).relayed + m.Stats(2).relayed, 0u) << "hop limit 1: nobody relays";
}

TEST(Mesh, UnicastIsRelayedUpToItsHopLimitAndArrivesOnce) {
  struct Case {
    const char* topology;
    size_t radios, from, to;
    uint8_t hop_limit;
    int arrivals;  // 0 or 1
    uint8_t hops;
    TimePoint at;
  };
  // Each hop costs the 100 ms per-message air time of the radio that sends it, so two hops arrive
  // at T0 + 200 ms and three at T0 + 300 ms.
  const Case cases[] = {
      {"chain", 3, 0, 2, 2, 1, 2, T0 + 200ms},  // relayed once, by the middle radio, in its own air time
      {"chain", 3, 0, 2, 1, 0, 0, {}},          // one hop is not enough
      {"chain", 4, 0, 3, 6, 1, 3, T0 + 300ms},
      {"full", 4, 0, 3, 3, 1, 1, T0 + 100ms},  // direct, and the relayed copies are dropped as seen
      {"ring", 5, 0, 2, 6, 1, 2, T0 + 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.topology << " " << c.from << "->" << c.to << " limit " << int(c.hop_limit));
    Mesh m = MakeMesh(c.radios, c.topology);
    ASSERT_EQ(m.Submit(c.from, Encode({1, 2, 3}, 0x100 + c.from, 0x100 + c.to, c.hop_limit), T0),
              Mesh::Submitted::Accepted);
    std::vector<Mesh::Delivery> got;
    TimePoint first{};
    // Stepping by hand instead of calling Settle records the time of the first delivery.
    for (int i = 0; i < 1000 && m.NextEvent(); ++i) {
      TimePoint t = *m.NextEvent();
      m.Advance(t);
      auto d = m.TakeDeliveries();
      // first stays at zero until the first step that hands out a delivery.
      if (!d.empty() && got.empty()) first = t;
      got.insert(got.end(), d.begin(), d.end());
    }
    ASSERT_EQ(static_cast<int>(got.size()), c.arrivals);
    if (c.arrivals == 0) continue;
    EXPECT_EQ(got[0].radio, c.to);
    EXPECT_EQ(first, c.at);
    Message msg = Decoded(got[0].raw);
    EXPECT_EQ(msg.Hops, c.hops);
    EXPECT_EQ(msg.Sender, 0x100 + c.from);
    EXPECT_EQ(msg.Destination, 0x100 + c.to);
    EXPECT_EQ(msg.App, 0x7358);
    EXPECT_EQ(msg.Data, (Bytes{1, 2, 3}));
    EXPECT_EQ(m.Stats(c.to).relayed, 0u) << "the destination does not pass it on";
  }
}

TEST(Mesh, MessageForNobodyTravelsToItsHopLimit) {
  Mesh m = MakeMesh(5, "chain");
  // No radio has identity 0x999. With hop limit 3, radio 0 sends, radios 1 and 2 relay, and radio
  // 3 receives it last.
  m.Submit(0, Encode({1}, 0x100, 0x999, 3), T0);
  EXPECT_TRUE(Settle(m).empty());
  EXPECT_EQ(m.Stats(1).relayed, 1u);
  EXPECT_EQ(m.Stats(2).relayed, 1u);
  EXPECT_EQ(m.Stats(3).relayed, 0u) << "the third hop was its last";
  // Radio 3 never passes it on, so the link from 3 to 4 carries nothing.
  EXPECT_EQ(m.StatsOf(3, 4)->sent, 0u);
}

TEST(Mesh, AirTimeQueueAndBusyRefusals) {
  // 10 ms per message plus 1 ms per byte, two messages at most in the radio.
  Mesh m = MakeMesh(2, "full", {10ms, 1ms, 2});
  Bytes msg = Encode(Bytes(20), 0x100, 0x101, 1);
  // For a message of s bytes, one transmission takes 10 + s milliseconds.
  auto air = 10ms + 1ms * static_cast<int>(msg.size());  // what goes on the air is what was sent
  EXPECT_EQ(m.Submit(0, msg, T0), Mesh::Submitted::Accepted);
  EXPECT_EQ(m.Submit(0, msg, T0), Mesh::Submitted::Accepted);
  // The queue of 2 already holds both accepted messages, so the third is refused.
  EXPECT_EQ(m.Submit(0, msg, T0), Mesh::Submitted::Busy);
  EXPECT_EQ(m.Stats(0).busy, 1u);
  // Only the first message is on the air, so the first event is its end.
  EXPECT_EQ(m.NextEvent(), T0 + air) << "one transmission at a time";
  m.Advance(T0 + air);
  EXPECT_EQ(m.TakeDeliveries().size(), 1u);
  EXPECT_EQ(m.NextEvent(), T0 + 2 * air) << "the second starts when the first ends";
  // Finishing the first transmission freed one slot, so exactly one more fits.
  EXPECT_EQ(m.Submit(0, msg, T0 + air), Mesh::Submitted::Accepted) << "room again";
  EXPECT_EQ(m.Submit(0, msg, T0 + air), Mesh::Submitted::Busy);
  // The second and third accepted messages arrive here. The totals cover three transmissions, each
  // taking the same air time.
  EXPECT_EQ(Settle(m).size(), 2u);
  EXPECT_EQ(m.Stats(0).transmitted, 3u);
  EXPECT_EQ(m.Stats(0).air_time, 3 * air);
  EXPECT_EQ(m.Stats(0).sent_bytes, 3 * msg.size());
  EXPECT_EQ(m.Stats(1).delivered, 3u);

  Mesh none = MakeMesh(2, "full", {10ms, 0ms, 0});
  EXPECT_EQ(none.Submit(0, msg, T0), Mesh::Submitted::Busy) << "a queue of 0 refuses everything";
  // A malformed send is reported as Invalid even with a queue of 0, so the message is checked
  // before the queue's room.
  EXPECT_EQ(none.Submit(0, Bytes{1, 2}, T0), Mesh::Submitted::Invalid);
  EXPECT_EQ(none.Stats(0).invalid, 1u);
}

TEST(Mesh, RelayedTrafficSharesTheRelaysQueue) {
  // The middle radio of a chain can hold one message: while it relays the first, the second is lost.
  Mesh m = MakeMesh(3, "chain", {100ms, 0ms, 1});
  // A fast first hop lands both messages at radio 1 within its own 100 ms transmission of the
  // first, so its one-message queue has no room for the second.
  m.SetAirTime(0, {10ms, 0ms, 8});
  m.Submit(0, Encode({1}, 0x100, 0x102, 2), T0);
  m.Submit(0, Encode({2}, 0x100, 0x102, 2, 2), T0);
  auto got = Settle(m);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Decoded(got[0].raw).Data, Bytes{1});
  EXPECT_EQ(m.Stats(1).relayed, 1u);
  EXPECT_EQ(m.Stats(1).dropped, 1u);
}

// Sends n numbered messages 0 -> 1, one every 10 ms over a 1 ms air time, and returns the indexes of
// what arrived intact, in arrival order.
std::vector<int> SendNumbered(Mesh& m, int n, int* corrupted = nullptr) {
  std::vector<int> got;
  for (int i = 0; i < n; ++i) {
    // The index is carried big-endian in two data bytes and also used as seq, so each message is
    // distinct.
    Bytes data = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    EXPECT_EQ(m.Submit(0, Encode(data, 0x100, 0x101, 1, static_cast<uint16_t>(i)), T0 + i * 10ms),
              Mesh::Submitted::Accepted);
  }
  for (const auto& d : Settle(m)) {
    auto [msg, err] = DecodeMessage(d.raw);
    if (err) {
      EXPECT_TRUE(err.Is(ErrPacket));
      if (corrupted) ++*corrupted;
      continue;
    }
    got.push_back(msg.Data[0] << 8 | msg.Data[1]);
  }
  return got;
}

TEST(Mesh, SeededLossAndDuplicationMatchTheirRates) {
  const int n = 4000;
  const double loss = 0.2, dup = 0.1;
  // Each run builds a fresh mesh from the seed, so two runs with the same seed can be compared.
  auto run = [&](uint64_t seed) {
    Mesh m = MakeMesh(2, "full", {1ms, 0ms, 8}, {loss, dup, 0, 0, {}}, seed);
    auto got = SendNumbered(m, n);
    const auto* link = m.StatsOf(0, 1);
    std::set<int> unique(got.begin(), got.end());
    // The figures agree with what the driver would see...
    EXPECT_EQ(link->sent, static_cast<uint64_t>(n));
    // With no corruption or delay configured, each message is dropped or arrives at least once.
    // Dropped equals n minus distinct arrivals, and duplicated equals total arrivals minus
    // distinct ones.
    EXPECT_EQ(link->dropped, n - unique.size());
    EXPECT_EQ(link->duplicated, got.size() - unique.size());
    EXPECT_EQ(m.Stats(1).delivered, got.size());
    // ...and with the rates, within five standard deviations of the binomial counts.
    auto within = [](double count, double trials, double p) {
      // For loss, 4000 × 0.2 = 800 expected with σ ≈ 25.3, allowing about ±126. For duplication,
      // about 3200 × 0.1 = 320 with σ ≈ 17, allowing about ±85.
      return std::abs(count - trials * p) <= 5 * std::sqrt(trials * p * (1 - p));
    };
    EXPECT_TRUE(within(static_cast<double>(link->dropped), n, loss)) << link->dropped;
    EXPECT_TRUE(within(static_cast<double>(link->duplicated), static_cast<double>(unique.size()), dup))
        << link->duplicated;
    return got;
  };
  auto a = run(7), b = run(7), c = run(8);
  EXPECT_EQ(a, b) << "the same seed repeats the run";
  // A different seed has to give a different arrival sequence.
  EXPECT_NE(a, c);
}

TEST(Mesh, CorruptionIsCaughtByTheDriversChecksum) {
  // The third link parameter set to 1.0 damages every message. The driver's decoder then reports
  // each as a packet error, not as data.
  Mesh m = MakeMesh(2, "full", {1ms, 0ms, 8}, {0, 0, 1.0, 0, {}});
  int corrupted = 0;
  auto got = SendNumbered(m, 200, &corrupted);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(corrupted, 200);
  EXPECT_EQ(m.StatsOf(0, 1)->corrupted, 200u);
}

TEST(Mesh, ReorderingDelaysLetLaterMessagesOvertake) {
  // Half the messages get up to 500 ms of extra delay. Sent 10 ms apart, a delayed message can be
  // overtaken by dozens of later ones.
  Mesh m = MakeMesh(2, "full", {1ms, 0ms, 8}, {0, 0, 0, 0.5, 500ms});
  auto got = SendNumbered(m, 200);
  ASSERT_EQ(got.size(), 200u) << "nothing is lost";
  EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
  // About 100 of the 200 are expected to be delayed; the bounds are loose around that.
  EXPECT_GT(m.StatsOf(0, 1)->delayed, 50u);
  EXPECT_LT(m.StatsOf(0, 1)->delayed, 150u);
}

TEST(Mesh, RadioSwitchedOffLosesItsQueueAndHearsNothing) {
  Mesh m = MakeMesh(3, "chain", {100ms, 0ms, 8});
  m.Submit(1, Encode({1}, 0x101, 0, 1), T0);
  m.Submit(1, Encode({2}, 0x101, 0, 1, 2), T0);
  // At 50 ms the first message is halfway through its 100 ms on the air, and the second is still
  // queued; both are lost.
  m.SetPowered(1, false, T0 + 50ms);
  EXPECT_TRUE(Settle(m).empty()) << "the message on the air was cut off";
  EXPECT_EQ(m.Stats(1).dropped, 2u);
  EXPECT_EQ(m.Submit(1, Encode({3}, 0x101, 0, 1), T0 + 1s), Mesh::Submitted::Off);

  m.Submit(0, Encode({4}, 0x100, 0x102, 2), T0 + 1s);
  EXPECT_TRUE(Settle(m).empty()) << "an unpowered radio does not relay";
  // The message meant for radio 2 reaches unpowered radio 1, and the drop is counted on the link
  // from 0 to 1.
  EXPECT_EQ(m.StatsOf(0, 1)->dropped, 1u);

  m.SetPowered(1, true, T0 + 2s);
  m.SetIdentity(1, 0x101);
  m.Submit(0, Encode({5}, 0x100, 0x102, 2), T0 + 2s);
  auto got = Settle(m);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].radio, 2u);
}

TEST(Mesh, LinksChangeWhileRunning) {
  Mesh m = MakeMesh(3, "full");
  // Both directions must be removed; links are one-way.
  m.RemoveLink(0, 2);
  m.RemoveLink(2, 0);
  m.Submit(0, Encode({1}, 0x100, 0x102, 1), T0);
  EXPECT_TRUE(Settle(m).empty()) << "no direct link any more";
  // A hop limit of 2 lets radio 1 relay to radio 2, and seq 2 keeps it distinct from the first
  // message.
  m.Submit(0, Encode({1}, 0x100, 0x102, 2, 2), T0 + 1s);
  auto got = Settle(m);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Decoded(got[0].raw).Hops, 2);
  m.SetLink(0, 2, {});
  EXPECT_TRUE(m.Link(0, 2));
  EXPECT_FALSE(m.Link(2, 0)) << "links are one-way";
  auto j = m.StatsJSON();
  EXPECT_EQ(j["seed"], 1);
  EXPECT_EQ(j["radios"].size(), 3u);
  EXPECT_EQ(j["radios"][1]["relayed"], 1);
  // A full mesh of three has six one-way links. The two removed links keep their entries, and
  // re-adding 0 to 2 adds no new one, so there are still six.
  EXPECT_EQ(j["links"].size(), 6u) << "removed links keep their figures";
}

// Who received what, when: (receiver, first payload byte, milliseconds after T0).
using Heard = std::set<std::tuple<size_t, int, int>>;

// Sends one broadcast per entry (radio, milliseconds after T0), the payload naming the radio, and
// runs the mesh to its end, noting when each delivery was handed out.
Heard Air(Mesh& m, const std::vector<std::pair<size_t, int>>& sends) {
  // Scheduled sends and mesh events are merged in time order, and the deliveries handed out at
  // each step are tagged with the current time.
  Heard out;
  auto take = [&](TimePoint now) {
    for (const auto& d : m.TakeDeliveries())
      out.insert({d.radio, Decoded(d.raw).Data.at(0), static_cast<int>((now - T0) / 1ms)});
  };
  size_t next = 0;
  for (int i = 0; i < 10000; ++i) {
    std::optional<TimePoint> at = m.NextEvent();
    // With <=, a send due at the same moment as an event is submitted before the mesh advances.
    if (next < sends.size() && (!at || T0 + sends[next].second * 1ms <= *at)) {
      const auto [radio, ms] = sends[next++];
      m.Submit(radio, Encode({static_cast<uint8_t>(radio)}, 0x100 + radio, 0, 1), T0 + ms * 1ms);
      take(T0 + ms * 1ms);
      continue;
    }
    if (!at) break;
    m.Advance(*at);
    take(*at);
  }
  return out;
}

TEST(Mesh, SharedChannelTakesTurnsAndHiddenTerminalsCollide) {
  struct Case {
    const char* what;
    size_t radios;
    std::vector<std::pair<size_t, size_t>> links;  // one-way
    std::vector<std::pair<size_t, int>> sends;
    Heard shared, per_radio;
  };
  const auto both = [](std::initializer_list<std::pair<size_t, size_t>> pairs) {
    std::vector<std::pair<size_t, size_t>> out;
    for (auto [a, b] : pairs) out.insert(out.end(), {{a, b}, {b, a}});
    return out;
  };
  // In the first case on a shared channel, radio 0 holds the air from 0 to 100 ms. Radio 2 waits
  // from 10 ms and radio 1 from 20 ms, so 2 goes next until 200 ms, then 1 until 300 ms. With air
  // per radio they finish at 100, 110 and 120 ms.
  const Case cases[] = {
      {"radios that hear each other wait their turn, in the order they began to wait",
       3,
       both({{0, 1}, {0, 2}, {1, 2}}),
       {{0, 0}, {2, 10}, {1, 20}},
       {{1, 0, 100}, {2, 0, 100}, {0, 2, 200}, {1, 2, 200}, {0, 1, 300}, {2, 1, 300}},
       {{1, 0, 100}, {2, 0, 100}, {0, 2, 110}, {1, 2, 110}, {0, 1, 120}, {2, 1, 120}}},
      {"hidden terminals: both copies are lost at the radio between them, overlapping by a little",
       3,
       both({{0, 1}, {1, 2}}),
       {{0, 0}, {2, 90}},
       {},
       {{1, 0, 100}, {1, 2, 190}}},
      {"hidden terminals that do not overlap both arrive",
       3,
       both({{0, 1}, {1, 2}}),
       {{0, 0}, {2, 100}},
       {{1, 0, 100}, {1, 2, 200}},
       {{1, 0, 100}, {1, 2, 200}}},
      {"a radio hears nothing while it transmits: 0 cannot hear that 1 is on the air",
       3,
       {{0, 1}, {1, 2}, {2, 1}},
       {{1, 0}, {0, 50}},
       {{2, 1, 100}},
       {{2, 1, 100}, {1, 0, 150}}},
      {"a collision at one receiver leaves the copy at another intact",
       4,
       both({{0, 1}, {1, 2}, {0, 3}}),
       {{0, 0}, {2, 50}},
       {{3, 0, 100}},
       {{1, 0, 100}, {3, 0, 100}, {1, 2, 150}}},
  };
  for (const Case& c : cases) {
    for (auto channel : {radiosim::Channel::Shared, radiosim::Channel::PerRadio}) {
      // The mesh is built by hand so the links come from the case, not from a named topology.
      Mesh m(c.radios, 1);
      m.SetChannel(channel);
      for (size_t i = 0; i < c.radios; ++i) {
        m.SetAirTime(i, {100ms, 0ms, 8});
        m.SetIdentity(i, 0x100 + i);
      }
      for (auto [a, b] : c.links) m.SetLink(a, b, {});
      const bool shared = channel == radiosim::Channel::Shared;
      // Each case runs once with a shared channel and once with air per radio, against its own
      // expected set.
      EXPECT_EQ(Air(m, c.sends), shared ? c.shared : c.per_radio) << c.what << (shared ? ", shared" : ", per radio");
    }
  }
}

TEST(Mesh, SharedChannelCountsAndFreesTheAirOfARadioSwitchedOff) {
  Mesh m = MakeMesh(3, "full", {100ms, 0ms, 8});
  m.SetChannel(radiosim::Channel::Shared);
  m.Submit(0, Encode({0}, 0x100, 0, 1), T0);
  m.Submit(1, Encode({1}, 0x101, 0, 1), T0 + 10ms);
  m.SetPowered(0, false, T0 + 50ms);
  // Radio 1 has waited since 10 ms. When radio 0 switches off at 50 ms it transmits at once and
  // ends at 150 ms; radio 0, being off, hears nothing.
  EXPECT_EQ(Air(m, {}), (Heard{{2, 1, 150}})) << "1 takes the channel at once when 0 goes silent";
  EXPECT_EQ(m.Stats(1).deferred, 1u);

  Mesh hidden = MakeMesh(3, "chain", {100ms, 0ms, 8});
  hidden.SetChannel(radiosim::Channel::Shared);
  // At the ends of a chain, radios 0 and 2 both start at 0 and collide at radio 1; each incoming
  // link counts the collision.
  EXPECT_TRUE(Air(hidden, {{0, 0}, {2, 0}}).empty());
  EXPECT_EQ(hidden.StatsOf(0, 1)->collided, 1u);
  EXPECT_EQ(hidden.StatsOf(0, 1)->dropped, 1u);
  EXPECT_EQ(hidden.StatsOf(2, 1)->collided, 1u);
  auto j = hidden.StatsJSON();
  EXPECT_EQ(j["channel"], "shared");
  EXPECT_EQ(j["links"][0]["collided"], 1);
}

TEST(Scenario, ParsesAndApplies) {
  // byteMS 0.5 becomes 500 µs. A list entry [0, 3] makes a two-way link with the default
  // parameters, and the object form with oneway adds only 1 to 3.
  auto s = radiosim::ParseScenario(nlohmann::json::parse(R"({
      "radios": 4, "topology": "chain", "seed": 9, "loss": 0.25, "messageMS": 20, "byteMS": 0.5, "queue": 3,
      "inbox": 10, "links": [[0, 3], {"from": 1, "to": 3, "oneway": true, "duplicate": 1}]})"));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->radios, 4u);
  EXPECT_EQ(s->seed, 9u);
  EXPECT_EQ(s->inbox, 10u);
  EXPECT_EQ(s->air.per_message, 20ms);
  EXPECT_EQ(s->air.per_byte, 500us);
  Mesh m(4, 9);
  radiosim::Apply(*s, m);
  EXPECT_EQ(m.Link(0, 1)->loss, 0.25);
  EXPECT_EQ(m.Link(3, 0)->loss, 0.25) << "list entries inherit the defaults";
  // A chain of four joins 0-1, 1-2 and 2-3; the scenario adds 0-3 only, so 0 and 2 stay unlinked.
  EXPECT_FALSE(m.Link(0, 2));
  EXPECT_EQ(m.Link(1, 3)->duplicate, 1.0);
  EXPECT_FALSE(m.Link(3, 1));
  EXPECT_EQ(m.GetAirTime(2).queue, 3u);
  EXPECT_EQ(m.GetChannel(), radiosim::Channel::PerRadio) << "each radio has air of its own unless told";
  auto shared = radiosim::ParseScenario(nlohmann::json::parse(R"({"channel": "shared"})"));
  ASSERT_TRUE(shared);
  // Applying a scenario that names only the channel switches this mesh to a shared channel.
  radiosim::Apply(*shared, m);
  EXPECT_EQ(m.GetChannel(), radiosim::Channel::Shared);

  const std::vector<std::pair<const char*, const char*>> bad = {
      {R"([])", "scenario: not a JSON object"},
      {R"({"radio": 2})", "scenario: unknown key \"radio\""},
      {R"({"radios": 0})", "scenario: \"radios\" must be within 1 and 256"},
      {R"({"radios": 2.5})", "scenario: \"radios\" must be an integer"},
      {R"({"loss": 1.5})", "scenario: \"loss\" must be within 0 and 1"},
      {R"({"duplicate": "x"})", "scenario: \"duplicate\" must be a number"},
      {R"({"messageMS": -1})", "scenario: \"messageMS\" must be within 0 and 600000"},
      {R"({"topology": "star"})", "scenario: \"topology\" must be \"full\", \"chain\", \"ring\" or \"none\""},
      {R"({"seed": -3})", "scenario: \"seed\" must be a non-negative integer"},
      {R"({"channel": "air"})", "scenario: \"channel\" must be \"radio\" or \"shared\""},
      {R"({"radios": 2, "links": [[0, 2]]})", "scenario: \"to\" must be within 0 and 1"},
      {R"({"radios": 2, "links": [[1, 1]]})", "scenario: a link joins two different radios"},
      {R"({"radios": 2, "links": [{"from": 0}]})", "scenario: a link needs \"from\" and \"to\""},
      {R"({"radios": 2, "links": [{"from": 0, "to": 1, "oneway": 1}]})", "scenario: \"oneway\" must be true or false"},
  };
  for (const auto& [text, err] : bad) {
    auto r = radiosim::ParseScenario(nlohmann::json::parse(text));
    ASSERT_FALSE(r) << text;
    // Each bad scenario is refused with exactly this error text.
    EXPECT_EQ(r.error().Text(), err);
  }
}

TEST(Mesh, DamagedSendsAreRefusedOrCarriedIntact) {
  // Truncated and bit-flipped messages from a driver: each is refused as unreadable or carried, and
  // what arrives is always a well-formed list with the hop count record last.
  Mesh m = MakeMesh(3, "full", {1ms, 0ms, 1000});
  Bytes good = Encode({1, 2, 3, 4}, 0x100, 0x102, 3);
  std::mt19937_64 rng(42);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes msg = good;
    // Every third message is cut to a random length from 0 to its full size, and every message
    // then gets one to three random bit flips.
    if (i % 3 == 0) msg.resize(rng() % (msg.size() + 1));
    for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0 && !msg.empty(); --flips)
      msg[rng() % msg.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (m.Submit(0, msg, T0 + i * 1ms) == Mesh::Submitted::Accepted) ++accepted;
  }
  auto got = Settle(m);
  EXPECT_GT(accepted, 1000);
  // Some damaged sends must get through and some must be refused.
  EXPECT_LT(accepted, 20000);
  for (const auto& d : got) {
    auto list = kestle::mesh::ParseTLV(d.raw);
    ASSERT_TRUE(list);
    ASSERT_GE(d.raw.size(), 4u);
    // The record type 0x20, four bytes from the end, shows the hop count record is the last in the
    // list.
    EXPECT_EQ(d.raw[d.raw.size() - 4], 0x20);
  }
}
