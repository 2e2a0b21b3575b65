/*
 * Makes a child directory in a mounted cgroup hierarchy, writes a memory limit into it and later
 * reads the kernel's counters back from its files. The constructor tries v2 first and v1 second,
 * and the first hierarchy that takes the limit sets `dir_` and `version_`. The readers pick their
 * file names by `version_`. When neither works, `dir_` stays empty: the readers then give no value
 * or 0, and the destructor does nothing.
 */
#include "memory_cgroup.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace cli::test {

namespace {

namespace fs = std::filesystem;

bool write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  // The kernel judges a value when it is written, and the stream may hold it back until this
  // flush; without it a refused limit would still look accepted.
  out.flush();
  return static_cast<bool>(out);
}

std::optional<std::size_t> read_number(const fs::path& file) {
  std::ifstream in(file);
  std::size_t value = 0;
  if (!(in >> value))
    return std::nullopt;
  return value;
}

// The value of `key` in a file of "key value" lines (memory.events, memory.oom_control).
std::size_t keyed_value(const fs::path& file, std::string_view key) {
  std::ifstream in(file);
  std::string name;
  std::size_t value = 0;
  while (in >> name >> value)
    if (name == key)
      return value;
  // A missing file and a missing key both end here, so 0 does not prove that the key was read.
  return 0;
}

// Compares whole items, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool has_word(const std::string& list, std::string_view word) {
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (item == word)
      return true;
  return false;
}

// Where the hierarchy with `controller` is mounted ("" for cgroup v2), and this process's path
// in it.
std::optional<fs::path> own_cgroup(const std::string& controller) {
  std::string mount;
  {
    std::ifstream in("/proc/self/mounts");
    std::string device, point, type, options, rest;
    while (in >> device >> point >> type >> options && std::getline(in, rest))
      if ((controller.empty() && type == "cgroup2") ||
          (!controller.empty() && type == "cgroup" && has_word(options, controller))) {
        mount = point;
        break;
      }
  }
  if (mount.empty())
    return std::nullopt;
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // Lines read "id:controllers:path": in "4:memory:/a/b" the colons are at 1 and 8, which gives
    // "memory" and "/a/b". The path's leading slash must go before the join, as appending an
    // absolute path would replace the mount point.
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos)
      continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (controller.empty() ? line.starts_with("0::") : has_word(controllers, controller))
      return fs::path(mount) / fs::path(line.substr(second + 1)).relative_path();
  }
  return std::nullopt;
}

} // namespace

MemoryCgroup::MemoryCgroup(const std::string& name, std::size_t limit_bytes) {
  const std::string child = fmt::format("{}-{}", name, ::getpid());
  std::vector<std::string> tried;
  if (auto own = own_cgroup("")) {
    const auto dir = *own / child;
    std::error_code ec;
    // False also for a directory that already exists, so a cgroup left by someone else is never
    // taken over.
    if (fs::create_directory(dir, ec)) {
      // The memory controller is there only where the parent hands it down; a parent holding
      // processes of its own cannot, and then v1 is the way.
      if (!fs::exists(dir / "memory.max"))
        (void)write_file(*own / "cgroup.subtree_control", "+memory");
      if (fs::exists(dir / "memory.max") &&
          write_file(dir / "memory.max", std::to_string(limit_bytes))) {
        (void)write_file(dir / "memory.swap.max", "0");
        dir_ = dir;
        version_ = "v2";
        return;
      }
      // Leaves no empty cgroup behind before v1 is tried.
      fs::remove(dir, ec);
      tried.push_back(fmt::format("{}: no memory controller handed down", dir.string()));
    } else {
      tried.push_back(fmt::format("{}: {}", dir.string(), ec.message()));
    }
  }
  if (auto own = own_cgroup("memory")) {
    const auto dir = *own / child;
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      // The limit is read back because the kernel keeps whole pages: with 4 KiB pages, 10000 reads
      // back as 8192 and passes, while anything above the request fails.
      if (write_file(dir / "memory.limit_in_bytes", std::to_string(limit_bytes)) &&
          read_number(dir / "memory.limit_in_bytes").value_or(0) <= limit_bytes) {
        // Where swap is counted apart, a limit on memory alone would let the server swap on.
        (void)write_file(dir / "memory.memsw.limit_in_bytes", std::to_string(limit_bytes));
        dir_ = dir;
        version_ = "v1";
        return;
      }
      fs::remove(dir, ec);
      tried.push_back(fmt::format("{}: the limit was not taken", dir.string()));
    } else {
      tried.push_back(fmt::format("{}: {}", dir.string(), ec.message()));
    }
  }
  failure_ = tried.empty() ? "no cgroup hierarchy with a memory controller is mounted"
                           : fmt::format("{}", fmt::join(tried, "; "));
}

MemoryCgroup::~MemoryCgroup() {
  if (dir_.empty())
    return;
  // A process the kernel killed leaves the cgroup a moment after it is reaped.
  for (int i = 0; i < 100; ++i) {
    // rmdir removes a cgroup although its control files are still listed, and fails while a
    // process is inside. After 100 tries 20 ms apart, about two seconds, the directory is left in
    // place.
    if (::rmdir(dir_.c_str()) == 0)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::size_t> MemoryCgroup::current() const {
  if (dir_.empty())
    return std::nullopt;
  return read_number(dir_ / (version_ == "v2" ? "memory.current" : "memory.usage_in_bytes"));
}

std::optional<std::size_t> MemoryCgroup::peak() const {
  if (dir_.empty())
    return std::nullopt;
  return read_number(dir_ / (version_ == "v2" ? "memory.peak" : "memory.max_usage_in_bytes"));
}

std::size_t MemoryCgroup::oom_kills() const {
  if (dir_.empty())
    return 0;
  // The exact key match matters in v1, where the same file also has an `oom_kill_disable` line.
  return keyed_value(dir_ / (version_ == "v2" ? "memory.events" : "memory.oom_control"),
                     "oom_kill");
}

} // namespace cli::test
