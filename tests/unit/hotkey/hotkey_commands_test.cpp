// The command line of nibwork-hotkey, run as a real process: messages, output and exit statuses.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rmt/hotkey_config.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hotkey_test::read_file;
using hotkey_test::Sandbox;
using hotkey_test::write_file;
using Strings = std::vector<std::string>;

// status stays -1 when the child did not exit normally or waitpid failed.
struct Result {
  int status = -1;
  std::string out, err;
};

// The output files are read only after the child has been reaped, so they hold everything it
// wrote.
Result wait_result(pid_t pid, const fs::path& out, const fs::path& err) {
  int status = 0;
  Result r;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// Each test gets its own temporary root. The shortcut directory under it does not exist at first,
// so tests can see whether the program creates it.
class HotkeyCommands : public ::testing::Test {
 protected:
  // Runs the program with a custom shortcut directory (so no service manager call is made).
  Result run(const Strings& args) {
    Strings argv{HOTKEY_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // Not namespaced: start() would need root; the custom directory keeps it away from fixed paths.
    const pid_t pid = ::fork();
    // Only the child runs this: it sets the directory, sends standard output and error to files,
    // then execs. Status 126 means the redirection failed and 127 means exec failed.
    if (pid == 0) {
      // execv needs a null-terminated array of char pointers into strings that stay alive until
      // the exec.
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::setenv("NIBWORK_SHORTCUT_DIRECTORY", dir_.c_str(), 1);
      if (!std::freopen(out_.c_str(), "w", stdout) || !std::freopen(err_.c_str(), "w", stderr)) ::_exit(126);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    return wait_result(pid, out_, err_);
  }
  void SetUp() override {
    // mkdtemp fills in the X's of this writable buffer.
    char pattern[] = "/tmp/hotkey-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ / "fresh/shortcuts";
    out_ = root_ / "out";
    err_ = root_ / "err";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, dir_, out_, err_;
};

constexpr const char* help_text =
    "Usage: ~/nibwork shortcut register KEY [--terminal|--epaper] PROGRAM [ARG ...]\n"
    "       ~/nibwork shortcut deregister KEY\n"
    "       ~/nibwork shortcut list\n"
    "Opt+RightAlt+T always opens Nibwork and cannot be changed.\n"
    "Programs open in a new terminal by default. --epaper gives a native app the screen.\n"
    "Hold Opt+RightAlt+Backspace for 2 seconds to stop shortcut apps and restore Nibwork.\n"
    "Emergency recovery closes all open terminals; ordinary Opt+RightAlt+T preserves them.\n";
// list always prints this line first, whatever is registered.
constexpr const char* permanent = "Opt+RightAlt+t -> /home/root/nibwork start  [permanent]\n";

TEST_F(HotkeyCommands, MessagesAndExitStatuses) {
  struct Case {
    Strings args;
    int status;
    std::string out, err;
  };
  // Only the first usage line, and only for register with too few arguments.
  const std::string usage =
      "nibwork shortcut: Usage: ~/nibwork shortcut register KEY [--terminal|--epaper] PROGRAM [ARG ...]\n";
  // Extra arguments after help are ignored, while command names are case-sensitive. A lone
  // --epaper leaves no program, and an empty program gets a different message. "remove" is
  // accepted as deregister. Deregistering a key with no file still succeeds.
  const std::vector<Case> cases = {
      {{"help"}, 0, help_text, ""},
      {{"--help", "x"}, 0, help_text, ""},
      {{"-h"}, 0, help_text, ""},
      {{"Help"}, 1, "", "nibwork shortcut: Unknown shortcut command; run ~/nibwork shortcut help\n"},
      {{""}, 1, "", "nibwork shortcut: Unknown shortcut command; run ~/nibwork shortcut help\n"},
      {{"register"}, 1, "", usage},
      {{"register", "e"}, 1, "", usage},
      {{"register", "e", "--epaper"}, 1, "", "nibwork shortcut: A program is required\n"},
      {{"register", "e", ""}, 1, "", "nibwork shortcut: A program and at most 63 arguments are required\n"},
      {{"register", "t", "/bin/x"}, 1, "", "nibwork shortcut: Opt+RightAlt+T is permanently reserved for Nibwork\n"},
      {{"register", "f1", "/bin/x"}, 1, "", "nibwork shortcut: Key must be a letter, digit, or US punctuation key\n"},
      {{"register", "e", "/bin/x", "a\nb"},
       1,
       "",
       "nibwork shortcut: Shortcut arguments cannot contain NUL/newlines or exceed 4096 bytes\n"},
      {{"deregister"}, 1, "", "nibwork shortcut: Usage: ~/nibwork shortcut deregister KEY\n"},
      {{"remove", "a", "b"}, 1, "", "nibwork shortcut: Usage: ~/nibwork shortcut deregister KEY\n"},
      {{"deregister", "T"}, 1, "", "nibwork shortcut: Opt+RightAlt+T is permanent and cannot be deregistered\n"},
      {{"deregister", "f1"}, 1, "", "nibwork shortcut: Unknown shortcut key\n"},
      {{"deregister", "q"}, 0, "Deregistered Opt+RightAlt+q\n", ""},  // no file: still a success
      {{"list"}, 0, permanent, ""},
      {{"check"}, 0, "Nibwork global shortcuts ready; Opt+RightAlt+T and the emergency chord are permanent.\n", ""},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    // Labels failures with the first one or two arguments.
    const std::string name = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  // No case, not even the successful deregister, created the shortcut directory.
  EXPECT_FALSE(fs::exists(dir_));  // nothing was registered
}

TEST_F(HotkeyCommands, RegisterListCheckDeregister) {
  // The key is printed as given but stored under a lowercase name. Arguments are quoted for the
  // shell: the quote in it's becomes '\''.
  Result r = run({"register", "MINUS", "/bin/echo", "hello world", "it's"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Registered Opt+RightAlt+MINUS -> /bin/echo 'hello world' 'it'\\''s'\n");
  EXPECT_TRUE(fs::exists(dir_ / "minus"));
  // Mode 0700: only the owner may read, write or enter it.
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);  // created owner-only

  r = run({"register", "e", "/bin/x", "--epaper"});  // the option only counts right after KEY
  EXPECT_EQ(r.out, "Registered Opt+RightAlt+e -> /bin/x --epaper\n");
  // An empty argument is shown as '', and the key [ is listed as left-bracket.
  r = run({"register", "[", "--epaper", "/usr/bin/app", "-x", ""});
  EXPECT_EQ(r.out, "Registered Opt+RightAlt+[ -> /usr/bin/app -x ''\n");
  r = run({"register", "0", "--terminal", "/bin/zero"});
  EXPECT_EQ(r.status, 0);

  // Extra arguments are ignored. Entries follow the permanent line sorted by stored name, and the
  // mode defaults to terminal.
  r = run({"list", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(permanent) +
                       "Opt+RightAlt+0 -> [terminal] /bin/zero\n"
                       "Opt+RightAlt+e -> [terminal] /bin/x --epaper\n"
                       "Opt+RightAlt+left-bracket -> [epaper] /usr/bin/app -x ''\n"
                       "Opt+RightAlt+minus -> [terminal] /bin/echo 'hello world' 'it'\\''s'\n");
  EXPECT_EQ(r.err, "");

  // One bad file: list shows the rest and warns, check fails with the warning.
  write_file(dir_ / "b", "nibwork-shortcut-v1\n");
  // list still prints the good shortcuts but exits 1.
  r = run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::HasSubstr("Opt+RightAlt+minus -> "));
  EXPECT_EQ(r.err, "Warning: Unknown shortcut format: " + (dir_ / "b").string() + "\n");
  r = run({"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // check prints nothing on standard output and reports the same file on standard error.
  EXPECT_EQ(r.err, "nibwork shortcut: Unknown shortcut format: " + (dir_ / "b").string() + "\n");

  // "-" names the same key as MINUS, so the file minus is removed.
  r = run({"remove", "-"});
  EXPECT_EQ(r.out, "Deregistered Opt+RightAlt+-\n");
  EXPECT_FALSE(fs::exists(dir_ / "minus"));
  // This removes the bad file b, which lets check succeed again.
  r = run({"deregister", "b"});
  r = run({"check"});
  EXPECT_EQ(r.status, 0);
}

// With the default directory, register asks the service manager to signal the daemon, and gives up
// on a service manager that hangs after about 6 seconds. With a custom directory it does not ask.
TEST(HotkeyCommandsSandboxed, RegisterNotifiesTheServiceManagerUnlessCustom) {
  if (!hotkey_test::is_root())
    GTEST_SKIP() << "needs root to redirect /home and /usr/bin/systemctl in a mount namespace";
  Sandbox box;
  // The scripted systemctl sleeps for 30 s. The program gives up after about 6 s, hence the 5.5 to
  // 8 s bounds below.
  box.service_manager("exec sleep 30");
  const fs::path out = box.root() / "out", err = box.root() / "err";

  const auto started = std::chrono::steady_clock::now();
  Result r = wait_result(box.start({HOTKEY_PROGRAM, "register", "E", "/bin/echo", "hi"}, {}, out, err), out, err);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Registered Opt+RightAlt+E -> /bin/echo hi\n");
  EXPECT_GE(took, std::chrono::milliseconds(5500));
  EXPECT_LE(took, std::chrono::milliseconds(8000));
  // There is exactly one call: a HUP to the main process of nibwork-hotkey.service.
  EXPECT_EQ(box.calls(), (std::vector<Strings>{{"/usr/bin/systemctl", "kill", "--kill-whom=main", "--signal=HUP",
                                                "nibwork-hotkey.service"}}));
  // The key E is stored in the file e, and decode reads back the command.
  EXPECT_EQ(rmt::hotkeys::decode((box.shortcuts() / "e").string()).command, (Strings{"/bin/echo", "hi"}));
  EXPECT_EQ(fs::status(box.shortcuts()).permissions(), fs::perms::owner_all);

  // Deregister notifies too (the stand-in answers at once this time).
  box.service_manager("exit 3");
  r = wait_result(box.start({HOTKEY_PROGRAM, "deregister", "e"}, {}, out, err), out, err);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Deregistered Opt+RightAlt+e\n");
  EXPECT_FALSE(fs::exists(box.shortcuts() / "e"));
  EXPECT_EQ(box.calls().size(), 2u);

  const fs::path custom = box.root() / "custom";
  r = wait_result(box.start({HOTKEY_PROGRAM, "register", "a", "/bin/a"},
                            {"NIBWORK_SHORTCUT_DIRECTORY=" + custom.string()}, out, err),
                  out, err);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(custom / "a"));
  // The count stays at 2, so the custom directory made no service manager call.
  EXPECT_EQ(box.calls().size(), 2u);  // no call for a custom directory
}

}  // namespace
