/*
 * Starts a program on a fresh pseudo-terminal and gives out the handles that drive it. spawn
 * checks the command, opens the terminal, duplicates the master for reader and writer, then forks;
 * the child sets up its session and execs, and a close-on-exec pipe tells the parent whether that
 * worked. The three master descriptors share one open file, so non-blocking mode set through the
 * reader also reaches the writer. A Child and the Killers made from it share a flag that wait sets
 * once the reaped program's group is empty, after which kill refuses to signal.
 */
#include "pty/pty.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "util/process.h"

namespace pty {

namespace {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in `buf`.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return msg;
}

PtyError os_error(int err) {
  return {PtyError::Kind::System, errno_text(err)};
}

PtyError os_error(std::string_view what, int err) {
  return {PtyError::Kind::System, std::string(what) + ": " + errno_text(err)};
}

PtyError invalid_command(std::string text) {
  return {PtyError::Kind::InvalidCommand, std::move(text)};
}

void set_cloexec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Checks the names and values before they become "name=value" C strings: a '=' in the name would
// move the split, and a NUL would cut the entry short.
std::expected<std::vector<std::string>, PtyError> build_env(const Command& command) {
  for (const auto& [name, value] : command.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return std::unexpected(
          invalid_command("invalid environment variable name or value: " + name));
    }
  }
  return util::environment_with(command.env);
}

// The '=' must follow the name directly, so looking up PATH does not match "PATHS=x". The first
// match wins, and "PATH=" gives an empty string rather than nullopt.
std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The file type is checked as well because access with X_OK also succeeds for a folder that may be
// searched.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::expected<std::string, PtyError> resolve_program(const std::string& program,
                                                     const std::vector<std::string>& env) {
  if (program.empty()) {
    return std::unexpected(invalid_command("empty program name"));
  }
  // A name with a slash skips the search and is not checked here; if it cannot be run, execve
  // fails and spawn reports a Start error.
  if (program.find('/') != std::string::npos) {
    return program;
  }
  std::string path = env_lookup(env, "PATH").value_or("/usr/bin:/bin");
  std::size_t start = 0;
  // Start may equal the size so that an empty last element is still visited: "/bin:" gives "/bin"
  // and then ".", and start becomes 6, past the size of 5, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) {
      dir = ".";
    }
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) {
      return candidate;
    }
    start = end + 1;
  }
  return std::unexpected(invalid_command("unable to find " + program + " in PATH"));
}

struct PtyPair {
  Fd master;
  Fd slave;
};

std::expected<PtyPair, PtyError> open_pty(PtySize size) {
  int flags = O_RDWR | O_NOCTTY;
#ifdef O_CLOEXEC
  flags |= O_CLOEXEC;
#endif
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of this process; the
  // child claims it explicitly later.
  Fd master(::posix_openpt(flags));
  if (!master.valid()) {
    return std::unexpected(os_error("posix_openpt", errno));
  }
  set_cloexec(master.get());
  // The slave can be opened only after both grantpt and unlockpt have succeeded.
  if (::grantpt(master.get()) != 0) {
    return std::unexpected(os_error("grantpt", errno));
  }
  if (::unlockpt(master.get()) != 0) {
    return std::unexpected(os_error("unlockpt", errno));
  }
  char name[128];
  // ptsname_r hands back the error number as its result, so that is reported instead of errno.
  if (const int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) {
    return std::unexpected(os_error("ptsname", err));
  }
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) {
    return std::unexpected(os_error("open pty slave", errno));
  }
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.columns;
  // The size is set before the fork, so the program finds it in place from its first instruction.
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) {
    return std::unexpected(os_error("set pty size", errno));
  }
  return PtyPair{std::move(master), std::move(slave)};
}

// The copy refers to the same open file but is closed on its own, so reader, writer and master can
// have separate lifetimes.
std::expected<Fd, PtyError> dup_cloexec(const Fd& fd) {
  Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) {
    return std::unexpected(os_error("dup pty master", errno));
  }
  return copy;
}

