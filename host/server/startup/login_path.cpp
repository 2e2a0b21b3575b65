/*
 * Runs the user's shell once as an interactive login shell, has it print its PATH between two
 * markers, and puts those entries ahead of the inherited ones. adopt_login_shell_path drives the
 * steps: login_shell picks the program, probe_login_shell_path starts it through spawn_shell and
 * collects its output until it exits or the time limit passes, and extract_marked_path cuts the
 * value out of whatever else the profile printed. merge_paths then joins the two lists. A probe
 * that fails logs a warning and returns none, which leaves the environment untouched.
 */
#include "server/startup/login_path.h"

#include "log/log.h"
#include "server/startup/log_target.h"
#include "util/env.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <set>
#include <vector>

namespace server::startup {

namespace {

// A profile may print greetings into the same pipe, so the value is fenced by text unlikely to
// occur there.
constexpr std::string_view kStart = "__VARO_PATH_START__";
constexpr std::string_view kEnd = "__VARO_PATH_END__";

// The single quotes keep the format literal, and the double quotes pass PATH as one argument, so
// spaces or percent signs in it are printed unchanged.
std::string probe_command() {
  return "printf '" + std::string(kStart) + "%s" + std::string(kEnd) + "' \"$PATH\"";
}

// The range '\t' to '\r' covers ASCII 9 to 13, which are tab, newline, vertical tab, form feed and
// carriage return. An empty string counts as blank too.
bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && (c < '\t' || c > '\r')) {
      return false;
    }
  }
  return true;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) {
    return "exit status: " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "signal: " + std::to_string(WTERMSIG(status));
  }
  return "status " + std::to_string(status);
}

// A started shell that has not been reaped: the receiver owes a waitpid for pid, while out closes
// itself.
struct Spawned {
  pid_t pid = -1;
  util::UniqueFd out;
};

// Standard input and error the null device, standard output a pipe, a session of its own so the
// shell has no controlling terminal to read from or stop on.
std::expected<Spawned, int> spawn_shell(const std::string& shell) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  util::UniqueFd read_end(fds[0]);
  util::UniqueFd write_end(fds[1]);
  // Reports exec or setsid failure from the child.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  util::UniqueFd err_read(err_pipe[0]);
  util::UniqueFd err_write(err_pipe[1]);
  const std::string command = probe_command();
  std::vector<char*> argv{const_cast<char*>(shell.c_str()), const_cast<char*>("-ilc"),
                          const_cast<char*>(command.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(errno);
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(err_write.get(), &e, sizeof e);
      ::_exit(127);
    };
    // Blocked signals and ignored dispositions survive exec, so the shell is given an empty mask
    // and the default SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::setsid() < 0) {
      fail(errno);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    // Descriptors made by dup2 do not inherit O_CLOEXEC, so 0, 1 and 2 stay open through exec
    // while the original pipe ends close.
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(write_end.get(), 1) < 0 ||
        ::dup2(null_fd, 2) < 0) {
      fail(errno);
    }
    ::execv(shell.c_str(), argv.data());
    fail(errno);
  }
  // The parent must drop its write ends first. While it held one, that pipe could not reach end of
  // file, and the read below would block forever after a successful exec.
  write_end.reset();
  err_write.reset();
  int child_err = 0;
  ssize_t n = 0;
  do {
    n = ::read(err_read.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  // A successful exec closes the child's end of this pipe and the read returns 0. A whole int is
  // the child's errno, and that child is reaped here so it does not stay a zombie.
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_err);
  }
  return Spawned{pid, std::move(read_end)};
}

} // namespace

std::string login_shell() {
  // SHELL is not tested for being executable; a bad value surfaces later as a spawn error.
  if (auto shell = util::env_var("SHELL"); shell && !blank(*shell)) {
    return *shell;
  }
  // No SHELL: the password database knows the user's shell; /bin/sh exists everywhere.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the user has no entry, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && !blank(found->pw_shell) &&
      ::access(found->pw_shell, X_OK) == 0) {
    return found->pw_shell;
  }
  return "/bin/sh";
}

std::optional<std::string> extract_marked_path(std::string_view output) {
  const auto start = output.find(kStart);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  // With "hi" printed before the start marker, start is 2 and from is 21; for a PATH of /bin, end
  // is 25 and four characters are taken.
  const auto from = start + kStart.size();
  const auto end = output.find(kEnd, from);
  if (end == std::string_view::npos || end == from) {
    return std::nullopt;
  }
  return std::string(output.substr(from, end - from));
}

