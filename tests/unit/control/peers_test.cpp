/*
 * Tests writePeers, which renders a mesh::Status as text through a write callback. It writes a
 * notice when the radio is not up or has no peers, otherwise an aligned table and a closing line.
 * Written joins every chunk, and the last test checks that the callback's error comes back.
 */
#include <gtest/gtest.h>

#include "internal/control/peers.h"

using namespace kestle;
using namespace kestle::control;

namespace {

std::string Written(const mesh::Status& s) {
  std::string out;
  EXPECT_FALSE(writePeers(
      [&](std::string_view b) {
        out += b;
        return Error();
      },
      s));
  return out;
}

}  // namespace

TEST(Peers, NotConnectedAndNoPeers) {
  EXPECT_EQ(Written({.State = "stopped"}), "Radio is not connected. Connect it in the radio settings.\n");
  EXPECT_EQ(Written({.State = "starting"}), "Radio is not connected. Connect it in the radio settings.\n");
  EXPECT_EQ(Written({.State = "up"}), "No peers discovered yet.\n");
}

TEST(Peers, TableAlignsEveryColumnButTheLast) {
  mesh::Status s{.State = "up"};
  s.Peers.push_back({.DNSName = "alpha.mesh", .GID = 7, .IPv4 = "10.77.0.7", .IPv6 = "fd00::7", .Hops = 1});
  // An empty DNSName shows as radio- plus the GID zero-padded to 12 digits. That 23-character name
  // plus two spaces sets the NAME width at 25.
  s.Peers.push_back({.DNSName = "",
                     .Native = true,
                     .GID = 1,
                     .IPv4 = "10.77.100.200",
                     .IPv6 = "fd5a:1234:5678::1",
                     .Internet = true,
                     .Hops = 12,
                     .Collision = true});
  // The accented name counts as 9 columns, not 10 bytes, so it gets 16 spaces of padding.
  s.Peers.push_back(
      {.DNSName = "b\u00e9ta.mesh", .Native = true, .GID = 3, .IPv4 = "10.77.0.3", .IPv6 = "fd00::3", .Hops = 2});
  // CONNECTIONS follows the flags: non-Native peers get Outgoing only, Native ones Incoming IP,
  // Internet adds gateway and Collision adds use IPv6.
  EXPECT_EQ(Written(s),
            "NAME                     IPV6               IPV4           HOPS  CONNECTIONS\n"
            "alpha.mesh               fd00::7            10.77.0.7      1     Outgoing only\n"
            "radio-000000000001.mesh  fd5a:1234:5678::1  10.77.100.200  12    Incoming IP, gateway; use IPv6\n"
            "b\u00e9ta.mesh                fd00::3            10.77.0.3      2     Incoming IP\n"
            "Discovered peers; services have not been probed.\n");
}

TEST(Peers, AFailedWriteIsReturned) {
  mesh::Status s{.State = "up"};
  s.Peers.push_back({.DNSName = "a.mesh"});
  Error broken("write /dev/stdout: broken pipe");
  // The callback's exact Error is what writePeers returns.
  EXPECT_EQ(writePeers([&](std::string_view) { return broken; }, s), broken);
}
