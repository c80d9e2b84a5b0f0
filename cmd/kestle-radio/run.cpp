// run: one mesh node in the foreground until a signal, the end of managed input, or a failure. Status
// snapshots go to standard output as JSON lines; in managed mode the configuration is the first line
// of standard input and every further line is an Update.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "cmd/kestle-radio/commands.h"
#include "cmd/kestle-radio/lines.h"
#include "cmd/kestle-radio/signals.h"
#include "internal/base/file.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/task.h"
#include "internal/node/assemble.h"

namespace kestle::cmd {

namespace {

constexpr size_t kLineBuffer = 4096;
constexpr size_t kMaxLine = 65536;

// Opens the capture log for appending, creating its directory (0700) and the file (0600).
Result<int> openLog(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty())
    if (Error e = MkdirAll(dir, 0700)) return Fail(e);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  return fd;
}

// Managed mode: every further line is an Update for the engine; the end of input, a bad line or the
// end of the run context stops the node.
void readUpdates(LineReader& lines, mesh::Engine& engine, SignalContext& run) {
  for (;;) {
    auto line = lines.Next();
    if (!line) break;
    mesh::Update u;
    if (mesh::ParseUpdate(*line, u)) break;
    if (engine.Updates.Put(run.Ctx(), u)) break;
  }
  run.Cancel();
}

}  // namespace

Error Run(Args args) {
  FlagSet flags("run");
  std::string* config = flags.String("config", "", "configuration file (or - for stdin)");
  bool* managed = flags.Bool("managed", false, "exit on parent stdin EOF; configuration is first JSON line");
  std::string* log = flags.String("log", "", "received wire capture JSONL");
  if (Error e = flags.Parse(args)) return e;

  SignalContext run(Context::Background());
  LineReader lines(STDIN_FILENO, kLineBuffer, kMaxLine);

  mesh::Config c;
  if (*managed || *config == "-") {
    auto first = lines.Next();
    if (!first) return Error("missing initial configuration");
    if (Error e = mesh::ParseConfig(*first, c)) return e;
  } else {
    auto text = ReadFile(*config);
    if (!text) return text.error();
    if (Error e = mesh::ParseConfig(*text, c)) return e;
  }
  if (Error e = c.Validate()) return e;

  int logFD = -1;
  mesh::Supplied supplied;
  if (!log->empty()) {
    auto fd = openLog(*log);
    if (!fd) return fd.error();
    logFD = *fd;
    supplied.Log = [logFD, path = *log](ByteView line) {
      return WriteFD(logFD, std::string_view(reinterpret_cast<const char*>(line.data()), line.size()), path);
    };
  }
  auto engine = mesh::Assemble(c, std::move(supplied));
  engine->Notify = [](const mesh::Status& s) {
    (void)WriteFD(STDOUT_FILENO, JSONLine(mesh::ToJSON(s)), "/dev/stdout");
  };

  std::thread updates;
  if (*managed && !Go(updates, [&] { readUpdates(lines, *engine, run); })) {
    if (logFD >= 0) ::close(logFD);
    return Error("cannot start the update reader");
  }
  Error err = engine->Run(run.Ctx());
  run.Cancel();
  lines.Stop();
  if (updates.joinable()) updates.join();
  if (logFD >= 0) ::close(logFD);
  return err;
}

}  // namespace kestle::cmd
