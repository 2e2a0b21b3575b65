// A served varo-cli seen from outside, for the tests that start the real binary: its standard
// output through a pipe, its standard error in a file, its exit.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "text.h"
#include "util/files.h"

namespace cli::test {

// One running varo-cli: standard output through a pipe, standard error into a file.
class Running {
public:
  Running(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::filesystem::path& err_path)
      : err_path_(err_path) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> argv_s{VARO_CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto env_s = env_entries(env);
    auto argv_p = c_strings(argv_s);
    auto env_p = c_strings(env_s);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(fds[1], 1);
      ::dup2(e, 2);
      ::execve(argv_p[0], argv_p.data(), env_p.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_fd_ = fds[0];
  }
  ~Running() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(60));
    }
    ::close(out_fd_);
  }

  // The next line of standard output; none at its end or after `patience`.
  std::optional<std::string>
  read_line(std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) {
        return std::nullopt;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string rest_of_output() {
    std::string all = buffer_;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_fd_, buf, sizeof buf)) > 0;) {
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }

  // The exit status (128 + signal for a signal); none when it did not end within `patience`.
  std::optional<int> wait_exit(std::chrono::milliseconds patience) {
    if (status_) {
      return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      int w = 0;
      if (::waitpid(pid_, &w, WNOHANG) == pid_) {
        status_ = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void signal(int signo) const { ::kill(pid_, signo); }
  pid_t pid() const { return pid_; }
  std::string err() const { return util::read_file(err_path_).value_or(""); }

private:
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

} // namespace cli::test
