/*
 * File helpers that report failures as SystemError values naming the operation and path. ReadFile
 * reads until end of file. MkdirAll creates missing parents before the directory itself.
 * ReplaceFile writes a temporary sibling and renames it over the target. Dir, used by the last
 * two, yields the parent directory of a path.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestle {

namespace {

// Returns the text before the last slash: "a/b" gives "a", "/a" gives "/" and "a" gives ".".
std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = SystemError("read", path, errno);
      close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", dir, ENOTDIR);
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Recursion stops at "/", which is its own parent, and at a relative first component, whose
  // parent is ".".
  if (std::string parent = Dir(trimmed); parent != trimmed && parent != ".")
    if (Error e = MkdirAll(parent, mode)) return e;
  if (mkdir(dir.c_str(), mode) != 0) {
    int code = errno;
    // Made meanwhile by someone else: fine if it is a directory now.
    if (code == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", dir, code);
  }
  return {};
}

Error ReplaceFile(const std::string& path, std::string_view data, std::string_view tempPrefix) {
  std::string tmp = Dir(path) + "/" + std::string(tempPrefix) + "XXXXXX";
  // mkostemp replaces the six X characters in place, so tmp holds the real name for the rename and
  // unlink below.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return SystemError("open", tmp, errno);
  Error e;
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = SystemError("write", tmp, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // A close failure counts only when no write error came first. Any error skips the rename and
  // unlinks the temporary file.
  if (close(fd) != 0 && !e) e = SystemError("close", tmp, errno);
  if (!e && rename(tmp.c_str(), path.c_str()) != 0) e = SystemError("rename", tmp + " " + path, errno);
  if (e) unlink(tmp.c_str());
  return e;
}

}  // namespace kestle
