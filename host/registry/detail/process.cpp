/*
 * Starts a child with piped streams and runs a single loop that collects output, checks for exit
 * and watches for progress. Progress is new output, a changed folder summary or changed I/O
 * counters, and each of them resets one shared timestamp. The loop ends either when the child is
 * reaped, after draining what its pipes still hold, or when the timestamp grows older than the
 * stall limit, in which case the output gathered so far is dropped.
 */
#include "registry/detail/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/process.h"
#include "util/unique_fd.h"

namespace registry::install::detail {
namespace {

using Clock = std::chrono::steady_clock;

using Fd = util::UniqueFd;

// A cheap summary of a folder tree: entries and bytes of regular files.
std::pair<std::uintmax_t, std::uintmax_t> tree_fingerprint(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::uintmax_t entries = 0;
  std::uintmax_t bytes = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // An error ends the walk early and leaves a partial sum. That is enough here, because the result
  // is just compared with the previous one to notice a change.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ++entries;
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec)
        bytes += size;
    }
  }
  return {entries, bytes};
}

// Bytes the process moved through read and write calls, sockets included; the kernel keeps
// this for Linux processes, so a download in progress counts even when nothing is printed.
std::optional<std::uint64_t> io_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  if (!in)
    return std::nullopt;
  std::uint64_t total = 0;
  std::string key;
  std::uint64_t value = 0;
  // Each line is a name with its colon, then a number, so the pairs can be read without splitting
  // lines.
  while (in >> key >> value) {
    if (key == "rchar:" || key == "wchar:")
      total += value;
  }
  return total;
}

} // namespace

bool ProcessResult::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string ProcessResult::status_text() const {
  if (WIFEXITED(wait_status))
    return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    // The abbreviation comes without its prefix, KILL for signal 9, so SIG is added in the format.
    // It is null for a signal that has no name.
    const char* name = ::sigabbrev_np(sig);
    return name != nullptr ? fmt::format("signal: {} (SIG{})", sig, name)
                           : fmt::format("signal: {}", sig);
  }
  return fmt::format("wait status: {}", wait_status);
}

std::expected<ProcessResult, ProcessFailure> run_process(const std::vector<std::string>& argv,
                                                         const ProgressWatch& watch) {
  auto spawn_failed = [](std::error_code code) {
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::SpawnFailed, code});
  };
  auto spawned = util::spawn_piped(argv);
  if (!spawned)
    return spawn_failed(spawned.error());
  const pid_t pid = spawned->pid;
  // Closing our end of its input gives it an empty, closed standard input.
  spawned->stdin_fd.reset();
  Fd out_r = std::move(spawned->stdout_fd);
  Fd err_r = std::move(spawned->stderr_fd);

  ProcessResult result;
  // A quarter of the stall limit, kept within 1 ms and 1 s: a limit of 2000 ms polls every 500 ms,
  // a limit of 60 s every 1000 ms.
  const auto poll_every = std::clamp(watch.stall_limit / 4, std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(1000));
  auto last_progress = Clock::now();
  auto fingerprint =
      watch.folder ? tree_fingerprint(*watch.folder) : std::pair<std::uintmax_t, std::uintmax_t>{};
  auto io = io_bytes(pid);
  auto next_fingerprint = Clock::now() + poll_every;
  bool exited = false;
  int status = 0;
  while (true) {
    std::array<pollfd, 2> fds{};
    // Closed streams are left out. When both are closed, poll gets no descriptors and simply
    // sleeps for the interval, so the exit and stall checks go on.
    nfds_t count = 0;
    for (Fd* f : {&out_r, &err_r}) {
      if (f->get() >= 0)
        fds[count++] = pollfd{f->get(), POLLIN, 0};
    }
    const int ready = ::poll(fds.data(), count, static_cast<int>(poll_every.count()));
    if (ready > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0)
          continue;
        // The array is packed, so an index does not identify the stream: once stdout is closed,
        // stderr sits at index 0. The descriptor itself decides.
        Fd& f = fds[i].fd == out_r.get() ? out_r : err_r;
        std::string& sink = &f == &out_r ? result.out : result.err;
        char buffer[16 * 1024];
        // One read per wake-up, because the pipe is still in blocking mode and a second read could
        // hang.
        const ssize_t n = ::read(f.get(), buffer, sizeof buffer);
        if (n > 0) {
          sink.append(buffer, static_cast<std::size_t>(n));
          last_progress = Clock::now();
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          f.reset();
        }
      }
    }
    if (!exited) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        // A grandchild may keep the pipes open; what is buffered now is all we wait for.
        for (Fd* f : {&out_r, &err_r}) {
          if (f->get() < 0)
            continue;
          ::fcntl(f->get(), F_SETFL, ::fcntl(f->get(), F_GETFL) | O_NONBLOCK);
          std::string& sink = f == &out_r ? result.out : result.err;
          char buffer[16 * 1024];
          ssize_t n = 0;
          // Non-blocking reads stop at an empty pipe instead of waiting for a surviving writer to
          // close it.
          while ((n = ::read(f->get(), buffer, sizeof buffer)) > 0)
            sink.append(buffer, static_cast<std::size_t>(n));
          f->reset();
        }
        break;
      }
    }
    const auto now = Clock::now();
    // Output can wake the loop far more often than the interval, so the costly folder walk is
    // limited to once per poll_every.
    if (now >= next_fingerprint) {
      if (watch.folder) {
        auto current = tree_fingerprint(*watch.folder);
        if (current != fingerprint) {
          fingerprint = current;
          last_progress = now;
        }
      }
      if (auto current_io = io_bytes(pid); current_io != io) {
        io = current_io;
        last_progress = now;
      }
      next_fingerprint = now + poll_every;
    }
    if (now - last_progress > watch.stall_limit) {
      ::kill(-pid, SIGKILL);
      // The killed child still has to be reaped, or it would remain as a zombie; a signal
      // interrupting the wait just repeats it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(ProcessFailure{ProcessFailure::Kind::Stalled, {}});
    }
  }
  result.wait_status = status;
  return result;
}

} // namespace registry::install::detail
