/*
 * Checks how the server takes over the PATH of the user's login shell: two path lists are merged,
 * the path is cut out of marked shell output, the shell is run under a time limit, and the process
 * environment is updated. The shells that run successfully are small scripts in a temporary
 * directory, so no result depends on a real user profile. SHELL and PATH belong to the whole
 * process, so a test that depends on them sets them first. Log captures are opened before the call
 * they observe.
 */
#include "server/startup/login_path.h"

#include "log/log.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace std::chrono_literals;

// A stand-in login shell: `body` runs with the probe command in "$2".
std::string fake_shell(const test_support::TempDir& dir, const std::string& name,
                       const std::string& body) {
  const auto path = dir / name;
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(MergePaths, LoginFirstWithoutEmptyOrRepeatedEntries) {
  struct Case {
    const char* login;
    const char* current;
    const char* merged;
  };
  // Order comes from the first appearance: for "/a" and "/b:/a:/c" the login entry leads, then /b
  // and /c follow and the second /a is dropped. Empty entries vanish, even at the ends.
  const Case cases[] = {
      {"/opt/homebrew/bin:/usr/bin", "/usr/bin:/bin", "/opt/homebrew/bin:/usr/bin:/bin"},
      {"/usr/bin", "/usr/bin::/usr/bin", "/usr/bin"},
      {"/a:/b", "/a:/b", "/a:/b"},
      {"::/a::", "", "/a"},
      {"/a", "/b:/a:/c", "/a:/b:/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::startup::merge_paths(c.login, c.current), c.merged)
        << c.login << " + " << c.current;
  }
}

TEST(ExtractMarkedPath, TakesTheTextBetweenTheFirstMarkers) {
  EXPECT_EQ(
      server::startup::extract_marked_path("motd\n__VARO_PATH_START__/a:/b__VARO_PATH_END__bye"),
      "/a:/b");
  // An end marker ahead of the start marker is skipped, and the spaces around the path are kept.
  EXPECT_EQ(server::startup::extract_marked_path(
                "__VARO_PATH_END____VARO_PATH_START__ /x __VARO_PATH_END__"),
            " /x ");
  // Markers with nothing between them count as no path, not as an empty one.
  EXPECT_EQ(server::startup::extract_marked_path("__VARO_PATH_START____VARO_PATH_END__"),
            std::nullopt);
  EXPECT_EQ(server::startup::extract_marked_path("__VARO_PATH_START__/a"), std::nullopt);
  EXPECT_EQ(server::startup::extract_marked_path("/a__VARO_PATH_END__"), std::nullopt);
}

TEST(ProbeLoginShell, OutcomesOfTheShell) {
  test_support::TempDir dir("varo-shell");
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> path;
    const char* warning;
  };
  // A path needs both a clean exit and marked output: "exit 1" prints valid markers and still
  // yields nothing. That script runs the probe without exec so that it survives to return its own
  // status. With exec, sleep takes the place of the shell, so no extra child is left holding the
  // output pipe.
  const std::vector<Case> cases = {
      {"noisy profile", "echo welcome; PATH=/opt/x/bin:/usr/bin exec /bin/sh -c \"$2\"",
       "/opt/x/bin:/usr/bin", nullptr},
      // More than a pipe holds before the probe: read while waiting, or the shell never ends.
      {"chatty profile",
       "head -c 300000 /dev/zero | tr '\\0' 'x'; PATH=/opt/y/bin exec /bin/sh -c \"$2\"",
       "/opt/y/bin", nullptr},
      {"exit 1 after the markers", "PATH=/opt/z /bin/sh -c \"$2\"; exit 1", std::nullopt,
       "login shell did not yield a PATH; keeping inherited PATH"},
      {"killed by a signal", "kill -9 $$", std::nullopt,
       "login shell did not yield a PATH; keeping inherited PATH"},
      {"hangs", "exec sleep 30", std::nullopt,
       "login shell did not yield a PATH; keeping inherited PATH"},
      {"no markers", "echo nothing", std::nullopt,
       "login shell output contained no PATH; keeping inherited PATH"},
      {"not UTF-8", "printf '__VARO_PATH_START__/a\\377__VARO_PATH_END__'", std::nullopt,
       "login shell output contained no PATH; keeping inherited PATH"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto capture = logging::capture_for_tests();
    // The counter gives each case its own script file, sh0, sh1 and so on.
    const auto shell = fake_shell(dir, "sh" + std::to_string(n++), c.body);
    const auto start = std::chrono::steady_clock::now();
    auto got = server::startup::probe_login_shell_path({.shell = shell, .limit = 2s, .poll = 5ms});
    EXPECT_EQ(got, c.path) << c.name;
    // The hanging shell would sleep for 30 s and the limit is 2 s, so staying under 10 s shows the
    // limit took effect, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    if (c.warning) {
      EXPECT_GT(capture->count(c.warning), 0u) << c.name;
    }
  }
}

TEST(ProbeLoginShell, MissingShellIsASpawnWarning) {
  auto capture = logging::capture_for_tests();
  EXPECT_EQ(server::startup::probe_login_shell_path({.shell = "/nonexistent/shell"}), std::nullopt);
  EXPECT_GT(capture->count("failed to spawn login shell for PATH resolution"), 0u);
}

// A SHELL of only blanks is treated like an unset one, and both lead to the same executable
// fallback. A value with a space inside is returned whole, not split into a command and arguments.
TEST(LoginShell, FallsBackWithoutSHELL) {
  ::setenv("SHELL", "  ", 1);
  const auto shell = server::startup::login_shell();
  EXPECT_EQ(::access(shell.c_str(), X_OK), 0) << shell;
  ::unsetenv("SHELL");
  EXPECT_EQ(server::startup::login_shell(), shell);
  ::setenv("SHELL", "/bin/custom sh", 1);
  EXPECT_EQ(server::startup::login_shell(), "/bin/custom sh");
}

TEST(AdoptLoginShellPath, MergesIntoTheProcessPath) {
  test_support::TempDir dir("varo-adopt");
  ::setenv("SHELL",
           fake_shell(dir, "sh", "PATH=/opt/homebrew/bin:/usr/bin exec /bin/sh -c \"$2\"").c_str(),
           1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  {
    auto capture = logging::capture_for_tests();
    server::startup::adopt_login_shell_path();
    EXPECT_STREQ(std::getenv("PATH"), "/opt/homebrew/bin:/usr/bin:/bin");
    EXPECT_GT(capture->count("adopted login shell PATH"), 0u);
  }
  {
    // Nothing new: nothing set, nothing logged.
    auto capture = logging::capture_for_tests();
    // The process PATH now starts with both login entries, so merging again gives the same text.
    server::startup::adopt_login_shell_path();
    EXPECT_STREQ(std::getenv("PATH"), "/opt/homebrew/bin:/usr/bin:/bin");
    EXPECT_EQ(capture->count("adopted login shell PATH"), 0u);
  }
}

} // namespace
