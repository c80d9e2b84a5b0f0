// nibwork-battery: prints the battery and modem state as a report, a percentage or a prompt segment.
#include "rmt/battery.h"
#include "rmt/standard_streams.h"

#include <QCoreApplication>
#include <QString>

#include <cstdio>
#include <string>
#include <vector>

namespace {

enum class Mode { report, percentage, prompt };

constexpr char kUsage[] = "Usage: nibwork-battery [--percentage|--prompt]\n";

}  // namespace

int main(int argc, char** argv) {
  rmt::protect_standard_streams();
  // QCoreApplication removes the arguments it consumes itself (-qmljsdebugger); the mode is decided
  // on the vector as given, so such an argument is a usage error like any other.
  const std::vector<std::string> args(argv + 1, argv + argc);
  QCoreApplication app(argc, argv);

  Mode mode = Mode::report;
  if (args.size() == 1 && (args[0] == "--percentage" || args[0] == "--short")) {
    mode = Mode::percentage;
  } else if (args.size() == 1 && args[0] == "--prompt") {
    mode = Mode::prompt;
  } else if (!args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Both are read in every mode so that each run costs the same and sees one moment.
  const rmt::BatteryInfo battery = rmt::read_battery({});
  const rmt::ModemInfo modem = rmt::read_modem({}, {});

  QString text;
  switch (mode) {
    case Mode::report: text = battery.report() + QLatin1Char('\n') + modem.compact(); break;
    case Mode::percentage: text = battery.percentage(); break;
    case Mode::prompt: text = battery.percentage() + QStringLiteral(" \u00B7 ") + modem.compact(); break;
  }
  const QByteArray line = text.toUtf8() + '\n';
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
  std::fflush(stdout);
  return mode == Mode::report && !battery.available() ? 1 : 0;
}
