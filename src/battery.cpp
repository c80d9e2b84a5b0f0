#include "rmt/battery.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace rmt {
namespace {

constexpr QChar kMiddleDot{0x00B7};

// The whole file as UTF-8 text without surrounding white space; empty when it cannot be opened.
QString read_value(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).trimmed();
}

// One power-supply directory: usable only when its capacity reads as a 32-bit integer.
BatteryInfo supply(const QString& path) {
  const QString text = read_value(path + QStringLiteral("/capacity"));
  // Qt's conversion ends at a zero byte, which would make "42", a zero byte and more text read as 42.
  if (text.contains(QChar(0))) return {};
  bool ok = false;
  const int capacity = text.toInt(&ok, 10);
  if (!ok) return {};
  BatteryInfo info;
  info.percent = std::clamp(capacity, 0, 100);
  info.status = read_value(path + QStringLiteral("/status"));
  return info;
}

// The top-level object of a JSON file; any failure (missing, unreadable, invalid, not an object)
// reads as an empty object so that every key takes its default.
QJsonObject read_object(const QString& path) {
  if (path.isEmpty()) return {};  // an empty variable names no file (and QFile would warn)
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return {};
  return doc.object();
}

// Typed lookups: a value of another JSON type counts as missing.
bool has_text(const QJsonObject& obj, const QString& key) { return obj.value(key).isString(); }

QString text_of(const QJsonObject& obj, const QString& key, const QString& fallback = {}) {
  const QJsonValue v = obj.value(key);
  return v.isString() ? v.toString() : fallback;
}

bool bool_of(const QJsonObject& obj, const QString& key, bool fallback) {
  const QJsonValue v = obj.value(key);
  return v.isBool() ? v.toBool() : fallback;
}

// A whole number in the signed 32-bit range; fractions and out-of-range numbers are not integers.
bool has_int(const QJsonObject& obj, const QString& key) {
  const QJsonValue v = obj.value(key);
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  return d == std::trunc(d) && d >= -2147483648.0 && d <= 2147483647.0;
}

int int_of(const QJsonObject& obj, const QString& key, int fallback) {
  return has_int(obj, key) ? static_cast<int>(obj.value(key).toDouble()) : fallback;
}

// A GID or similar identity stored as a JSON number, truncated to an unsigned 64-bit integer.
// Values that do not fit (negative, NaN, 2^64 and beyond) read as 0, the "none" identity, instead
// of an undefined conversion.
quint64 u64_of(const QJsonValue& v) {
  if (!v.isDouble()) return 0;
  const double d = std::trunc(v.toDouble());
  if (!(d >= 0.0) || d >= 18446744073709551616.0) return 0;
  return static_cast<quint64>(d);
}

// Overridable file locations: an environment variable that is present wins, even when empty.
QString status_file(const char* variable, const char* fallback) {
  return qEnvironmentVariable(variable, QString::fromLatin1(fallback));
}

QString settings_file(const char* variable, const char* name) {
  return qEnvironmentVariable(
      variable, QDir(QDir::homePath()).filePath(QStringLiteral(".config/nibwork-outpost/") + QLatin1String(name)));
}

}  // namespace

bool BatteryInfo::available() const { return percent >= 0; }

QString BatteryInfo::percentage() const {
  if (!available()) return QStringLiteral("--");
  return QString::number(percent) + QLatin1Char('%');
}

QString BatteryInfo::compact() const {
  QString text = QStringLiteral("Battery ") + percentage();
  if (status.compare(QLatin1String("Charging"), Qt::CaseInsensitive) == 0) {
    text += QLatin1Char(' ') + kMiddleDot + QStringLiteral(" charging");
  } else if (status.compare(QLatin1String("Full"), Qt::CaseInsensitive) == 0) {
    text += QLatin1Char(' ') + kMiddleDot + QStringLiteral(" full");
  }
  return text;
}

QString BatteryInfo::report() const {
  if (!available()) return QStringLiteral("Battery information is unavailable.");
  QString text = QStringLiteral("Battery: ") + percentage();
  if (!status.isEmpty() && status.compare(QLatin1String("Unknown"), Qt::CaseInsensitive) != 0) {
    text += QStringLiteral("\nStatus: ") + status;
  }
  return text;
}

BatteryInfo read_battery(const QString& requested_root) {
  QString root = requested_root;
  if (root.isEmpty()) {
    root = qEnvironmentVariable("NIBWORK_BATTERY_ROOT", QStringLiteral("/sys/class/power_supply"));
  }
  // An empty root names no directory; QDir would take it for the working directory.
  if (root.isEmpty()) return {};

  // Symbolic links to directories are listed too (sysfs presents every supply as one); hidden
  // entries are not. Names sort case-sensitively.
  const QStringList names = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  BatteryInfo fallback;
  for (const QString& name : names) {
    const QString path = root + QLatin1Char('/') + name;
    if (read_value(path + QStringLiteral("/present")) == QLatin1String("0")) continue;
    BatteryInfo candidate = supply(path);
    if (!candidate.available()) continue;
    if (read_value(path + QStringLiteral("/type")).compare(QLatin1String("Battery"), Qt::CaseInsensitive) == 0) {
      return candidate;
    }
    if (!fallback.available()) fallback = candidate;
  }
  return fallback;
}

