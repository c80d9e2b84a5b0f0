// Fixture trees for the status tool: a private temporary directory, files written into it, and
// environment variables set for the lifetime of a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace battery_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "nibwork-battery-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string str(const std::string& rel = {}) const { return rel.empty() ? path_.string() : (path_ / rel).string(); }

  // Writes rel (creating parent directories) with exactly the given bytes.
  std::string write(const std::string& rel, const std::string& content) const {
    const fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p.string();
  }
  std::string mkdir(const std::string& rel) const {
    fs::create_directories(path_ / rel);
    return (path_ / rel).string();
  }

 private:
  fs::path path_;
};

// One power-supply directory: only the attribute files that are given are written.
struct Supply {
  std::string name;
  std::optional<std::string> type, capacity, status, present;
};

inline std::string write_supplies(const TempDir& dir, const std::string& root, const std::vector<Supply>& supplies) {
  const std::string path = dir.mkdir(root);
  for (const Supply& s : supplies) {
    dir.mkdir(root + "/" + s.name);
    if (s.type) dir.write(root + "/" + s.name + "/type", *s.type + "\n");
    if (s.capacity) dir.write(root + "/" + s.name + "/capacity", *s.capacity);
    if (s.status) dir.write(root + "/" + s.name + "/status", *s.status + "\n");
    if (s.present) dir.write(root + "/" + s.name + "/present", *s.present);
  }
  return path;
}

// Sets (or, with nullopt, removes) environment variables and restores them on destruction.
class EnvGuard {
 public:
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace battery_test
