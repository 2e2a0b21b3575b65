// Agent child processes: environment, descriptors, exit status and the shutdown ladder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "acp/protocol/process.h"
#include "rt/runtime.h"
#include "test_support/read_all.h"

namespace acp::protocol {
namespace {

using namespace std::chrono_literals;

// Everything the child wrote to its standard output, until it closes it; the descriptor is ours.
std::string read_all(int fd) {
  std::string out = test_support::read_all(fd);
  ::close(fd);
  return out;
}

ProcessSpec sh(std::string script) {
  return {.command = "/bin/sh", .args = {"-c", std::move(script)}};
}

TEST(AcpProcess, EnvironmentIsInheritedWithOverrides) {
  rt::Runtime runtime({.workers = 2});
  ::setenv("ACP_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("ACP_PROCESS_TEST_OVERRIDE", "old", 1);
  auto spec =
      sh("echo \"$ACP_PROCESS_TEST_KEEP $ACP_PROCESS_TEST_OVERRIDE $ACP_PROCESS_TEST_NEW\"");
  spec.env = {{"ACP_PROCESS_TEST_OVERRIDE", "new"}, {"ACP_PROCESS_TEST_NEW", "added"}};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(child->take_stdout()), "kept new added\n");
  EXPECT_EQ(runtime.block_on(child->wait()), (ExitStatus{0, std::nullopt}));
}

TEST(AcpProcess, OnlyTheThreePipesReachTheChild) {
  rt::Runtime runtime({.workers = 2});
  int leaked = ::open("/dev/null", O_RDONLY); // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  auto child = ChildProcess::spawn(sh("ls /proc/self/fd | sort -n | tr '\\n' ' '"));
  ::close(leaked);
  ASSERT_TRUE(child);
  // 0-2 and the descriptor ls opens to list the folder.
  EXPECT_EQ(read_all(child->take_stdout()), "0 1 2 3 ");
  (void)runtime.block_on(child->wait());
}

TEST(AcpProcess, ShutdownClimbsOnlyAsFarAsNeeded) {
  // Only the steps a case must climb past are short: a busy machine must not make a process that
  // ends in time look as if it needed the next step.
  constexpr auto kLong = 20s;
  struct Case {
    const char* name;
    std::string script;
    ShutdownTimings timings;
    ExitStatus expected;
  };
  const std::vector<Case> cases = {
      {"ends when its input closes",
       "cat >/dev/null; exit 4",
       {.after_close = kLong, .after_term = kLong},
       {4, std::nullopt}},
      {"needs SIGTERM",
       "exec 0</dev/null; exec sleep 100",
       {.after_close = 100ms, .after_term = kLong},
       {std::nullopt, SIGTERM}},
      {"ignores SIGTERM",
       "trap '' TERM; exec 0</dev/null; while :; do sleep 0.02; done",
       {.after_close = 100ms, .after_term = 100ms},
       {std::nullopt, SIGKILL}},
      {"already gone", "exit 0", {.after_close = kLong, .after_term = kLong}, {0, std::nullopt}},
  };
  rt::Runtime runtime({.workers = 2});
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(sh(c.script));
    ASSERT_TRUE(child) << c.name;
    if (c.expected.code == 0)
      (void)runtime.block_on(child->wait());
    auto status = runtime.block_on(child->shutdown(c.timings));
    EXPECT_EQ(status, c.expected) << c.name << ": " << status.to_string();
    // A second shutdown reports the same end.
    EXPECT_EQ(runtime.block_on(child->shutdown()), status) << c.name;
  }
}

TEST(AcpProcess, StartFailureNamesTheCommand) {
  auto child = ChildProcess::spawn({.command = "/nonexistent/agent"});
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().to_string().find("failed to spawn agent process `/nonexistent/agent`"),
            std::string::npos)
      << child.error().to_string();
}

} // namespace
} // namespace acp::protocol