QString ModemInfo::compact() const {
  if (!selected || policy == QLatin1String("off")) return QStringLiteral("Modem off");
  if (state == QLatin1String("dialing") || state == QLatin1String("negotiating")) {
    return QStringLiteral("Modem dialing");
  }
  if (state == QLatin1String("disconnecting")) return QStringLiteral("Modem hanging up");
  if (state == QLatin1String("ready")) return QStringLiteral("Modem PPP ready");
  if (state == QLatin1String("online")) return QStringLiteral("Modem connected");
  if (state == QLatin1String("failed")) return QStringLiteral("Modem failed");
  if (policy == QLatin1String("auto")) return QStringLiteral("Modem auto ") + kMiddleDot + QStringLiteral(" idle");
  return QStringLiteral("Modem disconnected");
}

ModemInfo read_modem(const QString& status_path, const QString& settings_path) {
  const QJsonObject settings =
      read_object(settings_path.isEmpty() ? settings_file("NIBWORK_MODEM_SETTINGS", "modem.json") : settings_path);
  const QJsonObject status = read_object(
      status_path.isEmpty() ? status_file("NIBWORK_MODEM_STATUS", "/run/de-zav/modem-status.json") : status_path);

  ModemInfo info;
  const QString number = QStringLiteral("number");
  if (has_text(settings, number)) {
    info.number = text_of(settings, number);
  } else {
    info.number = text_of(status, number, info.number);
  }
  const QString idle = QStringLiteral("idle_seconds");
  info.idle_seconds = has_int(settings, idle) ? int_of(settings, idle, 0) : int_of(status, idle, info.idle_seconds);
  info.selected = bool_of(status, QStringLiteral("selected"), info.selected);
  info.policy = text_of(status, QStringLiteral("policy"), info.policy);
  info.state = text_of(status, QStringLiteral("state"), info.state);
  info.call_number = text_of(status, QStringLiteral("call_number"), info.number);
  info.connections = int_of(status, QStringLiteral("connections"), info.connections);
  info.connected_seconds = int_of(status, QStringLiteral("connected_seconds"), info.connected_seconds);
  info.idle_remaining = int_of(status, QStringLiteral("idle_remaining"), info.idle_remaining);
  info.message = text_of(status, QStringLiteral("message"), info.message);

  const QJsonObject proxy = read_object(status_file("NIBWORK_PROXY_STATUS", "/run/de-zav/proxy-status.json"));
  info.sharing = bool_of(status, QStringLiteral("sharing"), info.sharing);
  info.sharing_active = bool_of(proxy, QStringLiteral("sharing_active"), info.sharing_active);
  info.wifi_ip = text_of(proxy, QStringLiteral("wifi_ip"), info.wifi_ip);
  info.proxy_port = int_of(proxy, QStringLiteral("proxy_port"), info.proxy_port);
  info.sharing_message = text_of(proxy, QStringLiteral("sharing_message"), info.sharing_message);
  return info;
}

RadioInfo read_radio() {
  const QJsonObject status = read_object(status_file("NIBWORK_GOTENNA_STATUS", "/run/de-zav/gotenna-status.json"));
  const QJsonObject settings = read_object(settings_file("NIBWORK_GOTENNA_SETTINGS", "gotenna.json"));

  RadioInfo info;
  info.state = text_of(status, QStringLiteral("state"), QStringLiteral("off"));
  info.name = text_of(settings, QStringLiteral("nodeName"));
  const quint64 gid = u64_of(settings.value(QStringLiteral("gid")));
  info.gid = gid != 0 ? QString::number(gid) : QStringLiteral("assigned on first connection");
  info.ipv4 = text_of(status, QStringLiteral("ipv4"));
  info.ipv6 = text_of(status, QStringLiteral("ipv6"));
  const quint64 gateway = u64_of(status.value(QStringLiteral("gateway")));
  info.gateway = gateway != 0 ? QString::number(gateway) : QStringLiteral("No Internet gateway discovered");

  QStringList lines;
  const QJsonArray peers = status.value(QStringLiteral("peers")).toArray();  // not an array: empty
  for (const QJsonValue& element : peers) {
    const QJsonObject peer = element.toObject();  // not an object: empty
    QString name = text_of(peer, QStringLiteral("dnsName"));
    if (name.isEmpty()) {
      name = QStringLiteral("radio-%1.mesh").arg(u64_of(peer.value(QStringLiteral("gid"))), 12, 16, QLatin1Char('0'));
    }
    lines.append(name + QStringLiteral("  ") + text_of(peer, QStringLiteral("ipv6")));
  }
  info.peers = lines.join(QLatin1Char('\n'));
  info.message = text_of(status, QStringLiteral("lastError"));
  return info;
}

}  // namespace rmt
