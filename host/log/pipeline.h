// Setting up the pipeline: the filter, the console output on standard error and the optional
// log file. Installed once per process; every thread logs through it from then on.
//
//   auto file = logging::LogFile::open_rotated(varo_dir / "logs");   // nullopt: console only
//   logging::install(logging::Pipeline(logging::Filter::from_env(), console_color_from_env(),
//                                      std::move(file)));
#pragma once

#include "log/filter.h"
#include "log/log.h"
#include "util/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace logging {

inline constexpr std::uint64_t kLogRotateBytes = 5ull * 1024 * 1024;

// An append-only log file descriptor, closed with the object.
class LogFile {
public:
  // Creates `logs_dir` (mode 0700, with missing parents), moves "server.log" aside to
  // "server.log.1" when it is larger than `rotate_above` bytes, and opens "server.log" for
  // appending. nullopt when the folder or the file cannot be made; never reports anything,
  // since logging does not exist yet at that point.
  [[nodiscard]] static std::optional<LogFile>
  open_rotated(const std::filesystem::path& logs_dir, std::uint64_t rotate_above = kLogRotateBytes);

  // Takes ownership of an open descriptor (tests hand in pipes and temp files).
  explicit LogFile(int fd) : fd_(fd) {}

  [[nodiscard]] int fd() const { return fd_.get(); }

private:
  util::UniqueFd fd_;
};

enum class ConsoleColor : bool { Off, On };

// Colour unless NO_COLOR is set to a non-empty value (whether or not stderr is a terminal).
[[nodiscard]] ConsoleColor console_color_from_env();

// The filter and the outputs. Console lines go to `console_fd` (standard error unless a test
// says otherwise); the file, when present, gets every line except console-only ones, never
// coloured. Each line is formatted whole and written with one write per output.
class Pipeline {
public:
  Pipeline(Filter filter, ConsoleColor color, std::optional<LogFile> file, int console_fd = 2);

  [[nodiscard]] const Filter& filter() const { return filter_; }
  [[nodiscard]] bool has_file() const { return file_.has_value(); }

  // Writes one event that passed the filter. `spans_plain`/`spans_colored` are the joined span
  // prefixes of the emitting thread.
  void write(std::chrono::system_clock::time_point time, Level level, std::string_view spans_plain,
             std::string_view spans_colored, std::string_view target, std::string_view message,
             Reach reach, Fields fields) const;

private:
  Filter filter_;
  ConsoleColor color_;
  std::optional<LogFile> file_;
  int console_fd_;
};

// Makes `pipeline` the process-wide one and forwards the default spdlog logger into it up to
// the filter's most verbose level. Fails when a pipeline is installed already.
[[nodiscard]] std::expected<void, std::string> install(Pipeline pipeline);

} // namespace logging
