// Finding programs on the search path and running them as child processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kestle {

// "executable file not found in $PATH": the cause of a failed LookPath.
extern const Error ErrNotFound;

// The path of the executable `name`: a name containing a slash is checked as it is, any other is
// searched in the directories of $PATH in order. The error reads `exec: "NAME": CAUSE`.
Result<std::string> LookPath(std::string_view name);
// LookPath with the search path given as a colon-separated list. Empty and relative entries are
// skipped, so a program is never found through the current directory.
Result<std::string> lookPathIn(std::string_view name, std::string_view search_path);

// How a child process ended, as the detail of its error: an exit code, or the signal that ended it.
struct ExitStatus {
  int Code = -1;   // -1 when a signal ended it
  int Signal = 0;  // 0 when it exited
};

struct CommandOutput {
  Bytes Output;  // standard output and standard error together, in the order written
  Error Err;     // nothing, the start error, "exit status N" or "signal: NAME"
};

// Runs `path` with `args` (argv[0] is `path`), standard input from /dev/null, standard output and
// standard error into one pipe, the environment of this process. When `ctx` ends first the child is
// killed and the error ("signal: killed") has the context's error as its cause. Safe to call from
// any thread.
CommandOutput CombinedOutput(const Context& ctx, const std::string& path, const std::vector<std::string>& args);

// What RunPiped writes to the child and keeps of what it writes.
struct PipedInput {
  std::string Stdin;               // written to standard input, which is then closed
  size_t StdoutLimit = SIZE_MAX;   // bytes of standard output kept; the rest is read and counted
  size_t StderrLimit = 64 * 1024;  // bytes of standard error kept; the rest is read and dropped
};

struct PipedOutput {
  std::string Stdout;
  std::string Stderr;
  uint64_t StdoutSize = 0;  // every byte written to standard output, kept or not
  Error Err;                // as CombinedOutput's
};

// Runs `path` with `args` as CombinedOutput does, but with the given bytes on standard input and
// standard output and standard error apart. Waits until the child has exited and closed both, or
// until `ctx` ends, which kills the child; a child that stops reading its input early is no error of
// its own.
PipedOutput RunPiped(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                     const PipedInput& in);

}  // namespace kestle
