// Tests that compare us with a real peer from npm (an SDK, a reference implementation): a shell
// runner, a one-time install into a cache folder under the build tree, and the skip when the
// peer cannot be had.
//
//   if (!test_support::have_tool("npm") || !test_support::have_tool("node"))
//     GTEST_SKIP() << test_support::peer_missing("npm and node are needed");
//   auto problem = test_support::npm_install_once(dir, {"pkg@1.2.3"}, {"node_modules/pkg"});
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct Command {
  int status = -1;
  std::string output; // standard output and standard error together
};

inline Command run_shell(const std::string& command) {
  Command out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p)
    return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
    out.output.append(buf.data(), n);
  out.status = ::pclose(p);
  return out;
}

inline bool have_tool(const char* tool) {
  return run_shell(std::string("command -v ") + tool + " >/dev/null").status == 0;
}

// The reason for skipping a test whose peer (a tool, an npm package) is missing. In CI (`CI=true`)
// a missing peer is a broken set-up rather than a reason to pass, so there it is also a failure,
// which gtest reports over the skip. A fatal one: after a skip in SetUp the body must not run.
inline std::string peer_missing(const std::string& why) {
  if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
    [&why] { FAIL() << why << " (CI=true: the set-up must provide it)"; }();
  }
  return why;
}

// Installs `packages` into `dir` unless every path of `installed` (relative to `dir`) exists,
// then copies `scripts` next to node_modules so that their imports resolve. Test processes run
// in parallel, so the first one installs under a lock and the others wait for it. The problem,
// if any.
inline std::optional<std::string>
npm_install_once(const std::filesystem::path& dir, const std::vector<std::string>& packages,
                 const std::vector<std::string>& installed,
                 const std::vector<std::filesystem::path>& scripts = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const int lock = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0)
      ::close(lock);
    return "cannot lock the npm cache " + dir.string();
  }
  std::optional<std::string> problem;
  bool present = true;
  for (const auto& path : installed)
    present = present && fs::exists(dir / path);
  if (!present) {
    std::string command =
        "npm install --prefix '" + dir.string() + "' --no-audit --no-fund --silent";
    for (const auto& p : packages)
      command += " " + p;
    if (auto r = run_shell(command); r.status != 0)
      problem = "npm install failed: " + r.output;
  }
  if (!problem) {
    for (const auto& script : scripts)
      fs::copy_file(script, dir / script.filename(), fs::copy_options::overwrite_existing);
  }
  ::close(lock);
  return problem;
}

} // namespace test_support
