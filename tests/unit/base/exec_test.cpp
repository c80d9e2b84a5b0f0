/*
 * Tests for finding and running programs. lookPathIn searches a colon-separated list of
 * directories, CombinedOutput runs a program with both output streams merged, and RunPiped feeds
 * standard input while keeping the output streams apart. Results are checked by their error text
 * and by the ExitStatus detail attached when a program exits badly. Programs are small shell
 * scripts in a temporary directory or /bin/sh one-liners, and two tests end a sleeping child
 * through its context.
 */
#include "internal/base/exec.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/unit/tempdir.h"

using namespace kestle;
using namespace std::chrono_literals;

namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A file `rel` under `dir` with the given mode, made with its directories; its path.
std::string Script(const kestle::testing::TempDir& dir, const std::string& rel, mode_t mode) {
  std::filesystem::path p = std::filesystem::path(dir.path) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  // chmod runs after the file is written, so the mode is exactly the given one whatever the umask
  // is.
  chmod(p.c_str(), mode);
  return p;
}

TEST(LookPath, SearchesAbsoluteDirectoriesInOrderForExecutableFiles) {
  kestle::testing::TempDir d;
  Script(d, "a/prog", 0644);                                // not executable: skipped
  std::filesystem::create_directories(d.path + "/b/prog");  // a directory: skipped
  std::string want = Script(d, "c/prog", 0755);
  Script(d, "d/prog", 0755);
  std::string a = d.path + "/a", b = d.path + "/b", c = d.path + "/c", dd = d.path + "/d";

  // The empty entries and the relative directory are passed over. a is skipped as not executable
  // and b as a directory, so c wins over d.
  auto r = lookPathIn("prog", "::relative/dir:" + a + ":" + b + ":" + c + ":" + dd);
  ASSERT_TRUE(r) << TextOf(r);
  EXPECT_EQ(*r, want);

  // A name with a slash is checked directly and reports its own failure, such as permission denied
  // or no such file. A bare name found nowhere, or an empty name, gets the $PATH message.
  struct Case {
    std::string name, search, error;
  } cases[] = {
      {"prog", a + ":" + b, "exec: \"prog\": executable file not found in $PATH"},
      {"prog", "", "exec: \"prog\": executable file not found in $PATH"},
      {"", c, "exec: \"\": executable file not found in $PATH"},
      {a + "/prog", c, "exec: \"" + a + "/prog\": permission denied"},
      {a + "/none", c, "exec: \"" + a + "/none\": no such file or directory"},
  };
  for (const auto& k : cases) {
    auto e = lookPathIn(k.name, k.search);
    ASSERT_FALSE(e) << k.name;
    EXPECT_EQ(e.error().Text(), k.error);
  }
  // The not-found failure carries the ErrNotFound sentinel, so callers need not match its text.
  EXPECT_TRUE(lookPathIn("prog", a).error().Is(ErrNotFound));
  EXPECT_EQ(lookPathIn(want, "").value_or(""), want) << "a name with a slash is taken as it is";
}

TEST(CombinedOutput, CollectsBothStreamsAndTellsHowTheProgramEnded) {
  // A death by signal shows as code -1 plus the signal number. A program that never starts has no
  // ExitStatus, and its zero code and signal skip that check below.
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string output, error;
    int code, signal;
  } cases[] = {
      {"/bin/sh", {"-c", "echo out; echo err >&2; echo out2"}, "out\nerr\nout2\n", "", 0, 0},
      {"/bin/sh", {"-c", "printf partial; exit 3"}, "partial", "exit status 3", 3, 0},
      {"/bin/sh", {"-c", "kill -TERM $$"}, "", "signal: terminated", -1, SIGTERM},
      {"/bin/cat", {}, "", "", 0, 0},  // standard input is /dev/null, not this process's
      {"/nonexistent/prog", {"x"}, "", "fork/exec /nonexistent/prog: no such file or directory", 0, 0},
  };
  for (const auto& k : cases) {
    CommandOutput r = CombinedOutput(Context::Background(), k.path, k.args);
    EXPECT_EQ(Text(r.Output), k.output) << k.path;
    EXPECT_EQ(TextOf(r.Err), k.error) << k.path;
    if (k.code != 0 || k.signal != 0) {
      ASSERT_NE(r.Err.As<ExitStatus>(), nullptr);
      EXPECT_EQ(r.Err.As<ExitStatus>()->Code, k.code);
      EXPECT_EQ(r.Err.As<ExitStatus>()->Signal, k.signal);
    }
  }
}

