/*
 * Tests for the file helpers: ReadFile and its error texts, MkdirAll making parent directories
 * with a given mode, and ReplaceFile writing through a temporary file, named with a given prefix,
 * that is renamed into place. Mode reads a path's permission bits and Names lists a directory in
 * sorted order. Together they let checks see both the resulting modes and that no temporary file
 * is left behind after a failure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/file.h"
#include "tests/unit/tempdir.h"

using namespace kestle;

namespace {

using kestle::testing::TempDir;

mode_t Mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  // Only the permission, setuid, setgid and sticky bits are kept; the file-type bits are dropped.
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(File, ReadFileAndItsErrors) {
  TempDir d;
  EXPECT_EQ(TextOf(ReadFile(d.path + "/none")), "open " + d.path + "/none: no such file or directory");
  EXPECT_EQ(TextOf(ReadFile(d.path)), "read " + d.path + ": is a directory");
  std::string big(100000, 'x');
  // A NUL byte in the middle checks that contents are handled as bytes all the way through, not as
  // a C string.
  big[77777] = '\0';
  ASSERT_FALSE(ReplaceFile(d.path + "/f", big, ".t-"));
  EXPECT_EQ(*ReadFile(d.path + "/f"), big);
}

TEST(File, MkdirAllMakesPrivateParents) {
  TempDir d;
  // A zero umask makes the checks test the mode MkdirAll itself sets rather than the process mask,
  // and the old mask is restored at once.
  mode_t old = umask(0);
  Error e = MkdirAll(d.path + "/a/b/c/", 0700);
  umask(old);
  ASSERT_FALSE(e);
  EXPECT_EQ(Mode(d.path + "/a"), 0700u);
  EXPECT_EQ(Mode(d.path + "/a/b/c"), 0700u);
  EXPECT_FALSE(MkdirAll(d.path + "/a/b", 0700)) << "an existing directory is fine";
  ASSERT_FALSE(ReplaceFile(d.path + "/file", "x", ".t-"));
  // The failure is reported at the component that is a regular file.
  EXPECT_EQ(TextOf(MkdirAll(d.path + "/file/sub", 0700)), "mkdir " + d.path + "/file: not a directory");
}

TEST(File, ReplaceFileIsPrivateAndLeavesNothingOnFailure) {
  TempDir d;
  std::string p = d.path + "/state.json";
  ASSERT_FALSE(ReplaceFile(p, "one", ".radio-config-"));
  ASSERT_FALSE(ReplaceFile(p, "two", ".radio-config-"));
  EXPECT_EQ(*ReadFile(p), "two");
  // 0600: only the owner can read or write the file.
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(Names(d.path), std::vector<std::string>{"state.json"});
  // A rename that cannot happen (a directory in the way) leaves the temporary file nowhere.
  ASSERT_EQ(mkdir((d.path + "/dir").c_str(), 0700), 0);
  ASSERT_FALSE(ReplaceFile(d.path + "/dir/x", "x", ".t-"));
  // The rename onto a directory fails. Its error names the temporary file, made of the prefix plus
  // a suffix, and the listing that follows shows that file removed.
  Error e = ReplaceFile(d.path + "/dir", "three", ".radio-config-");
  EXPECT_TRUE(TextOf(e).starts_with("rename " + d.path + "/.radio-config-")) << TextOf(e);
  EXPECT_TRUE(TextOf(e).ends_with(": is a directory")) << TextOf(e);
  EXPECT_EQ(Names(d.path), (std::vector<std::string>{"dir", "state.json"}));
  std::string missing = TextOf(ReplaceFile(d.path + "/missing/x", "x", ".t-"));
  // When the parent directory is missing, the failure comes earlier, at creating the temporary
  // file.
  EXPECT_TRUE(missing.starts_with("open " + d.path + "/missing/.t-")) << missing;
  EXPECT_TRUE(missing.ends_with(": no such file or directory")) << missing;
}
