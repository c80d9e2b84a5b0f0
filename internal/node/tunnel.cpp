/*
 * Adapts a PacketFile into the engine's packet device, checking each packet with ValidateIP both
 * on read and on write, and configures the new interface by running the `ip` program. OpenTunnel
 * creates the device, then runs each argument list from tunnelCommands in order through
 * netCommand, and closes the device on the first failure. Close goes through once_, so the
 * destructor and an explicit Close share a single close of the file.
 */
#include "internal/node/tunnel.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/mesh/address.h"

namespace kestle::mesh {

namespace {

const Error errShortWrite("short tunnel write");

// A6 with its last 65 bits cleared, in prefix notation: the /63 that holds the mesh addresses
// (subnet 0) and the proxy addresses (subnet 1) of the network.
std::string meshPrefix6(const IPAddr& a6) {
  // Bytes 0 to 7 are the first 64 bits; clearing the low bit of byte 7 and all later bytes clears
  // the last 65. For example, fd00:1:2:3::5 becomes fd00:1:2:2::/63.
  auto b = a6.As16();
  b[7] &= 0xFE;
  std::fill(b.begin() + 8, b.end(), 0);
  return IPAddr::V6(b).String() + "/63";
}

}  // namespace

Tunnel::Tunnel(std::unique_ptr<PacketFile> file, std::string name) : file_(std::move(file)), name_(std::move(name)) {}

Tunnel::~Tunnel() { Close(); }

Result<size_t> Tunnel::Read(std::span<uint8_t> p) {
  // A packet longer than `p` is still read whole and validated, then cut to fit.
  std::array<uint8_t, kTunnelReadBuffer> buf;
  auto n = file_->Read(buf);
  if (!n) return n;
  ByteView packet(buf.data(), *n);
  if (Error e = ValidateIP(packet)) return Fail(e);
  size_t k = std::min(p.size(), packet.size());
  std::copy_n(packet.begin(), k, p.begin());
  return k;
}

Result<size_t> Tunnel::Write(ByteView p) {
  if (Error e = ValidateIP(p)) return Fail(e);
  auto n = file_->Write(p);
  if (!n) return n;
  // A write that takes fewer bytes fails outright, so success always reports the full length.
  if (*n < p.size()) return Fail(errShortWrite);
  return p.size();
}

Error Tunnel::Close() {
  Error err;
  // call_once makes a concurrent caller wait for the first close; later callers return the empty
  // err, because the lambda does not run again.
  std::call_once(once_, [&] { err = file_->Close(); });
  return err;
}

std::vector<std::vector<std::string>> tunnelCommands(const Config& c, const std::string& ifname) {
  NodeAddrs own = c.Address(c.GID);
  std::string dest4 = "10.77.0.0/16", dest6 = meshPrefix6(own.IPv6);
  if (c.PeerMode()) {
    dest4 = c.PeerIPv4 + "/32";
    dest6 = c.PeerIPv6 + "/128";
  }
  std::vector<std::vector<std::string>> cmds = {
      {"addr", "add", own.IPv4.String() + "/32", "dev", ifname},
      {"-6", "addr", "add", own.IPv6.String() + "/128", "dev", ifname, "nodad"},
      {"link", "set", "dev", ifname, "mtu", std::to_string(kTunnelMTU), "up"},
      {"route", "add", dest4, "dev", ifname},
      {"-6", "route", "add", dest6, "dev", ifname},
  };
  if (!c.PeerMode()) {
    cmds.push_back({"route", "add", "10.78.0.0/16", "dev", ifname});
  } else {
    NodeAddrs peer = c.Address(c.PeerGID);
    cmds.push_back({"route", "add", ProxyAddress(peer.IPv4).String() + "/32", "dev", ifname});
    cmds.push_back({"-6", "route", "add", ProxyAddress(peer.IPv6).String() + "/128", "dev", ifname});
  }
  return cmds;
}

Error netCommand(const std::string& name, const std::vector<std::string>& args, TimeSource& time) {
  // The limit is measured on the given clock; cancel releases the context once the command is
  // done.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(time), kNetCommandLimit);
  CommandOutput r = CombinedOutput(ctx, name, args);
  cancel();
  if (!r.Err) return {};
  std::string_view output(reinterpret_cast<const char*>(r.Output.data()), r.Output.size());
  return Error::Wrap(fmt::format("{} [{}]: {} ({})", name, fmt::join(args, " "), output, r.Err.Text()), r.Err);
}

Result<std::unique_ptr<Tunnel>> OpenTunnel(const Config& c) {
  auto t = createTunnel();
  if (!t) return t;
  auto ip = LookPath("ip");
  // The device is already open here, so even a missing `ip` program closes it.
  if (!ip) {
    (*t)->Close();
    return Fail(ip.error());
  }
  for (const auto& args : tunnelCommands(c, (*t)->Name())) {
    if (Error e = netCommand(*ip, args)) {
      (*t)->Close();
      return Fail(e);
    }
  }
  return t;
}

}  // namespace kestle::mesh
