// Command-line options in the manner of Go's flag package: "-name value", "-name=value", or the same
// with two dashes; a boolean option may stand alone ("-managed") or take "=value". Parsing stops at
// the first word that is not an option, and after a bare "--" (which is consumed). A parse error is
// printed, followed by the usage listing, on the error output before it is returned.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kestle {

// Returned when -h, -help (or --h, --help) is given and no such option is defined: "flag: help
// requested". The usage listing has been printed.
extern const Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define an option; the returned pointer holds its value and lives as long as the set.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);

  // Where errors and the usage listing go; standard error unless set.
  void SetOutput(std::function<void(std::string_view)> out);

  Error Parse(std::span<const std::string> args);
  Error Parse(std::span<char* const> args);

  // The words after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the option was given on the command line.
  bool IsSet(std::string_view name) const;

  // "Usage of NAME:\n" and one entry per option, sorted by name, as Go's PrintDefaults writes them.
  std::string Usage() const;

 private:
  struct Flag;
  Flag* Find(std::string_view name);
  Error Fail(std::string text);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::function<void(std::string_view)> out_;
};

}  // namespace kestle
