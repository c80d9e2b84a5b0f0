/*
 * Holds the full-write helpers and the radio-facing subcommands: devices and probe each print one
 * JSON line through WriteOut, and version prints fixed text. WriteFD loops because write may take
 * only part of the data; it retries on EINTR and returns the system error for any other failure.
 */
#include <unistd.h>

#include <cerrno>

#include "cmd/kestle-radio/commands.h"
#include "internal/base/json.h"
#include "internal/mesh/radio.h"

namespace kestle::cmd {

Error WriteFD(int fd, std::string_view s, std::string_view name) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", name, errno);
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error WriteOut(std::string_view s) { return WriteFD(STDOUT_FILENO, s, "/dev/stdout"); }

Error Devices(Args) {
  nlohmann::ordered_json list = mesh::Devices();
  return WriteOut(JSONLine(list));
}

Error Probe(Args args) {
  if (args.size() != 1) return Error("probe requires a serial device path");
  // The ten-second deadline reaches OpenRadio through ctx, so a device that does not answer cannot
  // hang the probe.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto radio = mesh::OpenRadio(ctx, args[0]);
  if (!radio) return radio.error();
  // The radio is closed before Info's result is checked, so a failed Info still closes it; the
  // close error is dropped.
  auto info = (*radio)->Info();
  (void)(*radio)->Close();
  cancel();
  if (!info) return info.error();
  nlohmann::ordered_json j;
  j["Serial"] = info->Serial;
  j["Firmware"] = info->Firmware;
  j["Queued"] = info->Queued;
  return WriteOut(JSONLine(j));
}

Error Version(Args) {
  return WriteOut(
      "kestle-radio 1.0 \u00b7 Kestle Modem driver for goTenna Mesh radios\n"
      "goTenna and goTenna Mesh are trademarks of goTenna, Inc.; kestle-radio is an independent project, "
      "neither affiliated with nor endorsed by goTenna, Inc.\n");
}

}  // namespace kestle::cmd
