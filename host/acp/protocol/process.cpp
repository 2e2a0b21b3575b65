/*
 * Starts an agent as a child process with piped standard streams, polls for its exit and stops it
 * together with its process group. A spawned object owns the pid and three descriptors until a
 * move hands them over or release() gives them up. Waiting, shutdown and destruction all collect
 * the exit through try_wait(), which stores it in `status_`; once that is set, no more signals are
 * sent.
 */
#include "acp/protocol/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "log/log.h"
#include "util/process.h"

namespace acp::protocol {

namespace {

// Resetting to -1 makes a second close harmless, so close_stdin() can run before release() without
// closing a reused descriptor number.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// At most one field is set: a child that calls exit(3) gives code 3 and no signal, one killed by
// SIGKILL gives signal 9 and no code.
ExitStatus decode(int status) {
  if (WIFEXITED(status))
    return ExitStatus{WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status))
    return ExitStatus{std::nullopt, WTERMSIG(status)};
  return ExitStatus{};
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
  std::vector<std::string> argv;
  argv.push_back(spec.command);
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  const std::vector<std::string> env = util::environment_with(spec.env);
  auto spawned = util::spawn_piped(argv, &env);
  if (!spawned)
    return fail(spawned.error().value());

  ChildProcess child;
  child.pid_ = spawned->pid;
  child.stdin_fd_ = spawned->stdin_fd.release();
  child.stdout_fd_ = spawned->stdout_fd.release();
  child.stderr_fd_ = spawned->stderr_fd.release();
  return child;
}

// The source is left with -1 everywhere and no status, so its destructor closes and kills nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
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

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (pid_ > 0 && !status_) {
    signal_group(SIGKILL);
    // A child that has already ended is reaped here, without starting a thread. The thread
    // otherwise copies the pid, since this object may be gone before it runs.
    if (!try_wait()) {
      // SIGKILL cannot be refused; the reap is only a moment away but must not block this thread.
      std::thread([pid = pid_] {
        ::pthread_setname_np(::pthread_self(), "varo-reap");
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  pid_ = -1;
}

void ChildProcess::close_stdin() {
  close_fd(stdin_fd_);
}

// The negative pid addresses the whole group. After the reap the number may belong to another
// group, hence the check of `status_`.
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
  // With WNOHANG, waitid also succeeds when the child is still running; a zero si_pid tells that
  // case apart.
  if (info.si_pid == 0)
    return std::nullopt;
  ::kill(-pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // If the reap fails, an empty status is still stored, so later calls return it instead of
  // waiting or signalling again.
  status_ = r == pid_ ? decode(st) : ExitStatus{};
  return status_;
}

rt::Task<ExitStatus> ChildProcess::wait() {
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = try_wait())
      co_return *s;
    co_await rt::sleep(delay);
    // The pauses run 1, 2, 4, 8, 16, then 25 ms: a quick exit is noticed early and a long wait
    // polls at most 40 times a second.
    delay = std::min(delay * 2, std::chrono::milliseconds(25));
  }
}

// Escalates from closed input to SIGTERM to SIGKILL, returning at the first exit seen. Only the
// last wait has no time limit.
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
