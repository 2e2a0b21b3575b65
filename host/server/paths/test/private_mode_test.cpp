/*
 * Runs make_private on real entries in a temporary folder and compares both the reported outcome
 * and the mode left on disk. A table covers files, folders, a missing entry and a FIFO; links and
 * another user's file need their own setup and follow separately.
 */
#include "server/paths/private_mode.h"
#include "test_support/file_mode.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

using server::PrivateMode;
using test_support::file_mode;

TEST(PrivateModeTest, TightensOnlyOurOwnFilesAndFoldersAndNeverFollowsALink) {
  test_support::TempDir tmp("varo-private");
  const fs::path target = tmp / "target";
  std::ofstream(target) << "someone's file";
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make; // creates the entry at the given path
    mode_t mode;                                   // given to what `make` created
    PrivateMode outcome;
    mode_t after;
  };
  auto file = [](const fs::path& p) {
    std::ofstream(p) << "x";
    return p;
  };
  auto folder = [](const fs::path& p) {
    fs::create_directory(p);
    return p;
  };
  // The expected mode is the given one with the bits 077 cleared: 0755 becomes 0700, and 0266
  // becomes 0200. Without root, that last file cannot be opened for reading, so it exercises the
  // second open for writing.
  const Case cases[] = {
      {"open folder", folder, 0755, PrivateMode::Private, 0700},
      {"open file", file, 0644, PrivateMode::Private, 0600},
      {"group-readable file", file, 0640, PrivateMode::Private, 0600},
      {"private file", file, 0600, PrivateMode::Private, 0600},
      {"read-only file keeps its owner bits", file, 0444, PrivateMode::Private, 0400},
      {"file without read permission", file, 0266, PrivateMode::Private, 0200},
      {"missing", [](const fs::path& p) { return p; }, 0, PrivateMode::Missing, 0},
      {"fifo",
       [](const fs::path& p) {
         ::mkfifo(p.c_str(), 0666);
         return p;
       },
       0666, PrivateMode::NotPlain, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make(tmp / c.name);
    // Mode 0 marks the missing entry, which has nothing to chmod. For the others chmod sets the
    // exact mode, since the umask affects the one they were created with.
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    // The FIFO has no writer, so the test would hang here if the open waited for one.
    auto r = server::make_private(path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.outcome) << server::describe(*r);
    EXPECT_EQ(file_mode(path), c.after);
  }

  // A link in place of a file: reported, and the file it points at keeps its mode.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, tmp / "link");
  fs::create_directory_symlink(tmp.path(), tmp / "folder link");
  for (const char* link : {"link", "folder link"}) {
    SCOPED_TRACE(link);
    auto r = server::make_private(tmp / link);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, PrivateMode::Link);
  }
  // 0644 has bits that make_private would clear, so following the link would show up as 0600.
  EXPECT_EQ(file_mode(target), 0644U);
}

TEST(PrivateModeTest, AnotherUsersFileIsLeftAlone) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file to another user";
  }
  test_support::TempDir tmp("varo-private");
  const fs::path path = tmp / "theirs";
  std::ofstream(path) << "x";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto r = server::make_private(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, PrivateMode::NotOurs);
  // Root could have changed this mode, so its staying 0644 comes from the ownership check and not
  // from a denied fchmod.
  EXPECT_EQ(file_mode(path), 0644U);
}

} // namespace
