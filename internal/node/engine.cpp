#include "internal/node/engine.h"

#include "internal/mesh/address.h"
#include "internal/node/engine_loop.h"

namespace kestle::mesh {

std::unique_ptr<Engine> NewEngine(const mesh::Config& config) { return std::unique_ptr<Engine>(new Engine(config)); }

Engine::Engine(const mesh::Config& config)
    : Config(config.WithPublicChannel().WithNodeName()), discovery_(NewDiscovery(Config)) {
  self_ = Config.Address(Config.GID);
  status_.Name = Config.NodeName;
  status_.DNSName = IdentityName(Config.GID);
  status_.Native = Config.NativeInterface;
  status_.State = kStateStarting;
  status_.GID = Config.GID;
  status_.IPv4 = self_.IPv4.String();
  status_.IPv6 = self_.IPv6.String();
  status_.Internet = Config.ShareInternet;
  Updates.SetNotify([this] { wake(); });
}

Engine::~Engine() = default;

Time Engine::now() { return Test.Time ? Test.Time->Now() : SystemTime().Now(); }

uint8_t Engine::random() { return Test.Random ? Test.Random() : RandomNumber<uint8_t>(); }

void Engine::wake() {
  {
    std::lock_guard l(wakeMu_);
    woken_ = true;
  }
  wakeCV_.notify_one();
}

Status Engine::Snapshot() {
  std::lock_guard l(mu_);
  Status s = status_;
  const Time t = now();
  s.Peers = discovery_.List(t);
  s.Gateway = discovery_.Gateway(t);
  return s;
}

Error Engine::Run(const Context& ctx) {
  engineLoop run(*this, ctx);
  Error err = run.start();
  if (!err) err = run.loop();
  return run.shutdown(err);
}

}  // namespace kestle::mesh
