// The nibwork-battery program run as a child process over fixture trees: exact standard output,
// standard error and exit status of each mode.
#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

using namespace battery_test;

namespace {

// Holds the captured streams and the status of one run; status is the exit code, or 128 plus the
// signal number for a killed child.
struct Outcome {
  std::string out, err;
  int status = -1;
};

// Runs the program with exactly the given environment; bounded to 10 seconds.
Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  // Both pipes are close-on-exec. dup2 gives the child plain copies on 1 and 2, and every other
  // end closes at exec, so end of file arrives once the child exits.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_s{NIBWORK_BATTERY_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // These pointers point into argv_s and env_s, which must stay alive and unchanged until execve.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  for (auto& e : env_s) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  // In the child only dup2, execve and _exit run, and a failed exec shows up as status 127.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int open_fds = 2;
  // Both pipes are drained together, so a child that fills one pipe while the test waits on the
  // other cannot stall. The 100 ms poll timeout lets the loop recheck the deadline.
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    // A poll error is treated like a timeout and retried until the deadline.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A read of zero or less ends that stream. Its slot gets -1, which poll ignores.
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // A stream still open at the deadline means the child is stuck. SIGKILL lets waitpid return,
  // giving status 137.
  if (open_fds > 0) ::kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A tablet: one power-supply root and the modem files, all inside a temporary directory.
struct Tablet {
  // dir is declared before root, so it already exists when root is made inside it.
  TempDir dir;
  std::string root = dir.mkdir("power_supply");
  // Only these variables reach the child, and every path lies inside the temporary directory, so
  // nothing outside the fixture is read.
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.str("home")},
            {"NIBWORK_BATTERY_ROOT", root},
            {"NIBWORK_MODEM_STATUS", dir.str("modem-status.json")},
            {"NIBWORK_MODEM_SETTINGS", dir.str("modem.json")},
            {"NIBWORK_PROXY_STATUS", dir.str("proxy-status.json")}};
  }
  // ::run names the free function, which this member would otherwise hide.
  Outcome run(const std::vector<std::string>& args) const { return ::run(args, env()); }
};

const std::string kDot = "\xC2\xB7";
const std::string kUsage = "Usage: nibwork-battery [--percentage|--prompt]\n";

// --short prints the same as --percentage, although the usage text does not list it.
TEST(NibworkBattery, ModesWithChargingBatteryAndNoModemFiles) {
  Tablet t;
  write_supplies(t.dir, "power_supply", {{"ac", "Mains", {}, {}, "1"}, {"battery", "Battery", "87", "Charging", "1"}});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{{}, "Battery: 87%\nStatus: Charging\nModem off\n"},
                                         {{"--percentage"}, "87%\n"},
                                         {{"--short"}, "87%\n"},
                                         {{"--prompt"}, "87% " + kDot + " Modem off\n"}}) {
    SCOPED_TRACE(c.args.empty() ? "report" : c.args[0]);
    const Outcome r = t.run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Only the full report exits with 1 when no battery is found; the other modes print "--" and exit
// 0.
TEST(NibworkBattery, ModesWithoutBattery) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::vector<Case> cases = {{{}, "Battery information is unavailable.\nModem off\n", 1},
                                   {{"--percentage"}, "--\n", 0},
                                   {{"--short"}, "--\n", 0},
                                   {{"--prompt"}, "-- " + kDot + " Modem off\n", 0}};
  for (const bool missing_root : {false, true}) {
    Tablet t;  // empty root directory, or one that does not exist
    auto env = t.env();
    // The second pass points the root at a path that was never created.
    if (missing_root) env["NIBWORK_BATTERY_ROOT"] = t.dir.str("no/such/dir");
    for (const Case& c : cases) {
      SCOPED_TRACE((c.args.empty() ? "report" : c.args[0]) + (missing_root ? " missing root" : " empty root"));
      const Outcome r = run(c.args, env);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, c.status);
    }
  }
}

