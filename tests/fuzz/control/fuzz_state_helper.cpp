// What the control service reads from files and from the other computer, chosen by the first input
// byte (mod 3), the rest being the text read:
//   0  the state file: readState either fails or gives configurations that save and read back the same
//   1  a helper reply as ssh wrote it: decodeReply, then every action's value from its members
//   2  the helper-request line on standard input: helperRequest against a daemon on a Unix socket
//      that answers each request line with one reply line
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/control/reply.h"
#include "internal/control/state.h"
#include "tests/fuzz/fuzz_io.h"

namespace {

using namespace kestle;
using namespace kestle::control;

// A daemon that reads a request up to its line feed and answers with one line, a connection at a time;
// it ends with the process, removing its socket.
class Daemon {
 public:
  Daemon() {
    ::unlink(path.Path().c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.Path().size() >= sizeof a.sun_path) std::abort();
    path.Path().copy(a.sun_path, path.Path().size());
    if (ln_ < 0 || ::bind(ln_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln_, 16) != 0) std::abort();
    serving_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // shut down
        }
        char ch;
        while (::read(c, &ch, 1) == 1 && ch != '\n') {
        }
        static const char kReply[] = "{\"status\":{\"_0\":{\"radio\":null}}}\n";
        (void)!::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Daemon() {
    ::shutdown(ln_, SHUT_RDWR);  // wakes the blocked accept
    serving_.join();
    ::close(ln_);
  }
  fuzz::ScratchFile path{"kestle-fuzz-daemon"};

 private:
  int ln_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::thread serving_;
};

void State(std::string_view text) {
  static fuzz::ScratchFile file("kestle-fuzz-state");
  file.Set(text);
  auto configs = readState(file.Path());
  if (!configs) {
    if (configs.error().Text().rfind("invalid saved configuration: ", 0) != 0) std::abort();
    return;
  }
  const std::string saved = encodeState(*configs);
  file.Set(saved);
  auto again = readState(file.Path());
  if (!again || encodeState(*again) != saved) std::abort();
}

void Reply(std::string_view text) {
  auto members = decodeReply(text);
  if (!members) return;
  for (std::string_view action : {"status", "devices", "profile", "start"}) {
    auto v = actionValue(action, *members);
    if (v) (void)v->dump();
  }
}

void RequestLine(std::string_view text) {
  static Daemon daemon;
  static fuzz::ScratchFile in("kestle-fuzz-helper-in");
  in.Set(text);
  HelperEnds ends;
  ends.Socket = daemon.path.Path();
  ends.In = ::open(in.Path().c_str(), O_RDONLY | O_CLOEXEC);
  ends.Out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (ends.In < 0 || ends.Out < 0) std::abort();
  (void)helperRequest(ends);
  ::close(ends.In);
  ::close(ends.Out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: State(text); break;
    case 1: Reply(text); break;
    default: RequestLine(text);
  }
  return 0;
}
