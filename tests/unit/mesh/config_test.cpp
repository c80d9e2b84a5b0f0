/*
 * Tests Config's defaults, JSON writing with ToJSON and reading with ParseConfig, node names, the
 * key and network ID each mode uses, and ValidateForOS. Valid gives DefaultConfig an accepted
 * device path. ValidPeer adds a nonzero PeerGID and endpoint addresses, giving a valid peer-mode
 * config for table cases to edit. Error texts are compared exactly, so the message constants must
 * match the returned strings word for word.
 */
#include "internal/mesh/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "internal/base/json.h"

namespace kestle::mesh {
namespace {

// Compared with PublicChannelKey and with Hex(Key()) in mesh mode.
constexpr const char* kPublicKey = "7c1a9e03f5b82d46e0a7c3f19b5d28e64a0c7e3b91f5d2a86c4e0b7a39d1f5c2";
// The range dash is a Unicode escape and must match the returned text byte for byte.
constexpr const char* kNameMessage =
    "computer name must be a lowercase DNS label of 1\u201332 letters, digits or hyphens";
constexpr const char* kGIDMessage = "GIDs must be distinct, nonzero 48-bit identities";
constexpr const char* kKeyMessage = "networkKey must contain 32 bytes as 64 hexadecimal characters";
// One message covers all four ranges, so only the case name shows which range failed.
constexpr const char* kRangeMessage =
    "invalid priority, hop limit (1..6), pacing (100..60000 ms), or SOCKS port (1024..65535)";
constexpr const char* kPathMessage = "invalid serial device path";
constexpr const char* kLinuxMessage = "Linux requires a goTenna Mesh radio at /dev/ttyACM* or /dev/serial/by-id/*";
constexpr const char* kMacMessage = "macOS requires a /dev/cu.* callout device";
constexpr const char* kV4Message = "peer mode needs valid IPv4 endpoint addresses";
constexpr const char* kV6Message = "peer mode needs valid IPv6 endpoint addresses";

// DefaultConfig leaves DevicePath empty, which validation refuses.
Config Valid() {
  Config c = DefaultConfig();
  c.DevicePath = "/dev/ttyACM0";
  return c;
}

// A nonzero PeerGID switches validation to peer rules, which require all four endpoint addresses.
Config ValidPeer() {
  Config c = Valid();
  c.PeerGID = 0x77;
  c.LocalIPv4 = "10.0.0.1";
  c.PeerIPv4 = "10.0.0.2";
  c.LocalIPv6 = "fd00::1";
  c.PeerIPv6 = "fd00::2";
  return c;
}

TEST(Config, PublicChannelKeyIsTheBuildSetting) { EXPECT_EQ(PublicChannelKey(), kPublicKey); }

TEST(Config, Defaults) {
  Config c = DefaultConfig();
  // Each call picks a nonzero 48-bit GID, and the last check shows that two calls differ.
  EXPECT_NE(c.GID, 0u);
  EXPECT_LE(c.GID, kMaxGID);
  EXPECT_EQ(c.NetworkKey, kPublicKey);
  EXPECT_EQ(c.GatewayPriority, 100);
  EXPECT_EQ(c.SOCKSPort, 1080);
  EXPECT_EQ(c.MaxHops, 6);
  EXPECT_EQ(c.IntervalMS, 500);
  EXPECT_EQ(c.PeerGID, 0u);
  EXPECT_EQ(c.NodeName, "");
  EXPECT_EQ(c.DevicePath, "");
  EXPECT_FALSE(c.ShareInternet || c.NativeInterface);
  EXPECT_NE(DefaultConfig().GID, c.GID);
}

TEST(Config, WritesEveryKeyInDeclaredOrder) {
  // A plain Config rather than DefaultConfig, so every field written is zero or empty.
  Config c;
  c.NodeName = "fieldbox";
  c.GID = 0xABCDEF;
  c.LocalIPv6 = "a<b";
  EXPECT_EQ(JSONString(ToJSON(c)),
            "{\"nodeName\":\"fieldbox\",\"devicePath\":\"\",\"gid\":11259375,\"networkKey\":\"\","
            "\"shareInternet\":false,\"gatewayPriority\":0,\"preferredGateway\":0,\"socksPort\":0,"
            "\"nativeInterface\":false,\"maxHops\":0,\"intervalMS\":0,\"peerGID\":0,\"localIPv4\":\"\","
            "\"peerIPv4\":\"\",\"localIPv6\":\"a\\u003cb\",\"peerIPv6\":\"\"}");
}

TEST(Config, RoundTrip) {
  Config c = ValidPeer();
  c.NodeName = "field-1";
  c.ShareInternet = true;
  c.PreferredGateway = kMaxGID;
  c.GatewayPriority = -3;
  Config back;
  // Values at the edges, the largest GID and a negative priority, must read back equal.
  ASSERT_FALSE(ParseConfig(JSONString(ToJSON(c)), back));
  EXPECT_EQ(back, c);
}

TEST(Config, ReadingMatchesKeysWithoutCaseAndKeepsAbsentFields) {
  Config c;
  c.DevicePath = "/dev/ttyACM9";
  c.MaxHops = 3;
  c.SOCKSPort = 2000;
  // Keys match without regard to case, with Unicode folding; an unknown key is skipped together
  // with its nested value.
  ASSERT_FALSE(ParseConfig(R"({"GID": 5, "NODENAME": "box", "SocksPort": 1081, "unknown": {"x": [1, 2]},
                               "intervalms": 700, "maxHops": null, "network\u212Aey": "ab"})",
                           c));
  EXPECT_EQ(c.GID, 5u);
  EXPECT_EQ(c.NodeName, "box");
  EXPECT_EQ(c.SOCKSPort, 1081);
  EXPECT_EQ(c.IntervalMS, 700);
  EXPECT_EQ(c.MaxHops, 3) << "null keeps the value";
  EXPECT_EQ(c.DevicePath, "/dev/ttyACM9") << "absent keeps the value";
  EXPECT_EQ(c.NetworkKey, "ab") << "the Kelvin sign folds to k";

