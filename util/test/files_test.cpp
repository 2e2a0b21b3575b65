/*
 * Exercises the file helpers against a real temporary folder: atomic replacement, private folder
 * creation, whole-file reads and complete writes to a descriptor. The fixture supplies the folder
 * and two probes, one for permission bits and one for the names present, so a test can see both
 * the result and any leftover beside it. Tests that change the umask put it back before they
 * assert, because it belongs to the whole process and a failed ASSERT returns at once.
 */
#include "test_support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

class UtilFiles : public testing::Test {
protected:
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, so the result compares directly with values such as 0600.
    return st.st_mode & 07777;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    // A directory iterator promises no order, so the names are sorted before they are compared
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Must stay declared before dir_: members are initialised in declaration order, and dir_ reads
  // its path from here.
  test_support::TempDir tmp_{"varo-util"};
  fs::path dir_ = tmp_.path();
};

TEST_F(UtilFiles, AtomicWriteIsPrivateAndReplaces) {
  const auto path = dir_ / "secret.json";
  // A permissive umask must not widen the file's mode.
  const mode_t old = ::umask(0);
  auto r = util::write_private_file_atomic(path, "first");
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(util::read_file(path).value(), "first");

  // Replacing a file that others could read leaves a private file behind, not the old mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(util::write_private_file_atomic(path, std::string(200000, 'x')).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(util::read_file(path).value(), std::string(200000, 'x'));
  // Going from 200000 bytes to none shows that a shorter text leaves no tail of the longer one.
  ASSERT_TRUE(util::write_private_file_atomic(path, "").has_value());
  EXPECT_EQ(util::read_file(path).value(), "");
  // An exact listing also catches a temporary file left beside the target.
  EXPECT_EQ(entries(), std::vector<std::string>{"secret.json"});
}

// A public file (a certificate) follows the umask like any other new file.
TEST_F(UtilFiles, AtomicWriteWithDefaultAccessFollowsTheUmask) {
  const auto path = dir_ / "server.crt";
  const mode_t old = ::umask(022);
  auto r = util::write_file_atomic(path, "cert", util::FileAccess::Default);
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A new file's usual 0666 with the bits of umask 022 taken away gives 0644.
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(util::read_file(path).value(), "cert");
  EXPECT_EQ(entries(), std::vector<std::string>{"server.crt"});
}

TEST_F(UtilFiles, AtomicWriteFailureLeavesNoTrace) {
  const auto path = dir_ / "keep.json";
  ASSERT_TRUE(util::write_private_file_atomic(path, "old").has_value());

  // The target is a folder: rename fails after the temp file was written.
  const auto folder = dir_ / "folder";
  fs::create_directory(folder);
  fs::create_directory(folder / "child");
  EXPECT_FALSE(util::write_private_file_atomic(folder, "new").has_value());

  // Missing folder: nothing can be created.
  EXPECT_FALSE(util::write_private_file_atomic(dir_ / "missing" / "x.json", "new").has_value());
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder", "keep.json"}));
  EXPECT_EQ(util::read_file(path).value(), "old");

  // Root is not held back by permission bits, so the write below would succeed for it.
  if (::geteuid() != 0) {
    // Unwritable folder: the old contents stay.
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    EXPECT_FALSE(util::write_private_file_atomic(path, "new").has_value());
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(util::read_file(path).value(), "old");
    EXPECT_EQ(entries(), (std::vector<std::string>{"folder", "keep.json"}));
  }
}

TEST_F(UtilFiles, PrivateDirs) {
  const mode_t old = ::umask(0);
  const auto deep = dir_ / "a" / "b" / "c";
  auto r = util::create_private_dirs(deep);
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);

  // Existing folders are fine and keep their mode.
  ASSERT_EQ(::chmod((dir_ / "a").c_str(), 0755), 0);
  EXPECT_TRUE(util::create_private_dirs(deep / "d").has_value());
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
  EXPECT_TRUE(util::create_private_dirs(deep).has_value());
  // The "." and the empty last part, which leaves a trailing slash, must not be taken for folders
  // to create.
  EXPECT_TRUE(util::create_private_dirs(dir_ / "a" / "." / "b" / "e" / "").has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "e"));

  // A file in the way is an error, not success.
  ASSERT_TRUE(util::write_private_file_atomic(dir_ / "file", "x").has_value());
  auto blocked = util::create_private_dirs(dir_ / "file" / "sub");
  EXPECT_FALSE(blocked.has_value());
  EXPECT_FALSE(util::create_private_dirs(dir_ / "file").has_value());
}

TEST_F(UtilFiles, ReadFile) {
  EXPECT_EQ(util::read_file(dir_ / "absent").error(), std::errc::no_such_file_or_directory);
  std::string binary(100000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) {
    // The cast keeps the low byte of i * 7. As 7 and 256 share no factor, the pattern runs through
    // all 256 byte values, NUL and newline included, before it repeats.
    binary[i] = static_cast<char>(i * 7);
  }
  ASSERT_TRUE(util::write_private_file_atomic(dir_ / "bin", binary).has_value());
  EXPECT_EQ(util::read_file(dir_ / "bin").value(), binary);
  // On Linux a folder can be opened read-only and fails only at the read, so checking the open
  // alone would not catch this.
  EXPECT_FALSE(util::read_file(dir_).has_value());
}

// More than a pipe holds, so the write comes back short at least once.
TEST(UtilWriteAll, ContinuesAfterShortWritesAndReportsFailures) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string data(1 << 20, 'z');
  std::string received;
  // The pipe has to be drained while write_all runs: with 1048576 bytes and no reader, a blocking
  // write would wait forever.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) {
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  const auto written = util::write_all(p[1], data);
  ::close(p[1]);
  // The reader leaves its loop when read returns 0, which needs the write end closed first;
  // joining before that close would hang.
  reader.join();
  ::close(p[0]);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(received, data);

  // p[1] is now just the number of a closed descriptor, so the system refuses the write.
  const auto closed = util::write_all(p[1], "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
  // Empty data succeeds even on the closed descriptor, as there is nothing to write.
  EXPECT_TRUE(util::write_all(p[1], ""));
}

} // namespace
