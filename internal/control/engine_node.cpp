/*
 * Adapts a mesh::Engine, built by mesh::Assemble from the configuration, to the node interface by
 * forwarding Run, Snapshot and updates to it; newEngineNode builds one.
 */
#include "internal/control/engine_node.h"

#include "internal/node/assemble.h"

namespace kestle::control {

namespace {

class engineNode final : public node {
 public:
  explicit engineNode(const mesh::Config& config) : engine_(mesh::Assemble(config)) {}
  Error Run(const Context& ctx) override { return engine_->Run(ctx); }
  mesh::Status Snapshot() override { return engine_->Snapshot(); }
  // Returns the result of Updates.TryPut unchanged.
  bool TryUpdate(const mesh::Update& u) override { return engine_->Updates.TryPut(u); }

 private:
  std::unique_ptr<mesh::Engine> engine_;
};

}  // namespace

std::unique_ptr<node> newEngineNode(const mesh::Config& config) { return std::make_unique<engineNode>(config); }

}  // namespace kestle::control
