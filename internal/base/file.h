// Whole-file helpers with the operating system's error texts ("open PATH: no such file or directory").
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kestle {

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and every missing parent with `mode` (before the umask); an existing directory is
// fine. Errors read "mkdir DIR: ...".
Error MkdirAll(const std::string& dir, mode_t mode);

// Replaces the file at `path` with `data` so that no reader ever sees it half written: the bytes go
// to a new temporary file (mode 0600) in the same directory whose name begins with `tempPrefix`,
// which is then renamed over `path`. On failure the temporary file is removed and `path` is left as
// it was.
Error ReplaceFile(const std::string& path, std::string_view data, std::string_view tempPrefix);

}  // namespace kestle
