// The daemon's per-event work (a chord typed over and over against a full binding map) and a
// reload (loading a directory with every key bound).
#include <linux/input.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "rmt/hotkey_config.h"
#include "rmt/hotkey_daemon.h"

namespace {

using namespace rmt::hotkeys;

BindingMap full_map() {
  BindingMap map;
  for (const KeyDef& k : keys()) {
    if (k.code != reserved_code) map[k.code] = Binding{k.code, std::string(k.name), {"/usr/bin/app", "-x"}, "terminal"};
  }
  return map;
}

void BM_ChordEvents(benchmark::State& state) {
  const BindingMap map = full_map();
  Keyboard kb;
  kb.chord = rmt::ShortcutChord(false);
  const Moment now{};
  // Opt and RightAlt down, then a bound key pressed, repeated and released: 4 events per round.
  kb.event(EV_KEY, KEY_LEFTMETA, 1, now, map, false, false);
  kb.event(EV_KEY, KEY_RIGHTALT, 1, now, map, false, false);
  std::int64_t fired = 0;
  for (auto _ : state) {
    fired += kb.event(EV_KEY, KEY_E, 1, now, map, false, false).type == TriggerType::Binding;
    kb.event(EV_KEY, KEY_E, 2, now, map, false, false);
    kb.event(EV_SYN, SYN_REPORT, 0, now, map, false, false);
    kb.event(EV_KEY, KEY_E, 0, now, map, false, false);
  }
  if (fired != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("chord did not fire");
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ChordEvents);

void BM_LoadFullDirectory(benchmark::State& state) {
  char pattern[] = "/tmp/hotkey-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string dir = pattern;
  for (const KeyDef& k : keys()) {
    if (k.code != reserved_code) register_binding(dir, k.name, {"/usr/bin/app", "--flag", "some argument"}, "epaper");
  }
  for (auto _ : state) {
    auto loaded = load(dir);
    benchmark::DoNotOptimize(loaded);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadFullDirectory)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
