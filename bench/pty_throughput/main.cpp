// Throughput of the terminal engine against a bare pseudo-terminal, measured in the same run.
//
//   bench_pty_throughput [MiB] [rounds]      (defaults: 256 MiB, 3 rounds)
//
// Both sides run `cat` of the same file on a new pseudo-terminal. The raw side only reads the
// master in 8 KiB chunks and drops them; the engine side runs a terminal with its bounded buffer
// and one live subscriber that receives every chunk. The file has no line feeds, so the line
// discipline passes it through unchanged and both sides move exactly the file's bytes.
#include "pty/pty.h"
#include "pty/terminal_manager.h"
#include "rt/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTrailer = "END!";

// CPU seconds this process (all its threads) has used so far, user and system.
std::pair<double, double> cpu_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return {secs(usage.ru_utime), secs(usage.ru_stime)};
}

struct Run {
  double seconds = 0;
  double user_cpu = 0;
  double system_cpu = 0;
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t lagged = 0;
  double mib_per_s() const { return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds; }
};

std::filesystem::path make_file(const std::filesystem::path& dir, std::size_t mib) {
  const auto path = dir / "payload";
  std::string block;
  for (int i = 0; block.size() < 1024 * 1024; ++i) {
    block.push_back(static_cast<char>('a' + i % 26));
  }
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i + 1 < mib; ++i) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  block.replace(block.size() - kTrailer.size(), kTrailer.size(), kTrailer);
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return path;
}

Run run_raw(const std::filesystem::path& file) {
  Run run;
  const auto start = Clock::now();
  auto spawned =
      pty::spawn({.program = "cat", .args = {file.string()}}, {.rows = 24, .columns = 80});
  if (!spawned) {
    fmt::print(stderr, "raw spawn failed: {}\n", spawned.error().to_string());
    std::exit(1);
  }
  std::array<char, pty::kReadChunkBytes> buf;
  for (;;) {
    auto n = spawned->reader.read(buf);
    if (!n || *n == 0) {
      break;
    }
    run.bytes += *n;
    ++run.chunks;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)spawned->child.wait();
  return run;
}

rt::Task<Run> consume(pty::TerminalSubscription sub, Clock::time_point start) {
  Run run;
  std::string tail = sub.snapshot.output.substr(
      sub.snapshot.output.size() - std::min(sub.snapshot.output.size(), kTrailer.size()));
  run.bytes = sub.snapshot.output.size();
  while (tail != kTrailer) {
    auto ev = co_await sub.events.recv();
    if (!ev) {
      if (ev.error().kind == rt::RecvError::Lagged) {
        run.lagged += ev.error().missed;
        continue;
      }
      break;
    }
    if (auto* out = std::get_if<pty::TerminalEvent::Output>(&ev->value)) {
      const std::string_view bytes = out->bytes();
      run.bytes += bytes.size();
      ++run.chunks;
      tail += bytes.substr(bytes.size() - std::min(bytes.size(), kTrailer.size()));
      tail.erase(0, tail.size() - std::min(tail.size(), kTrailer.size()));
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return run;
}

Run run_engine(rt::Runtime& runtime, const std::filesystem::path& file) {
  pty::TerminalManager manager(runtime.executor());
  const auto start = Clock::now();
  auto id = manager.create("bench", {.command = "cat", .args = {file.string()}});
  if (!id) {
    fmt::print(stderr, "engine spawn failed: {}\n", id.error().to_string());
    std::exit(1);
  }
  auto sub = manager.subscribe(*id);
  return runtime.block_on(consume(std::move(*sub), start));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto dir =
      std::filesystem::temp_directory_path() / ("varo-bench-pty-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = make_file(dir, std::max<std::size_t>(mib, 1));

  rt::Runtime runtime;
  std::vector<double> raw_rates;
  std::vector<double> engine_rates;
  auto measured = [](auto&& fn) {
    const auto [user0, sys0] = cpu_now();
    Run run = fn();
    const auto [user1, sys1] = cpu_now();
    run.user_cpu = user1 - user0;
    run.system_cpu = sys1 - sys0;
    return run;
  };
  for (int round = 0; round < rounds; ++round) {
    const Run raw = measured([&] { return run_raw(file); });
    const Run engine = measured([&] { return run_engine(runtime, file); });
    raw_rates.push_back(raw.mib_per_s());
    engine_rates.push_back(engine.mib_per_s());
    auto avg = [](const Run& r) {
      return static_cast<double>(r.bytes) /
             static_cast<double>(std::max<std::uint64_t>(r.chunks, 1));
    };
    fmt::print(
        "round {}: raw {:7.1f} MiB/s, {} chunks of {:.0f} B, cpu user {:.2f} s sys {:.2f} s\n",
        round + 1, raw.mib_per_s(), raw.chunks, avg(raw), raw.user_cpu, raw.system_cpu);
    fmt::print(
        "         engine {:7.1f} MiB/s, {} chunks of {:.0f} B, cpu user {:.2f} s sys {:.2f} s, "
        "{} events missed by the subscriber\n",
        engine.mib_per_s(), engine.chunks, avg(engine), engine.user_cpu, engine.system_cpu,
        engine.lagged);
  }
  const double raw = median(raw_rates);
  const double engine = median(engine_rates);
  fmt::print(
      "median of {} rounds, {} MiB: raw {:.1f} MiB/s, engine {:.1f} MiB/s, engine/raw {:.0f} %\n",
      rounds, mib, raw, engine, 100.0 * engine / raw);
  std::filesystem::remove_all(dir);
  return 0;
}
