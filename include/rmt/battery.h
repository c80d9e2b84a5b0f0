// Status readers of nibwork-battery: the tablet's battery, the dial-up modem and the mesh radio.
// Every reader falls back to defaults on missing or malformed input; none of them fails.
#pragma once

#include <QString>

namespace rmt {

// The battery as the kernel's power-supply class reports it.
struct BatteryInfo {
  int percent = -1;  // 0..100; -1 when unknown
  QString status;    // the kernel's status word, trimmed; empty when unknown

  bool available() const;
  // "87%", or "--" when unknown.
  QString percentage() const;
  // "Battery 87%", with " · charging" or " · full" when the status says so.
  QString compact() const;
  // "Battery: 87%" plus a "Status: ..." line, or "Battery information is unavailable.".
  QString report() const;
};

// Picks the battery under requested_root, else $NIBWORK_BATTERY_ROOT, else /sys/class/power_supply:
// the first supply (by name) of type Battery with a readable capacity, else the first supply of any
// type with one, else the default record.
BatteryInfo read_battery(const QString& requested_root = {});

// The modem and proxy services' state, carried as written; only compact() interprets it.
struct ModemInfo {
  bool selected = false;
  bool sharing = false;
  bool sharing_active = false;
  QString wifi_ip;
  QString sharing_message;
  int proxy_port = 1080;
  QString policy = QStringLiteral("off");
  QString state = QStringLiteral("off");
  QString number = QStringLiteral("#777");
  QString call_number = QStringLiteral("#777");
  QString message;
  int idle_seconds = 0;
  int connections = 0;
  int connected_seconds = 0;
  int idle_remaining = -1;

  // One short phrase such as "Modem off" or "Modem connected".
  QString compact() const;
};

// Reads the modem status and settings files (an empty path means the environment variable, else the
// default location) and the proxy status file.
ModemInfo read_modem(const QString& status_path, const QString& settings_path);

// The mesh radio as its supervisor and the user's settings describe it; every field is display text.
struct RadioInfo {
  QString state;
  QString name;
  QString gid;
  QString ipv4;
  QString ipv6;
  QString peers;  // one "name  ipv6" line per peer, joined with line feeds
  QString gateway;
  QString message;
};

RadioInfo read_radio();

}  // namespace rmt
