// The desktop client's start: from exec to its window's first frame, to a working connection
// restored from the saved one, and its resident memory once idle. The driver starts
// `varo-cli serve` in demo mode on loopback, pairs once, then starts the client anew for each run
// (this program again, as `--client`, doing what `varo`'s main does) over the same home.
// Needs an X server: run it under xvfb-run with QT_QPA_PLATFORM=xcb.
//
//   xvfb-run -a -s "-screen 0 1920x1200x24" build-rel/bench/app_startup/bench_app_startup [runs]
#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QQuickWindow>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/core/pairing_link.h"
#include "client/desktop/desktop_app.h"
#include "client/desktop/test/client_home.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long a client runs on after both of its stamps have arrived, before its memory is read.
constexpr std::chrono::seconds kIdle{2};
// The limit for one call of `Child::line()`, not for a run: a client that prints five lines gets
// up to this long for each.
constexpr int kLineLimitMs = 60'000;

// steady_clock is CLOCK_MONOTONIC: one time line for the driver and its children.
long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One unbuffered `write` with the newline included: the driver sees the line at once, and a line
// from the render thread does not mix with one from the main thread. Stdio would hold lines back,
// since stdout is a pipe here.
void say(const std::string& line) {
  const std::string out = line + "\n";
  [[maybe_unused]] const auto n = ::write(1, out.data(), out.size());
}

// ---- the client ----------------------------------------------------------------------------

// `--client pair URL`: connects with the link and exits once the connection is saved.
// `--client`: starts as `varo` does and tells when the first frame is out and when the saved
// connection works; then idles until it is stopped.
int runClient(int argc, char** argv) {
  // True only for a bare `--client`. A pairing run prints no phase lines, because the driver takes
  // its first line as the result.
  const bool measuring = argc == 2;
  const auto phase = [measuring](const char* name) {
    if (measuring) {
      say(fmt::format("{} {}", name, nowNs()));
    }
  };
  phase("main");
  QApplication app(argc, argv);
  client::desktop::configureApplication(QStringLiteral("bench"));
  phase("toolkit");
  // No server of its own: the saved connection is the one restored.
  client::desktop::DesktopApp desktop({.arguments = {"varo"}, .sidecarSupported = false});
  if (!desktop.start() || desktop.window() == nullptr) {
    say("failed start");
    return 1;
  }
  phase("started");
  auto& store = desktop.services().store();
  if (argc > 3 && std::strcmp(argv[2], "pair") == 0) {
    const QString url = QString::fromUtf8(argv[3]);
    const auto link = client::core::PairingLink::parse(url);
    if (!link) {
      say("failed link");
      return 1;
    }
    auto connecting = store.connect(*link, url);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&store] {
      // Waits for the history entry as well as the connection: the measured clients start from
      // what this run saved.
      if (store.connected() && !store.history().empty()) {
        say("paired");
        QCoreApplication::exit(0);
      }
    });
    poll.start(20);
    return QApplication::exec();
  }

  // Atomic because the handler below runs on the thread that emits `frameSwapped`, which can be
  // the render thread.
  std::atomic<bool> framed{false};
  // The direct connection takes the time where the frame is swapped. A queued one would add the
  // wait for the main thread's event loop.
  QObject::connect(
      desktop.window(), &QQuickWindow::frameSwapped, &app,
      [&framed] {
        if (!framed.exchange(true)) {
          say(fmt::format("frame {}", nowNs()));
        }
      },
      Qt::DirectConnection);
  bool connected = false;
  // Either condition may come true last, so both signals lead here, and `connected` keeps the line
  // from being printed twice.
  const auto check = [&] {
    if (!connected && store.connected() && desktop.services().hasOpenConnectionScope()) {
      connected = true;
      say(fmt::format("connected {}", nowNs()));
    }
  };
  QObject::connect(&store, &client::core::ConnectionStore::connectedChanged, &app, check);
  QObject::connect(&desktop.services(), &client::core::AppServices::connectionScopeChanged, &app,
                   check);
  // The connection may have been restored before the signals were hooked up; then neither of them
  // would report it.
  check();
  return QApplication::exec();
}

// ---- the driver ----------------------------------------------------------------------------

struct Child {
  // -1 in `pid` or `out` means nothing is held there, so a second `stop()` does nothing.
  pid_t pid = -1;
  int out = -1;
  // Bytes read beyond the last line returned. If one read brings "main 5\ntoolkit 9\n", the first
  // call returns "main 5" and the next "toolkit 9" without touching the pipe.
  std::string buffered;

  // The next line, or none at the end of output or after the limit.
  std::optional<std::string> line() {
    // Set once per call, so output that trickles in without a newline cannot extend the wait.
    const auto end = Clock::now() + std::chrono::milliseconds(kLineLimitMs);
    for (;;) {
      // Looked at before polling: `poll` knows nothing of bytes already taken out of the pipe.
      if (const auto nl = buffered.find('\n'); nl != std::string::npos) {
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{out, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      const auto n = ::read(out, chunk, sizeof chunk);
      // End of output or an error. An unfinished last line stays in `buffered` and is not
      // returned.
      if (n <= 0) {
        return std::nullopt;
      }
      buffered.append(chunk, static_cast<size_t>(n));
    }
  }

  // Asks the process to end and waits, without a limit, until it has. The check on `pid` matters:
  // `kill` with -1 would signal every process the user may signal.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out >= 0) {
      ::close(out);
      out = -1;
    }
  }
};

