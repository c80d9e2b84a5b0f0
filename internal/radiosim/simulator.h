// The running simulator: one pseudo-terminal port per radio, joined by the mesh, with a thread that
// moves received messages into the radios' queues when their time comes, and the control commands.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/radiosim/mesh.h"
#include "internal/radiosim/pty_port.h"
#include "internal/radiosim/scenario.h"

namespace radiosim {

class Simulator {
 public:
  struct Options {
    std::string link_dir = "/dev/serial/by-id";
    bool link = true;            // make /dev/serial/by-id style links
    std::string prefix = "SIM";  // serial numbers are the prefix and six digits
  };
  Simulator(Scenario s, Options o);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Plugs every radio in and starts the mesh. Returns an error text or "".
  std::string Start();
  size_t Size() const { return ports_.size(); }
  uint64_t Seed();
  // {"radio":i,"serial":..,"path":..,"pty":..,"plugged":..}
  nlohmann::ordered_json Describe(size_t i);
  // One control request ({"cmd":...}); throws std::exception for wrongly typed fields.
  nlohmann::ordered_json Control(const nlohmann::json& req);

 private:
  void run(std::stop_token st);
  void changed() REQUIRES(mu_);  // wakes the mesh thread
  size_t radioIndex(const nlohmann::json& req, const char* key = "radio") const;
  nlohmann::ordered_json stats(bool reset);

  // The control commands, one handler each, looked up by "cmd".
  nlohmann::ordered_json cmdRadios(const nlohmann::json& req);
  nlohmann::ordered_json cmdStats(const nlohmann::json& req);
  nlohmann::ordered_json cmdFault(const nlohmann::json& req);
  nlohmann::ordered_json cmdClear(const nlohmann::json& req);
  nlohmann::ordered_json cmdInject(const nlohmann::json& req);
  nlohmann::ordered_json cmdUnplug(const nlohmann::json& req);
  nlohmann::ordered_json cmdReplug(const nlohmann::json& req);
  nlohmann::ordered_json cmdLink(const nlohmann::json& req);
  nlohmann::ordered_json cmdTopology(const nlohmann::json& req);
  nlohmann::ordered_json cmdAirtime(const nlohmann::json& req);
  nlohmann::ordered_json cmdSeed(const nlohmann::json& req);
  nlohmann::ordered_json cmdChannel(const nlohmann::json& req);

  Scenario scenario_;
  kestle::Mutex mu_;                // never held while taking a port's lock
  std::condition_variable_any cv_;  // the mesh thread waits on its stop_token too
  bool dirty_ GUARDED_BY(mu_) = false;
  Mesh mesh_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<PtyPort>> ports_;
  std::jthread runner_;  // declared last: stopped before the ports and the mesh go
};

}  // namespace radiosim
