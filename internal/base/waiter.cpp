#include "internal/base/waiter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kestle {

const Error ErrWoken("wait interrupted");

Result<std::unique_ptr<Waiter>> Waiter::New(int fd, TimeSource& time) {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return Fail(SystemError("eventfd", errno));
  return std::unique_ptr<Waiter>(new Waiter(fd, efd, time));
}

Error Waiter::Enter(Direction dir, bool deadline) {
  MutexLock l(mu_);
  if (Error e = deadline ? gate_.Check(dir) : gate_.Closed() ? ErrNetClosed : Error()) return e;
  ++busy_;
  return {};
}

void Waiter::Leave() {
  MutexLock l(mu_);
  if (--busy_ == 0) cv_.notify_all();
}

Error Waiter::Wait(short events, Direction dir) {
  // Made and dropped without mu_, which the wake takes.
  auto watch = Time().Watch([this] {
    MutexLock l(mu_);
    rouseLocked(l);
  });
  for (;;) {
    MutexLock l(mu_);
    cv_.wait(l, [&]() REQUIRES(mu_) { return !waking_ || gate_.Closed(); });
    if (gate_.Closed()) return ErrNetClosed;
    if (woken_) {
      woken_ = false;
      uint64_t v;
      (void)!::read(efd_, &v, sizeof v);  // the eventfd is non-blocking: nothing to drain is fine
      return ErrWoken;
    }
    int timeout = -1;  // a stepped clock rouses the poll when it moves
    if (auto dl = gate_.Deadline(dir)) {
      auto now = Time().Monotonic();
      if (now >= *dl) return ErrTimeout;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*dl - now).count();
      if (!Time().Stepped()) timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    ++polling_;
    l.unlock();
    pollfd p[2] = {{fd_, events, 0}, {efd_, POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    int err = errno;
    l.lock();
    if (--polling_ == 0) cv_.notify_all();
    if (gate_.Closed()) return ErrNetClosed;
    if (n < 0 && err != EINTR) return SystemError("poll", err);
    if (n > 0 && p[0].revents != 0) return {};
  }
}

void Waiter::SetDeadline(Direction dir, std::optional<TimePoint> t) {
  MutexLock l(mu_);
  cv_.wait(l, [&]() REQUIRES(mu_) { return !waking_ || gate_.Closed(); });
  // A later deadline needs no wake-up: a waiter wakes at the old one and polls again.
  if (gate_.Set(dir, t)) rouseLocked(l);
}

void Waiter::rouseLocked(MutexLock& l) {
  cv_.wait(l, [&]() REQUIRES(mu_) { return !waking_ || gate_.Closed(); });
  if (gate_.Closed() || polling_ == 0) return;
  waking_ = true;
  uint64_t one = 1;
  (void)!::write(efd_, &one, sizeof one);
  cv_.wait(l, [&]() REQUIRES(mu_) { return polling_ == 0 || gate_.Closed(); });
  if (!gate_.Closed()) {
    uint64_t v;
    (void)!::read(efd_, &v, sizeof v);
  }
  waking_ = false;
  cv_.notify_all();
}

void Waiter::Wake() {
  MutexLock l(mu_);
  if (gate_.Closed()) return;
  woken_ = true;
  // A Wait about to poll has counted itself in polling_ already, so it sees the eventfd.
  if (polling_ > 0) {
    uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  }
}

Error Waiter::Close() {
  MutexLock l(mu_);
  // A second Close returns only once the first has released the descriptor.
  if (!gate_.BeginClose(l)) return {};
  uint64_t one = 1;
  (void)!::write(efd_, &one, sizeof one);  // never drained: every later Wait returns at once
  cv_.wait(l, [&]() REQUIRES(mu_) { return busy_ == 0; });
  int rc = ::close(fd_);
  int err = errno;
  ::close(efd_);
  gate_.EndClose();
  if (rc != 0 && err != EINTR) return SystemError("close", err);
  return {};
}

}  // namespace kestle
