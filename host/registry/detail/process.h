#pragma once
// Runs a program (found through PATH, no shell) with an empty standard input and collects its
// output, stopping it when it makes no progress for too long.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace registry::install::detail {

struct ProcessResult {
  int wait_status = 0; // as waitpid reports it
  std::string out;
  std::string err;

  bool success() const;
  // "exit status: 1", "signal: 9 (SIGKILL)"
  std::string status_text() const;
};

struct ProcessFailure {
  enum class Kind { SpawnFailed, Stalled } kind;
  std::error_code code; // SpawnFailed only
};

struct ProgressWatch {
  // Output on either stream counts as progress, and so do the process's own reads and writes
  // (where the system reports them) and a change below this folder.
  std::optional<std::filesystem::path> folder;
  std::chrono::milliseconds stall_limit;
};

// Blocking. The child runs in its own process group, which is killed as a whole on a stall.
std::expected<ProcessResult, ProcessFailure> run_process(const std::vector<std::string>& argv,
                                                         const ProgressWatch& watch);

} // namespace registry::install::detail
