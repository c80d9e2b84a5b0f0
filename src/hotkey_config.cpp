// Shortcut definitions: key table, shortcut files, loader and the writer side of the commands.
#include "rmt/hotkey_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace rmt::hotkeys {
namespace {

// Each entry pairs a command-line name with a symbol spelling and an input key code. Lookups
// accept either spelling, but shortcut files on disk are named only by the first column. So "["
// and "left-bracket" reach the same entry, while only a file called "left-bracket" is ever loaded.
constexpr std::array<KeyDef, 47> key_table{{
    {"a", "a", key_a},
    {"b", "b", key_b},
    {"c", "c", key_c},
    {"d", "d", key_d},
    {"e", "e", key_e},
    {"f", "f", key_f},
    {"g", "g", key_g},
    {"h", "h", key_h},
    {"i", "i", key_i},
    {"j", "j", key_j},
    {"k", "k", key_k},
    {"l", "l", key_l},
    {"m", "m", key_m},
    {"n", "n", key_n},
    {"o", "o", key_o},
    {"p", "p", key_p},
    {"q", "q", key_q},
    {"r", "r", key_r},
    {"s", "s", key_s},
    {"t", "t", key_t},
    {"u", "u", key_u},
    {"v", "v", key_v},
    {"w", "w", key_w},
    {"x", "x", key_x},
    {"y", "y", key_y},
    {"z", "z", key_z},
    {"0", "0", key_0},
    {"1", "1", key_1},
    {"2", "2", key_2},
    {"3", "3", key_3},
    {"4", "4", key_4},
    {"5", "5", key_5},
    {"6", "6", key_6},
    {"7", "7", key_7},
    {"8", "8", key_8},
    {"9", "9", key_9},
    {"minus", "-", key_minus},
    {"equal", "=", key_equal},
    {"left-bracket", "[", key_leftbrace},
    {"right-bracket", "]", key_rightbrace},
    {"backslash", "\\", key_backslash},
    {"semicolon", ";", key_semicolon},
    {"apostrophe", "'", key_apostrophe},
    {"comma", ",", key_comma},
    {"period", ".", key_dot},
    {"slash", "/", key_slash},
    {"grave", "`", key_grave},
}};

// Each byte is cast to unsigned char before std::tolower, so bytes above 0x7F never pass a
// negative value to it.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matching is case-insensitive against both the name and the symbol, by a linear scan of the
// table. For example, "Period" lowers to "period" and matches the name, while "." matches the
// symbol; both return the key_dot entry. An empty name returns null.
const KeyDef* definition(std::string_view name) {
  if (name.empty()) return nullptr;
  const std::string wanted = lower(name);
  for (const KeyDef& k : key_table) {
    if (k.name == wanted || k.symbol == wanted) return &k;
  }
  return nullptr;
}

// The path always uses the table name, never the user's spelling, so "," and "comma" refer to the
// same file.
std::string path_for(const std::string& directory, const KeyDef& key) {
  return directory + "/" + std::string(key.name);
}

// Every error in this file is a std::runtime_error carrying the message; load catches these per
// file and turns them into warnings.
[[noreturn]] void fail(std::string message) { throw std::runtime_error(std::move(message)); }

std::string system_text(int err) { return std::strerror(err); }

// Parses the bytes of one shortcut file (everything after reading it).
Binding parse_file(std::string_view data, const std::string& path) {
  // A file is the header bytes, then a mode line, then one '\n'-terminated line per command
  // element. Anything shorter than the header, or with a different prefix, is rejected before the
  // rest is examined.
  if (data.size() < header.size() || data.substr(0, header.size()) != header) {
    fail("Unknown shortcut format: " + path);
  }
  // This mirrors the writer, which refuses NUL in any element.
  if (data.find('\0') != std::string_view::npos) fail("NUL byte in shortcut: " + path);
  Binding binding;
  const std::size_t mode_end = data.find('\n', header.size());
  if (mode_end == std::string_view::npos) fail("Truncated shortcut: " + path);
  const std::string_view mode = data.substr(header.size(), mode_end - header.size());
  if (mode != "terminal" && mode != "epaper") fail("Unknown shortcut mode: " + path);
  binding.mode = std::string(mode);
  // Each remaining line becomes one element, and an empty line becomes an empty argument. A last
  // element with no trailing '\n' counts as truncated, so a valid file always ends in a newline.
  // For example, header + "epaper\nls\n-l\n" gives mode "epaper" and command {"ls", "-l"}.
  std::size_t pos = mode_end + 1;
  while (pos < data.size()) {
    const std::size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) fail("Truncated shortcut: " + path);
    if (end - pos > max_element_size) fail("Shortcut argument too long: " + path);
    binding.command.emplace_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  // The same limits as register_binding apply: the first element is the program and must be
  // non-empty.
  if (binding.command.empty() || binding.command.front().empty() || binding.command.size() > max_elements) {
    fail("Invalid shortcut command: " + path);
  }
  return binding;
}

// Short writes are resumed from where they stopped and EINTR is retried. A zero-byte write leaves
// errno meaningless, so it is reported as EIO.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Cannot write shortcut: " + system_text(n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// display_command single-quotes any element that contains one of these bytes.
constexpr std::string_view shell_special = " \t\r\n'\\\"$`;&|<>()*?[]{}!~#";

}  // namespace

