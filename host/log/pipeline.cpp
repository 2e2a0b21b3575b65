#include "log/pipeline.h"

#include "log/format.h"
#include "log/state.h"
#include "util/env.h"
#include "util/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logging {

void install_spdlog_forwarding(std::optional<Level> max_level); // spdlog_bridge.cpp

namespace {

// One write per line; a short write (a full pipe, a signal) continues with the rest.
void write_or_notify(int fd, std::string_view line, std::string_view output) {
  const auto written = util::write_all(fd, line);
  if (written) {
    return;
  }
  const std::string notice = fmt::format("varo: could not write a log line to {}: {}\n", output,
                                         std::strerror(written.error().value()));
  [[maybe_unused]] const auto ignored = ::write(2, notice.data(), notice.size());
}

} // namespace

namespace {

std::filesystem::path generation(const std::filesystem::path& logs_dir, std::size_t n) {
  return n == 0 ? logs_dir / "server.log" : logs_dir / ("server.log." + std::to_string(n));
}

// "server.log" becomes "server.log.1", each older one moves up by one and the one past `kept`
// is replaced. A failed rename is ignored: the file then keeps growing, as it would without
// rotation.
void move_aside(const std::filesystem::path& logs_dir, std::size_t kept) {
  for (std::size_t n = std::max<std::size_t>(kept, 1); n > 0; --n) {
    (void)::rename(generation(logs_dir, n - 1).c_str(), generation(logs_dir, n).c_str());
  }
}

} // namespace

std::optional<LogFile> LogFile::open_rotated(const std::filesystem::path& logs_dir,
                                             Rotation rotation) {
  if (!util::create_private_dirs(logs_dir)) {
    return std::nullopt;
  }
  const auto path = logs_dir / "server.log";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > rotation.above_bytes) {
    move_aside(logs_dir, rotation.kept);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::nullopt;
  }
  std::uint64_t size = 0;
  if (::fstat(fd, &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
  }
  return LogFile(fd, logs_dir, rotation, size);
}

// The file output: one writer at a time, so that moving the file aside never races a write.
struct Pipeline::FileOutput {
  explicit FileOutput(LogFile f) : file(std::move(f)) {}

  std::mutex mutex;
  LogFile file;
  bool stopped = false; // the file could be neither moved aside nor cut: nothing more goes to it

  void write(std::string_view line) {
    std::lock_guard lock(mutex);
    if (stopped) {
      return;
    }
    write_or_notify(file.fd(), line, "the log file");
    file.size_ += line.size();
    if (!file.logs_dir_.empty() && file.size_ > file.rotation_.above_bytes) {
      rotate();
    }
  }

  // Moves the full file aside and goes on in a new one. When "server.log" is no longer this
  // file (another process moved it aside), only the new one is opened. When no new file comes of
  // it (the name is a link now, the folder refuses the rename or the new file), this one is cut
  // instead: otherwise every later line would go on into it, unbounded, and for a file that was
  // replaced, where nobody can read them.
  void rotate() {
    const auto path = generation(file.logs_dir_, 0);
    struct stat ours {};
    struct stat named {};
    const bool known = ::fstat(file.fd(), &ours) == 0;
    if (known && ::stat(path.c_str(), &named) == 0 && ours.st_dev == named.st_dev &&
        ours.st_ino == named.st_ino) {
      move_aside(file.logs_dir_, file.rotation_.kept);
    }
    // Private from the start: the start-up's file mask does not hold for threads.
    util::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    const int error = errno; // the failed open's, or else the failed rename's
    struct stat fresh {};
    const bool opened = fd.get() >= 0 && ::fstat(fd.get(), &fresh) == 0;
    // The same file again: it was not moved aside.
    if (opened && !(known && fresh.st_dev == ours.st_dev && fresh.st_ino == ours.st_ino)) {
      file.fd_ = std::move(fd);
      file.size_ = static_cast<std::uint64_t>(fresh.st_size);
      return;
    }
    cut(opened ? "it could not be moved aside" : "no new file could be opened in its place", error);
  }

  // Empties the file and says so in its first line; stops writing to it when even that fails.
  void cut(std::string_view why, int error) {
    const std::string reason = fmt::format("{} ({})", why, std::strerror(error));
    if (::ftruncate(file.fd(), 0) != 0) {
      stopped = true;
      const std::string notice =
          fmt::format("varo: the log file cannot be rotated nor cut: {}; nothing more is "
                      "written to it\n",
                      reason);
      [[maybe_unused]] const auto ignored = ::write(2, notice.data(), notice.size());
      return;
    }
    file.size_ = 0;
    std::string line;
    detail::format_line(line, std::chrono::system_clock::now(), Level::Warn, "", "logging",
                        "the log file reached its size and could not be rotated; its earlier "
                        "lines were dropped",
                        {{"reason", Display{reason}}}, detail::Color::Off);
    write_or_notify(file.fd(), line, "the log file");
    file.size_ += line.size();
    const std::string notice = fmt::format(
        "varo: the log file could not be rotated: {}; it was cut to keep its size\n", reason);
    [[maybe_unused]] const auto ignored = ::write(2, notice.data(), notice.size());
  }
};

ConsoleColor console_color_from_env() {
  return util::env_nonempty("NO_COLOR") ? ConsoleColor::Off : ConsoleColor::On;
}

Pipeline::Pipeline(Filter filter, ConsoleColor color, std::optional<LogFile> file, int console_fd)
    : filter_(std::move(filter)), color_(color),
      file_(file ? std::make_unique<FileOutput>(std::move(*file)) : nullptr),
      console_fd_(console_fd) {}

Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline::~Pipeline() = default;

void Pipeline::write(std::chrono::system_clock::time_point time, Level level,
                     std::string_view spans_plain, std::string_view spans_colored,
                     std::string_view target, std::string_view message, Reach reach,
                     Fields fields) const {
  thread_local std::string plain;
  thread_local std::string colored;
  const bool to_file = file_ && reach == Reach::Everywhere;
  if (color_ == ConsoleColor::Off || to_file) {
    plain.clear();
    detail::format_line(plain, time, level, spans_plain, target, message, fields,
                        detail::Color::Off);
  }
  if (color_ == ConsoleColor::On) {
    colored.clear();
    detail::format_line(colored, time, level, spans_colored, target, message, fields,
                        detail::Color::On);
    write_or_notify(console_fd_, colored, "the console");
  } else {
    write_or_notify(console_fd_, plain, "the console");
  }
  if (to_file) {
    file_->write(plain);
  }
}

std::expected<void, std::string> install(Pipeline pipeline) {
  // Deliberately leaked: threads may log until the very end of the process.
  auto* p = new Pipeline(std::move(pipeline));
  if (!detail::set_pipeline_once(p)) {
    delete p;
    return std::unexpected(std::string("a logging pipeline is installed already"));
  }
  install_spdlog_forwarding(p->filter().max_level());
  return {};
}

} // namespace logging
