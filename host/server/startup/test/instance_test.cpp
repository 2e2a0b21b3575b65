#include "server/startup/instance.h"

#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

class Lock : public testing::Test {
protected:
  void SetUp() override { ::setenv("VARO_HOME", (dir_.path() / "a" / "b").c_str(), 1); }
  test_support::TempDir dir_{"varo-lock"};
};

// Whether a separate process could take the lock now (flock locks belong to open files, so a
// second open in this process would conflict too, but a child shows it the way a second server
// sees it).
bool child_can_lock() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto r = server::startup::try_acquire_server_lock();
    ::_exit(!r ? 2 : std::holds_alternative<server::startup::ServerLock>(*r) ? 0 : 1);
  }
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

TEST_F(Lock, UnusableDataFolderIsAnIoError) {
  // A file where the data folder's parent should be.
  std::ofstream(dir_.path() / "a") << "x";
  auto r = server::startup::try_acquire_server_lock();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), server::ServerError::Kind::Io);
}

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
    ASSERT_EQ(r.has_value(), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(r->ip_text(), c.ip) << c.host;
      EXPECT_EQ(r->port(), 4000) << c.host;
    } else {
      EXPECT_NE(r.error().find(c.host), std::string::npos) << r.error();
    }
  }
}

} // namespace
