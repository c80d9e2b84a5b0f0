// Many Discovery instances wired as a multi-hop radio graph, passing hellos and relayed frames
// between neighbours as the engine does.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/unit/mesh/discovery_sim.h"

namespace kestle::mesh::sim {
namespace {

constexpr int kLimit = 6;

// What node `i` lists: GID to hops.
std::map<uint64_t, int> Listed(Mesh& m, size_t i) {
  std::map<uint64_t, int> out;
  for (const Peer& p : m.node(i).List(m.now())) out[p.GID] = p.Hops;
  return out;
}

// Checks every node's list against the graph: exactly the present nodes within the hop limit, each
// with its distance (exact) or at least its distance (when relays race along longer paths).
void ExpectConverged(Mesh& m, bool exact, const std::string& what) {
  for (size_t i = 0; i < m.size(); ++i) {
    if (!m.present()[i]) continue;
    const auto dist = m.graph().Distances(i, m.present());
    std::map<uint64_t, int> want;
    for (size_t j = 0; j < m.size(); ++j)
      if (j != i && dist[j] > 0 && dist[j] <= kLimit) want[Mesh::GIDOf(j)] = dist[j];
    const auto got = Listed(m, i);
    if (exact) {
      EXPECT_EQ(got, want) << what << ": node " << i;
      continue;
    }
    ASSERT_EQ(got.size(), want.size()) << what << ": node " << i;
    for (const auto& [gid, hops] : got) {
      ASSERT_TRUE(want.contains(gid)) << what << ": node " << i << " lists " << gid;
      EXPECT_GE(hops, want[gid]) << what << ": node " << i;
      EXPECT_LE(hops, kLimit) << what << ": node " << i;
    }
  }
}

TEST(DiscoverySim, EveryNodeListsEveryOtherWithItsHopDistance) {
  struct Case {
    const char* what;
    Graph g;
  };
  Case cases[] = {
      {"chain of 7", Graph::Chain(7)},   {"chain of 12 (ends beyond the hop limit)", Graph::Chain(12)},
      {"grid 4x4", Graph::Grid(4, 4)},   {"grid 6x6", Graph::Grid(6, 6)},
      {"grid 5x10", Graph::Grid(5, 10)},
  };
  for (auto& c : cases) {
    Mesh m(c.g, Mesh::Timing::Uniform);
    m.HelloRound();
    EXPECT_EQ(m.refused(), 0u) << c.what;
    ExpectConverged(m, true, c.what);
    // A later round changes nothing but the times.
    m.Advance(130s);
    m.HelloRound();
    ExpectConverged(m, true, c.what);
  }

  // On a chain each hello is sent once and relayed once by each node up to five hops away.
  const size_t n = 12;
  Mesh chain(Graph::Chain(n), Mesh::Timing::Uniform);
  chain.HelloRound();
  uint64_t want = 0;
  for (size_t i = 0; i < n; ++i) want += 1 + std::min<size_t>(i, kLimit - 1) + std::min<size_t>(n - 1 - i, kLimit - 1);
  EXPECT_EQ(chain.frames(), want);
}

TEST(DiscoverySim, EngineTimingStillFindsEveryone) {
  // Random relay delays let copies along longer paths arrive first, so a hop count may exceed the
  // distance, but membership stays complete and bounded by the hop limit.
  for (uint32_t seed : {1u, 2u, 3u}) {
    Mesh m(Graph::Grid(4, 4), Mesh::Timing::Engine, kLimit, seed);
    for (int round = 0; round < 4; ++round) {
      m.HelloRound();
      ExpectConverged(m, false, fmt::format("seed {} round {}", seed, round));
      m.Advance(std::chrono::seconds(120 + round * 9));
    }
    EXPECT_EQ(m.refused(), 0u);
  }
}

TEST(DiscoverySim, WithdrawalPropagates) {
  Mesh m(Graph::Grid(4, 4), Mesh::Timing::Uniform);
  m.HelloRound();
  const size_t leaving = 5;
  const size_t before = m.changedAt().size();
  m.Advance(10s);
  m.Hello(leaving, true, m.now());
  m.Run();
  m.Silence(leaving);
  // Every other node reported the change once and no longer lists the node.
  std::vector<size_t> changed(m.changedAt().begin() + static_cast<long>(before), m.changedAt().end());
  std::sort(changed.begin(), changed.end());
  std::vector<size_t> others;
  for (size_t i = 0; i < m.size(); ++i)
    if (i != leaving) others.push_back(i);
  EXPECT_EQ(changed, others);
  for (size_t i : others) EXPECT_FALSE(Listed(m, i).contains(Mesh::GIDOf(leaving))) << i;
  m.Advance(120s);
  m.HelloRound();
  ExpectConverged(m, true, "after the withdrawal");
}

TEST(DiscoverySim, SilentNodeExpiresEverywhere) {
  Mesh m(Graph::Grid(4, 4), Mesh::Timing::Uniform);
  m.HelloRound();
  const Time last_hello = m.now();  // the silent node's last frames have all arrived by now
  const size_t silent = 6;          // an inner node: the others stay connected around it
  const uint64_t gid = Mesh::GIDOf(silent);
  m.Silence(silent);

  // Rounds at 130 s, 260 s and 390 s: the node is still listed everywhere.
  for (int round = 1; round <= 3; ++round) {
    m.Advance(130s);
    m.HelloRound();
    for (size_t i = 0; i < m.size(); ++i) {
      if (i == silent) continue;
      EXPECT_TRUE(Listed(m, i).contains(gid)) << "round " << round << " node " << i;
    }
  }
  // Past 420 s after its last hello, no node lists it.
  m.Advance(last_hello + 421s - m.now());
  for (size_t i = 0; i < m.size(); ++i) {
    if (i == silent) continue;
    EXPECT_FALSE(Listed(m, i).contains(gid)) << "node " << i;
  }
  ExpectConverged(m, true, "after expiry");
}

}  // namespace
}  // namespace kestle::mesh::sim
