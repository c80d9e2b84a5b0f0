// nibwork-hotkey: without arguments the keyboard daemon, with arguments the shortcut commands.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rmt/hotkey_config.h"
#include "rmt/hotkey_daemon.h"
#include "rmt/hotkey_launch.h"
#include "rmt/standard_streams.h"

namespace rmt::hotkeys {
namespace {

constexpr const char* register_usage = "Usage: ~/nibwork shortcut register KEY [--terminal|--epaper] PROGRAM [ARG ...]";

void print_help() {
  std::fputs(
      "Usage: ~/nibwork shortcut register KEY [--terminal|--epaper] PROGRAM [ARG ...]\n"
      "       ~/nibwork shortcut deregister KEY\n"
      "       ~/nibwork shortcut list\n"
      "Opt+RightAlt+T always opens Nibwork and cannot be changed.\n"
      "Programs open in a new terminal by default. --epaper gives a native app the screen.\n"
      "Hold Opt+RightAlt+Backspace for 2 seconds to stop shortcut apps and restore Nibwork.\n"
      "Emergency recovery closes all open terminals; ordinary Opt+RightAlt+T preserves them.\n",
      stdout);
}

// argv[1] selects the subcommand, and with no subcommand help is shown.
int manage(int argc, char** argv, const std::string& directory, bool custom) {
  const std::string_view command = argc > 1 ? argv[1] : "help";
  if (command == "register") {
    if (argc < 4) throw std::runtime_error(register_usage);
    std::string mode = "terminal";
    int first = 3;
    const std::string_view option = argv[3];
    // The mode option is recognised only directly after KEY. For example, "register x --epaper
    // foo" gives mode "epaper" and {"foo"}, while "register x foo --epaper" gives mode "terminal"
    // and {"foo", "--epaper"}.
    if (option == "--epaper" || option == "--terminal") {
      mode = std::string(option.substr(2));
      first = 4;
    }
    if (first >= argc) throw std::runtime_error("A program is required");
    const std::vector<std::string> program(argv + first, argv + argc);
    register_binding(directory, argv[2], program, mode);
    // The daemon is notified only after the file is written, so the reload sees the change.
    notify_daemon(custom);
    std::printf("Registered Opt+RightAlt+%s -> %s\n", argv[2], display_command(program).c_str());
    return 0;
  }
  if (command == "deregister" || command == "remove") {
    if (argc != 3) throw std::runtime_error("Usage: ~/nibwork shortcut deregister KEY");
    deregister_binding(directory, argv[2]);
    notify_daemon(custom);
    std::printf("Deregistered Opt+RightAlt+%s\n", argv[2]);
    return 0;
  }
  // Bindings that loaded are still listed. stdout is flushed before the warnings go to stderr, so
  // both appear in order on one terminal, and any warning makes the exit status 1.
  if (command == "list") {
    std::vector<std::string> warnings;
    const std::vector<Binding> bindings = load(directory, &warnings);
    std::puts("Opt+RightAlt+t -> /home/root/nibwork start  [permanent]");
    for (const Binding& b : bindings) {
      std::printf("Opt+RightAlt+%s -> [%s] %s\n", b.key.c_str(), b.mode.c_str(), display_command(b.command).c_str());
    }
    std::fflush(stdout);
    for (const std::string& w : warnings) std::fprintf(stderr, "Warning: %s\n", w.c_str());
    return warnings.empty() ? 0 : 1;
  }
  if (command == "check") {
    std::vector<std::string> warnings;
    load(directory, &warnings);
    // Only the first warning is reported, through main's handler, which exits with 1.
    if (!warnings.empty()) throw std::runtime_error(warnings.front());
    std::puts("Nibwork global shortcuts ready; Opt+RightAlt+T and the emergency chord are permanent.");
    return 0;
  }
  if (command == "help" || command == "--help" || command == "-h") {
    print_help();
    return 0;
  }
  throw std::runtime_error("Unknown shortcut command; run ~/nibwork shortcut help");
}

}  // namespace
}  // namespace rmt::hotkeys

int main(int argc, char** argv) {
  rmt::protect_standard_streams();
  try {
    const char* env = std::getenv("NIBWORK_SHORTCUT_DIRECTORY");
    // A non-empty NIBWORK_SHORTCUT_DIRECTORY replaces the default directory and also makes
    // notify_daemon do nothing.
    const bool custom = env != nullptr && *env != '\0';
    const std::string directory = custom ? std::string(env) : rmt::hotkeys::default_directory();
    // Without arguments the process runs the daemon. Any exception, from the daemon or from a
    // command, ends in the handler below.
    if (argc == 1) return rmt::hotkeys::daemon(directory, rmt::hotkeys::linux_input());
    return rmt::hotkeys::manage(argc, argv, directory, custom);
  } catch (const std::exception& e) {
    // Flushing stdout first makes any partial output appear before the error message.
    std::fflush(stdout);
    std::fprintf(stderr, "nibwork shortcut: %s\n", e.what());
    return 1;
  }
}
