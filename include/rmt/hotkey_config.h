// Shortcut definitions of nibwork-hotkey: the key table, the shortcut record, the version-2 shortcut
// file and the directory loader, plus the operations that write and remove shortcut files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rmt::hotkeys {

// Linux input event codes of the keys that may carry a shortcut (kept local on purpose: the table is
// part of the file format and must not follow a system header).
enum KeyCode : std::uint32_t {
  key_1 = 2,
  key_2 = 3,
  key_3 = 4,
  key_4 = 5,
  key_5 = 6,
  key_6 = 7,
  key_7 = 8,
  key_8 = 9,
  key_9 = 10,
  key_0 = 11,
  key_minus = 12,
  key_equal = 13,
  key_q = 16,
  key_w = 17,
  key_e = 18,
  key_r = 19,
  key_t = 20,
  key_y = 21,
  key_u = 22,
  key_i = 23,
  key_o = 24,
  key_p = 25,
  key_leftbrace = 26,
  key_rightbrace = 27,
  key_a = 30,
  key_s = 31,
  key_d = 32,
  key_f = 33,
  key_g = 34,
  key_h = 35,
  key_j = 36,
  key_k = 37,
  key_l = 38,
  key_semicolon = 39,
  key_apostrophe = 40,
  key_grave = 41,
  key_backslash = 43,
  key_z = 44,
  key_x = 45,
  key_c = 46,
  key_v = 47,
  key_b = 48,
  key_n = 49,
  key_m = 50,
  key_comma = 51,
  key_dot = 52,
  key_slash = 53,
};

struct KeyDef {
  std::string_view name;    // canonical name, also the shortcut file's name
  std::string_view symbol;  // alternative spelling accepted on input
  std::uint32_t code;
};

// The 47 keys, in table order.
std::span<const KeyDef> keys();

// Magic first line of every shortcut file.
inline constexpr std::string_view header = "nibwork-shortcut-v2\n";
inline constexpr std::uint32_t reserved_code = key_t;
inline constexpr std::size_t max_file_size = 65536;
inline constexpr std::size_t max_element_size = 4096;
inline constexpr std::size_t max_elements = 64;

struct Binding {
  std::uint32_t code = 0;
  std::string key;
  std::vector<std::string> command;  // program, then its arguments
  std::string mode = "terminal";     // "terminal" or "epaper"
  bool operator==(const Binding&) const = default;
};

std::string default_directory();

int key_code(std::string_view name);       // -1 when unknown
std::string key_name(std::uint32_t code);  // empty when unknown
bool reserved(std::string_view name);

// Reads one shortcut file; code and key of the result are left for the caller. Throws
// std::runtime_error with the user message (ending with the path) on any problem.
Binding decode(const std::string& path);

// Loads every shortcut of a directory, sorted by key name. Problems are appended to warnings when
// it is given and skipped silently otherwise.
std::vector<Binding> load(const std::string& directory, std::vector<std::string>* warnings = nullptr);

void register_binding(const std::string& directory, std::string_view key, const std::vector<std::string>& command,
                      std::string_view mode);
void deregister_binding(const std::string& directory, std::string_view key);

// Shell-quoted form of a command; parse_command reads it (and similar single lines) back.
std::string display_command(const std::vector<std::string>& command);
std::vector<std::string> parse_command(std::string_view text);

}  // namespace rmt::hotkeys
