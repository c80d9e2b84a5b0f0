// The subcommands of kestle-radio. Each takes the arguments after its own name.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kestle::cmd {

using Args = std::span<char* const>;

Error Ctl(Args args);
Error Devices(Args args);
Error Gui(Args args);
Error HelperRequest(Args args);
Error Init(Args args);
Error Probe(Args args);
Error Run(Args args);
Error Version(Args args);

// Writes all of `s` to standard output.
Error WriteOut(std::string_view s);
// Writes all of `s` to `fd`: one write unless the system takes less; `name` goes into the error.
Error WriteFD(int fd, std::string_view s, std::string_view name);

}  // namespace kestle::cmd
