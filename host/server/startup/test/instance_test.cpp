/*
 * Tests the lock that lets one server at a time use a data folder, and the parsing of listen
 * addresses. The lock tests point VARO_HOME into a temporary folder and take the lock both in this
 * process and in a forked child, which inherits that setting.
 */
#include "server/startup/instance.h"

#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace {

class Lock : public testing::Test {
protected:
  // Neither a nor b exists yet, so taking the lock has to create the data folder as well.
  void SetUp() override { ::setenv("VARO_HOME", (dir_.path() / "a" / "b").c_str(), 1); }
  test_support::TempDir dir_{"varo-lock"};
};

// Whether a separate process could take the lock now (flock locks belong to open files, so a
// second open in this process would conflict too, but a child shows it the way a second server
// sees it).
bool child_can_lock() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The exit code carries the result: 0 for lock taken, 1 for held elsewhere, 2 for an error.
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    auto r = server::startup::try_acquire_server_lock();
    ::_exit(!r ? 2 : std::holds_alternative<server::startup::ServerLock>(*r) ? 0 : 1);
  }
  // The child also inherits the descriptor of a lock held here, and a flock lasts until its last
  // copy is closed. Waiting for the child to end lets a later reset in the parent really release
  // it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Lock, OneHolderAtATimeReleasedOnClose) {
  auto first = server::startup::try_acquire_server_lock();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<server::startup::ServerLock>(*first));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "a" / "b" / "server.lock"));
  EXPECT_FALSE(child_can_lock());
  std::get<server::startup::ServerLock>(*first).fd.reset();
  EXPECT_TRUE(child_can_lock());
}

// The text names the folder or file, and the system's reason; nothing repeats it as a cause.
TEST_F(Lock, UnusableDataFolderOrLockFileIsAnIoErrorNamingIt) {
  const auto data = dir_.path() / "a" / "b";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string text;
  };
  const Case cases[] = {
      {"a file where the data folder's parent should be",
       [&] { std::ofstream(dir_.path() / "a") << "x"; },
       "io error: create " + data.string() + ": " +
           std::make_error_code(std::errc::not_a_directory).message()},
      {"a folder where the lock file should be",
       [&] { std::filesystem::create_directories(data / "server.lock"); },
       "io error: create " + (data / "server.lock").string() + ": " +
           std::make_error_code(std::errc::is_a_directory).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a plain file at a, which would stop the second from creating its
    // folders beneath it.
    std::filesystem::remove_all(dir_.path() / "a");
    c.spoil();
    auto r = server::startup::try_acquire_server_lock();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), server::ServerError::Kind::Io);
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_TRUE(r.error().causes().empty());
  }
}

// IPv6 is accepted only in brackets and IPv4 only without them. Nothing is trimmed or looked up,
// so a trailing space and localhost both fail, and the long loopback form is shortened to ::1.
TEST(SocketAddress, ParsesLiteralsOnly) {
  struct Case {
    const char* host;
    bool ok;
    const char* ip;
  };
  const Case cases[] = {
      {"0.0.0.0", true, "0.0.0.0"},
      {"127.0.0.1", true, "127.0.0.1"},
      {"[::]", true, "::"},
      {"[::1]", true, "::1"},
      {"[0:0:0:0:0:0:0:1]", true, "::1"},
      {"localhost", false, ""},
      {"::1", false, ""},
      {"", false, ""},
      {"1.2.3", false, ""},
      {"[1.2.3.4]", false, ""},
      {"[::1", false, ""},
      {"127.0.0.1 ", false, ""},
  };
  for (const auto& c : cases) {
    auto r = server::startup::parse_socket_address(c.host, 4000);
    // Stops the test on a mismatch, before the branches below read a value or an error that is not
    // there.
    ASSERT_EQ(r.has_value(), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(r->ip_text(), c.ip) << c.host;
      EXPECT_EQ(r->port(), 4000) << c.host;
      // A leading colon is enough to tell IPv6 here, since the expected IPv6 texts are :: and ::1;
      // a case such as fe80::1 would need another check.
      EXPECT_EQ(r->text(),
                c.ip[0] == ':' ? "[" + std::string(c.ip) + "]:4000" : std::string(c.ip) + ":4000");
    } else {
      EXPECT_NE(r.error().find(c.host), std::string::npos) << r.error();
    }
  }
}

} // namespace
