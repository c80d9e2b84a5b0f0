/*
 * An in-memory radio for tests: each MemoryPort feeds command frames to a simulated firmware held
 * in a shared MemoryMesh::State with the simulated mesh and a TimeSource. Each exchange first
 * advances the mesh and queues due deliveries into the firmware; firmware sends return to the mesh
 * through hooks. Unplug bumps a slot's life counter, so ports opened earlier fail with
 * ErrDisconnected from then on; Plug powers the radio again without restoring them, so a fresh
 * port must be Opened.
 */
#include "internal/mesh/modemtest/modemtest.h"

#include <cerrno>

#include "internal/mesh/serial_linux.h"

namespace kestle::mesh::modemtest {

namespace {

using radiosim::Firmware;

// Frames go to the firmware under the mesh's lock, and its reply is read back as the serial port
// would read it: bytes left over stay for the next exchange, and a reply that never comes (or comes
// after the deadline) times out at the deadline.
class MemoryPort final : public RadioPort {
 public:
  // life is the slot's counter at Open time.
  MemoryPort(std::shared_ptr<MemoryMesh::State> s, size_t radio, uint64_t life)
      : s_(std::move(s)), radio_(radio), life_(life) {}

  Result<Bytes> Exchange(uint8_t op, ByteView frame, TimePoint deadline) override {
    Firmware::Effects fx;
    Bytes reply;
    {
      MutexLock l(s_->mu);
      auto& slot = s_->radios[radio_];
      if (slot.life != life_) return Fail(serial::ErrDisconnected);
      // Advancing first puts messages due by now into the firmware's queue before it answers.
      s_->Advance(s_->time.Monotonic());
      reply = slot.fw->Feed(frame, fx);
      if (fx.hangup) {
        s_->Unplug(radio_);
        return Fail(serial::ErrDisconnected);
      }
    }
    // The delay is slept outside the lock, capped at the deadline, so other radios proceed
    // meanwhile.
    if (fx.delay_ms > 0) {
      TimePoint at = s_->time.Monotonic() + std::chrono::milliseconds(fx.delay_ms);
      s_->SleepUntil(std::min(at, deadline));
    }
    // Appended to bytes left from earlier exchanges.
    pending_.insert(pending_.end(), reply.begin(), reply.end());
    if (s_->time.Monotonic() >= deadline) return Fail(serial::ErrTimedOut);
    // A read that finds too few bytes sleeps to the deadline and times out, as a real port whose
    // reply never arrives.
    return ReadReply(op, [&](std::span<uint8_t> out) -> Error {
      if (pending_.size() < out.size()) {
        s_->SleepUntil(deadline);
        return serial::ErrTimedOut;
      }
      std::copy_n(pending_.begin(), out.size(), out.begin());
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(out.size()));
      return {};
    });
  }

  Error Close() override { return {}; }

 private:
  std::shared_ptr<MemoryMesh::State> s_;
  size_t radio_;
  uint64_t life_;
  Bytes pending_;
};

}  // namespace

// Without a scenario seed the mesh gets a random one.
MemoryMesh::State::State(const radiosim::Scenario& s, TimeSource& t)
    : time(t), mesh(s.radios, s.seed ? *s.seed : RandomNumber<uint32_t>()), radios(s.radios) {
  radiosim::Apply(s, mesh);
  for (size_t i = 0; i < s.radios; ++i) {
    auto& fw = radios[i].fw = radiosim::NewFirmware(s, i, "MEM");
    // The hooks run inside Feed, with mu held by the port.
    fw->SetSendHook([this, i](ByteView m)
                        REQUIRES(mu) { return radiosim::AnswerOf(mesh.Submit(i, m, time.Monotonic())); });
    fw->SetIdentityHook([this, i](uint64_t gid) REQUIRES(mu) { mesh.SetIdentity(i, gid); });
  }
}

void MemoryMesh::State::Advance(TimePoint now) {
  mesh.Advance(now);
  for (auto& d : mesh.TakeDeliveries()) {
    size_t n = d.raw.size();
    // A refused delivery is reported to the mesh with its byte count.
    if (!radios[d.radio].fw->Enqueue(std::move(d.raw))) mesh.Undelivered(d.radio, n);
  }
}

void MemoryMesh::State::SleepUntil(TimePoint until) {
  MutexLock l(sleepMu);
  // The predicate is always false, so this returns only when the TimeSource reaches until.
  time.WaitUntil(l, sleepCv, until, [] { return false; });
}

MemoryMesh::MemoryMesh(const radiosim::Scenario& s, TimeSource& time) : state_(std::make_shared<State>(s, time)) {}

// Seed 1 makes runs repeatable; airtime is 10 ms per message and none per byte.
radiosim::Scenario MemoryMesh::Full(size_t radios) {
  radiosim::Scenario s;
  s.radios = radios;
  s.seed = 1;
  s.topology = "full";
  s.air.per_message = std::chrono::milliseconds(10);
  s.air.per_byte = Duration::zero();
  return s;
}

size_t MemoryMesh::Size() const {
  MutexLock l(state_->mu);
  return state_->radios.size();
}

std::unique_ptr<Radio> MemoryMesh::Open(size_t i, const Context& ctx) {
  uint64_t life;
  {
    MutexLock l(state_->mu);
    life = state_->radios.at(i).life;
  }
  return NewRadio(std::make_unique<MemoryPort>(state_, i, life), ctx);
}

std::string MemoryMesh::Serial(size_t i) const {
  MutexLock l(state_->mu);
  return state_->radios.at(i).fw->Serial();
}

void MemoryMesh::State::Unplug(size_t i) {
  auto& slot = radios.at(i);
  // Already unpowered: life is not bumped again.
  if (!slot.fw->Powered()) return;
  ++slot.life;
  slot.fw->SetPowered(false);
  mesh.SetPowered(i, false, time.Monotonic());
}

void MemoryMesh::Unplug(size_t i) {
  MutexLock l(state_->mu);
  state_->Unplug(i);
}

void MemoryMesh::Plug(size_t i) {
  MutexLock l(state_->mu);
  auto& slot = state_->radios.at(i);
  if (slot.fw->Powered()) return;
  slot.fw->SetPowered(true);
  state_->mesh.SetPowered(i, true, state_->time.Monotonic());
}

}  // namespace kestle::mesh::modemtest
