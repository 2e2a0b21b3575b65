// A memory cgroup of its own for a server a run means to make grow: a child of this process's
// memory cgroup (cgroup v2, else the v1 memory hierarchy) with a hard limit, so the kernel kills
// the server past it instead of the machine running short, and the cgroup's own count of what it
// charged (the server, its agents and the pages they wrote) at any moment and at its peak.
//
//   cli::test::MemoryCgroup cgroup("bench-kept", std::size_t{6} << 30);
//   if (!cgroup.ok()) fall back to an address-space limit, saying cgroup.failure()
//   Served server(root, {.cgroup = cgroup.procs()});
//   ... cgroup.current(), cgroup.peak(), cgroup.oom_kills()
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace cli::test {

class MemoryCgroup {
public:
  MemoryCgroup(const std::string& name, std::size_t limit_bytes);
  // Removes the cgroup; every process in it must have ended.
  ~MemoryCgroup();
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  [[nodiscard]] bool ok() const { return failure_.empty(); }
  // Why no cgroup could be made; empty when one was.
  [[nodiscard]] const std::string& failure() const { return failure_; }
  // "v2" or "v1".
  [[nodiscard]] const std::string& version() const { return version_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // The file a process writes "0" to to join the cgroup.
  [[nodiscard]] std::filesystem::path procs() const { return dir_ / "cgroup.procs"; }

  // Bytes charged now, and the most charged since it was made (none where the kernel keeps no
  // peak).
  [[nodiscard]] std::optional<std::size_t> current() const;
  [[nodiscard]] std::optional<std::size_t> peak() const;
  // Processes the kernel killed for the limit.
  [[nodiscard]] std::size_t oom_kills() const;

private:
  std::filesystem::path dir_;
  std::string version_;
  std::string failure_;
};

} // namespace cli::test
