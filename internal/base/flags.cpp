/*
 * Implements FlagSet. Each definition stores a heap-allocated Flag whose variant holds the live
 * value, and the caller gets a pointer into that variant, which stays valid as flags_ grows. Parse
 * walks the words, finds each option by name, writes into its variant and marks it set, keeping
 * the remaining words in rest_. Usage sorts the flags by name, and Fail prints the message and the
 * listing before returning the error.
 */
#include "internal/base/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <variant>

namespace kestle {

const Error ErrHelp("flag: help requested");

struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::variant<std::string, bool> value;
  std::string def;  // default as text, for the usage listing
  // Set by Parse when the option appears and read by IsSet. A later Parse does not clear it.
  bool set = false;
};

namespace {

// strconv.ParseBool's words.
std::optional<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted, so "yes" or "on" is a parse error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  // def is used twice: once as the live value and once as the text shown in Usage.
  auto f = std::make_unique<Flag>(Flag{std::move(name), std::move(usage), def, def});
  auto* p = &std::get<std::string>(f->value);
  flags_.push_back(std::move(f));
  return p;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto f = std::make_unique<Flag>(Flag{std::move(name), std::move(usage), def, def ? "true" : "false"});
  auto* p = &std::get<bool>(f->value);
  flags_.push_back(std::move(f));
  return p;
}

void FlagSet::SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f->set;
  return false;
}

std::string FlagSet::Usage() const {
  std::string s = fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    bool is_string = std::holds_alternative<std::string>(f->value);
    if (is_string) line += " string";
    // A one-letter boolean keeps its text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // Empty string defaults are left out. {:?} prints the default quoted and escaped.
    if (is_string && !f->def.empty()) line += fmt::format(" (default {:?})", f->def);
    if (!is_string && f->def == "true") line += " (default true)";
    s += line + "\n";
  }
  return s;
}

Error FlagSet::Fail(std::string text) {
  std::string listing = text + "\n" + Usage();
  if (out_)
    out_(listing);
  else
    std::fputs(listing.c_str(), stderr);
  return Error(std::move(text));
}

Error FlagSet::Parse(std::span<char* const> args) {
  std::vector<std::string> words(args.begin(), args.end());
  return Parse(std::span<const std::string>(words));
}

Error FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any word not starting with a dash stops parsing and stays in Args.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    ++i;
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // help and h act specially only when no option of that name was defined.
      if (name == "help" || name == "h") {
        std::string listing = Usage();
        if (out_)
          out_(listing);
        else
          std::fputs(listing.c_str(), stderr);
        return ErrHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    if (auto* b = std::get_if<bool>(&f->value)) {
      // A bare boolean means true and never takes the next word, so "-v false" sets v and stops
      // parsing at "false".
      if (!value) {
        *b = true;
      } else if (auto v = ParseBool(*value)) {
        *b = *v;
      } else {
        return Fail(fmt::format("invalid boolean value {:?} for -{}: parse error", *value, name));
      }
    } else {
      // Only a bare string option takes the next word. "-name=" sets the empty string.
      if (!value) {
        if (i == args.size()) return Fail("flag needs an argument: -" + name);
        value = args[i++];
      }
      // Repeating an option overwrites its earlier value.
      std::get<std::string>(f->value) = *value;
    }
    f->set = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace kestle
