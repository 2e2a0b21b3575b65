#include "acp/protocol/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "log/log.h"

extern char** environ;

namespace acp::protocol {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

ExitStatus decode(int status) {
  if (WIFEXITED(status))
    return ExitStatus{WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status))
    return ExitStatus{std::nullopt, WTERMSIG(status)};
  return ExitStatus{};
}

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> index;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
    index[name] = out.size();
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : extra) {
    std::string entry = name + "=" + value;
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index[name] = out.size();
      out.push_back(std::move(entry));
    }
  }
  return out;
}

} // namespace

std::string ExitStatus::to_string() const {
  if (code)
    return fmt::format("exit code {}", *code);
  if (signal)
    return fmt::format("signal {}", *signal);
  return "unknown exit";
}

Result<ChildProcess> ChildProcess::spawn(const ProcessSpec& spec) {
  auto fail = [&](int err) {
    return std::unexpected(RpcError::internal_error(Json(
        fmt::format("failed to spawn agent process `{}`: {}", spec.command, std::strerror(err)))));
  };
  Pipe in, out, err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err))
    return fail(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  // Descriptors this process inherited without close-on-exec (or opened by libraries that do not
  // set it) must not leak into the agent.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // This process ignores SIGPIPE; an ignored disposition would survive exec into the agent.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argv_store;
  argv_store.push_back(spec.command);
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = merged_environment(spec.env);
  std::vector<char*> envp;
  for (auto& e : env_store)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.command.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return fail(rc);

  ChildProcess child;
  child.pid_ = pid;
  child.stdin_fd_ = std::exchange(in.write, -1);
  child.stdout_fd_ = std::exchange(out.read, -1);
  child.stderr_fd_ = std::exchange(err.read, -1);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)), stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (pid_ > 0 && !status_) {
    signal_group(SIGKILL);
    if (!try_wait()) {
      // SIGKILL cannot be refused; the reap is only a moment away but must not block this thread.
      std::thread([pid = pid_] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  pid_ = -1;
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

void ChildProcess::signal_group(int sig) {
  if (pid_ > 0 && !status_)
    ::kill(-pid_, sig);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0)
    return status_;
  siginfo_t info{};
  // Look without reaping first: while the ended leader is unreaped its group id cannot be reused,
  // so the group's stragglers (grandchildren) can still be killed safely.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::nullopt;
  if (info.si_pid == 0)
    return std::nullopt;
  ::kill(-pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode(st) : ExitStatus{};
  return status_;
}

rt::Task<ExitStatus> ChildProcess::wait() {
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = try_wait())
      co_return *s;
    co_await rt::sleep(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(25));
  }
}

rt::Task<ExitStatus> ChildProcess::shutdown(ShutdownTimings timings) {
  close_stdin();
  if (auto s = try_wait())
    co_return *s;
  auto waited = co_await rt::timeout(timings.after_close, wait());
  if (waited)
    co_return *waited;
  LOG_DEBUG("acp::protocol", "agent process still running after its input closed; terminating",
            {{"pid", static_cast<std::int64_t>(pid_)}});
  signal_group(SIGTERM);
  waited = co_await rt::timeout(timings.after_term, wait());
  if (waited)
    co_return *waited;
  LOG_WARN("acp::protocol", "agent process ignored SIGTERM; killing its process group",
           {{"pid", static_cast<std::int64_t>(pid_)}});
  signal_group(SIGKILL);
  co_return co_await wait();
}

} // namespace acp::protocol
