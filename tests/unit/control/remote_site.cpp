#include "remote_site.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/base/exec.h"
#include "internal/base/socket.h"

namespace kestle::control::testing {

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Runs a setup command; "" or what went wrong.
std::string Run(const std::vector<std::string>& argv) {
  // Each command gets 30 s; a failure names the program and includes its combined output.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto path = LookPath(argv[0]);
  if (!path) return path.error().Text();
  CommandOutput r = CombinedOutput(ctx, *path, std::vector<std::string>(argv.begin() + 1, argv.end()));
  return r.Err ? argv[0] + ": " + r.Err.Text() + ": " + std::string(r.Output.begin(), r.Output.end()) : "";
}

std::string Mount(const char* source, const fs::path& target, const char* type, unsigned long flags) {
  if (::mount(source, target.c_str(), type, flags, nullptr) != 0) return Errno("mount " + target.string());
  return "";
}

// Outlives SetUp: the directory holds the keys and configuration sshd and ssh read, and sshd keeps
// running for the tests.
struct Site {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Child> sshd;
  std::string why;
};

std::string SetUp(Site& s) {
  if (::geteuid() != 0) return "needs root (network and mount namespaces, sshd)";
  // A new network namespace starts with its loopback down, which is why lo is brought up next.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return Errno("unshare");
  // Nothing mounted from here on may propagate back to the host.
  if (auto e = Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE); !e.empty()) return e;
  if (auto e = Run({"ip", "link", "set", "lo", "up"}); !e.empty()) return e;

  s.dir = std::make_unique<TempDir>();
  const fs::path t = s.dir->path;
  // Fresh ed25519 keys for server and client; the client's public key becomes the only authorized
  // key.
  for (const char* key : {"host_key", "client_key"})
    if (auto e = Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kestle-test", "-f", t / key}); !e.empty())
      return e;
  fs::copy_file(t / "client_key.pub", t / "authorized_keys");
  WriteFile(t / "known_hosts", "127.0.0.1 " + Slurp(t / "host_key.pub"));
  // sshd listens only on loopback port 22, accepts only key logins, and writes no pid file.
  WriteFile(t / "sshd_config",
            "ListenAddress 127.0.0.1:22\n"
            "HostKey " +
                (t / "host_key").string() +
                "\n"
                "AuthorizedKeysFile " +
                (t / "authorized_keys").string() +
                "\n"
                "PermitRootLogin prohibit-password\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\nPrintMotd no\n"
                "PrintLastLog no\nAllowTcpForwarding no\nX11Forwarding no\nLogLevel ERROR\n");
  WriteFile(t / "ssh_config",
            std::string("Host ") + kHost +
                "\n  HostName 127.0.0.1\n"
                "Host " +
                kUnreachable +
                "\n  HostName 127.0.0.2\n"
                "Host *\n  User root\n  IdentityFile " +
                (t / "client_key").string() +
                "\n  IdentitiesOnly yes\n"
                "  UserKnownHostsFile " +
                (t / "known_hosts").string() +
                "\n  GlobalKnownHostsFile /dev/null\n"
                "  StrictHostKeyChecking yes\n  UpdateHostKeys no\n  ControlMaster no\n  LogLevel ERROR\n");

  // The remote computer's fixed paths, and the client's configuration.
  if (auto e = Mount("tmpfs", "/run", "tmpfs", 0); !e.empty()) return e;
  ::mkdir("/run/sshd", 0755);
  if (auto e = Mount("tmpfs", "/usr/local", "tmpfs", 0); !e.empty()) return e;
  ::mkdir("/usr/local/libexec", 0755);
  // The built program sits at this fixed path inside the fresh /usr/local tmpfs, so nothing of the
  // host's /usr/local is changed.
  if (::symlink(KESTLE_RADIO, "/usr/local/libexec/kestle-radio") != 0) return Errno("symlink");
  // Replaces the system ssh client configuration for every ssh run in this namespace.
  if (auto e = Mount((t / "ssh_config").c_str(), "/etc/ssh/ssh_config", nullptr, MS_BIND); !e.empty()) return e;
  // An empty directory is bound over the user's ~/.ssh when it exists, so personal keys,
  // configuration and known hosts cannot change how ssh behaves here.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) {
    fs::path dot = fs::path(pw->pw_dir) / ".ssh";
    fs::create_directory(t / "empty");
    if (fs::exists(dot))
      if (auto e = Mount((t / "empty").c_str(), dot, nullptr, MS_BIND); !e.empty()) return e;
  }