  // Of two keys naming one field, the later one wins.
  ASSERT_FALSE(ParseConfig(R"({"gid": 1, "Gid": 2})", c));
  // Case differences do not make separate fields: gid and Gid both set GID, in document order.
  EXPECT_EQ(c.GID, 2u);
  ASSERT_FALSE(ParseConfig(R"({"Gid": 2, "gid": 1})", c));
  EXPECT_EQ(c.GID, 1u);
}

TEST(Config, ReadingErrors) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"gid": -1})", "invalid configuration: \"gid\" must be an unsigned 64-bit integer, not the number -1"},
      {R"({"gid": 1.5})", "invalid configuration: \"gid\" must be an unsigned 64-bit integer, not the number 1.5"},
      {R"({"gid": 1e3})", "invalid configuration: \"gid\" must be an unsigned 64-bit integer, not the number 1000.0"},
      {R"({"gid": 18446744073709551616})",
       "invalid configuration: \"gid\" must be an unsigned 64-bit integer, not the number 1.8446744073709552e+19"},
      {R"({"peerGID": "5"})", "invalid configuration: \"peerGID\" must be an unsigned 64-bit integer, not a string"},
      {R"({"socksPort": 9223372036854775808})",
       "invalid configuration: \"socksPort\" must be a 64-bit integer, not the number 9223372036854775808"},
      {R"({"maxHops": 2.0})", "invalid configuration: \"maxHops\" must be a 64-bit integer, not the number 2.0"},
      {R"({"shareInternet": "true"})", "invalid configuration: \"shareInternet\" must be true or false, not a string"},
      {R"({"nodeName": 5})", "invalid configuration: \"nodeName\" must be a string, not the number 5"},
      {R"({"localIPv4": ["x"]})", "invalid configuration: \"localIPv4\" must be a string, not an array"},
      {R"([1])", "invalid configuration: want a JSON object, not an array"},
      {R"(null)", "invalid configuration: want a JSON object, not null"},
      {R"({"gid": 1} x)", nullptr},
      {R"({"gid": )", nullptr},
      {"", nullptr},
  };
  // Each message names the key and the rejected value. -1, 1.5 and 1e3 fail the unsigned check,
  // with 1e3 shown as 1000.0 and 2^64 in floating form. 2^63 overflows a signed field, and 2.0 is
  // refused though whole. Trailing text, a cut-off object and empty input give a parse error
  // instead.
  for (const auto& tc : cases) {
    Config c;
    // GID 9 is a marker that every failed read must leave in place, even {"gid": 1} x, whose
    // object parses.
    c.GID = 9;
    Error e = ParseConfig(tc.json, c);
    ASSERT_TRUE(e) << tc.json;
    if (tc.error != nullptr) {
      EXPECT_EQ(e.Text(), tc.error);
    } else {
      EXPECT_TRUE(e.Text().starts_with("invalid configuration JSON: parse error at line 1")) << e.Text();
    }
    EXPECT_EQ(c.GID, 9u) << "a failed read changes nothing: " << tc.json;
  }
  // A negative value is accepted by a signed field; validation judges the range.
  Config c;
  ASSERT_FALSE(ParseConfig(R"({"gatewayPriority": -1})", c));
  EXPECT_EQ(c.GatewayPriority, -1);
}

