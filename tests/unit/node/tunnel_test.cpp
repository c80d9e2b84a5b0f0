// The tunnel: its `ip` command lines and netCommand's errors anywhere; as root, real TUN interfaces in
// a network namespace of this test process, configured by the real `ip` and exchanging packets with
// the kernel's sockets.
#include "internal/node/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/clocktest.h"
#include "internal/base/exec.h"
#include "internal/mesh/address.h"
#include "tests/unit/mesh/packets.h"
#include "tests/unit/tempdir.h"

// The test process's environment, copied by Opener with its PATH replaced.
extern char** environ;

namespace kestle::mesh {
namespace {

using namespace std::chrono_literals;
using kestle::testing::TempDir;
using testing::IPv4Packet;
using testing::IPv6Packet;

// Mesh mode, with addresses known from the addressing tests: 10.77.1.171, fdc7:39e8:ee0b::1234:5678:9abc.
Config MeshConfig() {
  Config c = DefaultConfig();
  c.DevicePath = "/dev/ttyACM0";
  c.GID = 0x123456789abc;
  return c;
}

Config PeerConfig() {
  Config c = DefaultConfig();
  c.DevicePath = "/dev/ttyACM0";
  c.GID = 0x10;
  c.PeerGID = 0x20;
  c.NetworkKey = std::string(64, '0');
  c.LocalIPv4 = "192.168.1.5";
  c.PeerIPv4 = "192.168.1.6";
  c.LocalIPv6 = "fd00:1:2::5";
  c.PeerIPv6 = "fd00:1:2::6";
  return c;
}

// What a mode must produce: the `ip` arguments in order, and the routes `ip` then lists for the
// interface (host routes without their /32 or /128, as `ip` prints them; the kernel adds one for the
// interface's own IPv6 address).
struct Mode {
  // The mode's label for test messages; config is what the tunnel is opened from.
  const char* name;
  Config config;
  // The interface's own IPv4 and IPv6 addresses, without prefix lengths.
  std::string a4, a6;
  std::vector<std::string> commands;  // with NAME for the interface
  // The routes the Routes helper below must find, one set per address family.
  std::set<std::string> routes4, routes6;
};

// Mesh mode routes two /16 ranges and one IPv6 /63. Peer mode adds one host route for each of the
// peer's two addresses and one for each of their proxy addresses, so it needs one command more.
std::vector<Mode> Modes() {
  return {
      {"mesh",
       MeshConfig(),
       "10.77.1.171",
       "fdc7:39e8:ee0b::1234:5678:9abc",
       {"addr add 10.77.1.171/32 dev NAME", "-6 addr add fdc7:39e8:ee0b::1234:5678:9abc/128 dev NAME nodad",
        "link set dev NAME mtu 1280 up", "route add 10.77.0.0/16 dev NAME", "-6 route add fdc7:39e8:ee0b::/63 dev NAME",
        "route add 10.78.0.0/16 dev NAME"},
       {"10.77.0.0/16", "10.78.0.0/16"},
       {"fdc7:39e8:ee0b::/63", "fdc7:39e8:ee0b::1234:5678:9abc"}},
      {"peer",
       PeerConfig(),
       "192.168.1.5",
       "fd00:1:2::5",
       {"addr add 192.168.1.5/32 dev NAME", "-6 addr add fd00:1:2::5/128 dev NAME nodad",
        "link set dev NAME mtu 1280 up", "route add 192.168.1.6/32 dev NAME", "-6 route add fd00:1:2::6/128 dev NAME",
        "route add 192.78.1.6/32 dev NAME", "-6 route add fd00:1:2:1::6/128 dev NAME"},
       {"192.168.1.6", "192.78.1.6"},
       {"fd00:1:2::6", "fd00:1:2:1::6", "fd00:1:2::5"}},
  };
}

std::vector<std::string> WithName(const std::vector<std::string>& lines, const std::string& prefix,
                                  const std::string& name) {
  std::vector<std::string> out;
  // l is a copy, so the shared command list is left unchanged. Only the first "NAME" is replaced;
  // a line without one would make replace throw std::out_of_range.
  for (std::string l : lines) out.push_back(prefix + l.replace(l.find("NAME"), 4, name));
  return out;
}

TEST(TunnelCommands, SixInMeshModeSevenInPeerMode) {
  for (const Mode& m : Modes()) {
    // Validate must accept both configurations first, or the command lines would come from a
    // config the tunnel refuses.
    ASSERT_FALSE(m.config.Validate()) << m.name << ": " << TextOf(m.config.Validate());
    std::vector<std::string> got;
    for (const auto& args : tunnelCommands(m.config, "kestle3")) got.push_back(fmt::format("{}", fmt::join(args, " ")));
    EXPECT_EQ(got, WithName(m.commands, "", "kestle3")) << m.name;
  }
}

TEST(NetCommand, FailureNamesPathArgumentsOutputAndCause) {
  EXPECT_FALSE(netCommand("/bin/sh", {"-c", "echo fine"}));

  Error e = netCommand("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  // Error text layout: the path, the arguments in brackets, stdout and stderr together, then the
  // cause in parentheses.
  EXPECT_EQ(TextOf(e), "/bin/sh [-c echo out; echo err >&2; exit 3]: out\nerr\n (exit status 3)");
  ASSERT_NE(e.As<ExitStatus>(), nullptr);
  EXPECT_EQ(e.As<ExitStatus>()->Code, 3);
  EXPECT_EQ(e.Cause().Text(), "exit status 3");

  e = netCommand("/nonexistent/ip", {"link"});
  // When the program cannot start, the output part is empty, hence two spaces before the
  // parenthesis, and the system error stays reachable as SysError.
  EXPECT_EQ(TextOf(e), "/nonexistent/ip [link]:  (fork/exec /nonexistent/ip: no such file or directory)");
  ASSERT_NE(e.As<SysError>(), nullptr);
  EXPECT_EQ(e.As<SysError>()->code, ENOENT);
}

TEST(NetCommand, StopsAProgramAtFiveSeconds) {
  kestle::testing::TempDir dir;
  // The script creates this file once it runs, so the manual clock moves only after the program
  // has started.
  const std::string ready = dir.path + "/ready";
  const std::string script = "echo waiting; : >" + ready + "; exec sleep 60";
  ManualTime time;
  auto run = std::async(std::launch::async, [&] { return netCommand("/bin/sh", {"-c", script}, time); });
  for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(ready));
  // One millisecond short of the limit, the command must still be waiting.
  time.Advance(kNetCommandLimit - 1ms);
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout) << "stopped before five seconds";
  time.Advance(1ms);
  Error e = run.get();
  // Output written before the kill is kept. The error is a deadline error, and its cause is the
  // signal.
  EXPECT_EQ(TextOf(e), "/bin/sh [-c " + script + "]: waiting\n (signal: killed)");
  EXPECT_TRUE(e.Is(ErrDeadlineExceeded));
}

// The kernel sends only valid packets into a TUN device; a socket pair in its place shows what Read
// does with others.
TEST(Tunnel, ReadRefusesInvalidPacketsAndCopiesNothing) {
  int sp[2];
  // SOCK_SEQPACKET keeps each send as one record, as a TUN device delivers one packet per read;
  // SOCK_NONBLOCK matches how the tunnel uses its file.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp), 0);
  auto file = PacketFile::New(sp[0], "pair0");
  ASSERT_TRUE(file) << TextOf(file);
  Tunnel t(std::move(*file), "pair0");

  Bytes valid = IPv4Packet({.proto = 17}, Bytes(100, 7));
  Bytes bad_sum = valid;
  // Byte 11 is part of the IPv4 header checksum, so only the checksum is wrong.
  bad_sum[11] ^= 0x40;
  Bytes too_long = IPv6Packet({.next = 17}, Bytes(1300 - 40, 1));  // cut at 1285 bytes by Read
  Bytes buf(2000, 0xAA);
  // The 19-byte case starts like an IPv4 header (version 4, 20-byte header) but is one byte short
  // of it.
  for (const Bytes& p : {bad_sum, too_long, Bytes(19, 0x45)}) {
    ASSERT_EQ(send(sp[1], p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    auto n = t.Read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), ErrPacket);
    // A refused packet leaves the whole buffer as it was, including the bytes the read filled.
    EXPECT_EQ(buf, Bytes(2000, 0xAA)) << "nothing copied";
  }
  ASSERT_EQ(send(sp[1], valid.data(), valid.size(), 0), static_cast<ssize_t>(valid.size()));
  EXPECT_EQ(t.Read(buf).value_or(0), valid.size());
  EXPECT_TRUE(std::ranges::equal(ByteView(buf).first(valid.size()), valid));
  EXPECT_FALSE(t.Close());
  close(sp[1]);
}

// ---- As root, in a network namespace of this process ----

// Moves this test process into a network namespace of its own, once. The main thread runs the tests
// and starts their threads and programs, which all inherit it; the kernel removes the namespace with
// every interface in it when the process ends, also when a test fails.
std::string PrivateNamespace() {
  // The static lambda runs once per process; its result is the reason to skip, and empty means the
  // namespace is ready.
  static const std::string why = []() -> std::string {
    if (geteuid() != 0) return "needs root (network namespace and TUN devices)";
    if (unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET): " + SystemError(errno).Text();
    return "";
  }();
  return why;
}

std::string IpPath() {
  // Looked up once; empty when no ip program is on the search path.
  static const std::string path = LookPath("ip").value_or("");
  return path;
}

// Runs the real `ip`; its output.
std::string Ip(const std::vector<std::string>& args) {
  // Each call gets ten seconds. A failure adds a test failure but still returns the output, so
  // callers go on.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  CommandOutput r = CombinedOutput(ctx, IpPath(), args);
  cancel();
  std::string out(r.Output.begin(), r.Output.end());
  EXPECT_FALSE(r.Err) << "ip " << fmt::format("{}", fmt::join(args, " ")) << ": " << out << TextOf(r.Err);
  return out;
}

nlohmann::json IpJSON(const std::vector<std::string>& args) {
  // Parsing without exceptions: bad JSON gives a discarded value and a test failure, not a crash.
  auto j = nlohmann::json::parse(Ip(args), nullptr, false);
  EXPECT_FALSE(j.is_discarded());
  return j;
}

// The routes of the main table through `dev`, without the IPv6 link-local one.
std::set<std::string> Routes(const std::string& family, const std::string& dev) {
  std::set<std::string> out;
  for (const auto& r : IpJSON({"-j", family, "route", "show", "dev", dev}))
    if (r.value("dst", "") != "fe80::/64") out.insert(r.value("dst", ""));
  return out;
}

// Interfaces of this namespace whose name starts with "kestle".
std::vector<std::string> KestleLinks() {
  std::vector<std::string> out;
  // The list ends with an entry whose index is 0, and it must be freed with if_freenameindex.
  if (struct if_nameindex* all = if_nameindex()) {
    for (auto* i = all; i->if_index != 0; ++i)
      if (std::string_view(i->if_name).starts_with("kestle")) out.push_back(i->if_name);
    if_freenameindex(all);
  }
  return out;
}

// tunnel_open in a process of its own: the JSON line it printed; it keeps the tunnel open until
// Finish (or destruction) ends its standard input.
class Opener {
 public:
  Opener(const Config& c, const std::string& search_path, std::vector<std::string> prefix = {}) {
    std::vector<std::string> args = std::move(prefix);
    // The prefix, such as setpriv and its options, comes before the helper program, which takes
    // the config as its only argument.
    args.push_back(TUNNEL_OPEN);
    args.push_back(ToJSON(c).dump());
    std::vector<std::string> env;
    // Every variable is passed on except PATH, which is replaced so the test chooses where the
    // helper looks for ip.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("PATH=")) env.push_back(*e);
    env.push_back("PATH=" + search_path);
    std::vector<char*> argv, envp;
    // The pointers point into args and env, which live until posix_spawn has copied them.
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    int in[2], out[2];
    // Both pipes are close-on-exec. The dup2 actions give the child only its standard input and
    // output, because a dup2 target does not keep that flag. If a pipe cannot be made, result
    // stays null.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // posix_spawn does not search PATH, so argv[0] must be a path: the helper's path or one from
    // LookPath.
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    // The write end is kept even when spawning fails, so Finish still closes it.
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = 0;
      close(out[0]);
      ADD_FAILURE() << "start " << argv[0] << ": " << SystemError(rc).Text();
      return;
    }
    std::string line;
    char ch;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 30000) == 1 && read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    result = nlohmann::json::parse(line, nullptr, false);
    // An empty or cut line does not parse to an object, so this fails whenever the helper printed
    // nothing usable.
    EXPECT_TRUE(result.is_object()) << "tunnel_open printed: " << line;
  }
  ~Opener() { Finish(); }

  // Lets the program close its tunnel and end; its exit status.
  int Finish() {
    // End of standard input is what the helper waits for before it closes the tunnel and exits.
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    // A second call returns the saved status; -1 means the program never started.
    if (pid_ <= 0) return status_;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = 0;
    // Like a shell: the exit code, or 128 plus the signal number when a signal killed it.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

  nlohmann::json result;

 private:
  pid_t pid_ = 0;
  int stdin_ = -1, status_ = -1;
};

class TunnelNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = PrivateNamespace(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(IpPath().empty()) << "no ip program";
    // Each test must start with no kestle interface left in the namespace, since every test opens
    // one.
    ASSERT_EQ(KestleLinks(), std::vector<std::string>{}) << "an earlier test left an interface";
  }
  void TearDown() override { EXPECT_EQ(KestleLinks(), std::vector<std::string>{}) << "interface left behind"; }
};

TEST_F(TunnelNetns, EachModeGetsItsAddressesAndRoutesFromTheseCommands) {
  for (const Mode& m : Modes()) {
    SCOPED_TRACE(m.name);
    // An `ip` first on the search path that records its command line, then runs the real one.
    TempDir d;
    std::string wrapper = d.path + "/ip", log = d.path + "/log";
    // The wrapper logs "$0 $*", so each recorded line starts with the wrapper's path and a space;
    // it then runs the real ip with the same arguments.
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> '" << log << "'\nexec '" << IpPath()
                           << "' \"$@\"\n";
    chmod(wrapper.c_str(), 0755);

    // The wrapper's directory comes first on the search path, so the helper finds the wrapper
    // before the real ip.
    Opener o(m.config, d.path + ":" + getenv("PATH"));
    ASSERT_TRUE(o.result.contains("name")) << o.result.dump();
    std::string name = o.result["name"];
    EXPECT_EQ(name, "kestle0");

    std::vector<std::string> recorded;
    std::ifstream f(log);
    for (std::string l; std::getline(f, l);) recorded.push_back(l);
    EXPECT_EQ(recorded, WithName(m.commands, wrapper + " ", name));

    auto link = IpJSON({"-j", "addr", "show", "dev", name});
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0]["mtu"], 1280);
    auto flags = link[0]["flags"].get<std::vector<std::string>>();
    EXPECT_TRUE(std::ranges::count(flags, "UP") && std::ranges::count(flags, "LOWER_UP")) << link[0]["flags"];
    std::set<std::string> addrs;
    // Link-scope addresses, such as the kernel's IPv6 link-local one, are left out; only the two
    // configured addresses must remain.
    for (const auto& a : link[0]["addr_info"])
      if (a["scope"] != "link")
        addrs.insert(fmt::format("{}/{}", a["local"].get<std::string>(), a["prefixlen"].get<int>()));
    EXPECT_EQ(addrs, (std::set<std::string>{m.a4 + "/32", m.a6 + "/128"}));
    EXPECT_EQ(Routes("-4", name), m.routes4);
    EXPECT_EQ(Routes("-6", name), m.routes6);

    // The helper must exit with 0, which means Close succeeded and the interface is gone.
    EXPECT_EQ(o.Finish(), 0);
    EXPECT_EQ(KestleLinks(), std::vector<std::string>{}) << "closing removes the interface";
  }
}

