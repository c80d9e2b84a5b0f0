// The driver manager: at most one running node (an engine) inside the control service. It starts a
// node from a configuration, stops it, reports its status and passes runtime updates to it.
//
// Locking: `mu` guards the fields below it; status and update hold it while they talk to the node (the
// node's own lock comes second), stop never waits while holding it. The node's run task and the
// callers share only the `done` signal and the node's update queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/mesh/config.h"
#include "internal/node/engine.h"

namespace kestle::control {

// What the manager needs of a running node; the product's is the engine (engine_node.h).
class node {
 public:
  virtual ~node() = default;
  // Runs until the context ends or the node fails; called once, on the manager's task.
  virtual Error Run(const Context& ctx) = 0;
  virtual mesh::Status Snapshot() = 0;
  // Offers an update to the node's queue without waiting; false when the queue is full.
  virtual bool TryUpdate(const mesh::Update& u) = 0;
};

using nodeFactory = std::function<std::unique_ptr<node>(const mesh::Config&)>;

// A one-shot signal raised by closing it.
class doneSignal {
 public:
  void Raise();
  bool Raised();
  // True if raised before `deadline` on `time`.
  bool WaitUntil(TimeSource& time, TimePoint deadline);

 private:
  Mutex mu_;
  CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
};

class manager {
 public:
  // `os` is the system name the configurations are validated for; `factory` makes the nodes.
  manager(std::string os, nodeFactory factory, Duration stopWait = std::chrono::seconds(10));
  ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // Validates, then starts a node whose run context is a child of `ctx`.
  Error start(const Context& ctx, const mesh::Config& config);
  // Cancels the running node and waits for its run to return (at most stopWait, on the time of the
  // context the node was started with).
  Error stop();
  mesh::Status status();
  Error update(const mesh::Update& u);

 private:
  const std::string os_;
  const nodeFactory factory_;
  const Duration stopWait_;

  Mutex mu;
  std::shared_ptr<node> engine GUARDED_BY(mu);
  Context::CancelFunc cancel GUARDED_BY(mu);
  std::shared_ptr<doneSignal> done GUARDED_BY(mu);
  TimeSource* time GUARDED_BY(mu) = nullptr;  // the run context's
};

}  // namespace kestle::control
