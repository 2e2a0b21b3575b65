/*
 * Checks how the data folder follows from VARO_HOME, HOME and the user database, and how the chats
 * folder is created and resolved. The tests change the process's environment and working folder,
 * and the fixture puts the working folder back. The case without any home runs in a forked child,
 * because it gives up root for good.
 */
#include "server/paths/paths.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class ServerPaths : public testing::Test {
protected:
  // The working folder is restored in TearDown, which runs before tmp_ is destroyed, so the
  // process is not left standing inside the temporary folder.
  void SetUp() override { old_cwd_ = fs::current_path(); }
  void TearDown() override { fs::current_path(old_cwd_); }
  static void set(const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  test_support::TempDir tmp_{"varo-paths"};
  // Made canonical because the temporary path may itself lead through a link, while chats_dir
  // answers with resolved paths that are compared to this one. tmp_ must be declared first, as it
  // is used here.
  fs::path root_ = fs::canonical(tmp_.path());
  fs::path old_cwd_;
};

TEST_F(ServerPaths, DataFolderRule) {
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const fs::path db_home = fs::path(pw->pw_dir) / ".varo";
  struct Case {
    const char* varo_home;
    const char* home;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"/srv/varo", "/home/u", "/srv/varo"},
      {"rel/dir", "/home/u", "rel/dir"}, // as given, not made absolute
      {"~/x", "/home/u", "~/x"},         // not expanded
      {"", "/home/u", "/home/u/.varo"},  // empty counts as unset
      {nullptr, "/home/u", "/home/u/.varo"},
      {nullptr, "", db_home}, // empty HOME: the user database
      {nullptr, nullptr, db_home},
      {"/d\xff", nullptr, "/d\xff"}, // any byte string
  };
  for (const auto& c : cases) {
    set("VARO_HOME", c.varo_home);
    set("HOME", c.home);
    const fs::path dir = server::varo_dir();
    EXPECT_EQ(dir, c.expected) << (c.varo_home ? c.varo_home : "(unset)");
    EXPECT_EQ(server::default_db_path(), c.expected / "varo.db");
    EXPECT_EQ(server::server_status_path(), c.expected / "server.json");
    EXPECT_EQ(server::registry_cache_path(), c.expected / "registry" / "registry.json");
  }
  // Nothing was created along the way.
  EXPECT_FALSE(fs::exists(root_ / "rel"));
}

TEST_F(ServerPaths, ChatsDirIsCreatedAndCanonical) {
  fs::current_path(root_);
  set("VARO_HOME", "rel/./data");
  auto chats = server::chats_dir();
  ASSERT_TRUE(chats.has_value()) << chats.error().message();
  EXPECT_EQ(*chats, root_ / "rel" / "data" / "chats");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "rel" / "data").c_str(), &st), 0);
  // This is the parent of chats, so the check covers the mode of missing parents created on the
  // way.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Through a symbolic link: chats_dir resolves it, the other functions keep it.
  fs::create_directory(root_ / "target");
  fs::create_directory_symlink(root_ / "target", root_ / "link");
  set("VARO_HOME", (root_ / "link").c_str());
  EXPECT_EQ(server::chats_dir().value(), root_ / "target" / "chats");
  EXPECT_EQ(server::default_db_path(), root_ / "link" / "varo.db");
  EXPECT_TRUE(fs::is_directory(root_ / "target" / "chats"));

  // Changing VARO_HOME changes later answers.
  set("VARO_HOME", (root_ / "other").c_str());
  EXPECT_EQ(server::chats_dir().value(), root_ / "other" / "chats");

  // A file in the way is reported, not ignored.
  std::ofstream(root_ / "file") << "x";
  set("VARO_HOME", (root_ / "file").c_str());
  EXPECT_FALSE(server::chats_dir().has_value());
}

TEST_F(ServerPaths, NoHomeAnywhereMeansRelativeDotVaro) {
  // Needs a user id without a passwd entry, which only root can switch to.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch to a user id without a passwd entry";
  }
  uid_t unknown = 54321;
  // An id with a passwd entry would yield that entry's home folder, and the fallback to ".varo"
  // would not be reached.
  while (::getpwuid(unknown) != nullptr) {
    ++unknown;
  }
  // A root process that calls setuid cannot switch back, so only a child does it and the test
  // process keeps its rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("VARO_HOME");
    ::unsetenv("HOME");
    // setuid comes first in the chain, so the paths are looked up under the new id; if it fails,
    // the child reports failure.
    const bool ok = ::setuid(unknown) == 0 && server::varo_dir() == fs::path(".varo") &&
                    server::default_db_path() == fs::path(".varo/varo.db");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