  // -D keeps sshd in the foreground as this child, and -e sends its log to stderr, which Child
  // writes to sshd.log.
  s.sshd = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", t / "sshd_config"},
                                   t / "sshd.log");
  // Ready once it accepts connections (bounded).
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
    // A TCP dial succeeding within 1 s means sshd accepts. The loop gives up after 200 rounds of
    // up to 1 s plus 50 ms each.
    if (auto c = DialSocket(ctx, "tcp", "127.0.0.1:22")) return "";
    int status;
    // A nonzero result with WNOHANG means the child is gone, so its log is returned as the reason.
    if (::waitpid(s.sshd->pid(), &status, WNOHANG) != 0) return "sshd ended: " + Slurp(t / "sshd.log");
    ::usleep(50000);
  }
  return "sshd did not start: " + Slurp(t / "sshd.log");
}

}  // namespace

std::string SiteUnavailable() {
  // Set up on the first call only; later calls return the stored reason. The Site is never
  // deleted, and atexit releases the sshd Child before the directory.
  static Site* site = [] {
    auto* s = new Site;  // lives until the process ends, with the namespaces
    s->why = SetUp(*s);
    std::atexit([] {
      site->sshd.reset();
      site->dir.reset();
    });
    return s;
  }();
  return site->why;
}

// argv pointers are gathered before fork so the child only makes system calls before exec. The
// child gets SIGKILL if the parent dies, reads /dev/null and writes both output streams to log.
// Exit code 126 reports a failed redirection and 127 a failed exec.
Child::Child(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Retries waits interrupted by signals and returns the raw wait status. Setting pid to -1 makes a
// second call return 0 without signalling.
int Child::Stop() {
  int status = 0;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  return status;
}

// A failed ListenUnix throws, so a constructed daemon is listening. The accept thread gives the
// i-th connection the i-th reply, repeating the last one beyond the list. It keeps every
// connection so the destructor can close it.
ScriptedDaemon::ScriptedDaemon(std::string path, std::vector<std::string> replies) : replies_(std::move(replies)) {
  auto l = ListenUnix(path);
  if (!l) throw std::runtime_error(l.error().Text());
  listener_ = std::move(*l);
  thread_ = std::thread([this] {
    for (size_t i = 0;; ++i) {
      auto accepted = listener_->Accept();
      if (!accepted) return;
      std::shared_ptr<SocketConn> c = std::move(*accepted);
      conns_.push_back(c);
      serving_.emplace_back(
          [this, c, reply = i < replies_.size() ? replies_[i] : replies_.back()] { serve(*c, reply); });
    }
  });
}

// Reads until the first newline, so one request line is recorded, or whatever arrived before the
// peer closed. An empty reply holds the connection open until the client or the destructor closes
// it.
void ScriptedDaemon::serve(SocketConn& c, const std::string& reply) {
  std::string line;
  uint8_t buf[4096];
  while (line.find('\n') == std::string::npos) {
    auto n = c.Read(buf);
    if (!n) break;
    line.append(reinterpret_cast<const char*>(buf), *n);
  }
  {
    std::lock_guard l(mu_);
    requests_.push_back(line);
  }
  if (reply.empty()) {  // hold until the client goes or the daemon ends
    while (c.Read(buf)) {
    }
  } else {
    (void)c.Write(ByteView(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  }
  c.Close();
}

// Order matters: closing the listener ends the accept loop, and only once that thread is joined do
// conns_ and serving_ stop changing. Closing each connection then unblocks serve's reads so those
// threads can be joined.
ScriptedDaemon::~ScriptedDaemon() {
  listener_->Close();
  thread_.join();  // no connection is added after this
  for (auto& c : conns_) c->Close();
  for (auto& t : serving_) t.join();
}

// Returns a copy under mu, since serve threads may still be appending.
std::vector<std::string> ScriptedDaemon::Requests() {
  std::lock_guard l(mu_);
  return requests_;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The script writes its arguments one per line and its whole stdin to files beside it, prints
// FAKE_SSH_STDERR to stderr and exits 3. PATH becomes that directory alone, so any ssh looked up
// by name finds the script.
FakeSSH::FakeSSH() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
  const fs::path script = fs::path(dir_.path) / "ssh";
  WriteFile(script,
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > '" +
                (fs::path(dir_.path) / "args").string() +
                "'\n"
                "/bin/cat > '" +
                (fs::path(dir_.path) / "stdin").string() +
                "'\n"
                "printf '%s' \"$FAKE_SSH_STDERR\" >&2\n"
                "exit 3\n");
  ::chmod(script.c_str(), 0755);
  ::setenv("PATH", fs::path(dir_.path).c_str(), 1);
}

// Restores the saved PATH and removes any FAKE_SSH_STDERR a test set.
FakeSSH::~FakeSSH() {
  ::setenv("PATH", old_path_.c_str(), 1);
  ::unsetenv("FAKE_SSH_STDERR");
}

// Counts processes whose parent is this one by reading the stat file of each numeric /proc entry.
int ChildProcesses() {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = Slurp(entry.path() / "stat");
    // The command name in parentheses may itself contain spaces or ')', so parsing starts after
    // the last ')'. The +2 skips it and the following space, leaving the state field and then the
    // parent pid.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) ++n;
  }
  return n;
}

}  // namespace kestle::control::testing
