// helper-request's exchange with a scripted daemon on a temporary socket path.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/control/remote.h"
#include "remote_site.h"

namespace kestle::control {
namespace {

using testing::ScriptedDaemon;
using testing::TempDir;
namespace fs = std::filesystem;

// One scenario for helperRequest: the bytes fed as its input, the scripted daemon's reply (or no
// daemon), the expected error text, the expected output and, when set, the single request the
// daemon must have received.
struct Case {
  const char* name;
  std::string input;                        // standard input
  std::optional<std::string> reply;         // the daemon's answer; none: no daemon listens
  std::string want_error;                   // "" for success; "SOCK" stands for the socket path
  std::string want_out;                     // standard output
  std::optional<std::string> want_request;  // what the daemon received
};

// Reads the whole file in binary mode, so carriage returns and trailing spaces survive for the
// exact byte comparisons below.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HelperRequest, RelaysOneLineEachWay) {
  // The quoted line "\"" + big + "\"" is kMaxHelperRequest bytes before its line feed; for a limit
  // of 10, big holds 8 'a's. One more 'a' makes the too-long case.
  const std::string big(kMaxHelperRequest - 2, 'a');  // a JSON string of exactly the longest line
  // kMaxHelperReply bytes counting the line feed; the oversized case adds one more space.
  const std::string reply_max = std::string(kMaxHelperReply - 1, ' ') + "\n";
  const Case cases[] = {
      {"carriage return dropped, first reply line only", "{\"status\":{}}\r\n",
       "{\"status\":{\"_0\":{\"radio\":null}}}\n{\"more\":1}\n", "", "{\"status\":{\"_0\":{\"radio\":null}}}\n",
       "{\"status\":{}}\n"},
      {"last line without line feed", "{\"radioDevices\":{}}", "{}\n", "", "{}\n", "{\"radioDevices\":{}}\n"},
      {"longest request line", "\"" + big + "\"\n", "{}\n", "", "{}\n", "\"" + big + "\"\n"},
      {"request line too long", "\"" + big + "a\"\n", "{}\n", "request line too long", "", std::nullopt},
      {"empty input", "", "{}\n", "EOF", "", std::nullopt},
      {"not JSON", "hello\n", "{}\n", "request must be JSON", "", std::nullopt},
      {"daemon absent", "{}\n", std::nullopt, "dial unix SOCK: connect: no such file or directory", "", std::nullopt},
      {"daemon closes before its line feed", "{}\n", "{\"status\"", "EOF", "", "{}\n"},
      {"largest reply", "{}\n", reply_max, "", reply_max, "{}\n"},
      {"oversized reply", "{}\n", std::string(kMaxHelperReply, ' ') + "\n", "oversized helper response", "", "{}\n"},
      {"daemon silent", "{}\n", "", "read unix SOCK: i/o timeout", "", "{}\n"},
  };
  // Each case gets a fresh directory and socket path, so one case's daemon or files never affect
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string sock = fs::path(dir.path) / "modemd.sock";
    std::optional<ScriptedDaemon> daemon;
    // Without a reply nothing listens on sock, which produces the dial error case.
    if (c.reply) daemon.emplace(sock, std::vector<std::string>{*c.reply});
    std::ofstream(fs::path(dir.path) / "in", std::ios::binary) << c.input;
    HelperEnds ends;
    ends.Socket = sock;
    // Input and output go through ordinary file descriptors backed by files, so the output can be
    // read back after the exchange.
    ends.In = ::open((fs::path(dir.path) / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ends.Out = ::open((fs::path(dir.path) / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Short only where the daemon stays silent; the others finish long before.
    ends.ExchangeLimit = c.reply == "" ? std::chrono::milliseconds(300) : std::chrono::seconds(15);
    Error e = helperRequest(ends);
    ::close(ends.In);
    ::close(ends.Out);
    std::string want = c.want_error;
    // The socket path differs per run, so the placeholder is replaced before comparing error text.
    if (auto at = want.find("SOCK"); at != std::string::npos) want.replace(at, 4, sock);
    EXPECT_EQ(TextOf(e), want);
    EXPECT_TRUE(Slurp(fs::path(dir.path) / "out") == c.want_out);
    if (daemon) {
      // Requests are collected before the daemon is destroyed.
      auto got = daemon->Requests();
      daemon.reset();
      if (c.want_request) {
        // Exactly one request line must reach the daemon.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0] == *c.want_request);
      }
    }
  }
}

}  // namespace
}  // namespace kestle::control
