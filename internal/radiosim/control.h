// The simulator's control channel: a Unix stream socket taking one JSON request per line and
// answering one JSON line, so tests can script faults, unplug radios and read statistics.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace radiosim {

class ControlServer {
 public:
  using Handler = std::function<nlohmann::ordered_json(const nlohmann::json& request)>;
  ControlServer(std::string path, Handler h) : path_(std::move(path)), handler_(std::move(h)) {}
  ~ControlServer();
  std::string Start();  // error text or ""

 private:
  struct Client {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void acceptLoop(std::stop_token st);
  void serveClient(std::stop_token st, int fd);
  std::string path_;
  Handler handler_;
  int listener_ = -1;
  std::list<Client> clients_;  // owned by the accept thread; joined when it ends
  std::jthread thread_;
};

}  // namespace radiosim