std::span<const KeyDef> keys() { return key_table; }

std::string default_directory() { return "/home/root/.config/nibwork/shortcuts.d"; }

// Returns -1 when the name matches neither spelling of any entry.
int key_code(std::string_view name) {
  const KeyDef* k = definition(name);
  return k ? static_cast<int>(k->code) : -1;
}

// Returns the first table name with this code, or an empty string when no entry has it.
std::string key_name(std::uint32_t code) {
  for (const KeyDef& k : key_table) {
    if (k.code == code) return std::string(k.name);
  }
  return {};
}

bool reserved(std::string_view name) {
  const KeyDef* k = definition(name);
  return k && k->code == reserved_code;
}

// Because of O_NOFOLLOW, a symlink at the path fails to open rather than being followed.
Binding decode(const std::string& path) {
  // O_NONBLOCK keeps a FIFO named like a key from stalling the reader; it is then rejected below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) fail("Cannot open " + path + ": " + system_text(errno));
  struct stat st {};
  // The size comes from fstat on the already opened descriptor, so the file that is checked is the
  // file that is read. Only regular files up to max_file_size pass.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > max_file_size) {
    ::close(fd);
    fail("Shortcut file is not a small regular file: " + path);
  }
  // The buffer is sized from st_size. If read returns 0 before the buffer is full, meaning the
  // file shrank, this is a failure; bytes appended after fstat are not read.
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < data.size()) {
    const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      fail("Cannot read shortcut: " + path);
    }
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return parse_file(data, path);
}

// A missing directory (ENOENT) yields an empty set without a warning. Any other open failure adds
// a warning when warnings is non-null.
std::vector<Binding> load(const std::string& directory, std::vector<std::string>* warnings) {
  std::vector<Binding> result;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    if (errno != ENOENT && warnings) warnings->push_back("Cannot open " + directory + ": " + system_text(errno));
    return result;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;
    const KeyDef* k = definition(name);
    // The entry name must equal the canonical lowercase table name, so "A" or "," are skipped even
    // though definition resolves them. Temporary files such as "a.tmp.123" match no entry, and a
    // file for the reserved key is ignored.
    if (k == nullptr || k->code == reserved_code || k->name != name) continue;
    // A bad file only adds a warning and is skipped, so it never hides the other bindings.
    try {
      Binding b = decode(path_for(directory, *k));
      b.code = k->code;
      b.key = std::string(k->name);
      result.push_back(std::move(b));
    } catch (const std::exception& e) {
      if (warnings) warnings->push_back(e.what());
    }
  }
  ::closedir(dir);
  // readdir order is unspecified, so the result is sorted by key name. Each key has exactly one
  // file name, so keys are unique.
  std::sort(result.begin(), result.end(), [](const Binding& a, const Binding& b) { return a.key < b.key; });
  return result;
}

