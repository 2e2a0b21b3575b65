#include "server/startup/shutdown.h"

#include "log/log.h"
#include "server/startup/log_target.h"
#include "util/unique_fd.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace server::startup {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The signal pipe: handlers write the signal's number, the waiting task reads it. The handlers
// stay installed for the rest of the process, which is what absorbs a second signal during
// shutdown; they are handlers, not SIG_IGN, so children get default dispositions after exec.
std::atomic<int> g_signal_write{-1};

void on_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  const int fd = g_signal_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

struct SignalPipe {
  int read_fd = -1;
  int sigterm_error = 0;
  int sigint_error = 0;
  int sighup_error = 0;
};

const SignalPipe& signal_pipe() {
  static const SignalPipe pipe = [] {
    SignalPipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      p.sigterm_error = p.sigint_error = p.sighup_error = errno;
      return p;
    }
    p.read_fd = fds[0];
    g_signal_write.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &sa, nullptr) != 0) {
      p.sigterm_error = errno;
    }
    if (::sigaction(SIGINT, &sa, nullptr) != 0) {
      p.sigint_error = errno;
    }
    // A closed ssh session hangs the server up; it must still stop in order and remove
    // server.json rather than die where it stands.
    if (::sigaction(SIGHUP, &sa, nullptr) != 0) {
      p.sighup_error = errno;
    }
    return p;
  }();
  return pipe;
}

enum class Cause { Parent, CtrlC, Term, Hangup };

// Waits for one signal number on the pipe. The first wait of the process takes a signal that
// came before it (sent as soon as the ready line was read); a later wait drops what an earlier
// one left.
rt::Task<Cause> wait_for_signal(int read_fd) {
  static std::atomic<bool> waited_before{false};
  const bool drop_stale = waited_before.exchange(true);
  util::UniqueFd fd(::fcntl(read_fd, F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) {
    // Without a readable pipe there is no way to hear a signal; wait for the other causes.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }
  unsigned char stale[64];
  while (drop_stale && ::read(fd.get(), stale, sizeof stale) > 0) {
  }
  asio::posix::stream_descriptor desc(co_await asio::this_coro::executor, fd.release());
  for (;;) {
    co_await desc.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    unsigned char byte = 0;
    const ssize_t n = ::read(desc.native_handle(), &byte, 1);
    if (n == 1 && byte == SIGTERM) {
      co_return Cause::Term;
    }
    if (n == 1 && byte == SIGINT) {
      co_return Cause::CtrlC;
    }
    if (n == 1 && byte == SIGHUP) {
      co_return Cause::Hangup;
    }
  }
}

rt::Task<Cause> parent_gone(std::optional<std::uint32_t> parent_pid) {
  co_await wait_for_parent_exit(parent_pid);
  co_return Cause::Parent;
}

rt::Task<void> poll_parent(std::uint32_t pid, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (!process_exists(pid)) {
      co_return;
    }
    next += interval;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

} // namespace

std::uint32_t max_pid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::uint64_t value = 0;
  if (in >> value && value > 1 && value <= 0x7FFFFFFF) {
    return static_cast<std::uint32_t>(value);
  }
  return 4'194'304; // the kernel's upper limit for pid_max
}

bool process_exists(std::uint32_t pid) {
  // 0 and values beyond pid_t would address a process group or every process.
  if (pid == 0 || pid > 0x7FFFFFFFu) {
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

rt::Task<void> wait_for_parent_exit(std::optional<std::uint32_t> parent_pid,
                                    std::chrono::milliseconds interval) {
  auto ex = co_await asio::this_coro::executor;
  if (!parent_pid) {
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return;
  }
  const std::uint32_t pid = *parent_pid;
  if (!process_exists(pid)) {
    co_return;
  }
  // A pidfd names this very process, so a reused pid cannot keep the server alive; it becomes
  // readable when the process ends.
  const long fd = pid <= 0x7FFFFFFFu ? ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0) : -1;
  if (fd < 0) {
    if (errno == ESRCH) {
      co_return;
    }
    co_await poll_parent(pid, interval);
    co_return;
  }
  asio::posix::stream_descriptor pidfd(ex, static_cast<int>(fd));
  co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

void install_shutdown_signals() {
  (void)signal_pipe();
}

rt::Task<void> shutdown_signal(std::optional<std::uint32_t> parent_pid) {
  const SignalPipe& pipe = signal_pipe();
  if (pipe.sigterm_error != 0) {
    std::fprintf(stderr, "failed to install SIGTERM handler: %s\n",
                 errno_text(pipe.sigterm_error).c_str());
    std::fflush(stderr);
    std::abort();
  }
  if (pipe.sighup_error != 0) {
    LOG_INFO(kTarget, "failed to listen for SIGHUP",
             {{"error", logging::display(errno_text(pipe.sighup_error))}});
  }
  Cause cause = Cause::CtrlC;
  if (pipe.sigint_error != 0) {
    LOG_INFO(kTarget, "failed to listen for Ctrl-C",
             {{"error", logging::display(errno_text(pipe.sigint_error))}});
  } else {
    auto first = co_await (parent_gone(parent_pid) || wait_for_signal(pipe.read_fd));
    cause = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  }
  switch (cause) {
  case Cause::Parent:
    LOG_INFO(kTarget, "parent process exited; shutting down server",
             {{"parent_pid", parent_pid.value_or(0)}});
    break;
  case Cause::CtrlC:
    LOG_INFO(kTarget, "received Ctrl-C; shutting down server");
    break;
  case Cause::Term:
    LOG_INFO(kTarget, "received SIGTERM; shutting down server");
    break;
  case Cause::Hangup:
    LOG_INFO(kTarget, "received SIGHUP; shutting down server");
    break;
  }
}

} // namespace server::startup