TEST(CombinedOutput, EndOfContextKillsTheProgram) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  // exec replaces the shell with sleep, so the kill lands on the sleeping process itself.
  CommandOutput r = CombinedOutput(ctx, "/bin/sh", {"-c", "echo started; exec sleep 30"});
  cancel();
  EXPECT_EQ(Text(r.Output), "started\n");
  // The error reads as a kill and also matches the context's reason, ErrDeadlineExceeded.
  EXPECT_EQ(TextOf(r.Err), "signal: killed");
  EXPECT_TRUE(r.Err.Is(ErrDeadlineExceeded));

  auto [done, cancel2] = Context::WithCancel(Context::Background());
  cancel2();
  EXPECT_TRUE(CombinedOutput(done, "/bin/true", {}).Err.Is(ErrCanceled)) << "an ended context starts nothing";
}

TEST(RunPiped, FeedsInputKeepsStreamsApartAndCountsWhatItDrops) {
  const std::string big(1 << 20, 'x');  // more than a pipe or socket buffer holds
  struct Case {
    std::vector<std::string> args;
    std::string in;
    // StdoutLimit caps what is kept, while StdoutSize counts everything written. The second case
    // keeps 10 bytes of a 1 MiB stream yet reports the full size. In the last case the size is 4,
    // for xxx and a newline.
    size_t out_limit;
    std::string out, err, error;
    uint64_t out_size;
  } cases[] = {
      {{"-c", "cat; echo err >&2"}, "line\n", SIZE_MAX, "line\n", "err\n", "", 5},
      {{"-c", "cat; exit 4"}, big, 10, big.substr(0, 10), "", "exit status 4", big.size()},
      {{"-c", "exit 0"}, big, SIZE_MAX, "", "", "", 0},  // input left unread: no error, no SIGPIPE here
      {{"-c", "head -c 3; echo; echo gone >&2"}, big, SIZE_MAX, "xxx\n", "gone\n", "", 4},
  };
  for (const auto& k : cases) {
    PipedInput in;
    in.Stdin = k.in;
    in.StdoutLimit = k.out_limit;
    PipedOutput r = RunPiped(Context::Background(), "/bin/sh", k.args, in);
    EXPECT_TRUE(r.Stdout == k.out) << k.args[1];
    EXPECT_EQ(r.Stderr, k.err) << k.args[1];
    EXPECT_EQ(TextOf(r.Err), k.error) << k.args[1];
    EXPECT_EQ(r.StdoutSize, k.out_size) << k.args[1];
  }
  EXPECT_EQ(TextOf(RunPiped(Context::Background(), "/nonexistent/prog", {}, {}).Err),
            "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(RunPiped, EndOfContextKillsTheProgram) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancel comes from another thread because RunPiped does not return until the child has
  // ended.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  PipedOutput r = RunPiped(ctx, "/bin/sh", {"-c", "echo started; exec sleep 30"}, {});
  canceller.join();
  EXPECT_EQ(r.Stdout, "started\n");
  EXPECT_EQ(TextOf(r.Err), "signal: killed");
  // The error matches ErrCanceled, the reason this context was ended with.
  EXPECT_TRUE(r.Err.Is(ErrCanceled));
}

}  // namespace
