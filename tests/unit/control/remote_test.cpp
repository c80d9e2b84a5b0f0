// The ssh call: its argument vector and refusals with a recording stand-in for ssh; replies, failures,
// limits and kills through a real OpenSSH server (remote_site.h) with scripted daemons.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clocktest.h"
#include "internal/base/json.h"
#include "internal/control/remote.h"
#include "remote_site.h"

namespace kestle::control {
namespace {

using nlohmann::ordered_json;
using testing::FakeSSH;
using testing::ScriptedDaemon;
using testing::SiteTest;
using testing::TempDir;
namespace fs = std::filesystem;

// The request every call sends unless told otherwise; the scripted daemons check that exactly this
// line, with its line feed, reached them.
const ordered_json kStatus = {{"status", ordered_json::object()}};

// Runs remote with a background context and the default arguments after the request.
Result<ReplyMembers> Call(std::string_view host, const ordered_json& request = kStatus) {
  return remote(Context::Background(), host, request);
}

TEST(Remote, RunsSSHWithExactlyTheseArguments) {
  FakeSSH ssh;
  std::string long_error;
  // 600 two-byte characters make 1200 bytes. The expected message keeps the first 1000 bytes of
  // standard error, which is 500 whole characters, so the cut is counted in bytes.
  for (int i = 0; i < 600; ++i) long_error += "\xc3\xa9";  // é: 2 bytes, 1 character
  ::setenv("FAKE_SSH_STDERR", long_error.c_str(), 1);
  // FakeSSH exits with status 3, so the text is "exit status 3: " followed by the cut standard
  // error.
  EXPECT_EQ(TextOf(Call("admin@field-box", {{"disconnectRadio", ordered_json::object()}})),
            "SSH control failed: exit status 3: " + long_error.substr(0, 1000));
  // One argument per line: -T (no pseudo-terminal), BatchMode=yes (no prompts) and an 8-second
  // connect timeout come before the host. The remote command is a single argument.
  EXPECT_EQ(ssh.Args(),
            "-T\n-o\nBatchMode=yes\n-o\nConnectTimeout=8\nadmin@field-box\n"
            "/usr/local/libexec/kestle-radio helper-request\n");
  // The request travels as compact JSON plus a line feed on ssh's standard input, never on the
  // command line.
  EXPECT_EQ(ssh.Stdin(), "{\"disconnectRadio\":{}}\n");
}

TEST(Remote, RefusesHostsWithoutRunningAnything) {
  FakeSSH ssh;
  // An empty host, hosts beginning with a dash (ssh would read them as options) and a host with a
  // space are all refused.
  std::vector<std::string> hosts = {"", "-x", "-oProxyCommand=x", "field box"};
  // These 11 control and shell characters, each placed inside an otherwise good name, add 11 more
  // refused hosts.
  for (char c : std::string("\t\r\n;|&$`\\\"'")) hosts.push_back(std::string("field") + c + "box");
  for (const auto& host : hosts) EXPECT_EQ(TextOf(Call(host)), "invalid SSH host") << host;
  // Refusal comes before any process starts, because FakeSSH never wrote its args file.
  EXPECT_FALSE(ssh.Ran());

  ::setenv("PATH", (ssh.dir() / "none").c_str(), 1);
  EXPECT_EQ(TextOf(Call("field-box")), "SSH control failed: exec: \"ssh\": executable file not found in $PATH: ");
}

class RemoteSite : public SiteTest {
 protected:
  // The socket path that helper-request dials on the site; each ScriptedDaemon listens there
  // inside the site's empty /run.
  const std::string sock_ = std::string(kDaemonSocket);
};

TEST_F(RemoteSite, RepliesBecomeMembersOrErrors) {
  struct Case {
    std::string reply;
    Result<ReplyMembers> want;
  };
  // Members keep their JSON text in compact form, so "[1, 2]" becomes "[1,2]". A "failure" member
  // wins even when "status" is present, and its string is returned unescaped.
  const Case cases[] = {
      {"{\"status\":{\"_0\":{\"radio\":null}},\"extra\":[1, 2]}\n",
       ReplyMembers{{"status", "{\"_0\":{\"radio\":null}}"}, {"extra", "[1,2]"}}},
      {"{\"failure\":{\"_0\":\"radio already running; stop it before changing its connection\"},\"status\":{}}\n",
       Fail("radio already running; stop it before changing its connection")},
      {"{\"failure\":{\"_0\":\"no radio <here> & \\\"there\\\"\"}}\n", Fail("no radio <here> & \"there\"")},
      {"{\"failure\":{\"_0\":7}}\n",
       Fail("invalid helper reply: \"failure\" must be {\"_0\":\"message\"}, not the number 7")},
      {"[1]\n", Fail("invalid helper reply: the reply must be a JSON object, not an array")},
      {"not json\n",
       Fail("parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A fresh daemon for each case, with one reply; its destructor removes it before the next case
    // binds the same path.
    ScriptedDaemon daemon(sock_, {c.reply});
    auto got = Call(testing::kHost);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(TextOf(got), c.want.error().Text());
    }
    // Every case sends exactly one request line, the default status request.
    EXPECT_EQ(daemon.Requests(), std::vector<std::string>{"{\"status\":{}}\n"});
  }
}

TEST_F(RemoteSite, FailuresOfTheCall) {
  // No daemon: helper-request fails over there and its message comes back.
  EXPECT_EQ(TextOf(Call(testing::kHost)),
            "SSH control failed: exit status 1: dial unix /var/run/kestle-modemd.sock: connect: no such file or "
            "directory\n");
  auto unreachable = Call(testing::kUnreachable);
  EXPECT_TRUE(TextOf(unreachable).starts_with("SSH control failed: exit status 255: ")) << TextOf(unreachable);
  EXPECT_NE(TextOf(unreachable).find("Connection refused"), std::string::npos) << TextOf(unreachable);
  {
    // With kMaxHelperReply bytes before the line feed, helper-request already refuses the reply on
    // the far side and exits 1.
    ScriptedDaemon daemon(sock_, {std::string(kMaxHelperReply, ' ') + "\n"});
    EXPECT_EQ(TextOf(Call(testing::kHost)), "SSH control failed: exit status 1: oversized helper response\n");
  }
}

TEST_F(RemoteSite, OversizedReplyOnTheWire) {
  // A program on the other side that prints more than 1 MiB, in place of helper-request.
  TempDir dir;
  const fs::path chatty = fs::path(dir.path) / "chatty";
  // 1048577 bytes is 1 MiB plus one, all spaces, then a line feed.
  std::ofstream(chatty) << "#!/bin/sh\nhead -c 1048577 /dev/zero | tr '\\0' ' '\necho\n";
  ::chmod(chatty.c_str(), 0755);
  // The site's link to the program is swapped for the script. It is put back before the check, so
  // a failed expectation leaves later tests the real program.
  ASSERT_EQ(::unlink(std::string(kRemoteProgram).c_str()), 0);
  ASSERT_EQ(::symlink(chatty.c_str(), std::string(kRemoteProgram).c_str()), 0);
  auto got = Call(testing::kHost);
  ::unlink(std::string(kRemoteProgram).c_str());
  ASSERT_EQ(::symlink(KESTLE_RADIO, std::string(kRemoteProgram).c_str()), 0);
  // This limit is the local side's: the text has no "SSH control failed" prefix.
  EXPECT_EQ(TextOf(got), "oversized helper response");
}

// ManualTime drives the 1500 ms limit, so the limit can pass only through Advance, while the
// daemon never answers.
TEST_F(RemoteSite, TimeLimitAndCancellationKillSSH) {
  ScriptedDaemon silent(sock_, {""});  // takes the request, never answers
  ManualTime time;
  auto call = std::async(std::launch::async, [&] {
    return remote(Context::Background(time), testing::kHost, kStatus, std::chrono::milliseconds(1500));
  });
  // Polls for up to about 10 s until the request arrives, so ssh is connected before time moves.
  for (int i = 0; i < 1000 && silent.Requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(silent.Requests().size(), 1u);
  // 1 ms before the limit, the call must still be running after 100 ms of real time.
  time.Advance(std::chrono::milliseconds(1499));
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "killed before its limit";
  time.Advance(std::chrono::milliseconds(1));  // helper-request itself would wait 15 s
  EXPECT_EQ(TextOf(call.get()), "SSH control failed: signal: killed: ");
  // The count includes only sshd, so ssh was killed and also reaped, not left as a zombie.
  EXPECT_EQ(testing::ChildProcesses(), 1);  // sshd only: ssh is gone and reaped

  // Cancellation with no limit: the canceller waits for this call's request, the daemon's second,
  // and only then cancels.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    while (silent.Requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  EXPECT_EQ(TextOf(remote(ctx, testing::kHost, kStatus)), "SSH control failed: signal: killed: ");
  canceller.join();
  EXPECT_EQ(testing::ChildProcesses(), 1);
}

}  // namespace
}  // namespace kestle::control
