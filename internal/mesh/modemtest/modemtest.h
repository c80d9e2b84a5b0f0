// In-memory radios for tests: the radio simulator's firmware and mesh (air time, queues, relaying,
// addressing, link faults) without pseudo-terminals, so several engines can share one mesh inside
// one process. Each modem is a real Radio whose command frames go to a simulated firmware instead of
// a serial port; the mesh moves on whenever any of its modems is spoken to.
//
// The air runs on a TimeSource: messages are stamped, paced and delivered by its time, and a reply
// that comes late or never waits on it, so a test on a ManualTime moves the air by moving the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/mesh/radio.h"
#include "internal/radiosim/firmware.h"
#include "internal/radiosim/mesh.h"
#include "internal/radiosim/scenario.h"

namespace kestle::mesh::modemtest {

class MemoryMesh {
 public:
  // The radios, topology, pacing and link faults of a simulator scenario.
  explicit MemoryMesh(const radiosim::Scenario& s, TimeSource& time = SystemTime());
  // `radios` radios that all hear each other, with short pacing (10 ms per message, no per-byte cost).
  static radiosim::Scenario Full(size_t radios);

  size_t Size() const;
  // A modem on radio i, as OpenRadio gives one for a serial port: nothing is said to the radio yet.
  // Several may be open on one radio at a time, as several processes may open one port. The
  // context's time should be the mesh's (its command limit is measured on it).
  std::unique_ptr<Radio> Open(size_t i, const Context& ctx);
  // The radio's serial number as its info reply gives it ("MEM000001" for radio 0).
  std::string Serial(size_t i) const;

  // Unplugging powers the radio off (it forgets its identity and queue); its open modems then fail
  // with "radio disconnected" until they are closed. Plug powers it on again for new modems.
  void Unplug(size_t i);
  void Plug(size_t i);

  // Runs f with radio i's firmware (faults, statistics) or with the mesh (links, air time,
  // statistics), under the mesh's lock. f must not call back into this MemoryMesh.
  template <class F>
  auto WithFirmware(size_t i, F&& f);
  template <class F>
  auto WithMesh(F&& f);

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the modems, which may outlive this handle
};

// One radio of a MemoryMesh and the air it shares with the others.
struct MemoryMesh::State {
  struct Slot {
    std::unique_ptr<radiosim::Firmware> fw;
    uint64_t life = 0;  // bumped by Unplug: modems opened before it are disconnected
  };
  State(const radiosim::Scenario& s, TimeSource& time);
  // Moves the mesh to `now` and hands what arrived to the firmwares.
  void Advance(TimePoint now) REQUIRES(mu);
  // Powers radio i off and disconnects its modems.
  void Unplug(size_t i) REQUIRES(mu);
  // Returns at `until` on the mesh's time (a port waiting for a late or missing reply).
  void SleepUntil(TimePoint until);

  TimeSource& time;
  Mutex mu;
  radiosim::Mesh mesh GUARDED_BY(mu);
  std::vector<Slot> radios GUARDED_BY(mu);
  Mutex sleepMu;
  CondVar sleepCv;  // never signalled: a sleep ends by time alone
};

template <class F>
auto MemoryMesh::WithFirmware(size_t i, F&& f) {
  MutexLock l(state_->mu);
  return f(*state_->radios.at(i).fw);
}

template <class F>
auto MemoryMesh::WithMesh(F&& f) {
  MutexLock l(state_->mu);
  return f(state_->mesh);
}

}  // namespace kestle::mesh::modemtest
