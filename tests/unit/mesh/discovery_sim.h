// An in-process mesh of Discovery instances: each node's broadcasts reach only its neighbours in the
// graph, and every frame that Accept hands back for relaying is broadcast by that node after the
// engine's relay delay. Used by the simulation test and the discovery benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/mesh/discovery.h"

namespace kestle::mesh::sim {

using namespace std::chrono_literals;

struct Graph {
  std::vector<std::vector<size_t>> links;

  size_t size() const { return links.size(); }
  void Link(size_t a, size_t b) {
    links[a].push_back(b);
    links[b].push_back(a);
  }
  static Graph Chain(size_t n) {
    Graph g{std::vector<std::vector<size_t>>(n)};
    for (size_t i = 1; i < n; ++i) g.Link(i - 1, i);
    return g;
  }
  static Graph Grid(size_t w, size_t h) {
    Graph g{std::vector<std::vector<size_t>>(w * h)};
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        if (x + 1 < w) g.Link(y * w + x, y * w + x + 1);
        if (y + 1 < h) g.Link(y * w + x, (y + 1) * w + x);
      }
    return g;
  }
  // Hop distances from `from`, skipping nodes marked absent; -1 where unreachable.
  std::vector<int> Distances(size_t from, const std::vector<bool>& present) const {
    std::vector<int> dist(size(), -1);
    std::deque<size_t> q{from};
    dist[from] = 0;
    while (!q.empty()) {
      size_t n = q.front();
      q.pop_front();
      for (size_t m : links[n])
        if (present[m] && dist[m] < 0) dist[m] = dist[n] + 1, q.push_back(m);
    }
    return dist;
  }
};

class Mesh {
 public:
  enum class Timing {
    Uniform,  // every relay goes out 250 ms after reception, every hello at the round's start
    Engine,   // hellos spread over 30 s, relays after 250 ms + 4 ms x a random byte
  };

  Mesh(Graph g, Timing timing, int max_hops = 6, uint32_t seed = 1)
      : graph_(std::move(g)), timing_(timing), rng_(seed) {
    for (size_t i = 0; i < graph_.size(); ++i) {
      Config c;
      c.GID = GIDOf(i);
      c.NodeName = fmt::format("node-{}", i);
      c.NetworkKey = std::string(PublicChannelKey());
      c.GatewayPriority = 100;
      c.MaxHops = max_hops;
      nodes_.push_back(NewDiscovery(c));
      present_.push_back(true);
      sent_by_.push_back(0);
    }
  }

  static uint64_t GIDOf(size_t i) { return 0x5A0000000000 + 0x10001 * (i + 1); }

  Discovery& node(size_t i) { return nodes_[i]; }
  size_t size() const { return nodes_.size(); }
  Time now() const { return now_; }
  const Graph& graph() const { return graph_; }
  const std::vector<bool>& present() const { return present_; }

  // Broadcasts on the air so far (hellos and relays), refusals by Accept, and per-node transmissions.
  uint64_t frames() const { return frames_; }
  uint64_t refused() const { return refused_; }
  uint64_t accepts() const { return accepts_; }
  const std::vector<uint64_t>& sentBy() const { return sent_by_; }
  const std::vector<size_t>& changedAt() const { return changed_; }

  // The node leaves the air: it neither sends nor receives nor relays.
  void Silence(size_t i) { present_[i] = false; }

  void Hello(size_t i, bool withdraw, Time at) { Send(i, nodes_[i].Hello(withdraw), at); }

  // One hello from every present node, then everything relayed, until the air is quiet.
  void HelloRound() {
    const Time start = now_;
    for (size_t i = 0; i < size(); ++i)
      if (present_[i])
        Hello(i, false, timing_ == Timing::Uniform ? start : start + std::chrono::milliseconds(rng_() % 30000));
    Run();
  }

  // Delivers queued broadcasts in time order; relays are queued as the engine would queue them.
  void Run() {
    while (!air_.empty()) {
      Event e = air_.top();
      air_.pop();
      if (e.at > now_) now_ = e.at;
      if (!present_[e.from]) continue;
      ++frames_;
      ++sent_by_[e.from];
      for (size_t n : graph_.links[e.from]) {
        if (!present_[n]) continue;
        auto r = nodes_[n].Accept(e.frame, now_);
        ++accepts_;
        if (!r) {
          ++refused_;
          continue;
        }
        if (r->changed) changed_.push_back(n);
        if (!r->forward.empty()) Send(n, std::move(r->forward), now_ + RelayDelay());
      }
    }
  }

  void Advance(Duration d) { now_ = now_ + d; }

 private:
  struct Event {
    Time at;
    uint64_t order;
    size_t from;
    Bytes frame;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  void Send(size_t from, Bytes frame, Time at) { air_.push(Event{at, order_++, from, std::move(frame)}); }

  Duration RelayDelay() {
    if (timing_ == Timing::Uniform) return 250ms;
    return 250ms + 4ms * static_cast<int>(rng_() % 256);
  }

  Graph graph_;
  Timing timing_;
  std::mt19937 rng_;
  std::vector<Discovery> nodes_;
  std::vector<bool> present_;
  std::vector<uint64_t> sent_by_;
  std::vector<size_t> changed_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> air_;
  Time now_ = Time::Now();
  uint64_t order_ = 0;
  uint64_t frames_ = 0;
  uint64_t refused_ = 0;
  uint64_t accepts_ = 0;
};

}  // namespace kestle::mesh::sim
