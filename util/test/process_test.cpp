#include "util/process.h"

#include "test_support/read_all.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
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

TEST(UtilProcess, MissingProgramIsAnError) {
  auto child = util::spawn_piped({"/nonexistent/program"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(util::spawn_piped({}));
}

} // namespace
