// The poll-plus-wake-up waiter on a pipe: readiness, deadlines, Wake, and Close as a barrier.
#include "internal/base/waiter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/clocktest.h"

namespace kestle {
namespace {

using namespace std::chrono_literals;

// A waiter on the read end of a fresh non-blocking pipe; the test writes into `in`.
struct Pipe {
  explicit Pipe(TimeSource& time = SystemTime()) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    in = fds[1];
    auto n = Waiter::New(fds[0], time);
    EXPECT_TRUE(n);
    w = std::move(*n);
  }
  ~Pipe() { ::close(in); }
  int in;
  std::unique_ptr<Waiter> w;
};

TEST(Waiter, ReadinessDeadlinesAndWakeUps) {
  Pipe p;
  WaiterOp op(*p.w, Waiter::kRead);
  ASSERT_EQ(op.Err(), Error());

  p.w->SetDeadline(Waiter::kRead, Clock::now() + 20ms);
  EXPECT_EQ(p.w->Wait(POLLIN, Waiter::kRead), ErrTimeout);
  EXPECT_EQ(p.w->Enter(Waiter::kRead), ErrTimeout) << "a passed deadline refuses new operations";
  EXPECT_EQ(p.w->Enter(Waiter::kWrite), Error()) << "the write direction has its own deadline";
  p.w->Leave();
  p.w->SetDeadline(Waiter::kRead, std::nullopt);

  ASSERT_EQ(::write(p.in, "x", 1), 1);
  EXPECT_EQ(p.w->Wait(POLLIN, Waiter::kRead), Error());
  char c;
  ASSERT_EQ(::read(p.w->fd(), &c, 1), 1);

  // A Wake before anyone waits is kept for the next Wait, and taken once.
  p.w->Wake();
  EXPECT_EQ(p.w->Wait(POLLIN, Waiter::kRead), ErrWoken);

  // From other threads: a Wake, then an earlier deadline, end a Wait in progress.
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> entered = false;
    auto waited = std::async(std::launch::async, [&] {
      entered = true;
      return p.w->Wait(POLLIN, Waiter::kRead);
    });
    while (!entered) std::this_thread::yield();
    if (round == 0) {
      p.w->Wake();
      EXPECT_EQ(waited.get(), ErrWoken);
    } else {
      p.w->SetDeadline(Waiter::kRead, Clock::now() - 1ms);
      EXPECT_EQ(waited.get(), ErrTimeout);
    }
  }
}

// On a stepped clock the poll has no timeout of its own: moving the clock to the deadline ends it,
// a move short of it does not.
TEST(Waiter, AMovedClockEndsAPollAtItsDeadline) {
  ManualTime time;
  Pipe p(time);
  WaiterOp op(*p.w, Waiter::kRead);
  p.w->SetDeadline(Waiter::kRead, time.Monotonic() + 10s);
  auto waited = std::async(std::launch::async, [&] { return p.w->Wait(POLLIN, Waiter::kRead); });
  time.Advance(10s - 1ms);
  ASSERT_EQ(::write(p.in, "x", 1), 1);
  EXPECT_EQ(waited.get(), Error()) << "the wait outlived a move short of its deadline and saw the data";
  char c;
  ASSERT_EQ(::read(p.w->fd(), &c, 1), 1);

  waited = std::async(std::launch::async, [&] { return p.w->Wait(POLLIN, Waiter::kRead); });
  time.Advance(1ms);
  EXPECT_EQ(waited.get(), ErrTimeout);
  EXPECT_EQ(p.w->Enter(Waiter::kRead), ErrTimeout);
}

// Close ends a Wait in progress, refuses new operations, and a second Close returns only after the
// first has released the descriptor (it waits for the operation still inside).
TEST(Waiter, CloseEndsWaitsAndIsABarrier) {
  Pipe p;
  int fd = p.w->fd();
  auto op = std::make_unique<WaiterOp>(*p.w, Waiter::kRead);
  std::atomic<bool> entered = false;
  auto waited = std::async(std::launch::async, [&] {
    WaiterOp inner(*p.w, Waiter::kRead);
    if (inner.Err()) return inner.Err();
    entered = true;
    return p.w->Wait(POLLIN, Waiter::kRead);
  });
  while (!entered) std::this_thread::yield();

  auto first = std::async(std::launch::async, [&] { return p.w->Close(); });
  EXPECT_EQ(waited.get(), ErrNetClosed);
  while (p.w->Enter(Waiter::kWrite, false) != ErrNetClosed) std::this_thread::yield();

  std::atomic<bool> second_done = false;
  auto second = std::async(std::launch::async, [&] {
    Error e = p.w->Close();
    second_done = true;
    return std::make_pair(e, ::fcntl(fd, F_GETFD));
  });
  // The outer operation still runs: neither Close may have released the descriptor.
  for (int i = 0; i < 100 && !second_done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(second_done) << "second Close returned while the first was still waiting";
  op.reset();
  EXPECT_EQ(first.get(), Error());
  auto [err, flags] = second.get();
  EXPECT_EQ(err, Error());
  EXPECT_EQ(flags, -1) << "the second Close returned before the descriptor was released";
}

}  // namespace
}  // namespace kestle
