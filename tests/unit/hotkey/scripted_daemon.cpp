// The daemon loop of nibwork-hotkey on scripted devices: scripted_daemon SCENARIO_DIR. Runs with
// the shortcut directory the real entry would choose, so a test controls it the same way.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "rmt/hotkey_daemon.h"
#include "scripted_input.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCENARIO_DIR\n", argv[0]);
    return 2;
  }
  try {
    const char* env = std::getenv("NIBWORK_SHORTCUT_DIRECTORY");
    const std::string directory = env && *env ? env : rmt::hotkeys::default_directory();
    hotkey_test::ScriptedInput input(argv[1]);
    return rmt::hotkeys::daemon(directory, input);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nibwork shortcut: %s\n", e.what());
    return 1;
  }
}