// Child side, between fork and exec: only async-signal-safe calls. On failure the errno goes
// back through `report` and the child ends.
[[noreturn]] void exec_child(int slave, int report, const char* program, char* const* argv,
                             char* const* envp, const char* cwd, const char* home) {
  // Sends the raw errno as one int, which spawn reads into child_errno. _exit is used because exit
  // would run the handlers and flush the stdio buffers copied from the parent.
  auto fail = [report]() {
    const int err = errno;
    [[maybe_unused]] const auto n = ::write(report, &err, sizeof err);
    ::_exit(127);
  };
  // The server may ignore or block signals; the program starts with the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  // execve keeps ignored signals ignored, so each is reset here. SIGKILL and SIGSTOP refuse the
  // change, which does no harm, and the result is not checked.
  for (int sig = 1; sig < NSIG; ++sig) {
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // setsid must come before TIOCSCTTY, since only a session leader can take a controlling
  // terminal. It also makes the group id equal to the pid, which Killer and Child::wait rely on
  // when they signal the negative pid.
  if (::setsid() < 0) {
    fail();
  }
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) {
    fail();
  }
  // Copies made by dup2 do not inherit close-on-exec, so they stay open in the program as its
  // standard input, output and error.
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(slave, target) < 0) {
      fail();
    }
  }
  if (cwd != nullptr) {
    if (::chdir(cwd) != 0) {
      fail();
    }
  } else if (home != nullptr) {
    // Without a working folder the program starts at home; a missing home leaves it where it is.
    [[maybe_unused]] const int ignored = ::chdir(home);
  }
#ifdef __linux__
  // Descriptors the server opened without close-on-exec do not leak into the program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  ::execve(program, argv, envp);
  // Reached only when execve failed, since it does not return on success; errno is still the one
  // it set.
  fail();
  ::_exit(127);
}

} // namespace

// When the size really changes, the kernel sends SIGWINCH to the terminal's foreground process
// group, so the program can redraw.
std::expected<void, PtyError> Master::resize(PtySize size) const {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.columns;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

// Only an interruption by a signal is retried. On a master in non-blocking mode, a moment without
// output comes back as a System error, not as 0.
std::expected<std::size_t, PtyError> Reader::read(std::span<char> buf) const {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(os_error(errno));
    }
  }
}

// Reads the flags first so that the others are kept. On success the descriptor leaves this reader,
// which must not be read again; on failure the reader still owns it.
std::expected<Fd, PtyError> Reader::into_nonblocking() && {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(os_error("set pty master non-blocking", errno));
  }
  return std::move(fd_);
}

// Repeats short writes until everything is taken or the queue is full. An error after a partial
// write returns only the error, so the caller does not learn how many bytes went through.
std::expected<std::size_t, PtyError> Writer::write_now(std::string_view bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(os_error(errno));
    }
  }
  return done;
}

std::expected<void, PtyError> Writer::write_all(std::string_view bytes) const {
  for (;;) {
    // On a blocking master this takes everything or fails, so the poll below is reached only in
    // non-blocking mode. If 4000 of 5000 bytes are taken, the last 1000 are tried again after the
    // poll.
    auto written = write_now(bytes);
    if (!written) {
      return std::unexpected(written.error());
    }
    bytes.remove_prefix(*written);
    if (bytes.empty()) {
      return {};
    }
    // The master is non-blocking once a reactor reads it: wait here for room instead.
    pollfd room{.fd = fd_.get(), .events = POLLOUT, .revents = 0};
    if (::poll(&room, 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_error(errno));
    }
    // With the program's side closed, a full terminal never takes more: the write would be
    // refused (EAGAIN) again at once, forever.
    if ((room.revents & POLLOUT) == 0) {
      return std::unexpected(os_error(EIO));
    }
  }
}

std::expected<void, PtyError> Killer::kill() const {
  // The check comes first because a freed group id may already belong to other processes.
  if (group_gone_->load()) {
    return std::unexpected(PtyError(PtyError::Kind::GroupEnded, "process group has already ended"));
  }
  if (::kill(-group_, SIGHUP) != 0) {
    return std::unexpected(os_error(errno));
  }
  // Whatever ignored the hang-up (or was still on its way out) is forced after the grace period.
  try {
    // The thread holds its own copies of the group id, flag and grace period, so the Killer and
    // the Child may be gone before it wakes. If no thread can be started, the forced kill follows
    // the hang-up at once.
    std::thread([group = group_, gone = group_gone_, grace = grace_] {
      ::pthread_setname_np(::pthread_self(), "varo-pty-kill");
      std::this_thread::sleep_for(grace);
      if (!gone->load()) {
        ::kill(-group, SIGKILL);
      }
    }).detach();
  } catch (const std::system_error&) {
    ::kill(-group_, SIGKILL);
  }
  return {};
}

