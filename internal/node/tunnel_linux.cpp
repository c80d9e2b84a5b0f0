// The Linux side of the tunnel: the TUN device and the descriptor it is read and written through.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/waiter.h"
#include "internal/node/tunnel.h"

namespace kestle::mesh {

// The cause wrapped into a read or write error when Close ends it.
const Error ErrFileClosed("file already closed");

namespace {

constexpr const char* kTunDevice = "/dev/net/tun";
// IFF_TUN gives bare IP packets, and IFF_NO_PI drops the packet-information header the kernel
// would otherwise put in front of each one.
constexpr short kTunFlags = IFF_TUN | IFF_NO_PI;  // 0x1001
static_assert(kTunFlags == 0x1001);

}  // namespace

PacketFile::PacketFile(std::unique_ptr<Waiter> w, std::string name) : w_(std::move(w)), name_(std::move(name)) {}

PacketFile::~PacketFile() { Close(); }

// Takes ownership of fd at once; if the waiter cannot be made, fd is closed here, so callers never
// close it again.
Result<std::unique_ptr<PacketFile>> PacketFile::New(int fd, std::string name) {
  auto w = Waiter::New(fd);
  if (!w) {
    ::close(fd);
    return Fail(w.error());
  }
  return std::unique_ptr<PacketFile>(new PacketFile(std::move(*w), std::move(name)));
}

namespace {

// The error of one read or write: Close ending it becomes "OP NAME: file already closed".
Error fileError(std::string_view op, const std::string& name, const Error& e) {
  // The waiter's ErrNetClosed becomes, for example, "read kestle0: file already closed" wrapping
  // ErrFileClosed; other errors pass through unchanged.
  if (e.Is(ErrNetClosed)) return Error::Wrap(fmt::format("{} {}: {}", op, name, ErrFileClosed.Text()), ErrFileClosed);
  return e;
}

// Runs one non-blocking call `io` (a read or a write), waiting for `events` while it would block.
template <class IO>
Result<size_t> once(Waiter& w, Waiter::Direction dir, short events, std::string_view op, const std::string& name,
                    IO io) {
  // The call is registered with the waiter for its whole duration, and an error from that
  // registration ends it before any I/O.
  WaiterOp inside(w, dir);
  if (inside.Err()) return Fail(fileError(op, name, inside.Err()));
  for (;;) {
    ssize_t n = io(w.fd());
    if (n >= 0) return static_cast<size_t>(n);
    // EINTR retries at once, and EAGAIN waits for `events` and then retries; any other errno
    // becomes a system error naming op and file.
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(SystemError(op, name, errno));
    if (Error e = w.Wait(events, dir)) return Fail(fileError(op, name, e));
  }
}

}  // namespace

Result<size_t> PacketFile::Read(std::span<uint8_t> p) {
  auto n = once(*w_, Waiter::kRead, POLLIN, "read", name_, [&](int fd) { return ::read(fd, p.data(), p.size()); });
  // A zero-byte read into a non-empty buffer means end of file; with an empty `p`, zero is a plain
  // result.
  if (n && *n == 0 && !p.empty()) return Fail(ErrEOF);
  return n;
}

Result<size_t> PacketFile::Write(ByteView p) {
  return once(*w_, Waiter::kWrite, POLLOUT, "write", name_, [&](int fd) { return ::write(fd, p.data(), p.size()); });
}

Error PacketFile::Close() { return w_->Close(); }

Result<std::unique_ptr<Tunnel>> createTunnel() {
  // O_NONBLOCK is required, because PacketFile waits for readiness itself.
  int fd = ::open(kTunDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", kTunDevice, errno));
  ifreq ifr{};
  // The %d in the pattern lets the kernel choose the number and write the final name back into
  // ifr_name.
  std::strncpy(ifr.ifr_name, kTunnelNamePattern, IFNAMSIZ - 1);
  ifr.ifr_flags = kTunFlags;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    Error cause = SystemError(errno);
    ::close(fd);
    return Fail(
        Error::Wrap(fmt::format("create peer IP interface: {}; start the Linux GUI with Scripts/radio-gui.sh --native",
                                cause.Text()),
                    cause));
  }
  // strnlen bounds the copy in case the kernel's name fills the field with no terminator.
  std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  auto file = PacketFile::New(fd, name);
  // PacketFile::New has already closed fd on this path.
  if (!file) return Fail(file.error());
  return std::make_unique<Tunnel>(std::move(*file), std::move(name));
}

}  // namespace kestle::mesh
