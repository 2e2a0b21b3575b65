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
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace logging {

inline constexpr std::uint64_t kLogRotateBytes = 5ull * 1024 * 1024;
inline constexpr std::size_t kLogKeptFiles = 1;

// When the log file is moved aside, at start and while the server runs, and how many older
// files stay: "server.log.1" is the newest of them, "server.log.<kept>" the oldest. What the
// logs take on disk is then bounded by about (kept + 1) * above_bytes, whatever gets logged.
struct Rotation {
  std::uint64_t above_bytes = kLogRotateBytes;
  std::size_t kept = kLogKeptFiles;
};

// An append-only log file descriptor, closed with the object.
class LogFile {
public:
  // Creates `logs_dir` (mode 0700, with missing parents), moves "server.log" aside when it is
  // larger than the rotation's size, and opens "server.log" for appending. A pipeline that gets
  // this file moves it aside the same way whenever a line takes it past that size. nullopt
  // when the folder or the file cannot be made; never reports anything, since logging does not
  // exist yet at that point.
  [[nodiscard]] static std::optional<LogFile> open_rotated(const std::filesystem::path& logs_dir,
                                                           Rotation rotation = {});

  // Takes ownership of an open descriptor (tests hand in pipes and temp files); never rotated.
  explicit LogFile(int fd) : fd_(fd) {}

  [[nodiscard]] int fd() const { return fd_.get(); }

private:
  friend class Pipeline;
  LogFile(int fd, std::filesystem::path logs_dir, Rotation rotation, std::uint64_t size)
      : fd_(fd), logs_dir_(std::move(logs_dir)), rotation_(rotation), size_(size) {}

  util::UniqueFd fd_;
  std::filesystem::path logs_dir_; // empty: never rotated
  Rotation rotation_;
  std::uint64_t size_ = 0; // what the file held when opened, plus what was written since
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
  Pipeline(Pipeline&&) noexcept;
  ~Pipeline();

  [[nodiscard]] const Filter& filter() const { return filter_; }
  [[nodiscard]] bool has_file() const { return file_ != nullptr; }

  // Writes one event that passed the filter. `spans_plain`/`spans_colored` are the joined span
  // prefixes of the emitting thread.
  void write(std::chrono::system_clock::time_point time, Level level, std::string_view spans_plain,
             std::string_view spans_colored, std::string_view target, std::string_view message,
             Reach reach, Fields fields) const;

  struct FileOutput;

private:
  Filter filter_;
  ConsoleColor color_;
  std::unique_ptr<FileOutput> file_;
  int console_fd_;
};

// Makes `pipeline` the process-wide one and forwards the default spdlog logger into it up to
// the filter's most verbose level. Fails when a pipeline is installed already.
[[nodiscard]] std::expected<void, std::string> install(Pipeline pipeline);

} // namespace logging
