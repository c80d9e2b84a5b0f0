/*
 * Tests for the flag parser. A Fixture registers three options on a set named gui and collects
 * everything the set prints. One test parses accepted argument lists and checks the option values
 * and the arguments left over. The other checks each error's text and that the error is printed
 * followed by the usage listing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/flags.h"

using namespace kestle;

namespace {

struct Fixture {
  FlagSet set{"gui"};
  std::string* listen = set.String("listen", "127.0.0.1:8777", "loopback control panel");
  std::string* state = set.String("state", "", "private configuration file");
  bool* managed = set.Bool("managed", false, "exit on parent stdin EOF");
  std::string printed;
  Fixture() {
    // Output is collected so tests can check that a good parse prints nothing.
    set.SetOutput([this](std::string_view s) { printed += s; });
  }
  Error Parse(std::vector<std::string> args) { return set.Parse(std::span<const std::string>(args)); }
};

}  // namespace

TEST(Flags, OneOrTwoDashesValuesAndTheFirstWordEndsTheOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string listen, state;
    bool managed;
    std::vector<std::string> rest;
  };
  // An option takes one or two dashes and its value after = or as the next word. The first
  // non-option word ends parsing, and everything after it, options included, stays in Args. A lone
  // -- is dropped, but a lone - is kept. A bool option never takes the next word, only =value, as
  // in -managed=false or --managed=T.
  const Case cases[] = {
      {{}, "127.0.0.1:8777", "", false, {}},
      {{"-listen", "[::1]:9", "--state=/x", "status"}, "[::1]:9", "/x", false, {"status"}},
      {{"--listen=a=b", "-managed", "status", "--state", "y"}, "a=b", "", true, {"status", "--state", "y"}},
      {{"-managed=false", "--", "-state"}, "127.0.0.1:8777", "", false, {"-state"}},
      {{"--managed=T", "-", "x"}, "127.0.0.1:8777", "", true, {"-", "x"}},
      {{"-state", "", "peers"}, "127.0.0.1:8777", "", false, {"peers"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.Parse(c.args)) << c.args.size();
    EXPECT_EQ(*f.listen, c.listen);
    EXPECT_EQ(*f.state, c.state);
    EXPECT_EQ(*f.managed, c.managed);
    EXPECT_EQ(f.set.Args(), c.rest);
    EXPECT_EQ(f.printed, "");
  }
}

TEST(Flags, ErrorsArePrintedWithTheUsageListing) {
  // Options are listed by name, with the type after those that take a value. A default is shown
  // only when it is neither empty nor false.
  const std::string usage =
      "Usage of gui:\n"
      "  -listen string\n"
      "    \tloopback control panel (default \"127.0.0.1:8777\")\n"
      "  -managed\n"
      "    \texit on parent stdin EOF\n"
      "  -state string\n"
      "    \tprivate configuration file\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Three dashes, or an empty name before =, are syntax errors. A value option with no word after
  // it needs an argument.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--listen"}, "flag needs an argument: -listen"},
      {{"-managed=maybe"}, "invalid boolean value \"maybe\" for -managed: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Error e = f.Parse(c.args);
    EXPECT_EQ(TextOf(e), c.error);
    EXPECT_EQ(f.printed, c.error + "\n" + usage);
  }
  Fixture f;
  // --help gives the ErrHelp sentinel and prints the usage with no error line before it.
  EXPECT_EQ(f.Parse({"--help"}), ErrHelp);
  EXPECT_EQ(f.printed, usage);
  EXPECT_EQ(ErrHelp.Text(), "flag: help requested");
}
