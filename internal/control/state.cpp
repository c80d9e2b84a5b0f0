/*
 * Finds, reads and writes the file holding every target's saved Config. readState turns a missing
 * file into an empty map and wraps parse and decode failures as "invalid saved configuration".
 * saveState encodes with encodeState, creates the directory and hands the text to ReplaceFile with
 * kTempPrefix. removeLeftovers deletes files with that same prefix, so it must keep using the
 * prefix saveState passes.
 */
#include "internal/control/state.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/json.h"

namespace kestle::control {

namespace {

const char kStateDir[] = "kestle-modem";
const char kStateFile[] = "radio-control.json";
const char kTempPrefix[] = ".radio-config-";

}  // namespace

Result<std::string> defaultStatePath() {
  std::string dir;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    dir = x;
    // A relative $XDG_CONFIG_HOME is refused rather than resolved against the working directory.
    if (dir[0] != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.config";
  } else {
    return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  // With HOME=/home/u and no XDG_CONFIG_HOME, the path is
  // /home/u/.config/kestle-modem/radio-control.json.
  return dir + "/" + kStateDir + "/" + kStateFile;
}

std::string encodeState(const configMap& configs) {
  // std::map iterates in byte order of the names; each Config keeps its declared member order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, c] : configs) j[name] = mesh::ToJSON(c);
  // Invalid UTF-8 in names or values is replaced instead of making dump throw; the result then
  // passes through EscapeHTMLInJSON.
  return EscapeHTMLInJSON(j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace));
}

Result<configMap> readState(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    // Only ENOENT counts as "no state yet"; any other read error is returned as it is.
    if (const SysError* se = text.error().As<SysError>(); se != nullptr && se->code == ENOENT) return configMap{};
    return Fail(text.error());
  }
  auto invalid = [](const Error& cause) {
    return Fail(Error::Wrap("invalid saved configuration: " + cause.Text(), cause));
  };
  auto j = ParseJSON<nlohmann::ordered_json>(*text, "");
  if (!j) return invalid(j.error());
  if (!j->is_object()) return invalid(Error("want a JSON object of configurations, not " + DescribeJSON(*j)));
  configMap out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    mesh::Config c;
    // A null entry keeps a default-constructed mesh::Config for that name.
    if (!it.value().is_null())
      if (Error e = mesh::FromJSON(it.value(), c)) return invalid(e);
    out[it.key()] = c;
  }
  return out;
}

void removeLeftovers(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // Iteration stops at the first directory error.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kTempPrefix)) continue;
    std::error_code ignored;
    // Only regular files are removed, and failures to remove them are ignored.
    if (it->is_regular_file(ignored)) std::filesystem::remove(it->path(), ignored);
  }
}

Error saveState(const std::string& path, const configMap& configs) {
  std::string data = encodeState(configs);
  std::string dir = std::filesystem::path(path).parent_path().string();
  // The parent directory is created with mode 0700 only when the path has one; a bare file name is
  // written in the working directory.
  if (!dir.empty())
    if (Error e = MkdirAll(dir, 0700)) return e;
  return ReplaceFile(path, data, kTempPrefix);
}

}  // namespace kestle::control
