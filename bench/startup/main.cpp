// Time from exec to the ready line of `varo-cli serve` (demo registry, a fresh data folder each
// run) and the resident memory of the idle server, next to `varo-cli --help` in the same run.
//
//   build/bench/startup/bench_startup [runs]
#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The caller owns both members: it closes `out` and reaps `pid` with waitpid.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Runs `args` with stdout on a pipe and returns its read end. The parent closes its own copy of
// the write end, since otherwise read_line would never see end of file when the child exits
// without a newline.
Child spawn(const std::vector<std::string>& args, const fs::path& home) {
  int fds[2];
  if (::pipe(fds) != 0)
    std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (std::FILE* null = std::fopen("/dev/null", "w"))
      ::dup2(::fileno(null), 2);
    ::setenv("VARO_HOME", home.c_str(), 1);
    ::setenv("VARO_DEMO", "1", 1);
    ::setenv("SHELL", "/bin/sh", 1);
    // These pointers borrow from `args`, which stays alive until execv replaces the process image.
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads until the first newline (the ready line) or the end of output.
void read_line(int fd) {
  char c = 0;
  // End of file and a read error end the loop just as a newline does.
  while (::read(fd, &c, 1) == 1 && c != '\n') {
  }
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is 6 characters long; strtol skips the padding after it and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0)
      return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count yields the upper middle:
// 10 runs pick index 5, the sixth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1 run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const fs::path root =
      fs::temp_directory_path() / fmt::format("varo-bench-startup-{}", ::getpid());
  std::vector<double> help_ms, ready_ms, rss_mib;
  for (int i = 0; i < runs; ++i) {
    const fs::path home = root / std::to_string(i);
    fs::create_directories(home);

    auto start = Clock::now();
    Child help = spawn({VARO_CLI_PATH, "--help"}, home);
    read_line(help.out);
    ::close(help.out);
    ::waitpid(help.pid, nullptr, 0);
    // This time includes the child's exit, while the serve time below stops at the first line.
    help_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    start = Clock::now();
    Child serve =
        spawn({VARO_CLI_PATH, "serve", "--host", "127.0.0.1", "--port", "0", "--ready-json"}, home);
    read_line(serve.out);
    ready_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Idle: the banner is out and nothing is asked of it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Must be read before SIGTERM, while the process still has memory to report. 51200 KiB becomes
    // 50.0 MiB.
    rss_mib.push_back(static_cast<double>(rss_kib(serve.pid)) / 1024.0);
    ::kill(serve.pid, SIGTERM);
    ::close(serve.out);
    ::waitpid(serve.pid, nullptr, 0);
  }
  fs::remove_all(root);
  const double help = median(help_ms);
  const double ready = median(ready_ms);
  fmt::print("runs {}\n", runs);
  fmt::print("varo-cli --help        median {:8.1f} ms\n", help);
  fmt::print("serve to ready line    median {:8.1f} ms  ({:.1f}x --help)\n", ready,
             help > 0 ? ready / help : 0.0);
  fmt::print("idle serve RSS         median {:8.1f} MiB\n", median(rss_mib));
  return 0;
}
