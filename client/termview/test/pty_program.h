// A program on a fresh pseudo-terminal, its output pumped into a sink until a condition holds.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include <QByteArray>

namespace client::termview::test {

class PtyProgram {
public:
  // argv[0] is the program's path; the environment is a fixed, small one.
  PtyProgram(std::vector<const char*> argv, int cols, int rows) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      const char* env[] = {"PS1=$ ",       "TERM=xterm-256color", "PATH=/usr/bin:/bin",
                           "LANG=C.UTF-8", "HOME=/tmp",           nullptr};
      argv.push_back(nullptr);
      ::execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(env));
      ::_exit(127);
    }
  }
  ~PtyProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
      ::close(master_);
    }
  }
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0 && master_ >= 0; }

  void send(const QByteArray& bytes) {
    for (qsizetype done = 0; done < bytes.size();) {
      const ssize_t n =
          ::write(master_, bytes.constData() + done, std::size_t(bytes.size() - done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      done += n;
    }
  }

  void resize(int cols, int rows) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(master_, TIOCSWINSZ, &size);
  }

  // Feeds output to `sink` (and runs `idle` between reads) until `done` holds; false when the
  // patience, a safety net against a hang, ran out or the program went away.
  bool pumpUntil(const std::function<void(std::string_view)>& sink,
                 const std::function<bool()>& done, const std::function<void()>& idle = {},
                 std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (idle) {
        idle();
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      pollfd fd{master_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, 20);
      if (ready < 0 && errno != EINTR) {
        return false;
      }
      if (ready <= 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) {
        return done();
      }
      sink(std::string_view(buffer, std::size_t(n)));
    }
    return true;
  }

private:
  int master_ = -1;
  pid_t pid_ = -1;
};

} // namespace client::termview::test
