// One run of an Engine: the startup steps, the loop and the shutdown, with everything the loop
// alone owns (the radio, the transmit queue, the fragmenters and reassemblers, the loop's times).
// engine_run.cpp holds startup, tasks and shutdown; engine_loop.cpp the loop's events and steps.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/socket.h"
#include "internal/ipstack/gateway.h"
#include "internal/ipstack/link.h"
#include "internal/mesh/fragment.h"
#include "internal/node/ackfilter.h"
#include "internal/node/engine.h"
#include "internal/node/engine_internal.h"
#include "internal/node/engine_state.h"
#include "internal/node/parts.h"

namespace kestle::mesh {

class engineLoop {
 public:
  // What a run uses of its engine; all of it outlives the run.
  struct Uses {
    Dialer& dialer;  // the engine, for the SOCKS5 server
    const Config& config;
    const Parts& parts;
    engineState& state;
    BoundedQueue<Update>& updates;
    const std::function<void(const Status&)>& notify;
    loopWake& wake;
  };
  engineLoop(Uses e, const Context& ctx);
  ~engineLoop();

  // Startup steps 2 to 13; an error ends the run (after shutdown).
  Error start();
  // The loop: no error when the engine context ended, else the error that ends the run.
  Error loop();
  // The shutdown steps; returns what Run returns.
  Error shutdown(Error err);

 private:
  // What handling an event leads to: on with the periodic steps, or straight to the next event.
  enum class next { periodic, event };

  Result<next> outgoing(Bytes packet);
  Result<next> update(const Update& u);
  Result<next> periodic();
  Result<next> poll();
  Result<next> received(const Message& m);
  Result<next> data(const Message& m);
  Error send(Time now);
  void notify(Time now);

  void startTask(std::thread& t, std::function<void()> f);
  void stackReader();
  void deviceReader();
  Error writeDevice(ByteView packet);
  void socksServer();

  void count(uint64_t Status::*counter) { e_.state.Count(counter); }
  Time clockNow() const { return e_.parts.Time->Now(); }
  uint8_t random() const { return e_.parts.Random(); }
  Codec codecFor(uint64_t gid) const;
  Fragmenter& fragmenterFor(uint64_t gid);
  Reassembler& reassemblerFor(uint64_t gid);
  TimePoint steady(Time t) const { return TimePoint{} + (t - base_); }
  Duration interval() const;

  const Uses e_;
  const NodeAddrs self_;  // mesh addresses
  const Context ctx_;     // the caller's
  Context ectx_;          // the engine's, derived from ctx_
  Context::CancelFunc cancel_;
  const bool peer_;
  const Time base_;  // the loop's first time: reassembly times count from it

  std::shared_ptr<Modem> radio_;
  bool configured_ = false;
  NodeAddrs proxy_;
  std::shared_ptr<ipstack::IPSide> ip_;
  std::unique_ptr<ipstack::Gateway> gateway_;
  std::shared_ptr<PacketDevice> device_;
  std::optional<std::stop_callback<std::function<void()>>> deviceHook_;
  std::unique_ptr<TCPListener> listener_;
  std::optional<std::stop_callback<std::function<void()>>> wakeHook_;
  BoundedQueue<Bytes> packets_{8};
  BoundedQueue<Error> failures_{3};
  std::thread stackTask_, deviceTask_, socksTask_;

  std::vector<transmission> queue_;
  ackFilter acks_{std::chrono::milliseconds(e_.config.IntervalMS)};
  std::map<uint64_t, Fragmenter> fragmenters_;
  std::map<uint64_t, Reassembler> reassemblers_;
  Time nextSend_, nextPoll_, nextNotify_, nextHello_;
};

}  // namespace kestle::mesh
