// The status readers over fixture trees: supply choice, renderings, JSON keys, types and defaults.
#include "rmt/battery.h"

#include "fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QString>

#include <filesystem>
#include <string>
#include <vector>

using namespace battery_test;

namespace {

// Turns a QString into a std::string so that failed checks print readable text.
std::string s(const QString& q) { return q.toStdString(); }

// ---------------------------------------------------------------------------------------------
// Battery

TEST(ReadBattery, ChoosesBatteryTypeThenFirstReadableSupplyByName) {
  struct Case {
    const char* what;
    std::vector<Supply> supplies;
    int percent;
    std::string status;
  };
  // read_battery prefers a supply whose type is Battery in any case, and otherwise takes the first
  // supply, in byte order of names, that has a usable capacity. A present file reading 0 after
  // trimming removes a supply. Capacity is a decimal integer with optional trailing white space,
  // clamped to 0..100, so 120 gives 100 and -5 gives 0. Text with a unit, a zero byte or a value
  // past 32 bits gives -1. Status comes from the chosen supply only, so when no supply is chosen
  // the status is empty.
  const std::vector<Case> cases = {
      {"mains without capacity, battery discharging",
       {{"ac", "Mains", {}, {}, "1"}, {"battery", "Battery", "87", "Discharging", {}}},
       87,
       "Discharging"},
      {"a battery type wins over an earlier supply of another type",
       {{"a-usb", "USB", "40", "Charging", {}}, {"z-bat", "battery", "70", "Full", {}}},
       70,
       "Full"},
      {"no battery type: the first name with a capacity",
       {{"zeta", "UPS", "20", "Discharging", {}}, {"alpha", "Mains", "55", "Charging", {}}},
       55,
       "Charging"},
      {"names sort case-sensitively (upper case first)",
       {{"b", "UPS", "10", {}, {}}, {"B", "UPS", "90", {}, {}}},
       90,
       ""},
      {"present 0 is skipped even with a capacity",
       {{"a", "Battery", "33", "Full", "0"}, {"b", "Battery", "66", "Charging", "1\n"}},
       66,
       "Charging"},
      {"present 0 with white space is still 0",
       {{"a", "Battery", "33", "Full", "0\n"}, {"b", "Mains", "66", {}, {}}},
       66,
       ""},
      {"a battery with an unusable capacity gives way to a later battery",
       {{"a", "Battery", "n/a", "Full", {}}, {"b", "Mains", "50", {}, {}}, {"c", "Battery", "70", "Discharging", {}}},
       70,
       "Discharging"},
      {"capacity with trailing line feed and spaces", {{"bat", "Battery", "87\n   ", "Charging", {}}}, 87, "Charging"},
      {"capacity above 100 is clamped", {{"bat", "Battery", "120", "Full", {}}}, 100, "Full"},
      {"negative capacity is clamped", {{"bat", "Battery", "-5", "Discharging", {}}}, 0, "Discharging"},
      {"capacity outside 32 bits is unusable", {{"bat", "Battery", "4294967296", "Full", {}}}, -1, ""},
      {"capacity with a unit is unusable", {{"bat", "Battery", "87%", "Full", {}}}, -1, ""},
      {"empty capacity is unusable", {{"bat", "Battery", "", "Full", {}}}, -1, ""},
      {"capacity with a zero byte and more text is unusable",
       {{"bat", "Battery", std::string("42\0more", 7), "Full", {}}},
       -1,
       ""},
      {"capacity ending in a zero byte is unusable", {{"bat", "Battery", std::string("42\0", 3), "Full", {}}}, -1, ""},
      {"missing capacity", {{"ac", "Mains", {}, "Charging", {}}}, -1, ""},
      {"no supplies", {}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A fresh directory for each case keeps the supplies of one case out of the next.
    const std::string root = write_supplies(dir, "ps", c.supplies);
    const rmt::BatteryInfo info = rmt::read_battery(QString::fromStdString(root));
    EXPECT_EQ(info.percent, c.percent);
    EXPECT_EQ(s(info.status), c.status);
  }
}

TEST(ReadBattery, ListsOnlyVisibleDirectoriesAndFollowsDirectoryLinks) {
  TempDir dir;
  // Hidden and plain-file entries never count; a link to a directory does, as in sysfs.
  const std::string root = write_supplies(dir, "ps", {{".hidden", "Battery", "11", {}, {}}});
  dir.write("ps/afile", "Battery");
  write_supplies(dir, "devices", {{"BAT0", "Battery", "64", "Not charging", {}}});
  // The link makes BAT0 under ps a directory link into devices, and it is the only entry that
  // should count.
  std::filesystem::create_directory_symlink(dir.path() / "devices/BAT0", dir.path() / "ps/BAT0");
  const rmt::BatteryInfo info = rmt::read_battery(QString::fromStdString(root));
  EXPECT_EQ(info.percent, 64);
  EXPECT_EQ(s(info.status), "Not charging");
}

// An explicit root wins over NIBWORK_BATTERY_ROOT, which is read at each call, so changing it
// between calls takes effect.
TEST(ReadBattery, RootFromArgumentElseEnvironment) {
  TempDir dir;
  const std::string env_root = write_supplies(dir, "env", {{"bat", "Battery", "42", "Charging", {}}});
  const std::string arg_root = write_supplies(dir, "arg", {{"bat", "Battery", "24", "Full", {}}});
  EnvGuard env;
  env.set("NIBWORK_BATTERY_ROOT", env_root);
  EXPECT_EQ(rmt::read_battery().percent, 42);
  EXPECT_EQ(rmt::read_battery(QString::fromStdString(arg_root)).percent, 24);

  // A root that does not exist yields no battery rather than an error.
  env.set("NIBWORK_BATTERY_ROOT", dir.str("missing"));
  EXPECT_EQ(rmt::read_battery().percent, -1);

  // Present but empty: used as is, and an empty root is no directory (not the working directory).
  write_supplies(dir, "cwd", {{"bat", "Battery", "77", {}, {}}});
  // The working directory holds a usable supply, so reading 77 here would mean the empty root was
  // taken as the current directory.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path() / "cwd");
  env.set("NIBWORK_BATTERY_ROOT", "");
  const int percent = rmt::read_battery().percent;
  // The directory is restored before the check so that later tests do not run inside the temporary
  // tree.
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(percent, -1);
}

TEST(BatteryInfo, Renderings) {
  // compact appends the dot and the status in lower case only for charging or full, matched in any
  // case, so FULL becomes full and Not charging is left out. report drops the Status line for an
  // unknown or empty status. With no percentage, report is one fixed sentence whatever the status.
  // A negative percent renders as --.
  struct Case {
    int percent;
    const char* status;
    const char* percentage;
    const char* compact;
    const char* report;
  };
  // The middle dot must come out as the two UTF-8 bytes C2 B7.
  const std::vector<Case> cases = {
      {87, "Discharging", "87%", "Battery 87%", "Battery: 87%\nStatus: Discharging"},
      {100, "Full", "100%", "Battery 100% \xC2\xB7 full", "Battery: 100%\nStatus: Full"},
      {12, "charging", "12%", "Battery 12% \xC2\xB7 charging", "Battery: 12%\nStatus: charging"},
      {99, "FULL", "99%", "Battery 99% \xC2\xB7 full", "Battery: 99%\nStatus: FULL"},
      {50, "Not charging", "50%", "Battery 50%", "Battery: 50%\nStatus: Not charging"},
      {0, "Unknown", "0%", "Battery 0%", "Battery: 0%"},
      {5, "unknown", "5%", "Battery 5%", "Battery: 5%"},
      {60, "", "60%", "Battery 60%", "Battery: 60%"},
      {-1, "", "--", "Battery --", "Battery information is unavailable."},
      {-1, "Charging", "--", "Battery -- \xC2\xB7 charging", "Battery information is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + " " + c.status);
    rmt::BatteryInfo info;
    info.percent = c.percent;
    info.status = QString::fromUtf8(c.status);
    // available depends on percent alone; a status does not make a negative percent available.
    EXPECT_EQ(info.available(), c.percent >= 0);
    EXPECT_EQ(info.percentage().toUtf8().toStdString(), c.percentage);
    EXPECT_EQ(info.compact().toUtf8().toStdString(), c.compact);
    EXPECT_EQ(info.report().toUtf8().toStdString(), c.report);
  }
  // A default BatteryInfo is the unavailable case.
  const rmt::BatteryInfo fresh;
  EXPECT_EQ(fresh.percent, -1);
  EXPECT_TRUE(fresh.status.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Modem

TEST(ModemInfo, CompactPhrase) {
  struct Case {
    bool selected;
    const char* policy;
    const char* state;
    const char* phrase;
  };
  // A phrase beyond Modem off needs selected and a policy other than exactly off; then the state
  // decides, and dialing and negotiating share one phrase. Any other state, such as idle or Online
  // here, reads auto and idle only under the exact policy auto, and disconnected otherwise.
  // Matching is case-sensitive, so Online, Auto and Off fall to those last two phrases.
  const std::vector<Case> cases = {
      {false, "auto", "online", "Modem off"},
      {true, "off", "online", "Modem off"},
      {true, "manual", "dialing", "Modem dialing"},
      {true, "auto", "negotiating", "Modem dialing"},
      {true, "auto", "disconnecting", "Modem hanging up"},
      {true, "manual", "ready", "Modem PPP ready"},
      {true, "auto", "online", "Modem connected"},
      {true, "manual", "failed", "Modem failed"},
      {true, "auto", "idle", "Modem auto \xC2\xB7 idle"},
      {true, "auto", "Online", "Modem auto \xC2\xB7 idle"},
      {true, "Auto", "idle", "Modem disconnected"},
      {true, "manual", "idle", "Modem disconnected"},
      {true, "Off", "idle", "Modem disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + "/" + c.state);
    rmt::ModemInfo info;
    info.selected = c.selected;
    info.policy = QString::fromUtf8(c.policy);
    info.state = QString::fromUtf8(c.state);
    EXPECT_EQ(info.compact().toUtf8().toStdString(), c.phrase);
  }
}

// Points every modem file at the fixture directory, so nothing outside it is read.
struct ModemFiles {
  // The files are not created. Each test writes only the ones it needs, so the rest read as
  // missing.
  TempDir dir;
  EnvGuard env;
  std::string status = dir.str("modem-status.json");
  std::string settings = dir.str("modem.json");
  std::string proxy = dir.str("proxy-status.json");
  ModemFiles() {
    // HOME is moved too, so the default settings path under it also stays inside the fixture.
    env.set("HOME", dir.str("home"));
    env.set("NIBWORK_MODEM_STATUS", status);
    env.set("NIBWORK_MODEM_SETTINGS", settings);
    env.set("NIBWORK_PROXY_STATUS", proxy);
  }
  // Empty paths leave the choice of files to the environment.
  rmt::ModemInfo read() const { return rmt::read_modem({}, {}); }
};

// A default-constructed ModemInfo and a read with nothing usable must both produce exactly these
// values, such as port 1080, number #777 and idle_remaining -1.
void expect_default_modem(const rmt::ModemInfo& m) {
  EXPECT_FALSE(m.selected);
  EXPECT_FALSE(m.sharing);
  EXPECT_FALSE(m.sharing_active);
  EXPECT_EQ(s(m.wifi_ip), "");
  EXPECT_EQ(s(m.sharing_message), "");
  EXPECT_EQ(m.proxy_port, 1080);
  EXPECT_EQ(s(m.policy), "off");
  EXPECT_EQ(s(m.state), "off");
  EXPECT_EQ(s(m.number), "#777");
  EXPECT_EQ(s(m.call_number), "#777");
  EXPECT_EQ(s(m.message), "");
  EXPECT_EQ(m.idle_seconds, 0);
  EXPECT_EQ(m.connections, 0);
  EXPECT_EQ(m.connected_seconds, 0);
  EXPECT_EQ(m.idle_remaining, -1);
  EXPECT_EQ(s(m.compact()), "Modem off");
}

TEST(ReadModem, DefaultsWithoutFiles) {
  expect_default_modem(rmt::ModemInfo{});
  ModemFiles files;
  expect_default_modem(files.read());
}

TEST(ReadModem, MalformedFilesGiveDefaults) {
  // Each text goes into all three files at once, so no file can supply a value. Empty, broken,
  // cut-short, non-object, deeply nested, invalid-byte and trailing-text contents all give the
  // defaults.
  const std::vector<std::string> contents = {
      "",
      "not json",
      "{\"selected\": true, \"policy\": \"auto\"",  // cut short
      "[{\"selected\": true}]",                     // not an object
      "\"text\"",
      "null",
      std::string(5000, '[') + std::string(5000, ']'),
      std::string("{\"selected\":\xff\xfe true}"),
      "{\"selected\": true} trailing",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.substr(0, 40));
    ModemFiles files;
    files.dir.write("modem-status.json", content);
    files.dir.write("modem.json", content);
    files.dir.write("proxy-status.json", content);
    expect_default_modem(files.read());
  }
  // Directories in place of the files must also give the defaults rather than an error.
  ModemFiles dirs;  // paths that are directories
  dirs.dir.mkdir("modem-status.json");
  dirs.dir.mkdir("modem.json");
  dirs.dir.mkdir("proxy-status.json");
  expect_default_modem(dirs.read());
}

TEST(ReadModem, ReadsEveryKey) {
  ModemFiles files;
  // An unknown key with an object value is ignored without disturbing the other keys.
  files.dir.write("modem-status.json", R"({"selected":true,"sharing":true,"policy":"auto","state":"online",
    "number":"#778","call_number":"*99***1#","message":"CONNECT 9600","idle_seconds":300,"connections":4,
    "connected_seconds":125,"idle_remaining":175,"unknown":{"x":1}})");
  files.dir.write(
      "proxy-status.json",
      R"({"sharing_active":true,"wifi_ip":"192.168.4.1","sharing_message":"sharing on wlan0","proxy_port":8080})");
  const rmt::ModemInfo m = files.read();
  EXPECT_TRUE(m.selected);
  EXPECT_TRUE(m.sharing);
  EXPECT_TRUE(m.sharing_active);
  EXPECT_EQ(s(m.wifi_ip), "192.168.4.1");
  EXPECT_EQ(s(m.sharing_message), "sharing on wlan0");
  EXPECT_EQ(m.proxy_port, 8080);
  EXPECT_EQ(s(m.policy), "auto");
  EXPECT_EQ(s(m.state), "online");
  EXPECT_EQ(s(m.number), "#778");
  EXPECT_EQ(s(m.call_number), "*99***1#");
  EXPECT_EQ(s(m.message), "CONNECT 9600");
  EXPECT_EQ(m.idle_seconds, 300);
  EXPECT_EQ(m.connections, 4);
  EXPECT_EQ(m.connected_seconds, 125);
  EXPECT_EQ(m.idle_remaining, 175);
  EXPECT_EQ(s(m.compact()), "Modem connected");
}

TEST(ReadModem, SharingComesFromModemStatusNotProxy) {
  ModemFiles files;
  // The proxy file's sharing key is ignored; only sharing_active is read from that file.
  files.dir.write("proxy-status.json", R"({"sharing":true,"sharing_active":true})");
  const rmt::ModemInfo m = files.read();
  EXPECT_FALSE(m.sharing);
  EXPECT_TRUE(m.sharing_active);
}

TEST(ReadModem, WrongTypesAndFractionsFallBackToDefaults) {
  ModemFiles files;
  // Every key has the wrong type or a value that an integer cannot take, such as 2.5, or
  // 3000000000, which is past 32 bits, so each key keeps its default.
  files.dir.write("modem-status.json", R"({"selected":"true","sharing":1,"policy":7,"state":null,
    "number":777,"message":["x"],"connections":2.5,"connected_seconds":"12","idle_remaining":3000000000})");
  files.dir.write("proxy-status.json", R"({"sharing_active":"yes","wifi_ip":false,"proxy_port":8080.5})");
  expect_default_modem(files.read());

  struct Port {
    const char* json;
    int port;
  };
  // An integer key takes a JSON number only when the number is whole and fits in 32 bits. 8080.0
  // and 8.08e3 give 8080, while 8080.5, a quoted number, one past either limit, or 1e300 leave
  // 1080.
  for (const Port& p : std::vector<Port>{{"8080.5", 1080},
                                         {"\"8080\"", 1080},
                                         {"2147483648", 1080},
                                         {"-2147483649", 1080},
                                         {"1e300", 1080},
                                         {"8080.0", 8080},
                                         {"8.08e3", 8080},
                                         {"-2147483648", -2147483648},
                                         {"2147483647", 2147483647},
                                         {"0", 0}}) {
    SCOPED_TRACE(p.json);
    // Only the proxy file is rewritten each round, so the other files stay missing.
    files.dir.write("proxy-status.json", std::string("{\"proxy_port\":") + p.json + "}");
    EXPECT_EQ(files.read().proxy_port, p.port);
  }
}

TEST(ReadModem, SettingsElseStatus) {
  struct Case {
    const char* what;
    std::optional<std::string> settings, status;
    const char* number;
    const char* call_number;
    int idle_seconds;
  };
  // number and idle_seconds come from settings first and status second, key by key, and a value of
  // the wrong type or a fraction counts as absent. An empty string still counts as a value.
  // call_number comes from status only and otherwise copies the resolved number.
  const std::vector<Case> cases = {
      {"settings win", R"({"number":"*99#","idle_seconds":60})", R"({"number":"#777","idle_seconds":30})", "*99#",
       "*99#", 60},
      {"no settings file", {}, R"({"number":"#778","idle_seconds":30})", "#778", "#778", 30},
      {"settings of the wrong type give way to status", R"({"number":99,"idle_seconds":"60"})",
       R"({"number":"#778","idle_seconds":30})", "#778", "#778", 30},
      {"fractional settings integer gives way to status", R"({"idle_seconds":60.5})", R"({"idle_seconds":30})", "#777",
       "#777", 30},
      {"neither has the right type", R"({"number":null})", R"({"number":false,"idle_seconds":1.5})", "#777", "#777", 0},
      {"empty settings number is still a text", R"({"number":""})", R"({"number":"#778"})", "", "", 0},
      {"call_number from status", R"({"number":"*99#"})", R"({"call_number":"#779"})", "*99#", "#779", 0},
      {"call_number of the wrong type takes the resolved number", R"({"number":"*99#"})", R"({"call_number":5})",
       "*99#", "*99#", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets fresh files, so a file not written in one case is missing rather than left
    // over from the last.
    ModemFiles files;
    if (c.settings) files.dir.write("modem.json", *c.settings);
    if (c.status) files.dir.write("modem-status.json", *c.status);
    const rmt::ModemInfo m = files.read();
    EXPECT_EQ(s(m.number), c.number);
    EXPECT_EQ(s(m.call_number), c.call_number);
    EXPECT_EQ(m.idle_seconds, c.idle_seconds);
  }
}

TEST(ReadModem, PathResolution) {
  ModemFiles files;
  // Arguments win over the environment.
  files.dir.write("modem-status.json", R"({"selected":true,"policy":"auto","state":"idle"})");
  // write returns the path of the file it wrote, which is used here as an argument.
  const std::string arg_status =
      files.dir.write("other-status.json", R"({"selected":true,"policy":"manual","state":"failed"})");
  const std::string arg_settings = files.dir.write("other-settings.json", R"({"number":"#1"})");
  // Without arguments, the status file named by the environment is read.
  EXPECT_EQ(s(files.read().compact()), "Modem auto \u00B7 idle");
  const rmt::ModemInfo by_args =
      rmt::read_modem(QString::fromStdString(arg_status), QString::fromStdString(arg_settings));
  EXPECT_EQ(s(by_args.compact()), "Modem failed");
  EXPECT_EQ(s(by_args.number), "#1");

  // Without the variable, settings come from HOME/.config/nibwork-outpost/modem.json.
  files.env.set("NIBWORK_MODEM_SETTINGS", std::nullopt);
  // env.set with nullopt, just above, unsets the variable rather than emptying it, so this home
  // file applies.
  files.dir.write("home/.config/nibwork-outpost/modem.json", R"({"number":"#home"})");
  EXPECT_EQ(s(files.read().number), "#home");
  // A variable that is present but empty names no file, so the default location is not used.
  files.env.set("NIBWORK_MODEM_SETTINGS", "");
  // #777 is the default, so neither the empty name nor the home file was used.
  EXPECT_EQ(s(files.read().number), "#777");
}

// ---------------------------------------------------------------------------------------------
// Radio

struct RadioFiles {
  TempDir dir;
  EnvGuard env;
  // Points HOME and both variables into the fixture; status and settings overwrite the files,
  // which start out missing.
  RadioFiles() {
    env.set("HOME", dir.str("home"));
    env.set("NIBWORK_GOTENNA_STATUS", dir.str("gotenna-status.json"));
    env.set("NIBWORK_GOTENNA_SETTINGS", dir.str("gotenna.json"));
  }
  void status(const std::string& json) const { dir.write("gotenna-status.json", json); }
  void settings(const std::string& json) const { dir.write("gotenna.json", json); }
};

// Placeholders fill gid and gateway when no usable number is given; every other field is empty
// except state, which is off.
void expect_default_radio(const rmt::RadioInfo& r) {
  EXPECT_EQ(s(r.state), "off");
  EXPECT_EQ(s(r.name), "");
  EXPECT_EQ(s(r.gid), "assigned on first connection");
  EXPECT_EQ(s(r.ipv4), "");
  EXPECT_EQ(s(r.ipv6), "");
  EXPECT_EQ(s(r.peers), "");
  EXPECT_EQ(s(r.gateway), "No Internet gateway discovered");
  EXPECT_EQ(s(r.message), "");
}

TEST(ReadRadio, DefaultsWithoutOrWithBrokenFiles) {
  RadioFiles files;
  expect_default_radio(rmt::read_radio());
  // The last entry has a wrong type for every key, and each key must fall back to its default
  // rather than be converted.
  for (const char* junk : {"", "{", "[]", "42", "{\"state\":1,\"peers\":{},\"gateway\":\"7\",\"lastError\":false}"}) {
    SCOPED_TRACE(junk);
    files.status(junk);
    files.settings(junk);
    expect_default_radio(rmt::read_radio());
  }
}

TEST(ReadRadio, StatusAndSettingsOfTheDriver) {
  RadioFiles files;
  // A status record as the driver writes it (peers sorted by GID, every key present).
  files.status(R"({"name":"tablet","dnsName":"radio-00000000002a.mesh","nativeInterface":false,"state":"up",
    "interfaceName":"","serial":"GTM-1","gid":42,"ipv4":"10.77.0.42","ipv6":"fd12:3456::2a",
    "socks":"127.0.0.1:1080","shareInternet":false,"gateway":281474976710655,
    "peers":[
      {"name":"laptop","dnsName":"laptop.mesh","nativeInterface":false,"gid":7,"ipv4":"10.77.0.7",
       "ipv6":"fd12:3456::7","internet":true,"priority":100,"hops":1,"lastSeen":"2026-01-02T03:04:05.5Z","collision":false},
      {"name":"","dnsName":"","gid":171,"ipv6":"fd00::1"},
      {"dnsName":null,"gid":-3,"ipv6":5},
      "not an object",
      {"gid":1.9e1}
    ],
    "txFrames":1,"lastError":"radio refused the message"})");
  files.settings(R"({"nodeName":"tablet","devicePath":"/dev/ttyACM0","gid":42,"peerGID":0})");
  const rmt::RadioInfo r = rmt::read_radio();
  EXPECT_EQ(s(r.state), "up");
  EXPECT_EQ(s(r.name), "tablet");
  // name and gid match in both files here, so this case does not show which file supplies them.
  EXPECT_EQ(s(r.gid), "42");
  EXPECT_EQ(s(r.ipv4), "10.77.0.42");
  EXPECT_EQ(s(r.ipv6), "fd12:3456::2a");
  // The gateway is printed in decimal, even when it is past 32 bits.
  EXPECT_EQ(s(r.gateway), "281474976710655");
  EXPECT_EQ(s(r.message), "radio refused the message");
  // Each peer line is the DNS name, two spaces and the IPv6 text, and the lines are joined without
  // a final line feed, in listed order. An empty or null DNS name is built from the GID as twelve
  // lowercase hex digits, so 171 gives 0000000000ab and 1.9e1 gives 000000000013. A GID of -3 or a
  // non-object entry gives zeros, and a non-text address gives empty text.
  EXPECT_EQ(s(r.peers),
            "laptop.mesh  fd12:3456::7\n"
            "radio-0000000000ab.mesh  fd00::1\n"
            "radio-000000000000.mesh  \n"
            "radio-000000000000.mesh  \n"
            "radio-000000000013.mesh  ");
}

TEST(ReadRadio, IdentityNumbers) {
  struct Case {
    const char* json;  // value of settings "gid" and status "gateway"
    const char* gid;
    const char* gateway;
  };
  // The same number feeds the settings gid and the status gateway. A fraction is cut toward zero,
  // so 171.9 becomes 171 and 0.5 becomes 0. Zero, negatives, too-large values, quoted numbers and
  // booleans give the placeholders.
  const std::vector<Case> cases = {
      {"0", "assigned on first connection", "No Internet gateway discovered"},
      {"171", "171", "171"},
      {"171.9", "171", "171"},  // truncated
      {"0.5", "assigned on first connection", "No Internet gateway discovered"},
      {"\"171\"", "assigned on first connection", "No Internet gateway discovered"},
      {"-1", "assigned on first connection", "No Internet gateway discovered"},
      {"1e30", "assigned on first connection", "No Internet gateway discovered"},
      {"true", "assigned on first connection", "No Internet gateway discovered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    RadioFiles files;
    files.settings(std::string("{\"gid\":") + c.json + "}");
    // An empty peers array gives empty peer text.
    files.status(std::string("{\"gateway\":") + c.json + ",\"peers\":[]}");
    const rmt::RadioInfo r = rmt::read_radio();
    EXPECT_EQ(s(r.gid), c.gid);
    EXPECT_EQ(s(r.gateway), c.gateway);
    EXPECT_EQ(s(r.peers), "");
  }
}

TEST(ReadRadio, SettingsDefaultUnderHome) {
  RadioFiles files;
  // With the variable unset, settings come from .config/nibwork-outpost under HOME, and that file
  // supplies the node name and gid.
  files.env.set("NIBWORK_GOTENNA_SETTINGS", std::nullopt);
  files.dir.write("home/.config/nibwork-outpost/gotenna.json", R"({"nodeName":"pad","gid":9})");
  const rmt::RadioInfo r = rmt::read_radio();
  EXPECT_EQ(s(r.name), "pad");
  EXPECT_EQ(s(r.gid), "9");
}

}  // namespace
