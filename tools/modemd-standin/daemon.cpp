/*
 * Serves one helper-protocol request at a time under mu_: Handle parses the line, requires exactly
 * one command key, and dispatches to connect, update, devices, stopLocked or a snapshot of run_.
 * connect checks the profile, opens the simulated radio behind the matching slot and starts an
 * engine on its own thread, and that thread sets done when the engine returns. run_ is kept after
 * the engine ends by itself, so status and radioProfile still report it until the next connect or
 * disconnectRadio. stopLocked cancels, joins and drops the run.
 */
#include "tools/modemd-standin/daemon.h"

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/mesh/radio.h"
#include "internal/node/assemble.h"

namespace modemd {

using kestle::Context;
using kestle::Error;
using nlohmann::ordered_json;
namespace mesh = kestle::mesh;

namespace {

// A USB serial adapter that is not a radio: listed so that callers' filters have something to drop.
constexpr const char* kForeignCallout = "/dev/cu.usbserial-FT4Z1";
constexpr int64_t kForeignVendor = 1027, kForeignProduct = 24577;  // FTDI FT232R
constexpr int64_t kRadioVendor = 8137, kRadioProduct = 33153;

// Builds the protocol's value shape: wrap("failure", "x") gives {"failure":{"_0":"x"}}.
ordered_json wrap(const char* name, ordered_json value) { return ordered_json{{name, {{"_0", std::move(value)}}}}; }

// An argument object's member, or null.
ordered_json arg(const ordered_json& args, const char* name) {
  // A null or non-object argument value yields null for every member, so FromJSON receives null.
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? ordered_json() : *it;
}

}  // namespace

std::string Daemon::Handle(std::string_view line) {
  auto fail = [](const std::string& text) { return kestle::JSONLine(wrap("failure", text)); };
  // Parse errors and malformed requests are answered before mu_ is taken, so they never wait
  // behind a running connect or stop.
  auto req = kestle::ParseJSON<ordered_json>(line, "");
  if (!req) return fail("request must be JSON: " + req.error().Text());
  // Rejects an empty object as well as one carrying two commands; {"status":{}} passes with
  // command "status" and args {}.
  if (!req->is_object() || req->size() != 1) return fail("request must be an object with one command");
  const std::string command = req->begin().key();
  const ordered_json& args = req->begin().value();

  kestle::MutexLock l(mu_);
  ordered_json reply;
  if (command == "connectRadio") {
    reply = connect(args);
  } else if (command == "disconnectRadio") {
    // Succeeds even with nothing running, because stopLocked returns at once when run_ is empty.
    stopLocked();
    reply = {{"disconnectRadio", ordered_json::object()}};
  } else if (command == "status") {
    reply = wrap("status", {{"radio", run_ ? mesh::ToJSON(run_->engine->Snapshot()) : ordered_json()}});
  } else if (command == "updateRadio") {
    reply = update(args);
  } else if (command == "radioDevices") {
    reply = wrap("radioDevices", devices());
  } else if (command == "radioProfile") {
    reply = wrap("radioProfile", run_ ? mesh::ToJSON(run_->profile) : ordered_json());
  } else {
    return fail(fmt::format("unknown command \"{}\"", command));
  }
  return kestle::JSONLine(reply);
}

ordered_json Daemon::connect(const ordered_json& args) {
  auto failure = [](std::string text) { return wrap("failure", std::move(text)); };
  // A run whose engine has already returned (done) does not block a new connection.
  if (run_ && !run_->done) return failure("radio already running; stop it before changing its connection");
  mesh::Config profile;
  if (Error e = mesh::FromJSON(arg(args, "profile"), profile)) return failure(e.Text());
  if (Error e = profile.ValidateForOS("darwin")) return failure(e.Text());
  const RadioSlot* slot = nullptr;
  // There is no break, so with duplicate callout paths the last matching slot is used.
  for (const auto& r : radios_)
    if (r.Callout == profile.DevicePath) slot = &r;
  if (slot == nullptr) return failure(fmt::format("no radio at {}", profile.DevicePath));

  // Reached only when run_ is empty or done, so the join inside returns promptly.
  stopLocked();  // the finished run, if any
  auto run = std::make_unique<Run>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto radio = mesh::OpenRadio(ctx, slot->Device);
  if (!radio) {
    // Releases the new context, since no engine will ever run on it.
    cancel();
    return failure(radio.error().Text());
  }
  // The engine checks a configuration against this machine's (Linux) device rules, so it gets the
  // radio ready-opened and the name a Linux machine would give it.
  mesh::Config linux_profile = profile;
  linux_profile.DevicePath = "/dev/serial/by-id/usb-GOTENNA_Mesh_" + slot->Serial + "-if00";
  run->engine = mesh::Assemble(linux_profile, {.Radio = std::move(*radio)});
  run->profile = profile;
  run->cancel = cancel;
  // The thread keeps a raw pointer to the heap Run, which stays put when run_ takes ownership;
  // stopLocked joins the thread before freeing it.
  Run* r = run.get();
  run->thread = std::thread([r, ctx] {
    (void)r->engine->Run(ctx);  // the engine keeps its error in its status
    r->done = true;
  });
  run_ = std::move(run);
  return {{"connectRadio", ordered_json::object()}};
}

ordered_json Daemon::update(const ordered_json& args) {
  auto failure = [](std::string text) { return wrap("failure", std::move(text)); };
  mesh::Update u;
  // Settings are checked before the running state, so bad settings get their own error even when
  // no radio runs.
  if (Error e = mesh::FromJSON(nlohmann::json(arg(args, "settings")), u)) return failure(e.Text());
  if (!run_ || run_->done) return failure("radio is not running");
  // When TryPut refuses, the request fails instead of waiting while mu_ is held.
  if (!run_->engine->Updates.TryPut(u)) return failure("driver control queue is busy");
  return {{"updateRadio", ordered_json::object()}};
}

ordered_json Daemon::devices() const {
  ordered_json list = ordered_json::array();
  for (const auto& r : radios_)
    list.push_back({{"calloutPath", r.Callout}, {"vendorID", kRadioVendor}, {"productID", kRadioProduct}});
  // The foreign adapter is always listed last, after every radio.
  list.push_back({{"calloutPath", kForeignCallout}, {"vendorID", kForeignVendor}, {"productID", kForeignProduct}});
  return list;
}

void Daemon::stopLocked() {
  if (!run_) return;
  // Cancel comes before join so that the engine's Run returns, and reset comes only after join so
  // the thread no longer touches the Run.
  run_->cancel();
  run_->thread.join();
  run_.reset();
}

void Daemon::Stop() {
  kestle::MutexLock l(mu_);
  stopLocked();
}

}  // namespace modemd
