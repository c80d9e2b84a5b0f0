// kestle-radio: the Kestle Modem driver. The first argument selects the mode; a mode's error is
// printed on standard error and the process exits with status 1.
#include <cstdio>
#include <string_view>

#include "cmd/kestle-radio/commands.h"
#include "internal/base/stdstreams.h"

namespace {

using kestle::Error;
using kestle::cmd::Args;

constexpr std::string_view kUsage =
    "usage: kestle-radio init | devices | probe DEVICE | run --config FILE | gui [--remote macbox] | "
    "helper-request | ctl [--host macbox] ACTION";

struct Subcommand {
  std::string_view name;
  Error (*run)(Args args);
};

constexpr Subcommand kSubcommands[] = {
    {"ctl", kestle::cmd::Ctl},   {"devices", kestle::cmd::Devices},
    {"gui", kestle::cmd::Gui},   {"helper-request", kestle::cmd::HelperRequest},
    {"init", kestle::cmd::Init}, {"probe", kestle::cmd::Probe},
    {"run", kestle::cmd::Run},   {"version", kestle::cmd::Version},
};

Error Dispatch(int argc, char** argv) {
  if (argc < 2) return Error(std::string(kUsage));
  std::string_view name = argv[1];
  for (const auto& sub : kSubcommands)
    if (sub.name == name) return sub.run(Args(argv + 2, static_cast<size_t>(argc - 2)));
  return Error("unknown command");
}

}  // namespace

int main(int argc, char** argv) {
  kestle::ProtectStandardStreams();  // a node outlives the reader of its status lines
  if (Error e = Dispatch(argc, argv)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 1;
  }
  return 0;
}
