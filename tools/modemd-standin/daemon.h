// The stand-in radio daemon's request handling: one JSON request line in, one JSON reply line out,
// in the helper protocol (commands connectRadio, disconnectRadio, status, updateRadio, radioDevices,
// radioProfile; values under "_0"; refusals as {"failure":{"_0":"message"}}). It runs a real engine
// on one of its simulated radios.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/mesh/config.h"
#include "internal/node/engine.h"

namespace modemd {

// One radio the daemon sees: the macOS callout path it is known by, its serial number, and the
// device this machine reaches it through (a simulated radio's pseudo-terminal).
struct RadioSlot {
  std::string Callout;
  std::string Serial;
  std::string Device;
};

class Daemon {
 public:
  explicit Daemon(std::vector<RadioSlot> radios) : radios_(std::move(radios)) {}
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The reply line (line feed included) to one request line. Safe from several threads.
  std::string Handle(std::string_view line);
  // Stops the engine, if one runs, and waits for it.
  void Stop();

 private:
  // One engine run and the profile it was started with.
  struct Run {
    std::unique_ptr<kestle::mesh::Engine> engine;
    kestle::mesh::Config profile;
    kestle::Context::CancelFunc cancel;
    std::atomic<bool> done = false;
    std::thread thread;
  };

  nlohmann::ordered_json connect(const nlohmann::ordered_json& args) REQUIRES(mu_);
  nlohmann::ordered_json update(const nlohmann::ordered_json& args) REQUIRES(mu_);
  nlohmann::ordered_json devices() const;
  void stopLocked() REQUIRES(mu_);

  const std::vector<RadioSlot> radios_;
  kestle::Mutex mu_;                          // serialises requests; taken before the engine's lock
  std::unique_ptr<Run> run_ GUARDED_BY(mu_);  // the running engine, or the last one if it ended by itself
};

}  // namespace modemd