TEST(Config, NodeNames) {
  // Names are 1 to 32 lowercase letters, digits or inner hyphens; radio-7 is refused although
  // radio and radiox-1 pass.
  for (const char* ok : {"a", "pc-1", "radio", "radiox-1", "0", "abcdefghijklmnopqrstuvwxyzabcdef"})
    EXPECT_TRUE(validNodeName(ok)) << ok;
  for (const char* bad :
       {"", "radio-7", "Radio", "-pc", "pc-", "a.b", "a_b", "abcdefghijklmnopqrstuvwxyzabcdefg", "caf\xc3\xa9"})
    EXPECT_FALSE(validNodeName(bad)) << bad;
}

TEST(Config, NodeNameFromHost) {
  struct Case {
    const char* host;
    const char* name;
  } cases[] = {
      {"My_Laptop.local", "mylaptop"},
      {"___.x", "computer"},
      {"", "computer"},
      {"-box-.lan", "box"},
      {"radio-1", "computer"},
      {"\xE2\x84\xAA"
       "ELVIN",
       "kelvin"},
      {"Caf\xC3\xA9-Box", "caf-box"},
      {"abcdefghijklmnopqrstuvwxyzabcdef-ghij", "abcdefghijklmnopqrstuvwxyzabcdef"},
      {"abcdefghijklmnopqrstuvwxyzabcde-ghij", "abcdefghijklmnopqrstuvwxyzabcde"},
  };
  // The host is lowercased with the Kelvin sign folded to k, cut at its first dot, stripped of
  // other characters, cut to 32 and trimmed of edge hyphens. An empty or refused result such as
  // radio-1 becomes computer. The last case cuts to 31 letters plus a hyphen, which trimming then
  // drops.
  for (const auto& tc : cases) EXPECT_EQ(nodeNameFromHost(tc.host), tc.name) << tc.host;

  Config c;
  char host[HOST_NAME_MAX + 1] = {};
  // One byte is held back so the zero-filled buffer still ends in a zero byte if the name is cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // WithNodeName fills an empty name from the host and keeps a name already set, even an invalid
  // one.
  EXPECT_EQ(c.WithNodeName().NodeName, nodeNameFromHost(host));
  c.NodeName = "Not-Valid";
  EXPECT_EQ(c.WithNodeName().NodeName, "Not-Valid");
}

TEST(Config, KeyAndNetworkID) {
  Config mesh = Valid();
  mesh.NetworkKey = std::string(64, '0');
  EXPECT_EQ(Hex(mesh.Key()), kPublicKey) << "mesh mode always uses the public channel";
  // NetworkID is 8 bytes, shown as 16 hex digits, and follows the key the mode selects.
  EXPECT_EQ(Hex(mesh.NetworkID()), "c739e8ee0bab2ce3");

  Config peer = ValidPeer();
  peer.NetworkKey = std::string(64, '0');
  // In peer mode Key decodes NetworkKey's 64 hex digits into 32 bytes, and WithPublicChannel keeps
  // that key.
  EXPECT_EQ(peer.Key(), Bytes(32, 0));
  EXPECT_EQ(Hex(peer.NetworkID()), "66687aadf862bd77");
  EXPECT_EQ(peer.WithPublicChannel().NetworkKey, std::string(64, '0'));
}

