// Tests that need a second process: a writer killed in the middle of a burst, and an opener
// without write access to the data folder.

#include "fixtures.h"
#include "server/db/sync_db.h"
#include "test_support/temp_dir.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

extern char** environ;

namespace {

using server::db::SyncDb;
using server::db::test::RawDb;
using server::db::test::TempDir;

// The user the opener runs as when the tests run as root, which ignores folder permissions.
constexpr uid_t kNobody = 65534;

// Whether `user` may enter every folder on the way to each path and run or enter the path
// itself, asked in a child that has become that user.
bool reachable_by(uid_t user, const std::vector<std::filesystem::path>& paths) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
      ::_exit(2);
    }
    for (const auto& path : paths) {
      if (::access(path.c_str(), X_OK) != 0) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A copy of the helper that another user can run: the build folder may sit below a folder
// only its owner may enter (a clone in a private home folder, or in a `mktemp -d` folder).
class ReachableHelper {
public:
  ReachableHelper() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(dir_.path(), fs::perms(0755), ec);
    if (!ec) {
      fs::copy_file(DB_TEST_HELPER, path_, ec);
    }
    if (!ec) {
      fs::permissions(path_, fs::perms(0755), ec);
    }
    copied_ = !ec;
  }
  [[nodiscard]] bool copied() const { return copied_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
  test_support::TempDir dir_{"varo-db-helper"};
  std::filesystem::path path_ = dir_ / "db_test_helper";
  bool copied_ = false;
};

// Runs the helper with its standard output on a pipe; optionally as another user first.
struct Child {
  pid_t pid = -1;
  int out = -1;

  static Child start(std::vector<std::string> args, std::optional<uid_t> as_user = std::nullopt,
                     const std::filesystem::path& helper = DB_TEST_HELPER) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::vector<char*> argv;
    args.insert(args.begin(), helper.string());
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    Child child;
    child.out = fds[0];
    if (!as_user) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
      EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
      posix_spawn_file_actions_destroy(&actions);
    } else {
      child.pid = ::fork();
      if (child.pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(*as_user) != 0 || ::setuid(*as_user) != 0) {
          ::_exit(3);
        }
        ::execv(argv[0], argv.data());
        ::_exit(4);
      }
    }
    ::close(fds[1]);
    return child;
  }

  // Reads whole lines until `want` have arrived or the pipe ends.
  std::vector<std::string> read_lines(std::size_t want = SIZE_MAX) {
    std::vector<std::string> lines;
    while (lines.size() < want) {
      char c;
      ssize_t n = ::read(out, &c, 1);
      if (n <= 0) {
        break;
      }
      if (c == '\n') {
        lines.push_back(std::move(pending));
        pending.clear();
      } else {
        pending += c;
      }
    }
    return lines;
  }

  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    return status;
  }

  std::string pending;
};

TEST(DbProcessTest, EveryAcknowledgedInsertSurvivesAKilledWriter) {
  TempDir tmp;
  auto path = tmp / "varo.db";
  {
    auto db = SyncDb::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->create_session("s", "demo", "/w", "/w", "[]"));
  }

  auto child = Child::start({"burst", path.string(), "s", "1000000"});
  auto acknowledged = child.read_lines(100);
  ASSERT_EQ(acknowledged.size(), 100u) << "writer stopped early";
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  // Lines already in the pipe were acknowledged before the kill landed.
  for (auto& line : child.read_lines()) {
    acknowledged.push_back(std::move(line));
  }
  int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended on its own";
  for (const auto& line : acknowledged) {
    ASSERT_EQ(line.rfind("m", 0), 0u) << line;
  }

  auto db = SyncDb::open(path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto messages = (*db)->get_messages("s");
  ASSERT_TRUE(messages);
  std::set<std::string> stored;
  for (const auto& m : *messages) {
    stored.insert(m.id);
  }
  for (const auto& id : acknowledged) {
    EXPECT_TRUE(stored.contains(id)) << id;
  }
  // At most the one insert in flight when the kill landed may be there unacknowledged.
  EXPECT_LE(stored.size(), acknowledged.size() + 1);
  RawDb raw(path);
  EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
}

TEST(DbProcessTest, ReadOnlyDataFolderIsADatabaseError) {
  TempDir tmp;
  auto home = tmp / "home";
  std::filesystem::create_directory(home);
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(home, std::filesystem::perms(0555));

  // Root ignores folder permissions, so the opener runs as an unprivileged user there, from a
  // copy of the helper that user can reach.
  std::optional<uid_t> as_user;
  ReachableHelper helper;
  std::filesystem::path program = DB_TEST_HELPER;
  if (::geteuid() == 0) {
    as_user = kNobody;
    if (!helper.copied() || !reachable_by(kNobody, {helper.path(), home})) {
      GTEST_SKIP() << "user " << kNobody << " cannot reach a copy of the helper in "
                   << helper.path().parent_path() << " or the data folder " << home
                   << "; set TMPDIR to a folder every user may enter";
    }
    program = helper.path();
  }
  auto child = Child::start({"open", (home / "varo.db").string()}, as_user, program);
  auto lines = child.read_lines();
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 1) << (lines.empty() ? "" : lines.front());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.front(), "database error: unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(home / "varo.db"));
}

} // namespace
