// How many discovery frames (hellos plus relays) a mesh puts on the air per hello round, and how full
// the peer tables and seen caches get, for chains and grids of growing size. Runs the in-process
// simulation: every node sends one hello per round, neighbours relay as the engine does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/unit/mesh/discovery_sim.h"

using namespace kestle;
using namespace kestle::mesh;
using namespace kestle::mesh::sim;

namespace {

struct Topology {
  std::string name;
  Graph graph;
};

void Run(const Topology& t, Mesh::Timing timing, int max_hops, int rounds, double interval_s) {
  Mesh m(t.graph, timing, max_hops, 7);
  // One warm-up round fills the tables; then measure.
  m.HelloRound();
  uint64_t frames = 0, min_round = UINT64_MAX, max_round = 0, busiest = 0, loudest = 0;
  size_t peak_seen = 0, table_sum = 0, table_max = 0;
  const auto cpu0 = std::chrono::steady_clock::now();
  const uint64_t accepts0 = m.accepts();
  for (int r = 0; r < rounds; ++r) {
    m.Advance(std::chrono::seconds(120 + (r * 7) % 30));
    const uint64_t before = m.frames();
    const std::vector<uint64_t> sent = m.sentBy();
    m.HelloRound();
    const uint64_t n = m.frames() - before;
    frames += n;
    min_round = std::min(min_round, n);
    max_round = std::max(max_round, n);
    for (size_t i = 0; i < m.size(); ++i) {
      busiest = std::max(busiest, m.sentBy()[i] - sent[i]);
      // The channel around a node: what it sends plus what its neighbours send.
      uint64_t heard = m.sentBy()[i] - sent[i];
      for (size_t j : m.graph().links[i]) heard += m.sentBy()[j] - sent[j];
      loudest = std::max(loudest, heard);
      peak_seen = std::max(peak_seen, m.node(i).seenCount());
      table_sum += m.node(i).Peers.size();
      table_max = std::max(table_max, m.node(i).Peers.size());
    }
  }
  const double cpu_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - cpu0).count();
  const double per_round = static_cast<double>(frames) / rounds;
  std::printf(
      "%-10s %-6s %d %4zu | %7.1f %5llu %5llu | %5.1f %4llu %5.1f %4llu %6.1f | %5.1f %4zu %4zu | %llu | %5.1f\n",
      t.name.c_str(), timing == Mesh::Timing::Uniform ? "even" : "engine", max_hops, m.size(), per_round,
      static_cast<unsigned long long>(min_round), static_cast<unsigned long long>(max_round),
      per_round / static_cast<double>(m.size()), static_cast<unsigned long long>(busiest),
      static_cast<double>(busiest) * interval_s, static_cast<unsigned long long>(loudest),
      static_cast<double>(loudest) * interval_s,
      static_cast<double>(table_sum) / (static_cast<double>(m.size()) * rounds), table_max, peak_seen,
      static_cast<unsigned long long>(m.refused()), cpu_s * 1e6 / static_cast<double>(m.accepts() - accepts0));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::vector<Topology> tops = {
      {"chain-10", Graph::Chain(10)},    {"chain-25", Graph::Chain(25)},      {"chain-50", Graph::Chain(50)},
      {"chain-100", Graph::Chain(100)},  {"chain-128", Graph::Chain(128)},    {"grid-5x5", Graph::Grid(5, 5)},
      {"grid-5x10", Graph::Grid(5, 10)}, {"grid-10x10", Graph::Grid(10, 10)}, {"grid-8x16", Graph::Grid(8, 16)},
  };
  std::printf(
      "discovery frames on the air per hello round (%d rounds after one warm-up round; s = frames x 0.5 s pacing)\n"
      "topology   timing lim nodes | frames/round min   max | /node busiest s | heard-max s | peers avg max seen | "
      "refused | us/Accept\n",
      rounds);
  for (int hops : {6, 3})
    for (const auto& t : tops)
      for (auto timing : {Mesh::Timing::Uniform, Mesh::Timing::Engine}) Run(t, timing, hops, rounds, 0.5);
  return 0;
}
