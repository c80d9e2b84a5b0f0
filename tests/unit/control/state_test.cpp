/*
 * Tests for the saved radio state: encodeState turns a name-to-configuration map into indented
 * JSON, saveState writes it to a file and readState reads it back. readState treats a missing file
 * as an empty map and refuses malformed text with messages that carry the JSON parser's line and
 * column.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/control/state.h"

using namespace kestle;
using namespace kestle::control;

// Top-level names are sorted by byte value, so "Alpha" sorts first. Fields inside a configuration
// keep their fixed order. The characters <, & and > are escaped, and the text ends at the brace
// with no line feed.
TEST(State, EncodingIsIndentedSortedAndEndsWithTheBrace) {
  mesh::Config a;
  a.NodeName = "<a&b>";
  a.GID = 5;
  configMap m{{"zeta", {}}, {"Alpha", a}, {"local", {}}};
  std::string text = encodeState(m);
  EXPECT_TRUE(
      text.starts_with("{\n  \"Alpha\": {\n    \"nodeName\": \"\\u003ca\\u0026b\\u003e\",\n    \"devicePath\": \"\",\n"
                       "    \"gid\": 5,\n"))
      << text;
  EXPECT_LT(text.find("\"local\""), text.find("\"zeta\""));
  EXPECT_TRUE(text.ends_with("\"peerIPv6\": \"\"\n  }\n}")) << text;
  EXPECT_EQ(encodeState({}), "{}");
}

TEST(State, ReadingBackAndItsRefusals) {
  // mkdtemp rewrites the XXXXXX in place through dir.data().
  std::string dir = (std::filesystem::temp_directory_path() / "kestle-state-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/sub/radio-control.json";
  // The "sub" directory does not exist yet, so saveState must create it.
  EXPECT_EQ(readState(path)->size(), 0u) << "a missing file is no saved configuration";
  mesh::Config c = mesh::DefaultConfig();
  ASSERT_FALSE(saveState(path, {{"local", c}, {"box", {}}}));
  auto back = readState(path);
  ASSERT_TRUE(back) << TextOf(back);
  EXPECT_EQ(*back, (configMap{{"local", c}, {"box", {}}}));

  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"",
       "invalid saved configuration: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"{} x",
       "invalid saved configuration: parse error at line 1, column 4: syntax error while parsing value - "
       "invalid literal; last read: '{} x'; expected end of input"},
      {"[]", "invalid saved configuration: want a JSON object of configurations, not an array"},
      {"{\"local\":5}", "invalid saved configuration: invalid configuration: want a JSON object, not the number 5"},
  };
  for (const auto& k : cases) {
    // ReplaceFile writes the raw text, bypassing encodeState.
    ASSERT_FALSE(ReplaceFile(path, k.text, ".t-"));
    EXPECT_EQ(TextOf(readState(path)), k.error);
  }
  // A null entry reads as an empty mesh::Config, not DefaultConfig. A partial object sets only the
  // fields it names.
  ASSERT_FALSE(ReplaceFile(path, "{\"local\":null,\"x\":{\"gid\":7}}", ".t-"));
  EXPECT_EQ(readState(path)->at("x").GID, 7u);
  EXPECT_EQ(readState(path)->at("local"), mesh::Config{});
  std::filesystem::remove_all(dir);
}
