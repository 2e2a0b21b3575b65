#include "util/process.h"

#include "test_support/read_all.h"

#include "test_support/eventually.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::read_all;

// The child sees its three streams and nothing else of ours, and leads its own process group.
TEST(UtilProcess, ChildGetsOnlyItsStreamsAndItsOwnGroup) {
  // A descriptor without close-on-exec, as a careless library might leave one. Its number is
  // high so that no descriptor the shell opens for itself (a pipe for `ls | sort` takes the
  // lowest free ones) can be mistaken for it.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int leaked = ::fcntl(opened, F_DUPFD, 150);
  ::close(opened);
  ASSERT_GE(leaked, 150);
  const std::string script =
      "read line; echo \"$line\"; ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo; "
      "cut -d' ' -f5 /proc/$$/stat; echo $$; echo oops >&2";
  auto child = util::spawn_piped({"/bin/sh", "-c", script});
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_EQ(::write(child->stdin_fd.get(), "hello\n", 6), 6);
  child->stdin_fd.reset();
  const std::string out = read_all(child->stdout_fd.get());
  const std::string err = read_all(child->stderr_fd.get());
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(err, "oops\n");
  // Lines: the echoed input, the shell's descriptors (ls may add one of its own for the folder
  // it reads, but never ours), the process group, the shell's pid.
  const auto first = out.find('\n');
  EXPECT_EQ(out.substr(0, first), "hello");
  const auto second = out.find('\n', first + 1);
  EXPECT_EQ(out.substr(first + 1, second - first - 1).rfind("0 1 2 ", 0), 0u) << out;
  EXPECT_EQ(out.find(" " + std::to_string(leaked) + " ", first), std::string::npos) << out;
  const auto third = out.find('\n', second + 1);
  const std::string pgid = out.substr(second + 1, third - second - 1);
  const std::string pid = out.substr(third + 1, out.find('\n', third + 1) - third - 1);
  EXPECT_EQ(pgid, std::to_string(child->pid));
  EXPECT_EQ(pid, std::to_string(child->pid));
}

TEST(UtilProcess, EnvironmentOverridesReplaceInPlaceAndAppendNewNames) {
  ::setenv("UTIL_PROCESS_A", "old", 1);
  ::unsetenv("UTIL_PROCESS_B");
  const auto env = util::environment_with(
      {{"UTIL_PROCESS_B", "new"}, {"UTIL_PROCESS_A", "first"}, {"UTIL_PROCESS_A", "second"}});
  std::vector<std::string> ours;
  for (const auto& e : env)
    if (e.starts_with("UTIL_PROCESS_"))
      ours.push_back(e);
  // A keeps its inherited place with the last value given; B is new and comes last.
  EXPECT_EQ(ours, (std::vector<std::string>{"UTIL_PROCESS_A=second", "UTIL_PROCESS_B=new"}));
  EXPECT_EQ(env.back(), "UTIL_PROCESS_B=new");
  ::unsetenv("UTIL_PROCESS_A");
}

// A child outlives the thread that started it but not the process: a process killed without the
// chance to stop its children must not leave them running.
TEST(UtilProcess, ChildDiesWithItsParentProcessNotWithTheSpawningThread) {
  // Orphans come to this process, so it can see how the grandchild ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  int go[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::close(report[0]);
    ::close(go[1]);
    pid_t pid = -1;
    std::thread([&pid] {
      auto child = util::spawn_piped({"sleep", "60"});
      pid = child ? child->pid : -1;
    }).join();
    // The spawning thread is gone: the child must still run.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) != 0)
      pid = -1;
    (void)!::write(report[1], &pid, sizeof pid);
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(go[0]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  EXPECT_GT(grandchild, 0) << "the child did not start or did not outlive its thread";
  // The middle process ends the hard way, as a killed server would.
  ::kill(middle, SIGKILL);
  ::close(go[1]);
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
  if (grandchild > 0) {
    int status = 0;
    EXPECT_TRUE(test_support::eventually(
        [&] { return ::waitpid(grandchild, &status, WNOHANG) == grandchild; }));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(UtilProcess, MissingProgramIsAnError) {
  auto child = util::spawn_piped({"/nonexistent/program"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
  auto unnamed = util::spawn_piped({"varo-no-such-program-on-path"});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), std::errc::no_such_file_or_directory);
  // Found but not runnable: the exec's own failure comes back from the child.
  auto directory = util::spawn_piped({"/"});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), std::errc::permission_denied);
  EXPECT_FALSE(util::spawn_piped({}));
}

} // namespace
