#include "cmd/kestle-radio/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace kestle::cmd {

namespace {

int g_pipe[2] = {-1, -1};  // the handler writes the signal number; 0 stops the watcher
struct sigaction g_old[NSIG];

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(const Context& parent, std::initializer_list<int> signals)
    : ctx_(parent), signals_(signals) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;  // without a pipe, signals keep their default action
  try {
    watcher_ = std::thread([cancel = cancel_] {
      for (;;) {
        unsigned char b = 0;
        ssize_t n = ::read(g_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;
        cancel();
      }
    });
  } catch (const std::system_error&) {
    // No watcher: the signals keep their default action, which ends the process.
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    return;
  }
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : signals_) ::sigaction(sig, &sa, &g_old[sig]);
}

SignalContext::~SignalContext() {
  if (g_pipe[0] < 0) return;
  for (int sig : signals_) ::sigaction(sig, &g_old[sig], nullptr);
  const unsigned char stop = 0;
  (void)!::write(g_pipe[1], &stop, 1);
  if (watcher_.joinable()) watcher_.join();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
  cancel_();
}

}  // namespace kestle::cmd