// Starts `args` with its stdout on a pipe whose read end the returned `Child` holds. The parent
// closes its copy of the write end, or the end of output would never show. `args[0]` must be a
// path, as `execv` does not search PATH; if it fails, the child exits with 127 and the driver just
// sees its output end.
Child spawn(const std::vector<std::string>& args, const fs::path& errors) {
  int fds[2];
  if (::pipe(fds) != 0) {
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // Appending lets the server and all the clients share one log.
    if (std::FILE* err = std::fopen(errors.c_str(), "a")) {
      ::dup2(::fileno(err), 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0], {}};
}

// Resident memory from /proc, or -1 if there is no such line, as for a process that is gone.
long rssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // Skips "VmRSS:"; `strtol` passes the blanks and stops before the unit, so "VmRSS:   90112
      // kB" gives 90112.
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

// The number after `key`, or none if the line is missing or starts with another word: "frame 123"
// gives 123 for "frame" and none for "main".
std::optional<long long> stamp(const std::optional<std::string>& line, const char* key) {
  const std::string prefix = std::string(key) + " ";
  if (!line || line->rfind(prefix, 0) != 0) {
    return std::nullopt;
  }
  return std::stoll(line->substr(prefix.size()));
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double at(double q) const {
    auto v = values;
    std::sort(v.begin(), v.end());
    // The index is cut down, not interpolated: with 10 values, 0.5 gives 4.5, so the fifth
    // smallest is the median. `q` must lie between 0 and 1.
    return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  }
};

// The goal is held against the median alone, so one slow run does not decide it.
void report(const char* what, const Figures& f, double goal, const char* unit) {
  const double median = f.at(0.5);
  fmt::print("{:<28} min {:7.1f}  median {:7.1f}  max {:7.1f} {}   goal < {:.0f} {}: {}\n", what,
             f.at(0), median, f.at(1), unit, goal, unit, median < goal ? "met" : "NOT met");
}

int runDriver(const char* self, int runs) {
  const fs::path root = fs::temp_directory_path() / fmt::format("varo-app-startup-{}", ::getpid());
  fs::create_directories(root / "data");
  const fs::path errors = root / "stderr.log";
  ::setenv("VARO_HOME", (root / "data").c_str(), 1);
  ::setenv("VARO_DEMO", "1", 1);
  ::setenv("SHELL", "/bin/sh", 1);
  Child server =
      spawn({VARO_CLI_PATH, "serve", "--host", "127.0.0.1", "--port", "0", "--ready-json"}, errors);
  // Parsing without exceptions: a missing or malformed line gives a value that is not an object,
  // which the next check catches.
  const auto ready = nlohmann::json::parse(server.line().value_or(""), nullptr, false);
  if (!ready.is_object() || !ready.contains("pairing_url")) {
    fmt::print(stderr, "the server did not start (see {})\n", errors.string());
    return 1;
  }
  const std::string url = ready["pairing_url"];
  // The same home for every run, so that the saved connection is found.
  client::desktop::test::useClientHome(root / "client");

  Child pairing = spawn({self, "--client", "pair", url}, errors);
  // Also true when no line came at all, so a timeout and an early exit count as failures too.
  if (pairing.line() != "paired") {
    fmt::print(stderr, "pairing failed (see {})\n", errors.string());
    pairing.stop();
    server.stop();
    return 1;
  }
  // Returns only once the pairing client has ended, so no measured client shares the home with it.
  pairing.stop();

  Figures frame, connected, rss, toMain, toToolkit, toStarted;
  for (int i = 0; i < runs; ++i) {
    // Taken before the fork, so each figure includes creating the process and loading the program.
    const long long start = nowNs();
    Child client = spawn({self, "--client"}, errors);
    std::optional<long long> framedAt, connectedAt;
    const auto since = [start](long long t) { return static_cast<double>(t - start) / 1e6; };
    // The two stamps may come in either order. The phase lines are collected on the way, and other
    // lines, such as "failed start", are passed over until the output ends.
    while (!framedAt || !connectedAt) {
      const auto line = client.line();
      if (!line) {
        break;
      }
      if (auto t = stamp(line, "frame")) {
        framedAt = t;
      } else if (auto c = stamp(line, "connected")) {
        connectedAt = c;
      } else if (auto m = stamp(line, "main")) {
        toMain.add(since(*m));
      } else if (auto k = stamp(line, "toolkit")) {
        toToolkit.add(since(*k));
      } else if (auto s = stamp(line, "started")) {
        toStarted.add(since(*s));
      }
    }
    if (!framedAt || !connectedAt) {
      fmt::print(stderr, "run {}: the client did not {} (see {})\n", i,
                 framedAt ? "connect" : "draw", errors.string());
      client.stop();
      server.stop();
      return 1;
    }
    frame.add(since(*framedAt));
    connected.add(since(*connectedAt));
    std::this_thread::sleep_for(kIdle);
    // Read while the client still runs, as its /proc entry goes with it; KiB to MiB, so 90112
    // becomes 88.0.
    rss.add(static_cast<double>(rssKib(client.pid)) / 1024.0);
    client.stop();
  }
  server.stop();
  // Reached only when every run succeeded; after a failure the folder stays, with the log the
  // message points to.
  fs::remove_all(root);

  fmt::print("runs {}, {} cores\n", runs, std::thread::hardware_concurrency());
  fmt::print("phases (median): main {:.1f} ms, application made {:.1f} ms, window loaded and "
             "shown {:.1f} ms\n",
             toMain.at(0.5), toToolkit.at(0.5), toStarted.at(0.5));
  report("exec to first frame", frame, 400, "ms");
  report("exec to connected (saved)", connected, 800, "ms");
  report("idle RSS", rss, 120, "MiB");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--client") == 0) {
    return runClient(argc, argv);
  }
  // Text that is no number reads as 0 and is raised to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // The resolved path lets `spawn` start this same program whatever way it was called.
  const std::string self = fs::canonical("/proc/self/exe").string();
  return runDriver(self.c_str(), runs);
}