TEST_F(TunnelNetns, WithoutThePrivilegeNoInterface) {
  std::string setpriv = LookPath("setpriv").value_or("");
  ASSERT_FALSE(setpriv.empty()) << "no setpriv program";
  // Without CAP_NET_ADMIN in its bounding set, even root cannot create the TUN device.
  Opener o(MeshConfig(), getenv("PATH"), {setpriv, "--bounding-set", "-net_admin"});
  EXPECT_EQ(
      o.result.value("error", ""),
      "create peer IP interface: operation not permitted; start the Linux GUI with Scripts/radio-gui.sh --native");
  EXPECT_EQ(o.result.value("errno", 0), EPERM) << "the system's error stays the cause";
  EXPECT_EQ(KestleLinks(), std::vector<std::string>{}) << "while the program still runs";
}

TEST_F(TunnelNetns, WithoutIpTheInterfaceGoesAgain) {
  TempDir empty;
  // Without ip on the path, the interface is created but the first command fails, and the
  // interface must be gone again before the helper exits.
  Opener o(MeshConfig(), empty.path);
  EXPECT_EQ(o.result.value("error", ""), "exec: \"ip\": executable file not found in $PATH");
  EXPECT_EQ(KestleLinks(), std::vector<std::string>{}) << "while the program still runs";
}

