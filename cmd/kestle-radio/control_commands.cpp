// The control subcommands: the web service (`gui`) and its command-line client (`ctl`).
#include <csignal>
#include <string>
#include <vector>

#include "cmd/kestle-radio/commands.h"
#include "cmd/kestle-radio/signals.h"
#include "internal/control/ctl.h"
#include "internal/control/web.h"

namespace kestle::cmd {

Error Gui(Args args) {
  std::vector<std::string> words(args.begin(), args.end());
  // The service context ends on SIGINT and SIGTERM; the service then shuts down and stops the radio.
  SignalContext service(Context::Background(), {SIGINT, SIGTERM});
  // A client that goes away while its reply is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return control::GUI(service.Ctx(), words);
}

Error Ctl(Args args) {
  std::vector<std::string> words(args.begin(), args.end());
  return control::CLI(words);
}

}  // namespace kestle::cmd