// All validation happens and the whole file is built in memory before anything on disk is touched.
void register_binding(const std::string& directory, std::string_view key, const std::vector<std::string>& command,
                      std::string_view mode) {
  const KeyDef* k = definition(key);
  if (k == nullptr) fail("Key must be a letter, digit, or US punctuation key");
  if (k->code == reserved_code) fail("Opt+RightAlt+T is permanently reserved for Nibwork");
  if (command.empty() || command.front().empty() || command.size() > max_elements) {
    fail("A program and at most 63 arguments are required");
  }
  if (mode != "terminal" && mode != "epaper") fail("Mode must be terminal or epaper");

  std::string contents(header);
  contents.append(mode).push_back('\n');
  for (const std::string& element : command) {
    // A newline inside an element would split it into several elements when read back, which is
    // why newlines are refused along with NUL.
    if (element.find_first_of(std::string_view("\n\0", 2)) != std::string::npos || element.size() > max_element_size) {
      fail("Shortcut arguments cannot contain NUL/newlines or exceed 4096 bytes");
    }
    contents.append(element).push_back('\n');
  }
  // Keeping the file within max_file_size ensures decode will accept what is written here.
  if (contents.size() > max_file_size) fail("Shortcut exceeds 64 KiB");

  const std::string path = path_for(directory, *k);
  // If the existing file decodes to the same mode and command, nothing is rewritten. Any decode
  // failure falls through and the file is replaced.
  try {
    const Binding current = decode(path);
    if (current.mode == mode && current.command == command) return;
  } catch (const std::exception&) {
    // Missing or unreadable: replaced below.
  }

  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) fail("Cannot create shortcut directory: " + ec.message());
  ::chmod(directory.c_str(), 0700);

  // The name includes the process id. O_EXCL makes creation fail if that name already exists,
  // rather than reusing the file.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("Cannot create shortcut: " + system_text(errno));
  // On a write failure the descriptor is closed and the temporary file removed before the error
  // propagates.
  try {
    write_all(fd, contents);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  // A failure to close is treated like a failed write, and the temporary file is removed.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    fail("Cannot close shortcut: " + system_text(err));
  }
  // rename within the same directory replaces the target in one step, so a reader sees either the
  // old file or the complete new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    fail("Cannot install shortcut: " + system_text(err));
  }
}

// The key accepts either spelling, because the path is built from the table name.
void deregister_binding(const std::string& directory, std::string_view key) {
  const KeyDef* k = definition(key);
  if (k == nullptr) fail("Unknown shortcut key");
  if (k->code == reserved_code) fail("Opt+RightAlt+T is permanent and cannot be deregistered");
  const std::string path = path_for(directory, *k);
  if (::unlink(path.c_str()) == 0) return;
  const int err = errno;
  // A read-only file system (or another refusal) may be reported before the name is looked up: a
  // file that is not there is deregistered all the same.
  struct stat st {};
  // ENOENT from unlink or from lstat counts as success. Any other case, including a file that
  // lstat still finds, is reported with unlink's errno, which was saved before lstat could
  // overwrite errno.
  if (err == ENOENT || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)) return;
  fail("Cannot remove shortcut: " + system_text(err));
}

// Elements are joined with spaces. Plain ones are copied as they are; empty ones or ones with
// special bytes are single-quoted, with each ' written as '\''. For example, {"echo", "it's"}
// becomes echo 'it'\''s'.
std::string display_command(const std::vector<std::string>& command) {
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) out.push_back(' ');
    const std::string& element = command[i];
    if (!element.empty() && element.find_first_of(shell_special) == std::string::npos) {
      out += element;
      continue;
    }
    out.push_back('\'');
    for (char c : element) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
  }
  return out;
}

std::vector<std::string> parse_command(std::string_view text) {
  if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    fail("Use a single-line command");
  }
  std::vector<std::string> result;
  std::string current;
  // started records that a word exists even when it is empty, which is how '' yields an empty
  // argument.
  bool started = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == 0 && (c == ' ' || c == '\t')) {
      if (started) {
        result.push_back(std::move(current));
        current.clear();
        started = false;
      }
      continue;
    }
    if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
      started = true;
      continue;
    }
    if (quote != 0 && c == quote) {
      quote = 0;
      continue;
    }
    if (c == '\\' && quote != '\'') {
      // A backslash as the last byte has nothing to escape, so it is rejected.
      if (i + 1 >= text.size()) fail("Finish the backslash escape");
      const char next = text[i + 1];
      if (quote == 0) {
        current.push_back(next);
        ++i;
      } else if (next == '`' || next == '$' || next == '"' || next == '\\') {
        current.push_back(next);
        ++i;
      } else {
        // Inside double quotes, a backslash before any other byte is kept. That byte is then
        // handled normally on the next iteration.
        current.push_back('\\');
      }
      started = true;
      continue;
    }
    current.push_back(c);
    started = true;
  }
  if (quote != 0) fail("Close the quoted argument");
  if (started) result.push_back(std::move(current));
  // Words may be empty, but the program word may not.
  if (result.empty() || result.front().empty()) fail("Enter a program to run");
  return result;
}

}  // namespace rmt::hotkeys
