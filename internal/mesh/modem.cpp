/*
 * Formats a radio's refusal of a command as text and wraps it in an Error that keeps the
 * CommandError as detail.
 */
#include "internal/mesh/modem.h"

#include <fmt/format.h>

namespace kestle::mesh {

std::string CommandError::Text() const {
  return fmt::format("radio rejected command {:02x}: {:02x} {}", Opcode, Status, Hex(Data));
}

Error MakeCommandError(CommandError e) {
  std::string text = e.Text();
  return Error(std::move(text), std::move(e));
}

}  // namespace kestle::mesh
