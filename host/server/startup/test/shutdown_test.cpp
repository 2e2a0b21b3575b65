/*
 * Checks process lookup, the watch on a parent process and the wait for a stop signal, using real
 * forked children and real signals sent to the test process itself. The waits run on a second
 * thread through the runtime, so the test can first see that they are still pending and then
 * trigger their end.
 */
#include "server/startup/shutdown.h"

#include "log/log.h"
#include "rt/runtime.h"
#include "test_support/eventually.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A child that lives until `release` is called.
struct Child {
  // The child blocks in read until the pipe reports end of file, which happens once its last write
  // end is closed. The child therefore closes its own copy of the write end first; otherwise it
  // would keep itself waiting.
  Child() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      char c;
      (void)!::read(fds[0], &c, 1);
      ::_exit(0);
    }
    ::close(fds[0]);
    release_fd = fds[1];
  }
  void release() {
    if (release_fd >= 0) {
      ::close(release_fd);
      // Marks the descriptor as closed, so the destructor can call release again without closing a
      // reused number.
      release_fd = -1;
    }
  }
  ~Child() {
    // Must come before waitpid, which would otherwise wait forever for a child still blocked in
    // read.
    release();
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  int release_fd = -1;
};

// Waiting for the child removes it from the process table, so its pid no longer names a process
// unless the system hands the number out again.
std::uint32_t reaped_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

TEST(ProcessExists, LiveDeadAndNonsense) {
  EXPECT_TRUE(server::startup::process_exists(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(server::startup::process_exists(reaped_pid()));
  // Values that kill(2) would read as a process group or as every process.
  EXPECT_FALSE(server::startup::process_exists(0));
  // As a signed 32-bit pid this is -1, which kill(2) takes as every process it may signal.
  EXPECT_FALSE(server::startup::process_exists(0xFFFFFFFFu));
  EXPECT_GT(server::startup::max_pid(), 1u);
}

TEST(ParentWatch, NoticesAParentThatEnds) {
  rt::Runtime runtime;
  Child parent;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    runtime.block_on(server::startup::wait_for_parent_exit(static_cast<std::uint32_t>(parent.pid)));
    done = true;
  });
  std::this_thread::sleep_for(50ms); // the watch is set up and still waiting
  EXPECT_FALSE(done);
  // The child is not reaped until the end of the test, so it stays a zombie here. The watch must
  // count that as ended, although kill(pid, 0) still succeeds for a zombie.
  parent.release();
  EXPECT_TRUE(test_support::eventually([&] { return done.load(); }));
  waiter.join();
}

TEST(ParentWatch, AGoneParentEndsTheWaitAtOnce) {
  rt::Runtime runtime;
  auto capture = logging::capture_for_tests();
  runtime.block_on(server::startup::shutdown_signal(reaped_pid()));
  EXPECT_GT(capture->count("parent process exited; shutting down server"), 0u);
}

TEST(ShutdownSignal, StopSignalsAreTakenAndThenAbsorbed) {
  rt::Runtime runtime;
  // The first run installs the listeners; a gone parent ends it at once.
  runtime.block_on(server::startup::shutdown_signal(reaped_pid()));

  const std::pair<int, const char*> signals[] = {
      {SIGTERM, "received SIGTERM; shutting down server"},
      {SIGINT, "received Ctrl-C; shutting down server"},
      {SIGHUP, "received SIGHUP; shutting down server"},
  };
  for (const auto& [signo, line] : signals) {
    auto capture = logging::capture_for_tests();
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      // Without a parent to watch, only a signal can end this wait.
      runtime.block_on(server::startup::shutdown_signal(std::nullopt));
      done = true;
    });
    std::this_thread::sleep_for(50ms);
    // Still waiting here also shows that the signal of the previous round was used up.
    EXPECT_FALSE(done);
    ::kill(::getpid(), signo);
    EXPECT_TRUE(test_support::eventually([&] { return done.load(); }));
    waiter.join();
    EXPECT_GT(capture->count(line), 0u);
  }
  // Nobody waits now: a further signal must not end the process.
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGHUP);
  std::this_thread::sleep_for(20ms);
  // Reaching this point is the result: the default action of any of the three signals would have
  // ended the process.
  SUCCEED();
}

} // namespace