TEST_F(TunnelNetns, FailingCommandNamesPathArgumentsOutputAndCause) {
  // The mesh's proxy range already has a route, so the sixth command fails.
  Ip({"link", "set", "lo", "up"});
  Ip({"route", "add", "10.78.0.0/16", "dev", "lo"});
  auto t = OpenTunnel(MeshConfig());
  // The blocking route goes away right after the open, so no later test finds it.
  Ip({"route", "del", "10.78.0.0/16", "dev", "lo"});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(),
            IpPath() + " [route add 10.78.0.0/16 dev kestle0]: RTNETLINK answers: File exists\n (exit status 2)");
  ASSERT_NE(t.error().As<ExitStatus>(), nullptr);
  EXPECT_EQ(t.error().As<ExitStatus>()->Code, 2);
  EXPECT_EQ(KestleLinks(), std::vector<std::string>{});
}

// Closes the tunnel when a test has not finished with it in 10 seconds, so that a packet that never
// comes fails the test instead of hanging it.
class Watchdog {
 public:
  // The thread is declared last among the members, so the mutex, the condition variable and the
  // flag exist before it starts waiting. On timeout it closes the tunnel, which ends a blocked
  // Read with an error.
  explicit Watchdog(Tunnel& t)
      : t_([this, &t] {
          std::unique_lock l(mu_);
          if (!cv_.wait_for(l, 10s, [this] { return done_; })) t.Close();
        }) {}
  ~Watchdog() {
    {
      // Setting the flag under the lock means the waiting thread cannot miss the notify between
      // checking and sleeping.
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

// Reads until `match` accepts a packet (the kernel also sends IPv6 reports of its own); the length
// read, or 0 after an error.
size_t ReadMatching(Tunnel& t, std::span<uint8_t> buf, const std::function<bool(ByteView)>& match) {
  // At most 100 packets are read, so a packet that never matches fails the test instead of looping
  // forever; the watchdog covers a read that never returns.
  for (int i = 0; i < 100; ++i) {
    auto n = t.Read(buf);
    if (!n) {
      ADD_FAILURE() << "read: " << n.error().Text();
      return 0;
    }
    if (match(ByteView(buf.data(), *n))) return *n;
  }
  ADD_FAILURE() << "no matching packet among 100";
  return 0;
}

struct Socket {
  int fd;
  Socket(int family, int type, int proto) : fd(socket(family, type | SOCK_CLOEXEC, proto)) {
    // A ten-second receive timeout keeps recvfrom from hanging when a written packet never reaches
    // the socket.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Socket() { close(fd); }
};

// ip.Bytes() is already in network order and is copied as is; only the port needs htons. len is
// set to the size of the family's own structure.
sockaddr_storage SockAddr(const IPAddr& ip, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (ip.Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.Bytes().data(), 4);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, ip.Bytes().data(), 16);
    *len = sizeof *a;
  }
  return ss;
}

Bytes Payload(size_t n, uint8_t seed) {
  Bytes b(n);
  // Byte i is seed + 7i modulo 256, so cases with different seeds carry different contents.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A UDP header and payload; the IPv6 checksum over the pseudo-header, none for IPv4 (allowed there).
Bytes UDP(const IPAddr& src, const IPAddr& dst, uint16_t sport, uint16_t dport, ByteView payload) {
  Bytes u;
  AppendBE(u, sport, 2);
  AppendBE(u, dport, 2);
  // The UDP length counts the 8-byte header plus the payload.
  AppendBE(u, 8 + payload.size(), 2);
  AppendBE(u, 0, 2);
  u.insert(u.end(), payload.begin(), payload.end());
  if (src.Is6()) {
    Bytes pseudo(src.Bytes().begin(), src.Bytes().end());
    pseudo.insert(pseudo.end(), dst.Bytes().begin(), dst.Bytes().end());
    AppendBE(pseudo, u.size(), 4);
    // The IPv6 pseudo-header is source, destination, a 4-byte UDP length and a 4-byte next-header
    // value of 17, followed by the UDP header and data.
    AppendBE(pseudo, 17, 4);
    pseudo.insert(pseudo.end(), u.begin(), u.end());
    uint16_t sum = static_cast<uint16_t>(~Sum16(pseudo));
    // A computed 0 is sent as 0xFFFF, because a zero checksum means "none", which IPv6 does not
    // allow for UDP.
    StoreBE(std::span<uint8_t>(u).subspan(6, 2), sum == 0 ? 0xFFFF : sum);
  }
  return u;
}

class OpenTunnelNetns : public TunnelNetns {
 protected:
  void SetUp() override {
    TunnelNetns::SetUp();
    // If the base class skipped the test or failed, no tunnel is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    auto t = OpenTunnel(c_);
    ASSERT_TRUE(t) << TextOf(t);
    t_ = std::move(*t);
    own_ = c_.Address(c_.GID);
    // GID 0xabcdef is another node in the mesh ranges: its addresses route through the tunnel, but
    // no interface owns them.
    other_ = c_.Address(0xabcdef);
    ASSERT_NE(own_.IPv4, other_.IPv4);
  }
  void TearDown() override {
    // The tunnel is destroyed before the base TearDown checks for leftover interfaces, so
    // destroying it must remove the interface.
    t_.reset();
    TunnelNetns::TearDown();
  }

  Config c_ = MeshConfig();
  std::unique_ptr<Tunnel> t_;
  NodeAddrs own_, other_;
};

TEST_F(OpenTunnelNetns, ReadsWhatTheKernelSendsWhole) {
  Watchdog w(*t_);
  struct Case {
    const char* what;
    IPAddr dst;
    int type, proto;
    uint8_t ipproto;
    Bytes data;        // what the socket sends
    size_t transport;  // bytes the kernel puts before the data after the IP header
  };
  // An ICMP echo request: type 8, code 0, checksum 0 for now, identifier 0x1234, sequence 1. The
  // checksum over the whole message then goes into bytes 2 and 3.
  Bytes echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
  Bytes ping = Payload(56, 1);
  echo.insert(echo.end(), ping.begin(), ping.end());
  StoreBE(std::span<uint8_t>(echo).subspan(2, 2), static_cast<uint16_t>(~Sum16(echo)));
  const Case cases[] = {
      {"ping", other_.IPv4, SOCK_RAW, IPPROTO_ICMP, 1, echo, 0},
      {"UDP over IPv4", other_.IPv4, SOCK_DGRAM, 0, 17, Payload(1000, 2), 8},
      {"UDP over IPv6", other_.IPv6, SOCK_DGRAM, 0, 17, Payload(1200, 3), 8},
      {"UDP to a proxy address", ProxyAddress(other_.IPv6), SOCK_DGRAM, 0, 17, Payload(1, 4), 8},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const bool v4 = k.dst.Is4();
    Socket s(v4 ? AF_INET : AF_INET6, k.type, k.proto);
    socklen_t len;
    auto sa = SockAddr(k.dst, 9999, &len);
    ASSERT_EQ(sendto(s.fd, k.data.data(), k.data.size(), 0, reinterpret_cast<sockaddr*>(&sa), len),
              static_cast<ssize_t>(k.data.size()))
        << strerror(errno);
    Bytes buf(kMaxPacket);
    size_t n = ReadMatching(*t_, buf, [&](ByteView p) {
      auto a = Addresses(p);
      // The protocol is byte 9 of an IPv4 header and the next-header field, byte 6, of an IPv6
      // header.
      return a && a->Dst == k.dst && p[v4 ? 9 : 6] == k.ipproto;
    });
    ASSERT_GT(n, 0u);
    ByteView p(buf.data(), n);
    size_t header = v4 ? 20 : 40;
    EXPECT_EQ(n, header + k.transport + k.data.size());
    // The kernel picks the source from the interface's own address of the same family.
    EXPECT_EQ(Addresses(p)->Src, v4 ? own_.IPv4 : own_.IPv6);
    if (k.transport == 8) {
      EXPECT_EQ(LoadBE(p.subspan(header + 2, 2)), 9999u) << "UDP destination port";
    }
    EXPECT_TRUE(std::ranges::equal(p.subspan(header + k.transport), k.data));
  }

  // A short buffer gets the first bytes only, and nothing beyond it changes.
  Socket s(AF_INET, SOCK_DGRAM, 0);
  socklen_t len;
  auto sa = SockAddr(other_.IPv4, 9999, &len);
  Bytes data = Payload(100, 5);
  ASSERT_EQ(sendto(s.fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), len), 100);
  Bytes buf(64, 0xAA);
  // Only the first 20 bytes of a 128-byte packet fit (20 IP + 8 UDP + 100 data). Read reports 20,
  // and the match accepts only such a short read of this packet.
  size_t n = ReadMatching(*t_, std::span<uint8_t>(buf).first(20), [&](ByteView p) {
    return p.size() == 20 && p[0] == 0x45 && p[9] == 17 && IPAddr::FromBytes(p.subspan(16, 4)) == other_.IPv4;
  });
  EXPECT_EQ(n, 20u);
  // The header copied is unchanged, so its total length still gives the whole packet's size.
  EXPECT_EQ(LoadBE(ByteView(buf).subspan(2, 2)), 128u) << "the total length of the whole packet";
  EXPECT_EQ(IPAddr::FromBytes(ByteView(buf).subspan(12, 4)), own_.IPv4);
  EXPECT_EQ(Bytes(buf.begin() + 20, buf.end()), Bytes(44, 0xAA));
}

TEST_F(OpenTunnelNetns, WrittenPacketsReachSockets) {
  for (bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    IPAddr own = v4 ? own_.IPv4 : own_.IPv6, from = v4 ? other_.IPv4 : other_.IPv6;
    Socket s(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    socklen_t len;
    auto sa = SockAddr(own, 0, &len);
    ASSERT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
    // Port 0 lets the kernel choose a port; getsockname reads it back for the packet's
    // destination.
    ASSERT_EQ(getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    uint16_t port =
        ntohs(v4 ? reinterpret_cast<sockaddr_in&>(sa).sin_port : reinterpret_cast<sockaddr_in6&>(sa).sin6_port);

    // 20 + 8 + 1252 = 1280, so the IPv4 packet fills the interface's MTU exactly.
    Bytes data = Payload(v4 ? 1252 : 300, 6);
    Bytes udp = UDP(from, own, 4000, port, data);
    Bytes packet = v4 ? IPv4Packet({.proto = 17, .src = from, .dst = own}, udp)
                      : IPv6Packet({.next = 17, .src = from, .dst = own}, udp);
    // Write hands the packet to the kernel as if it came from the other node; the kernel must
    // deliver it to the bound socket.
    auto n = t_->Write(packet);
    ASSERT_TRUE(n) << TextOf(n);
    EXPECT_EQ(*n, packet.size());

    Bytes got(2000);
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    ssize_t r = recvfrom(s.fd, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
    ASSERT_EQ(r, static_cast<ssize_t>(data.size())) << strerror(errno);
    got.resize(r);
    EXPECT_EQ(got, data);
    socklen_t flen;
    auto want = SockAddr(from, 4000, &flen);
    EXPECT_EQ(plen, flen);
    // Both structures start zeroed, so a byte comparison checks family, port and address without
    // padding getting in the way.
    EXPECT_EQ(std::memcmp(&peer, &want, flen), 0) << "the sender as written";
  }
}

TEST_F(OpenTunnelNetns, WriteRefusesInvalidPackets) {
  Bytes good = IPv4Packet({.proto = 17, .src = other_.IPv4, .dst = own_.IPv4}, Bytes(20));
  Bytes bad_sum = good;
  // Byte 10 is part of the IPv4 header checksum.
  bad_sum[10] ^= 0x01;
  Bytes short19(good.begin(), good.begin() + 19);
  // The total length is set to 19 so the packet agrees with itself, yet it is still shorter than
  // an IPv4 header.
  StoreBE(std::span<uint8_t>(short19).subspan(2, 2), 19);
  for (const Bytes& p : {short19, bad_sum}) {
    auto n = t_->Write(p);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), ErrPacket);
  }
  EXPECT_EQ(t_->Write(good).value_or(0), good.size());
}

// The kernel's number of the system call a thread is in, or -1.
long SyscallOf(pid_t tid) {
  // The first field of this file is the number of the system call the thread is blocked in.
  std::ifstream f(fmt::format("/proc/self/task/{}/syscall", tid));
  long nr = -1;
  f >> nr;
  return nr;
}

TEST_F(OpenTunnelNetns, CloseEndsABlockedReadAndActsOnce) {
  std::atomic<pid_t> tid{0};
  Error ended;
  std::thread reader([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    Bytes buf(kMaxPacket);
    // The reader loops until a Read fails, so any packet the kernel sends first is read and
    // skipped.
    for (;;) {  // the kernel's own IPv6 reports may come first
      auto n = t_->Read(buf);
      if (!n) {
        ended = n.error();
        return;
      }
    }
  });
  // Wait (bounded) until the reader sits in poll, waiting for the device.
  auto deadline = Clock::now() + 10s;
  bool waiting = false;
  while (!waiting && Clock::now() < deadline) {
    long nr = tid ? SyscallOf(tid) : -1;
    // Either call counts, since some platforms have only ppoll.
    waiting = nr == SYS_poll || nr == SYS_ppoll;
    if (!waiting) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(waiting) << "the reader never waited";

  // Two Closes race each other. Both must return no error, and only one of them closes the device
  // and removes the interface.
  std::thread other([&] { EXPECT_FALSE(t_->Close()); });
  Error second = t_->Close();
  other.join();
  reader.join();
  EXPECT_FALSE(second);
  // The blocked read ends with a closed-file error that names the interface.
  EXPECT_EQ(TextOf(ended), "read kestle0: file already closed");
  EXPECT_TRUE(ended.Is(ErrFileClosed));
  EXPECT_FALSE(t_->Close()) << "a later Close does nothing";
  EXPECT_EQ(KestleLinks(), std::vector<std::string>{}) << "closing removed the interface";

  Bytes buf(100);
  // After Close, Read and Write fail at once with the same closed-file error, each naming its
  // operation.
  EXPECT_EQ(TextOf(t_->Read(buf)), "read kestle0: file already closed");
  Bytes good = IPv4Packet({.proto = 17, .src = other_.IPv4, .dst = own_.IPv4}, Bytes(20));
  EXPECT_EQ(TextOf(t_->Write(good)), "write kestle0: file already closed");
}

}  // namespace
}  // namespace kestle::mesh
