/*
 * Builds and runs an engine. The constructor applies WithPublicChannel and WithNodeName to the
 * configuration, builds the shared state from that result, and makes each Updates push wake the
 * loop. Run checks the parts, then drives one engineLoop through start, loop and shutdown.
 * Snapshot reads the shared state at the parts' current time.
 */
#include "internal/node/engine.h"

#include "internal/node/engine_loop.h"
#include "internal/node/engine_state.h"

namespace kestle::mesh {

std::unique_ptr<Engine> NewEngine(const mesh::Config& config, Parts parts) {
  return std::make_unique<Engine>(config, std::move(parts));
}

// state_ is built from the member Config, not the argument. This works because Config is declared
// before parts_ and state_, so it is initialized first and already has the channel and node name
// applied.
Engine::Engine(const mesh::Config& config, Parts parts)
    : Config(config.WithPublicChannel().WithNodeName()),
      parts_(std::move(parts)),
      state_(std::make_unique<engineState>(Config)),
      wake_(std::make_unique<loopWake>()) {
  // Each push to Updates raises the wake, so the loop leaves its timed wait early and applies the
  // update.
  Updates.SetNotify([this] { wake_->Raise(); });
}

Engine::~Engine() = default;

Status Engine::Snapshot() { return state_->Snapshot(parts_.Time->Now()); }

Error Engine::Run(const Context& ctx) {
  // A parts check failure returns before any loop exists, so shutdown is not run.
  if (Error err = CheckParts(parts_)) return err;
  engineLoop run({*this, Config, parts_, *state_, Updates, Notify, *wake_}, ctx);
  Error err = run.start();
  if (!err) err = run.loop();
  // shutdown runs whether start or loop failed or the context ended, and its result is what Run
  // returns.
  return run.shutdown(err);
}

}  // namespace kestle::mesh
