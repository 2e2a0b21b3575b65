#include "test_support/temp_dir.h"
#include "util/env.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<util::DotenvEntry>;

TEST(UtilDotenv, ParseSyntax) {
  struct Case {
    std::string text;
    Entries expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"\xEF\xBB\xBFVARO_PORT=6001", {{"VARO_PORT", "6001"}}},
      {"# comment\n\n  export  X_Y.z = value  # trailing\r\nE=\n", {{"X_Y.z", "value"}, {"E", ""}}},
      {"U=a#b\nV=url#frag #c", {{"U", "a#b"}, {"V", "url#frag"}}},
      {"S='lit $HOME \\n # x' # c\nT=after", {{"S", "lit $HOME \\n # x"}, {"T", "after"}}},
      {"D=\"tab\\tnl\\n q\\\" bs\\\\ d\\$ other\\q\"", {{"D", "tab\tnl\n q\" bs\\ d$ other\\q"}}},
      {"M=\"line1\nline2\"\nN=3", {{"M", "line1\nline2"}, {"N", "3"}}},
      {"exported=1", {{"exported", "1"}}},
      // Malformed entries end the file; what came before stays.
      {"A=1\nthis is garbage\nB=2", {{"A", "1"}}},
      {"A=1\n=2\nB=3", {{"A", "1"}}},
      {"A=1\n9X=2", {{"A", "1"}}},
      {"A=1\nB=\"open\nC=3", {{"A", "1"}}},
      {"A='open\nB=2", {}},
      {"A=\"x\" junk\nB=2", {}},
      {"A=1\nNOEQUALS", {{"A", "1"}}},
      {std::string("A=x\0y\nB=2", 9), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::parse_dotenv(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

TEST(UtilDotenv, EnvironmentWins) {
  ::setenv("UTIL_DOTENV_SET", "from-env", 1);
  ::setenv("UTIL_DOTENV_EMPTY", "", 1);
  ::setenv("UTIL_DOTENV_BAD", "\xFF\xFE", 1);
  ::unsetenv("UTIL_DOTENV_NEW");
  util::apply_dotenv({{"UTIL_DOTENV_SET", "file"},
                      {"UTIL_DOTENV_EMPTY", "file"},
                      {"UTIL_DOTENV_BAD", "file"},
                      {"UTIL_DOTENV_NEW", "file"},
                      {"UTIL_DOTENV_NEW", "second"}});
  EXPECT_EQ(util::env_var("UTIL_DOTENV_SET"), "from-env");
  // An empty value is still a value the environment set.
  EXPECT_EQ(util::env_var("UTIL_DOTENV_EMPTY"), "");
  EXPECT_EQ(util::env_nonempty("UTIL_DOTENV_EMPTY"), std::nullopt);
  // A value that is not valid text does not count as set.
  EXPECT_EQ(util::env_var("UTIL_DOTENV_BAD"), "file");
  // Within the file, the first entry wins since the second finds the variable set.
  EXPECT_EQ(util::env_var("UTIL_DOTENV_NEW"), "file");
}

class UtilDotenvLookup : public testing::Test {
protected:
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  test_support::TempDir tmp_{"varo-dotenv"};
  fs::path root_ = fs::canonical(tmp_.path());
};

TEST_F(UtilDotenvLookup, WalksUpAndSkipsUnusableEntries) {
  const auto deep = root_ / "a" / "b" / "c";
  fs::create_directories(deep);
  write(root_ / ".env", "UTIL_LOOKUP=root\n");
  EXPECT_EQ(util::find_dotenv(deep), root_ / ".env");

  // A folder named .env is passed over, the search goes on upward.
  fs::create_directory(root_ / "a" / "b" / ".env");
  EXPECT_EQ(util::find_dotenv(deep), root_ / ".env");

  // A world-writable file could have been written by anyone: passed over.
  write(root_ / "a" / ".env", "UTIL_LOOKUP=a\n");
  ASSERT_EQ(::chmod((root_ / "a" / ".env").c_str(), 0666), 0);
  EXPECT_EQ(util::find_dotenv(deep), root_ / ".env");
  ASSERT_EQ(::chmod((root_ / "a" / ".env").c_str(), 0644), 0);
  EXPECT_EQ(util::find_dotenv(deep), root_ / "a" / ".env");

  // A symbolic link to a file counts as that file; a dangling one as absent.
  fs::create_symlink(root_ / "a" / ".env", deep / ".env");
  EXPECT_EQ(util::find_dotenv(deep), deep / ".env");
  fs::remove(deep / ".env");
  fs::create_symlink(root_ / "nowhere", deep / ".env");
  EXPECT_EQ(util::find_dotenv(deep), root_ / "a" / ".env");
}

TEST_F(UtilDotenvLookup, LoadFromWorkingFolder) {
  const auto deep = root_ / "x" / "y";
  fs::create_directories(deep);
  write(root_ / ".env", "UTIL_LOAD_PORT=6001\nUTIL_LOAD_KEEP=file\n");
  ::setenv("UTIL_LOAD_KEEP", "env", 1);
  ::unsetenv("UTIL_LOAD_PORT");
  const auto old = fs::current_path();
  fs::current_path(deep);
  util::load_dotenv();
  fs::current_path(old);
  EXPECT_EQ(util::env_var("UTIL_LOAD_PORT"), "6001");
  EXPECT_EQ(util::env_var("UTIL_LOAD_KEEP"), "env");
}

TEST(UtilHomeDir, HomeVariableFirstThenTheUserDatabase) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(util::home_dir(), fs::path("/home/someone"));
  ::setenv("HOME", "not/absolute/\xff", 1); // taken as it is, bytes and all
  EXPECT_EQ(util::home_dir(), fs::path("not/absolute/\xff"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(util::home_dir(), fs::path(pw->pw_dir));
  ::unsetenv("HOME");
  EXPECT_EQ(util::home_dir(), fs::path(pw->pw_dir));
}

} // namespace
