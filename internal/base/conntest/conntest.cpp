/*
 * Implements the test doubles: an in-memory pipe whose two PipeConn ends share one PipeState, a
 * ScriptedDialer that looks up its answers by address, and a LoopbackDialer that maps names and
 * refuses hosts off loopback before handing the dial to the system dialer. Both pipe ends keep
 * their buffers, half-close flags and ConnGates under one mutex and one condition variable. A
 * write, close or deadline change therefore wakes every blocked reader, which then looks at its
 * state again. Both dialers record each attempt under their own mutex before acting on it.
 */
#include "internal/base/conntest/conntest.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "internal/base/conngate.h"

namespace kestle::conntest {

const Error ErrClosedPipe("io: read/write on closed pipe");

namespace {

// Both ends' state under one lock. Direction d carries what end d writes to end 1-d.
struct PipeState {
  // Both gates share the one cv, so a notify from either end reaches every waiter.
  explicit PipeState(TimeSource& time) : gate{{cv, time}, {cv, time}} {}
  Mutex mu;
  CondVar cv;
  ConnGate gate[2] GUARDED_BY(mu);  // each end's deadlines and close
  Bytes data[2] GUARDED_BY(mu);
  bool writeClosed[2] GUARDED_BY(mu) = {false, false};
};

class PipeConn final : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeState> s, int end, AddrPort local, AddrPort remote)
      : s_(std::move(s)), me_(end), local_(local), remote_(remote) {}
  ~PipeConn() override { Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    MutexLock l(s_->mu);
    Bytes& in = s_->data[1 - me_];
    for (;;) {
      // Checked on every pass, so a close or a passed deadline wins over buffered data.
      if (Error e = gate().Check(ConnGate::kRead)) return Fail(e);
      if (!in.empty()) break;
      if (s_->writeClosed[1 - me_]) {
        // With the peer's write side closed and nothing buffered, an empty buf returns 0 instead
        // of ErrEOF.
        if (buf.empty()) return 0;
        return Fail(ErrEOF);
      }
      // The gate also ends the wait on a close or a new deadline; the loop then runs Check again.
      gate().Wait(l, ConnGate::kRead, [&]() REQUIRES(s_->mu) { return !in.empty() || s_->writeClosed[1 - me_]; });
    }
    size_t n = std::min(buf.size(), in.size());
    std::copy_n(in.begin(), n, buf.begin());
    // Bytes read are removed from the front and the rest stays for the next Read: with 5 buffered
    // and a buf of 3, 3 are returned and 2 remain.
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }

  Result<size_t> Write(ByteView buf) override {
    MutexLock l(s_->mu);
    if (Error e = gate().Check(ConnGate::kWrite)) return Fail(e);
    // Writing fails after this end's CloseWrite or once the peer has begun its Close.
    if (s_->writeClosed[me_] || s_->gate[1 - me_].Closed()) return Fail(ErrClosedPipe);
    s_->data[me_].insert(s_->data[me_].end(), buf.begin(), buf.end());
    s_->cv.notify_all();
    return buf.size();
  }

  Error CloseWrite() override {
    MutexLock l(s_->mu);
    // CloseWrite on an end already closed returns ErrNetClosed instead of no error.
    if (gate().Closed()) return ErrNetClosed;
    s_->writeClosed[me_] = true;
    s_->cv.notify_all();
    return {};
  }

  // Everything happens under the one lock, so a second Close is ordered after the first.
  Error Close() override {
    MutexLock l(s_->mu);
    // Only the first Close does the work; later ones, the destructor's included, return no error.
    if (!gate().BeginClose(l)) return {};
    // Once its buffer is drained, the peer's Read returns ErrEOF.
    s_->writeClosed[me_] = true;  // the peer reads the end of the stream
    gate().EndClose();
    return {};
  }

  void SetReadDeadline(std::optional<TimePoint> t) override {
    MutexLock l(s_->mu);
    gate().Set(ConnGate::kRead, t);
  }
  void SetWriteDeadline(std::optional<TimePoint> t) override {
    MutexLock l(s_->mu);
    gate().Set(ConnGate::kWrite, t);
  }
  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return remote_; }

 private:
  ConnGate& gate() REQUIRES(s_->mu) { return s_->gate[me_]; }

  std::shared_ptr<PipeState> s_;
  int me_;
  AddrPort local_, remote_;
};

std::string DialText(std::string_view network, std::string_view address) {
  return std::string(network) + " " + std::string(address);
}

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe(AddrPort a, AddrPort b, TimeSource& time) {
  auto s = std::make_shared<PipeState>(time);
  return {std::make_unique<PipeConn>(s, 0, a, b), std::make_unique<PipeConn>(s, 1, b, a)};
}

void ScriptedDialer::On(std::string address, Answer answer) {
  MutexLock l(mu_);
  script_[std::move(address)] = std::move(answer);
}

Result<ConnPtr> ScriptedDialer::DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  Answer answer;
  {
    MutexLock l(mu_);
    dialed_.push_back(DialText(network, address));
    // The answer is copied out under the lock and called after it is released, so an answer may
    // block or dial again without mu_ held.
    if (auto it = script_.find(address); it != script_.end()) answer = it->second;
  }
  if (!answer) return Fail("dial " + DialText(network, address) + ": not in the script");
  return answer(ctx, network);
}

std::vector<std::string> ScriptedDialer::Dialed() const {
  MutexLock l(mu_);
  return dialed_;
}

Result<ConnPtr> LoopbackDialer::DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  {
    MutexLock l(mu_);
    dialed_.push_back(DialText(network, address));
  }
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  std::string host = hp->first;
  // A mapped name is replaced by its value before the loopback check, so a name mapped to an
  // address off loopback is refused.
  if (auto it = names.find(host); it != names.end()) host = it->second;
  if (host != "localhost") {
    auto ip = IPAddr::Parse(host);
    if (!ip) return Fail("loopback dialer: no such host " + host);
    if (!ip->IsLoopback()) return Fail("loopback dialer: " + host + " is not a loopback address");
  }
  // Dials the rewritten host with the original port.
  return system_.DialContext(ctx, network, JoinHostPort(host, hp->second));
}

std::vector<std::string> LoopbackDialer::Dialed() const {
  MutexLock l(mu_);
  return dialed_;
}

}  // namespace kestle::conntest
