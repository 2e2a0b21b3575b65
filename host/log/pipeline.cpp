#include "log/pipeline.h"

#include "log/format.h"
#include "log/state.h"
#include "util/env.h"
#include "util/files.h"

#include <fmt/format.h>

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

std::optional<LogFile> LogFile::open_rotated(const std::filesystem::path& logs_dir,
                                             std::uint64_t rotate_above) {
  if (!util::create_private_dirs(logs_dir)) {
    return std::nullopt;
  }
  const auto path = logs_dir / "server.log";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > rotate_above) {
    (void)::rename(path.c_str(), (logs_dir / "server.log.1").c_str());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::nullopt;
  }
  return LogFile(fd);
}

ConsoleColor console_color_from_env() {
  return util::env_nonempty("NO_COLOR") ? ConsoleColor::Off : ConsoleColor::On;
}

Pipeline::Pipeline(Filter filter, ConsoleColor color, std::optional<LogFile> file, int console_fd)
    : filter_(std::move(filter)), color_(color), file_(std::move(file)), console_fd_(console_fd) {}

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
    write_or_notify(file_->fd(), plain, "the log file");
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
