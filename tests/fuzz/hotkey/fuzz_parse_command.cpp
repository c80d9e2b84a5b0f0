// Single-line commands: parse_command either rejects the text with a message or returns a list
// that survives display_command and a second parse unchanged.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rmt/hotkey_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> command;
  try {
    command = rmt::hotkeys::parse_command(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (command.empty() || command.front().empty()) std::abort();
  if (rmt::hotkeys::parse_command(rmt::hotkeys::display_command(command)) != command) std::abort();
  return 0;
}