TEST(Config, Validation) {
  struct Case {
    const char* name;
    // Edits a fresh Valid or ValidPeer copy before validation.
    void (*edit)(Config&);
    const char* error;  // nullptr: valid
    bool peer = false;
    // OS name whose device-path rules apply.
    const char* os = "linux";
  } cases[] = {
      {"default", [](Config&) {}, nullptr},
      {"peer", [](Config&) {}, nullptr, true},
      {"name radio-7", [](Config& c) { c.NodeName = "radio-7"; }, kNameMessage},
      {"name Radio", [](Config& c) { c.NodeName = "Radio"; }, kNameMessage},
      {"name -pc", [](Config& c) { c.NodeName = "-pc"; }, kNameMessage},
      {"name 32", [](Config& c) { c.NodeName = std::string(32, 'a'); }, nullptr},
      {"name 33", [](Config& c) { c.NodeName = std::string(33, 'a'); }, kNameMessage},
      {"gid 0", [](Config& c) { c.GID = 0; }, kGIDMessage},
      {"gid 2^48-1", [](Config& c) { c.GID = kMaxGID; }, nullptr},
      {"gid 2^48", [](Config& c) { c.GID = kMaxGID + 1; }, kGIDMessage},
      {"peer gid 2^48", [](Config& c) { c.PeerGID = kMaxGID + 1; }, kGIDMessage},
      {"peer gid = gid", [](Config& c) { c.PeerGID = c.GID; }, kGIDMessage, true},
      {"mesh key zz", [](Config& c) { c.NetworkKey = "zz"; }, nullptr},
      {"peer key zz", [](Config& c) { c.NetworkKey = "zz"; }, kKeyMessage, true},
      {"peer key upper", [](Config& c) { c.NetworkKey = std::string(64, 'F'); }, nullptr, true},
      {"peer key 62", [](Config& c) { c.NetworkKey = std::string(62, 'a'); }, kKeyMessage, true},
      {"peer key 66", [](Config& c) { c.NetworkKey = std::string(66, 'a'); }, kKeyMessage, true},
      {"priority -1", [](Config& c) { c.GatewayPriority = -1; }, kRangeMessage},
      {"priority 65535", [](Config& c) { c.GatewayPriority = 65535; }, nullptr},
      {"priority 65536", [](Config& c) { c.GatewayPriority = 65536; }, kRangeMessage},
      {"interval 99", [](Config& c) { c.IntervalMS = 99; }, kRangeMessage},
      {"interval 100", [](Config& c) { c.IntervalMS = 100; }, nullptr},
      {"interval 60000", [](Config& c) { c.IntervalMS = 60000; }, nullptr},
      {"interval 60001", [](Config& c) { c.IntervalMS = 60001; }, kRangeMessage},
      {"hops 0", [](Config& c) { c.MaxHops = 0; }, kRangeMessage},
      {"hops 7", [](Config& c) { c.MaxHops = 7; }, kRangeMessage},
      {"socks 1023", [](Config& c) { c.SOCKSPort = 1023; }, kRangeMessage},
      {"socks 65536", [](Config& c) { c.SOCKSPort = 65536; }, kRangeMessage},
      {"preferred 2^48", [](Config& c) { c.PreferredGateway = kMaxGID + 1; }, "invalid preferred gateway GID"},
      {"device empty", [](Config& c) { c.DevicePath = ""; }, kPathMessage},
      {"device trailing slash", [](Config& c) { c.DevicePath = "/dev/ttyACM0/"; }, kPathMessage},
      {"device double slash", [](Config& c) { c.DevicePath = "/dev//ttyACM0"; }, kPathMessage},
      {"device dotdot", [](Config& c) { c.DevicePath = "/dev/serial/by-id/../../ttyACM0"; }, kPathMessage},
      {"device newline", [](Config& c) { c.DevicePath = "/dev/ttyACM0\n"; }, kPathMessage},
      {"device zero byte", [](Config& c) { c.DevicePath = std::string("/dev/ttyACM0\0x", 14); }, kPathMessage},
      {"device ttyUSB", [](Config& c) { c.DevicePath = "/dev/ttyUSB0"; }, kLinuxMessage},
      {"device by-id", [](Config& c) { c.DevicePath = "/dev/serial/by-id/usb-GOTENNA"; }, nullptr},
      {"device relative", [](Config& c) { c.DevicePath = "dev/ttyACM0"; }, kLinuxMessage},
      {"mac cu", [](Config& c) { c.DevicePath = "/dev/cu.usbmodem1"; }, nullptr, false, "darwin"},
      {"mac tty", [](Config& c) { c.DevicePath = "/dev/tty.usbmodem1"; }, kMacMessage, false, "darwin"},
      {"mac nested", [](Config& c) { c.DevicePath = "/dev/cu.x/y"; }, kMacMessage, false, "darwin"},
      {"mac rules elsewhere", [](Config& c) { c.DevicePath = "/dev/ttyACM0"; }, kMacMessage, false, "darwin"},
      {"linux rules for others", [](Config& c) { c.DevicePath = "/dev/cu.usbmodem1"; }, kLinuxMessage, false,
       "freebsd"},
      {"mesh ignores endpoints", [](Config& c) { c.LocalIPv4 = "bogus"; }, nullptr},
      {"loopback v4", [](Config& c) { c.LocalIPv4 = "127.0.0.1"; }, kV4Message, true},
      {"unspecified v4", [](Config& c) { c.PeerIPv4 = "0.0.0.0"; }, kV4Message, true},
      {"multicast v4", [](Config& c) { c.PeerIPv4 = "224.0.0.1"; }, kV4Message, true},
      {"link-local v4", [](Config& c) { c.PeerIPv4 = "169.254.1.1"; }, kV4Message, true},
      {"v6 as v4", [](Config& c) { c.LocalIPv4 = "fd00::9"; }, kV4Message, true},
      {"empty v4", [](Config& c) { c.LocalIPv4 = ""; }, kV4Message, true},
      {"link-local v6", [](Config& c) { c.LocalIPv6 = "fe80::1"; }, kV6Message, true},
      {"mapped v6", [](Config& c) { c.LocalIPv6 = "::ffff:10.0.0.1"; }, kV6Message, true},
      {"loopback v6", [](Config& c) { c.PeerIPv6 = "::1"; }, kV6Message, true},
      {"multicast v6", [](Config& c) { c.PeerIPv6 = "ff02::1"; }, kV6Message, true},
      {"zoned v6", [](Config& c) { c.PeerIPv6 = "fd00::2%eth0"; }, kV6Message, true},
      {"v4 as v6", [](Config& c) { c.PeerIPv6 = "10.0.0.3"; }, kV6Message, true},
      {"v4 text with a zero byte", [](Config& c) { c.PeerIPv4 = c.LocalIPv4 + '\0'; }, kV4Message, true},
      {"v6 text with a zero byte", [](Config& c) { c.PeerIPv6 = c.LocalIPv6 + std::string("\0x", 2); }, kV6Message,
       true},
      {"same v4", [](Config& c) { c.PeerIPv4 = c.LocalIPv4; }, "peer addresses must differ", true},
      {"same v6", [](Config& c) { c.PeerIPv6 = c.LocalIPv6; }, "peer addresses must differ", true},
      {"v6 texts differ", [](Config& c) { c.PeerIPv6 = "fd00:0::1"; }, nullptr, true},
      {"mesh sharing", [](Config& c) { c.ShareInternet = true; }, nullptr},
      {"peer sharing", [](Config& c) { c.ShareInternet = true; }, "Internet sharing requires mesh discovery mode",
       true},
      {"peer sharing after addresses",
       [](Config& c) {
         // With both problems present, the address message is reported, so addresses are checked
         // before sharing.
         c.ShareInternet = true;
         c.PeerIPv4 = c.LocalIPv4;
       },
       "peer addresses must differ", true},
      {"first rule wins",
       [](Config& c) {
         // Both name and GID are bad; the name message wins, so names are checked first.
         c.NodeName = "X";
         c.GID = 0;
       },
       kNameMessage},
  };
  // The cases set these rules. GIDs are nonzero, within 48 bits and distinct, and only peer mode
  // needs a 64-hex-digit key, in either letter case. Priority is 0..65535, interval 100..60000 ms,
  // hops 1..6 and SOCKS port 1024..65535. Device paths are absolute with no empty segment,
  // dot-dot, newline or zero byte: under /dev/ttyACM* or /dev/serial/by-id/ on Linux and other
  // systems, and a single /dev/cu.* name on macOS. Peer endpoints have the right family, are not
  // loopback, unspecified, multicast, link-local, IPv4-mapped or zoned, and differ.
  for (const auto& tc : cases) {
    Config c = tc.peer ? ValidPeer() : Valid();
    tc.edit(c);
    Config before = c;
    // The OS is passed explicitly so the darwin and freebsd rules run on any host, and validation
    // must leave the config unchanged.
    Error e = c.ValidateForOS(tc.os);
    EXPECT_EQ(TextOf(e), tc.error ? tc.error : "") << tc.name;
    EXPECT_EQ(c, before);
  }
  // Validate without an OS accepts Valid().
  EXPECT_FALSE(Valid().Validate());
}

}  // namespace
}  // namespace kestle::mesh
