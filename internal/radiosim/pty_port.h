// A simulated radio's USB serial port: a pseudo-terminal served by its own thread, reachable through
// a /dev/serial/by-id style link that the port makes and removes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/radiosim/firmware.h"

namespace radiosim {

class PtyPort {
 public:
  // `link` may be empty (no link; open Path() directly). The firmware is owned by the port and used
  // under Lock().
  PtyPort(std::unique_ptr<Firmware> fw, std::string link);
  ~PtyPort();
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  // Creates the pseudo-terminal and the link and starts serving. Returns an error text or "". A link
  // that exists already is replaced only when it is stale (its terminal is gone, or it is one this
  // process holds under another name); a link in use by a live radio is refused.
  // Plug and Unplug may be called from several threads at once.
  std::string Plug();
  // Hangs up (the driver's next poll sees a hang-up) and removes the link if it is still this port's;
  // the firmware forgets its identity and queue as a powered-off radio does.
  void Unplug();
  bool Plugged() const;

  // The device path a driver opens: the link when there is one, else the pseudo-terminal.
  std::string Path() const;
  std::string PtyName() const;
  const std::string& Link() const { return link_; }

  // Called under the port's lock after the port is plugged in (true) or unplugged (false), also when
  // a hang-up fault unplugs it.
  void SetPlugHook(std::function<void(bool plugged)> h) {
    kestle::MutexLock lock(mu_);
    plug_hook_ = std::move(h);
  }

  // Runs `f` with the firmware under the port's lock.
  template <class F>
  auto WithFirmware(F&& f) {
    kestle::MutexLock lock(mu_);
    return f(*fw_);
  }

 private:
  void serve(std::stop_token st);
  std::string placeLink() REQUIRES(mu_);
  void unplugLocked() REQUIRES(mu_);
  void writeLocked(const Bytes& reply) REQUIRES(mu_);

  kestle::Mutex plug_mu_;  // serializes Plug and Unplug
  mutable kestle::Mutex mu_;
  std::unique_ptr<Firmware> fw_ GUARDED_BY(mu_);
  std::function<void(bool)> plug_hook_ GUARDED_BY(mu_);
  const std::string link_;
  std::string pty_name_ GUARDED_BY(mu_);
  int master_ GUARDED_BY(mu_) = -1;
  int slave_ GUARDED_BY(mu_) = -1;            // held open so the port stays up between driver sessions
  int wake_ GUARDED_BY(mu_) = -1;             // eventfd that ends the serving thread's poll
  int watch_ GUARDED_BY(mu_) = -1;            // inotify on the terminal's node: a driver's open and close end up here
  std::string made_dir_ GUARDED_BY(mu_);      // the highest link directory this port created, removed at the end
  std::jthread thread_ GUARDED_BY(plug_mu_);  // the serving thread: started and joined under plug_mu_
};

}  // namespace radiosim