TEST(NibworkBattery, UsageErrors) {
  Tablet t;
  write_supplies(t.dir, "power_supply", {{"battery", "Battery", "50", "Full", {}}});
  // Each list must be refused with just the usage line on standard error and status 2: two modes
  // at once, a repeated mode, short or miscased forms, an empty or bare word, an attached value,
  // and --help as well.
  const std::vector<std::vector<std::string>> cases = {{"--prompt", "--short"},
                                                       {"-p"},
                                                       {"--Prompt"},
                                                       {"--percentage", "--percentage"},
                                                       {""},
                                                       {"--percentage="},
                                                       {"prompt"},
                                                       {"-qmljsdebugger=port:3768"},
                                                       {"--help"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const Outcome r = t.run(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.status, 2);
  }
}

TEST(NibworkBattery, ReportWithUnknownStatusIsTwoLines) {
  Tablet t;
  // An Unknown status drops the Status line from the report.
  write_supplies(t.dir, "power_supply", {{"BAT0", "Battery", "64", "Unknown", {}}});
  const Outcome r = t.run({});
  EXPECT_EQ(r.out, "Battery: 64%\nModem off\n");
  EXPECT_EQ(r.status, 0);
}

TEST(NibworkBattery, PromptCarriesModemPhrase) {
  Tablet t;
  write_supplies(t.dir, "power_supply", {{"BAT0", "Battery", "100", "Full", {}}});
  struct Case {
    std::string status_json;
    std::string phrase;
  };
  // selected must be a JSON boolean; the string "true" reads as not selected and gives Modem off.
  for (const Case& c : std::vector<Case>{
           {R"({"selected":true,"policy":"auto","state":"idle"})", "Modem auto " + kDot + " idle"},
           {R"({"selected":true,"policy":"manual","state":"online"})", "Modem connected"},
           {R"({"selected":true,"policy":"off","state":"online"})", "Modem off"},
           {R"({"selected":"true","policy":"auto","state":"online"})", "Modem off"},
       }) {
    SCOPED_TRACE(c.status_json);
    t.dir.write("modem-status.json", c.status_json);
    const Outcome prompt = t.run({"--prompt"});
    EXPECT_EQ(prompt.out, "100% " + kDot + " " + c.phrase + "\n");
    EXPECT_EQ(prompt.status, 0);
    const Outcome report = t.run({});
    // The last line of the report carries the same phrase that the prompt shows after the dot.
    EXPECT_EQ(report.out, "Battery: 100%\nStatus: Full\n" + c.phrase + "\n");
    EXPECT_EQ(report.status, 0);
  }
}

TEST(NibworkBattery, MalformedInputsNeverFail) {
  Tablet t;
  // Supplies with broken attribute files, a status that is not valid UTF-8, and files in place of
  // directories; the modem files are junk or directories.
  t.dir.write("power_supply/not-a-dir", "Battery");
  // Supply a has a non-numeric capacity, and b has no type file and an odd present value.
  write_supplies(t.dir, "power_supply", {{"a", "Battery", "\x01\x02", "Full", {}}, {"b", {}, "-", {}, "x"}});
  t.dir.mkdir("power_supply/c/capacity");
  // Supply d's capacity fits in 32 bits and is clamped to 100, and d is the supply the report
  // shows. The invalid byte in its status is replaced, not dropped.
  write_supplies(t.dir, "power_supply",
                 {{"d", "Battery", "2147483647",
                   "Dis\xff"
                   "charging",
                   "junk"}});
  // The explicit length keeps the zero byte inside the JSON text.
  t.dir.write("modem-status.json", std::string("{\"selected\":tru\0e}", 18));
  t.dir.mkdir("modem.json");
  // Deep nesting must not crash the program or change its output.
  t.dir.write("proxy-status.json", std::string(100000, '{'));
  const Outcome report = t.run({});
  EXPECT_EQ(report.out,
            "Battery: 100%\nStatus: Dis\xEF\xBF\xBD"
            "charging\nModem off\n");
  EXPECT_EQ(report.err, "");
  EXPECT_EQ(report.status, 0);
  const Outcome prompt = t.run({"--prompt"});
  EXPECT_EQ(prompt.out, "100% " + kDot + " Modem off\n");
  EXPECT_EQ(prompt.status, 0);
}

}  // namespace