// Does not look at group_gone_, so it must be called before the child is reaped: until then the
// pid, and with it the group id, cannot be reused.
void Killer::kill_now() const {
  ::kill(-group_, SIGKILL);
}

// Reaps first and probes the group afterwards with signal 0, because an unreaped program still
// counts as a member of its group. An exit with code 3 gives exit_code 3 and no signal; a death by
// SIGTERM gives exit_code 1 and the signal's description.
std::expected<ExitStatus, PtyError> Child::wait() const {
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) >= 0) {
      break;
    }
    if (errno != EINTR) {
      return std::unexpected(os_error(errno));
    }
  }
  // Members of the group (background jobs) may outlive the program; only an empty group is done.
  if (::kill(-pid_, 0) != 0 && errno == ESRCH) {
    group_gone_->store(true);
  }
  if (WIFEXITED(status)) {
    return ExitStatus{.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status))};
  }
  if (WIFSIGNALED(status)) {
    const char* description = ::strsignal(WTERMSIG(status));
    return ExitStatus{.exit_code = 1,
                      .signal = description != nullptr ? std::string(description)
                                                       : std::to_string(WTERMSIG(status))};
  }
  return ExitStatus{.exit_code = 1};
}

std::expected<Spawned, PtyError> spawn(const Command& command, PtySize size) {
  // execve takes C strings, so a NUL inside the name or an argument would silently cut it short.
  if (has_nul(command.program)) {
    return std::unexpected(invalid_command("program name contains a NUL byte"));
  }
  for (const auto& arg : command.args) {
    if (has_nul(arg)) {
      return std::unexpected(invalid_command("argument contains a NUL byte"));
    }
  }
  auto env = build_env(command);
  if (!env) {
    return std::unexpected(env.error());
  }
  if (command.cwd) {
    struct stat st {};
    if (has_nul(*command.cwd) || ::stat(command.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(invalid_command("working folder does not exist: " + *command.cwd));
    }
  }
  auto program = resolve_program(command.program, *env);
  if (!program) {
    return std::unexpected(program.error());
  }
  const std::optional<std::string> home = env_lookup(*env, "HOME");

  // From here on system resources are in use; a bad command has already been refused. Each Fd
  // closes itself on the early returns below.
  auto pair = open_pty(size);
  if (!pair) {
    return std::unexpected(pair.error());
  }
  auto reader_fd = dup_cloexec(pair->master);
  if (!reader_fd) {
    return std::unexpected(reader_fd.error());
  }
  auto writer_fd = dup_cloexec(pair->master);
  if (!writer_fd) {
    return std::unexpected(writer_fd.error());
  }

  // Everything the child needs is laid out before fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  // argv[0] is the name as the caller gave it, while execve gets the resolved path. The pointers
  // refer to strings in command and env, which must stay unchanged until the fork.
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : *env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  int report[2];
  // Close-on-exec makes the pipe a success signal: a successful execve closes the child's write
  // end and the parent reads 0 bytes, while a failure delivers an errno.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected(os_error("pipe", errno));
  }
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(os_error("fork", errno));
  }
  if (pid == 0) {
    exec_child(pair->slave.get(), report_write.get(), program->c_str(), argv.data(), envp.data(),
               command.cwd ? command.cwd->c_str() : nullptr, home ? home->c_str() : nullptr);
  }
  // The parent must drop its own write end, or the read below would never see the end of the pipe.
  report_write = Fd();
  // An open slave in the parent would keep the master from reporting the end of output after the
  // program has gone.
  pair->slave = Fd();

  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // The child has already reported a failure and is exiting, so it is reaped here and leaves no
  // zombie.
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(PtyError(PtyError::Kind::Start, "unable to start " + command.program +
                                                               ": " + errno_text(child_errno)));
  }
  return Spawned{Child(pid), Master(std::move(pair->master)), Reader(std::move(*reader_fd)),
                 Writer(std::move(*writer_fd))};
}

} // namespace pty
