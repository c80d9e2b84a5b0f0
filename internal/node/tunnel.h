// The native tunnel interface: a TUN device carrying bare IP packets, with the node's own mesh
// addresses, an MTU of 1280 and routes for the mesh's address ranges, all set with the `ip` program.
// Closing the device removes the interface, its addresses and its routes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/mesh/config.h"
#include "internal/node/device.h"

namespace kestle {
class Waiter;
}

namespace kestle::mesh {

inline constexpr const char* kTunnelNamePattern = "kestle%d";
inline constexpr int kTunnelMTU = 1280;
inline constexpr size_t kTunnelReadBuffer = 1285;
inline constexpr auto kNetCommandLimit = std::chrono::seconds(5);

// A non-blocking descriptor that carries one packet per read and per write (the TUN device; in tests
// also a SOCK_SEQPACKET socket), named for its error texts. Reads and writes wait for readiness, and a
// Close from another thread ends the wait; the descriptor is released only when no call is inside.
class PacketFile {
 public:
  // Takes `fd`, which must be non-blocking; on failure it is closed.
  static Result<std::unique_ptr<PacketFile>> New(int fd, std::string name);
  ~PacketFile();
  PacketFile(const PacketFile&) = delete;
  PacketFile& operator=(const PacketFile&) = delete;

  // One read(2) of one packet into `p`: "read NAME: ..." on error, ErrEOF for an empty read.
  Result<size_t> Read(std::span<uint8_t> p);
  // One write(2): the count the descriptor took, or "write NAME: ...".
  Result<size_t> Write(ByteView p);
  // The first call's error, no error afterwards; a concurrent call returns once the first is done.
  Error Close();

 private:
  PacketFile(std::unique_ptr<Waiter> w, std::string name);
  std::unique_ptr<Waiter> w_;
  std::string name_;
};

// The TUN device as the engine's PacketDevice. A Read or Write waiting for the device when Close is
// called returns an error wrapping ErrFileClosed. Close acts once; a concurrent or later Close returns
// no error once the first has finished. The destructor closes.
class Tunnel final : public PacketDevice {
 public:
  Tunnel(std::unique_ptr<PacketFile> file, std::string name);
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The interface name the kernel assigned, for example kestle0.
  const std::string& Name() const override { return name_; }

  // Waits for one packet from the interface and copies as much of it as fits into `p`. A packet that
  // fails ValidateIP gives ErrPacket and copies nothing; a device error is returned as it is.
  Result<size_t> Read(std::span<uint8_t> p) override;
  // Validates `p` (ErrPacket when it fails) and writes it to the interface in one write; returns its
  // length, or "short tunnel write" when the device took fewer bytes.
  Result<size_t> Write(ByteView p) override;
  // Closes the device; the first call's error, no error afterwards.
  Error Close() override;

 private:
  std::unique_ptr<PacketFile> file_;
  std::string name_;
  std::once_flag once_;
};

// Creates the interface named from kTunnelNamePattern, gives it this node's own addresses (/32 and
// /128), brings it up with kTunnelMTU and routes the mesh ranges (mesh mode) or the peer's addresses
// (peer mode) into it. Any failure after the device opened closes it again.
Result<std::unique_ptr<Tunnel>> OpenTunnel(const Config& c);

// Runs `name` with `args` under kNetCommandLimit. On failure: "%s %v: %s (%w)" with the program
// path, the arguments in square brackets, the collected output and the failure as the cause.
Error netCommand(const std::string& name, const std::vector<std::string>& args, TimeSource& time = SystemTime());

// The `ip` arguments that configure interface `ifname` for `c`, in the order they run.
std::vector<std::vector<std::string>> tunnelCommands(const Config& c, const std::string& ifname);

// The steps of OpenTunnel that depend on the system (tunnel_linux.cpp): open the TUN device and create
// the interface. The error of a refused creation tells how to start the front end in native mode.
Result<std::unique_ptr<Tunnel>> createTunnel();

}  // namespace kestle::mesh