std::string merge_paths(std::string_view login, std::string_view current) {
  std::set<std::string_view> seen;
  std::string out;
  for (auto source : {login, current}) {
    std::size_t pos = 0;
    // pos equals the size after a trailing colon or for an empty source. That round sees an empty
    // entry, finds no colon and ends.
    while (pos <= source.size()) {
      const auto colon = source.find(':', pos);
      const auto entry = source.substr(pos, colon == std::string_view::npos ? std::string_view::npos
                                                                            : colon - pos);
      // The first occurrence fixes an entry's place: "/a:/b" merged with "/b::/c" gives
      // "/a:/b:/c".
      if (!entry.empty() && seen.insert(entry).second) {
        if (!out.empty()) {
          out += ':';
        }
        out += entry;
      }
      if (colon == std::string_view::npos) {
        break;
      }
      pos = colon + 1;
    }
  }
  return out;
}

std::optional<std::string> probe_login_shell_path(const ShellProbe& probe) {
  auto spawned = spawn_shell(probe.shell);
  if (!spawned) {
    LOG_WARN(kTarget, "failed to spawn login shell for PATH resolution",
             {{"shell", probe.shell}, {"error", logging::display(errno_text(spawned.error()))}});
    return std::nullopt;
  }
  const pid_t pid = spawned->pid;
  const int out_fd = spawned->out.get();
  ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);

  // The output is drained while waiting: a chatty profile would otherwise fill the pipe, block,
  // and never reach the probe.
  std::string output;
  bool eof = false;
  // Reads until the pipe is empty or closed. Only a result of 0 sets eof; a negative one, such as
  // EAGAIN, returns and leaves the rest to a later call.
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        eof = true;
      }
      return;
    }
  };

  const auto deadline = std::chrono::steady_clock::now() + probe.limit;
  std::string other;
  bool exited_ok = false;
  for (;;) {
    if (!eof) {
      drain();
    }
    int status = 0;
    // Checked before the deadline, so a shell that has just finished is accepted even when the
    // limit has passed.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        exited_ok = true;
      } else {
        other = describe_status(status);
      }
      break;
    }
    if (r < 0 && errno != EINTR) {
      other = "wait failed: " + errno_text(errno);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      other = "still running after " + std::to_string(probe.limit.count()) + " ms";
      break;
    }
    // After end of file poll would return at once and the loop would spin, so it sleeps instead.
    // Before that, poll wakes early when output arrives.
    if (eof) {
      ::usleep(static_cast<useconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(probe.poll).count()));
    } else {
      pollfd p{out_fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(probe.poll.count()));
    }
  }
  if (!exited_ok) {
    // Kills the whole session the shell leads, so no child of its profile outlives it.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // A shell already reaped in the loop makes waitpid fail with ECHILD, which ends this wait; one
    // just killed is collected here.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    LOG_WARN(kTarget, "login shell did not yield a PATH; keeping inherited PATH",
             {{"shell", probe.shell}, {"other", logging::display(other)}});
    return std::nullopt;
  }
  // What is still in the pipe; a background child of the profile may hold it open, so only what
  // is there now is taken.
  drain();
  std::optional<std::string> path;
  // Invalid UTF-8 anywhere in the output, even outside the markers, counts as no PATH.
  if (util::is_valid_utf8(output)) {
    path = extract_marked_path(output);
  }
  if (!path) {
    LOG_WARN(kTarget, "login shell output contained no PATH; keeping inherited PATH",
             {{"shell", probe.shell}});
  }
  return path;
}

void adopt_login_shell_path() {
  const std::string shell = login_shell();
  // This blocks the caller; with the default limit a hanging shell delays it by about 5 seconds.
  auto login = probe_login_shell_path({.shell = shell});
  if (!login) {
    return;
  }
  const std::string current = util::env_var("PATH").value_or("");
  const std::string merged = merge_paths(*login, current);
  // The lists can differ merely because a repeated or empty inherited entry was dropped, and that
  // is written back too.
  if (merged == current) {
    return;
  }
  LOG_INFO(kTarget, "adopted login shell PATH", {{"shell", shell}});
  LOG_DEBUG(kTarget, "effective PATH", {{"path", merged}});
  ::setenv("PATH", merged.c_str(), 1);
}

} // namespace server::startup
