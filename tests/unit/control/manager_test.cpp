/*
 * Tests manager's start, stop, update and status against fakeNode, whose Run blocks on a condition
 * variable until the test sets a flag or the run's context ends. The Fixture's factory records
 * each started configuration and gives every node the same shared state. Tests can therefore wait
 * for a run count with WaitRuns and steer the running node with Set. ManualTime lets one test
 * drive the manager's ten-second stop wait without real sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/clocktest.h"
#include "internal/base/queue.h"
#include "internal/control/manager.h"

using namespace kestle;
using namespace kestle::control;
using namespace std::chrono_literals;

namespace {

// A node that runs until its context ends (or, told so, ignores that until released), with an update
// queue of the engine's capacity.
struct fakeNode final : node {
  // Shared by the fixture and every node it creates. mu guards the flags, runs and started, while
  // queue is used without mu; cv is notified on each change that Run or WaitRuns waits for.
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool ignoreCancel = false;
    bool release = false;
    bool failNow = false;
    int runs = 0;
    BoundedQueue<mesh::Update> queue{8};  // the engine's capacity
    std::vector<mesh::Config> started;
  };
  std::shared_ptr<shared> s;
  mesh::Config config;
  fakeNode(std::shared_ptr<shared> sh, const mesh::Config& c) : s(std::move(sh)), config(c) {}

  Error Run(const Context& ctx) override {
    // The callback takes mu before notifying so the wakeup cannot fall between the wait's check of
    // ctx.Done() and its sleep, where it would be lost.
    std::stop_callback wake(ctx.Token(), [&] {
      std::lock_guard l(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock l(s->mu);
    ++s->runs;
    s->cv.notify_all();
    // Wakes on failNow or release whatever the context, or on cancellation unless ignoreCancel is
    // set. Only failNow makes the run return an error.
    s->cv.wait(l, [&] { return s->failNow || s->release || (ctx.Done() && !s->ignoreCancel); });
    return s->failNow ? Error("radio disconnected") : Error();
  }
  mesh::Status Snapshot() override {
    mesh::Status st;
    st.State = "up";
    st.GID = config.GID;
    return st;
  }
  // Never blocks: with 8 updates queued and none taken, the ninth is refused.
  bool TryUpdate(const mesh::Update& u) override { return s->queue.TryPut(u); }
};

struct Fixture {
  std::shared_ptr<fakeNode::shared> s = std::make_shared<fakeNode::shared>();
  // Records each configuration under mu before building the node, so started lists every start the
  // manager made.
  manager m{"linux", [sh = s](const mesh::Config& c) -> std::unique_ptr<node> {
              {
                std::lock_guard l(sh->mu);
                sh->started.push_back(c);
              }
              return std::make_unique<fakeNode>(sh, c);
            }};
  // Counts Run calls across all nodes, failing the test if n is not reached within 10 s.
  void WaitRuns(int n) {
    std::unique_lock l(s->mu);
    ASSERT_TRUE(s->cv.wait_for(l, 10s, [&] { return s->runs >= n; }));
  }
  // Picks one bool of the shared state by member pointer and wakes Run so it re-checks its
  // condition.
  void Set(bool fakeNode::shared::*field) {
    std::lock_guard l(s->mu);
    (*s).*field = true;
    s->cv.notify_all();
  }
};

// GID is what tests change to tell runs apart in status().
mesh::Config Valid(uint64_t gid) {
  mesh::Config c = mesh::DefaultConfig();
  c.GID = gid;
  c.DevicePath = "/dev/ttyACM0";
  return c;
}

}  // namespace

TEST(Manager, NeverStarted) {
  Fixture f;
  mesh::Status st = f.m.status();
  EXPECT_EQ(st.State, "stopped");
  EXPECT_TRUE(st.Peers.empty());
  EXPECT_EQ(st, (mesh::Status{.State = "stopped"})) << "every other field is zero";
  EXPECT_EQ(mesh::ToJSON(st)["peers"].dump(), "[]");
  EXPECT_FALSE(f.m.stop());
  EXPECT_EQ(TextOf(f.m.update({})), "radio is not running");
}

TEST(Manager, RunningThenStoppedThenStartedAgain) {
  Fixture f;
  ASSERT_FALSE(f.m.start(Context::Background(), Valid(1)));
  f.WaitRuns(1);
  EXPECT_EQ(TextOf(f.m.start(Context::Background(), Valid(2))),
            "radio already running; stop it before changing its connection");
  EXPECT_EQ(f.m.status().GID, 1u);
  // A running node accepts the update through TryUpdate into its 8-slot queue.
  EXPECT_FALSE(f.m.update({.ShareInternet = true}));

  // An invalid configuration fails with the validation message and leaves the running node alone.
  mesh::Config bad = Valid(3);
  bad.MaxHops = 0;
  Error invalid = f.m.start(Context::Background(), bad);
  EXPECT_EQ(TextOf(invalid), TextOf(bad.ValidateForOS("linux")));
  EXPECT_TRUE(invalid);
  EXPECT_EQ(f.m.status().GID, 1u);

  EXPECT_FALSE(f.m.stop());
  EXPECT_EQ(f.m.status().GID, 1u) << "the finished node's last status stays readable";
  EXPECT_EQ(TextOf(f.m.update({})), "radio is not running");
  EXPECT_FALSE(f.m.stop()) << "a second stop returns at once";
  ASSERT_FALSE(f.m.start(Context::Background(), Valid(4)));
  f.WaitRuns(2);
  EXPECT_EQ(f.m.status().GID, 4u);
  EXPECT_FALSE(f.m.stop());
}

TEST(Manager, FullUpdateQueueIsBusy) {
  Fixture f;
  ASSERT_FALSE(f.m.start(Context::Background(), Valid(1)));
  f.WaitRuns(1);
  // The fake never drains its queue, so eight updates fill it and the ninth gets the busy error.
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(f.m.update({.GatewayPriority = i}));
  EXPECT_EQ(TextOf(f.m.update({})), "driver control queue is busy");
  EXPECT_FALSE(f.m.stop());
}

TEST(Manager, RunEndingByItselfIsFinished) {
  Fixture f;
  ASSERT_FALSE(f.m.start(Context::Background(), Valid(1)));
  f.WaitRuns(1);
  f.Set(&fakeNode::shared::failNow);
  // No call moves the manager: the run's end does. Updates then fail and a new start succeeds.
  for (int i = 0; i < 1000 && !TextOf(f.m.update({})).starts_with("radio is not running"); ++i) {
    std::this_thread::sleep_for(10ms);
    // Emptied each round so the polling updates never fill the 8 slots while the run is still
    // ending.
    while (f.s->queue.TryTake()) {
    }
  }
  EXPECT_EQ(TextOf(f.m.update({})), "radio is not running");
  EXPECT_FALSE(f.m.stop());
  EXPECT_FALSE(f.m.start(Context::Background(), Valid(2)));
  EXPECT_FALSE(f.m.stop());
}

TEST(Manager, ParentContextEndsTheRun) {
  Fixture f;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_FALSE(f.m.start(ctx, Valid(1)));
  f.WaitRuns(1);
  // Cancelling the context given to start ends the run with no manager call; the loop polls up to
  // 1000 × 10 ms.
  cancel();
  for (int i = 0; i < 1000 && TextOf(f.m.update({})) != "radio is not running"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(TextOf(f.m.update({})), "radio is not running");
}

TEST(Manager, NodeIgnoringCancellationIsStillStoppingAfterTenSeconds) {
  Fixture f;
  ManualTime time;
  // With cancellation ignored, stop's wait can end only at its ten-second limit on ManualTime.
  f.Set(&fakeNode::shared::ignoreCancel);
  ASSERT_FALSE(f.m.start(Context::Background(time), Valid(1)));
  f.WaitRuns(1);
  auto stopped = std::async(std::launch::async, [&] { return f.m.stop(); });
  time.AwaitWatchers(1);  // stop is waiting
  // While stop waits, the other operations are not held up by it.
  EXPECT_EQ(f.m.status().GID, 1u);
  // One millisecond short of ten seconds stop still waits; the real 100 ms wait_for gives it time
  // to return if it gave up early.
  time.Advance(10s - 1ms);
  EXPECT_EQ(f.m.status().GID, 1u);
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "stop gave up before ten seconds";
  time.Advance(1ms);
  Error e = stopped.get();
  EXPECT_EQ(TextOf(e), "driver is still stopping");
  EXPECT_EQ(TextOf(f.m.start(Context::Background(), Valid(2))),
            "radio already running; stop it before changing its connection")
      << "start keeps failing until the run has returned";
  // Once released Run returns, and the next stop waits for that and succeeds.
  f.Set(&fakeNode::shared::release);
  EXPECT_FALSE(f.m.stop()) << "a later stop waits again";
  EXPECT_FALSE(f.m.start(Context::Background(), Valid(2)));
  EXPECT_FALSE(f.m.stop());
}
