// Key table, shortcut file format, loader, writer, and the command display/parse pair.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rmt/hotkey_config.h"
#include "sandbox.h"

namespace {

using namespace rmt::hotkeys;
using hotkey_test::read_file;
using hotkey_test::write_file;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class HotkeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the trailing XXXXXX in place, so the pattern must be a writable array
    // rather than a string literal; `dir_` is set only after the call succeeds.
    char pattern[] = "/tmp/hotkey-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The error text of f(), or "" when it does not throw.
  template <typename F>
  static std::string error_of(F f) {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
  fs::path dir_;
};

// Builds a shortcut file body: the header, the mode line, then one newline-terminated line per
// command element. For example, shortcut("epaper", {"/p"}) yields header + "epaper\n/p\n".
std::string shortcut(const std::string& mode, const Strings& command) {
  std::string s(header);
  s += mode + "\n";
  for (const auto& c : command) s += c + "\n";
  return s;
}

TEST(HotkeyKeyTable, LookupsByNameSymbolAndCode) {
  // The table must hold 47 keys with 47 distinct codes. Names plus the separate symbols of 11
  // punctuation keys give 58 distinct texts, so no symbol collides with any key name.
  ASSERT_EQ(keys().size(), 47u);
  std::set<std::string_view> texts;
  std::set<std::uint32_t> codes;
  for (const KeyDef& k : keys()) {
    texts.insert(k.name);
    if (k.symbol != k.name) texts.insert(k.symbol);
    codes.insert(k.code);
  }
  EXPECT_EQ(codes.size(), 47u);
  EXPECT_EQ(texts.size(), 47u + 11u);  // 11 punctuation keys have a separate symbol

  // `key_code` accepts a name in any letter case or its symbol, with no trimming, and returns -1
  // otherwise. `key_name` returns the lowercase name, or "" for a code outside the table such as
  // 1.
  EXPECT_EQ(key_code("MINUS"), 12);
  EXPECT_EQ(key_code("-"), 12);
  EXPECT_EQ(key_code("minus"), 12);
  EXPECT_EQ(key_code("Left-Bracket"), 26);
  EXPECT_EQ(key_code("`"), 41);
  EXPECT_EQ(key_code("\\"), 43);
  EXPECT_EQ(key_code(""), -1);
  EXPECT_EQ(key_code("f1"), -1);
  EXPECT_EQ(key_code("minus "), -1);
  EXPECT_EQ(key_name(12), "minus");
  EXPECT_EQ(key_name(52), "period");
  EXPECT_EQ(key_name(1), "");
  EXPECT_TRUE(reserved("T"));
  EXPECT_TRUE(reserved("t"));
  EXPECT_FALSE(reserved("r"));
  EXPECT_FALSE(reserved(""));
  EXPECT_EQ(default_directory(), "/home/root/.config/nibwork/shortcuts.d");
}

// The bytes are traced as 20 for the header line, 9 for "terminal\n", 17 for "/usr/bin/example\n"
// and 7 for "--fast\n", giving 53. The file is named by the lowercase key, and decoding a file
// alone leaves key empty and code zero.
TEST_F(HotkeyFiles, ExampleFileIsFiftyThreeBytesAndReadsBack) {
  register_binding(dir_, "X", {"/usr/bin/example", "--fast"}, "terminal");
  const std::string bytes = read_file(dir_ / "x");
  EXPECT_EQ(bytes, std::string("nibwork-shortcut-v2\nterminal\n/usr/bin/example\n--fast\n"));
  EXPECT_EQ(bytes.size(), 53u);
  const Binding b = decode(path("x"));
  EXPECT_EQ(b.mode, "terminal");
  EXPECT_EQ(b.command, (Strings{"/usr/bin/example", "--fast"}));
  EXPECT_EQ(b.code, 0u);
  EXPECT_EQ(b.key, "");
  EXPECT_EQ(fs::status(dir_ / "x").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HotkeyFiles, DecodeChecksEveryRule) {
  const std::string mode = std::string(header) + "terminal\n";
  const std::string big(4096, 'x');
  // Size trace: 20 header bytes plus 9 mode bytes is 29, and fifteen 4096-byte lines add 61440 to
  // reach 61469. The last line then needs 65536 - 61469 - 1 = 4066 'b' bytes before its newline.
  std::string exact = mode;  // exactly 65536 bytes: 15 elements of 4096 bytes and one shorter
  for (int i = 0; i < 15; ++i) exact += std::string(4095, 'a') + "\n";
  exact += std::string(65536 - exact.size() - 1, 'b') + "\n";
  ASSERT_EQ(exact.size(), 65536u);
  // Sixty-four elements (a program and 63 arguments) are the most accepted, so 65 must fail.
  Strings sixty_four(64, "arg");
  Strings sixty_five(65, "arg");

  struct Case {
    std::string name, content, error;  // error "" means accepted
  };
  // Each case is written to a file named after the case and decoded. An accepted file must not
  // throw, and a rejected one must throw its message prefix followed by the file's path. The mode
  // must match in case, each line must end in a newline, the first element must be non-empty, and
  // elements may be up to 4096 bytes.
  const std::vector<Case> cases = {
      {"ok", mode + "/bin/x\n", ""},
      {"max_size", exact, ""},
      {"too_big", exact + "c", "Shortcut file is not a small regular file: "},
      {"empty", "", "Unknown shortcut format: "},
      {"short", std::string(header.substr(0, 19)), "Unknown shortcut format: "},
      {"v1", "nibwork-shortcut-v1\nterminal\n/bin/x\n", "Unknown shortcut format: "},
      {"nul", mode + "/bin/x\n" + std::string("-\0\n", 3), "NUL byte in shortcut: "},
      {"no_mode_lf", std::string(header) + "terminal", "Truncated shortcut: "},
      {"no_last_lf", mode + "/bin/x\n--fast", "Truncated shortcut: "},
      {"mode_case", std::string(header) + "Terminal\n/bin/x\n", "Unknown shortcut mode: "},
      {"no_element", mode, "Invalid shortcut command: "},
      {"empty_program", mode + "\n-x\n", "Invalid shortcut command: "},
      {"sixty_four", shortcut("epaper", sixty_four), ""},
      {"sixty_five", shortcut("epaper", sixty_five), "Invalid shortcut command: "},
      {"element_4096", mode + big + "\n", ""},
      {"element_4097", mode + "/bin/x\n" + big + "y\n", "Shortcut argument too long: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / c.name, c.content);
    const std::string error = error_of([&] { decode(path(c.name)); });
    EXPECT_EQ(error, c.error.empty() ? "" : c.error + path(c.name));
  }
  // A program followed by an empty line keeps the empty argument.
  write_file(dir_ / "blank", mode + "/bin/x\n\n");
  EXPECT_EQ(decode(path("blank")).command, (Strings{"/bin/x", ""}));
  EXPECT_EQ(decode(path("sixty_four")).mode, "epaper");

  // Not regular files, and links, named like keys.
  fs::create_directory(dir_ / "d");
  // A directory and a FIFO are expected to be refused by the file-type check. A symlink, even one
  // pointing at a valid shortcut, is expected to fail at open with an OS message, so links are not
  // followed.
  ASSERT_EQ(::mkfifo(path("f").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "ok", dir_ / "l");
  EXPECT_EQ(error_of([&] { decode(path("d")); }), "Shortcut file is not a small regular file: " + path("d"));
  EXPECT_EQ(error_of([&] { decode(path("f")); }), "Shortcut file is not a small regular file: " + path("f"));
  EXPECT_THAT(error_of([&] { decode(path("l")); }), ::testing::StartsWith("Cannot open " + path("l") + ": "));
  EXPECT_EQ(error_of([&] { decode(path("missing")); }),
            "Cannot open " + path("missing") + ": No such file or directory");
  // Creating a character device needs root, so this case only runs there.
  if (hotkey_test::is_root()) {
    ASSERT_EQ(::mknod(path("n").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // like /dev/null
    EXPECT_EQ(error_of([&] { decode(path("n")); }), "Shortcut file is not a small regular file: " + path("n"));
  }
}

// Among these names, only exact lowercase key names that are not reserved count: "b", "a", "minus"
// and "1". Uppercase names, "t", the symbol "-", hidden, temporary and unknown names are skipped
// without a warning. Only "c", a key name whose content fails to decode, adds a warning.
TEST_F(HotkeyFiles, LoadSkipsNonShortcutsSortsAndWarns) {
  const std::string good = shortcut("terminal", {"/bin/x"});
  for (const char* name : {"b", "a", "minus", "t", "T", ".hidden", "-", "A", "a.tmp.123", "foo", "1"}) {
    write_file(dir_ / name, good);
  }
  write_file(dir_ / "c", std::string(header) + "Terminal\n/bin/x\n");
  std::vector<std::string> warnings;
  const std::vector<Binding> loaded = load(dir_, &warnings);
  ASSERT_EQ(loaded.size(), 4u);
  EXPECT_EQ(loaded[0].key, "1");
  EXPECT_EQ(loaded[1].key, "a");
  EXPECT_EQ(loaded[1].code, 30u);
  EXPECT_EQ(loaded[2].key, "b");
  EXPECT_EQ(loaded[3].key, "minus");
  EXPECT_EQ(loaded[3].code, 12u);
  EXPECT_EQ(loaded[3].command, (Strings{"/bin/x"}));
  EXPECT_EQ(warnings, (Strings{"Unknown shortcut mode: " + path("c")}));
  EXPECT_EQ(load(dir_).size(), 4u);  // no warning list: silently skipped

  warnings.clear();
  // A missing directory yields an empty result and no warning, whereas a path that exists but is a
  // regular file yields a "Not a directory" warning.
  EXPECT_TRUE(load(path("none"), &warnings).empty());
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(load(path("a"), &warnings).empty());  // exists, cannot be opened as a directory
  EXPECT_EQ(warnings, (Strings{"Cannot open " + path("a") + ": Not a directory"}));
}

TEST_F(HotkeyFiles, LoadOrdersByNameBytes) {
  // Every non-reserved key gets a file, and the expected order is by name bytes rather than by
  // code. Digits therefore come first, and "apostrophe" falls between "a" and "b".
  for (const KeyDef& k : keys()) {
    if (k.code != reserved_code) write_file(dir_ / std::string(k.name), shortcut("epaper", {"/p"}));
  }
  std::string order;
  for (const Binding& b : load(dir_)) order += b.key + " ";
  EXPECT_EQ(order,
            "0 1 2 3 4 5 6 7 8 9 a apostrophe b backslash c comma d e equal f g grave h i j k l "
            "left-bracket m minus n o p period q r right-bracket s semicolon slash u v w x y z ");
}

TEST_F(HotkeyFiles, RegisterRejectsBeforeWriting) {
  const std::string dir = path("sub/shortcuts");
  // Registering into a directory that does not exist creates it, including the missing parent
  // "sub", and the test later expects mode 0700 on it.
  register_binding(dir, "e", {"/bin/old"}, "terminal");
  const std::string before = read_file(fs::path(dir) / "e");
  struct Case {
    std::string key;
    Strings command;
    std::string mode, error;
  };
  // Each rejection must throw its exact message and leave the existing file "e" unchanged. The
  // last case is 17 valid elements of 4097 bytes each, about 69649 bytes plus header, which is
  // over the 65536-byte limit even though each element alone is allowed.
  const std::vector<Case> cases = {
      {"f1", {"/bin/x"}, "terminal", "Key must be a letter, digit, or US punctuation key"},
      {"T", {"/bin/x"}, "terminal", "Opt+RightAlt+T is permanently reserved for Nibwork"},
      {"e", {}, "terminal", "A program and at most 63 arguments are required"},
      {"e", {""}, "terminal", "A program and at most 63 arguments are required"},
      {"e", Strings(65, "/bin/x"), "terminal", "A program and at most 63 arguments are required"},
      {"e", {"/bin/x"}, "Epaper", "Mode must be terminal or epaper"},
      {"e", {"/bin/x", "a\nb"}, "terminal", "Shortcut arguments cannot contain NUL/newlines or exceed 4096 bytes"},
      {"e",
       {"/bin/x", std::string("a\0b", 3)},
       "terminal",
       "Shortcut arguments cannot contain NUL/newlines or exceed 4096 bytes"},
      {"e",
       {"/bin/x", std::string(4097, 'a')},
       "terminal",
       "Shortcut arguments cannot contain NUL/newlines or exceed 4096 bytes"},
      {"e", Strings(17, std::string(4096, 'a')), "terminal", "Shortcut exceeds 64 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of([&] { register_binding(dir, c.key, c.command, c.mode); }), c.error);
  }
  EXPECT_EQ(read_file(fs::path(dir) / "e"), before);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);

  // The same binding again leaves the file alone; another one replaces it atomically.
  struct stat st1 {
  }, st2{}, st3{};
  // Inode numbers tell an untouched file from a replaced one. "E" names the same key as "e", so
  // the identical binding must keep inode st1, while a different binding must arrive as a new
  // inode.
  ASSERT_EQ(::stat((fs::path(dir) / "e").c_str(), &st1), 0);
  register_binding(dir, "E", {"/bin/old"}, "terminal");
  ASSERT_EQ(::stat((fs::path(dir) / "e").c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  register_binding(dir, "e", {"/bin/new", ""}, "epaper");
  ASSERT_EQ(::stat((fs::path(dir) / "e").c_str(), &st3), 0);
  EXPECT_NE(st1.st_ino, st3.st_ino);
  EXPECT_EQ(decode(dir + "/e").command, (Strings{"/bin/new", ""}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temp left

  // A directory that cannot be created.
  write_file(dir_ / "file", "x");
  EXPECT_THAT(error_of([&] { register_binding(path("file/sub"), "e", {"/bin/x"}, "terminal"); }),
              ::testing::StartsWith("Cannot create shortcut directory: "));
}

TEST_F(HotkeyFiles, Deregister) {
  // Any spelling `key_code` accepts works: "-" writes the file "minus" and "MINUS" removes it.
  // Removing a binding that is already gone is not an error, while a non-empty directory named
  // like a key makes removal fail.
  register_binding(dir_, "-", {"/bin/x"}, "terminal");
  ASSERT_TRUE(fs::exists(dir_ / "minus"));
  deregister_binding(dir_, "MINUS");
  EXPECT_FALSE(fs::exists(dir_ / "minus"));
  EXPECT_EQ(error_of([&] { deregister_binding(dir_, "minus"); }), "");  // already gone
  EXPECT_EQ(error_of([&] { deregister_binding(dir_, "f1"); }), "Unknown shortcut key");
  EXPECT_EQ(error_of([&] { deregister_binding(dir_, "T"); }), "Opt+RightAlt+T is permanent and cannot be deregistered");
  fs::create_directory(dir_ / "q");
  write_file(dir_ / "q/x", "");
  EXPECT_THAT(error_of([&] { deregister_binding(dir_, "q"); }), ::testing::StartsWith("Cannot remove shortcut: "));
}

// On a read-only file system unlink reports EROFS before it looks for the file.
TEST_F(HotkeyFiles, DeregisterOnAReadOnlyFileSystem) {
  if (!hotkey_test::is_root()) GTEST_SKIP() << "needs root to mount a read-only file system in a mount namespace";
  register_binding(dir_, "e", {"/bin/x"}, "terminal");
  // The mount changes are made in a forked child so that they stay out of the test process. The
  // child sends its outcome back through the pipe as one string.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's own mount namespace: the shortcut directory bound over itself, read-only.
    std::string report;
    const std::string d = dir_.string();
    // Making "/" recursively private keeps the bind and read-only remount from propagating outside
    // the child's namespace. The directory is bound onto itself so that only this one mount
    // becomes read-only.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      report = std::string("setup: ") + std::strerror(errno);
    } else {
      // The missing key "q" is expected to succeed silently, while the present key "e" must
      // surface the read-only error.
      report = "missing [" + error_of([&] { deregister_binding(d, "q"); }) + "] present [" +
               error_of([&] { deregister_binding(d, "e"); }) + "]";
    }
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[256];
  // This reads until end of file, which comes once the child exits, because the parent closed its
  // own write end above.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(report, "missing [] present [Cannot remove shortcut: Read-only file system]");
  // The read-only mount existed only in the child's namespace, so the file is still visible here,
  // which shows the removal really failed.
  EXPECT_TRUE(fs::exists(dir_ / "e"));
}

TEST(HotkeyCommandText, DisplayQuotesForTheShell) {
  // Elements are joined by spaces. An element made only of safe characters stays bare, and any
  // other element is single-quoted, with an embedded quote written as '\'' and an empty element as
  // ''.
  EXPECT_EQ(display_command({"/bin/echo", "hello world", "it's"}), "/bin/echo 'hello world' 'it'\\''s'");
  EXPECT_EQ(display_command({"/bin/x", ""}), "/bin/x ''");
  EXPECT_EQ(display_command({"a-b_c.d/e:f,g=h+@%^"}), "a-b_c.d/e:f,g=h+@%^");
  for (char c : std::string(" \t\r\n'\\\"$`;&|<>()*?[]{}!~#")) {
    const std::string element = std::string("a") + c;
    EXPECT_EQ(display_command({element}).front(), '\'') << element;
  }
}

TEST(HotkeyCommandText, ParseReadsShellWords) {
  struct Case {
    std::string text;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"a   b", {"a", "b"}},
      {"a \"\"", {"a", ""}},
      {"a\\ b", {"a b"}},
      {"'x\\y'", {"x\\y"}},
      {"\"x\\y\"", {"x\\y"}},
      {"\"x\\$y\"", {"x$y"}},
      {"\"\\`\\\"\\\\\"", {"`\"\\"}},
      {"\t/bin/x  'a'\"b\"c ''", {"/bin/x", "abc", ""}},
      {"x 'it'\\''s'", {"x", "it's"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_command(c.text), c.want) << c.text;

  // Newline, carriage return and NUL are all refused, as are a trailing backslash and an unclosed
  // quote. An empty first word or no words at all counts as a missing program.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"a\nb", "Use a single-line command"},
      {"a\rb", "Use a single-line command"},
      {std::string("a\0b", 3), "Use a single-line command"},
      {"a\\", "Finish the backslash escape"},
      {"\"a\\", "Finish the backslash escape"},
      {"'a", "Close the quoted argument"},
      {"a \"b", "Close the quoted argument"},
      {"", "Enter a program to run"},
      {"   ", "Enter a program to run"},
      {"'' a", "Enter a program to run"},
  };
  for (const auto& [text, message] : errors) {
    try {
      parse_command(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
}

TEST(HotkeyCommandText, DisplayParsesBackToTheSameList) {
  const std::vector<Strings> commands = {
      {"/bin/echo", "hello world", "it's"},
      {"/x", "", "''", "\\", "\"", "$HOME", "`id`", "a'b'c", "\t", "~", "#", "!x", "{a,b}"},
      {"/p q", "don't", "\\'"},
  };
  // Round trip: parsing the displayed text must give back the identical list, including empty
  // elements, quotes, backslashes, tabs and shell-special characters.
  for (const Strings& c : commands) EXPECT_EQ(parse_command(display_command(c)), c) << display_command(c);
}

}  // namespace
