// The whole desktop client at rest: the process of `varo` (its grpc threads, the render thread,
// everything this process runs) connected to `varo-cli serve` in demo mode on loopback (started
// by the program), with a chat, a terminal and the settings open in turn. Each is brought up as
// a person does it, left a few seconds to settle, and then nobody touches the window: the CPU
// time the process used over the wait, read from /proc, as core-seconds a minute, and each
// thread that ran in it with its clock ticks, CPU time and how often it was woken. Goal: under
// 0.05 core-seconds a minute.
//
// Needs an X server: run it under xvfb-run with QT_QPA_PLATFORM=xcb.
//
//   xvfb-run -a -s "-screen 0 1920x1200x24" build/bench/app_idle/bench_app_idle [seconds]
#include <fmt/format.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "client/desktop/test/e2e_support.h"
#include "client/screens/test/terminal_text.h"

namespace {

using namespace std::chrono_literals;

constexpr double kGoal = 0.05; // core-seconds a minute
constexpr auto kSettle = 5s;

// One thread's counters: clock ticks (user + system, /proc/<pid>/task/<tid>/stat) and, from
// schedstat, nanoseconds on a core and the times it was put on one.
struct ThreadTimes {
  std::string name;
  long long ticks = 0;
  long long ns = 0;
  long long runs = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// User and system clock ticks of a stat line: fields 14 and 15, counted after the name, which
// may hold blanks and parentheses.
long long ticksOf(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) {
      ticks += std::atoll(field.c_str());
    }
  }
  return ticks;
}

// Every thread of this process by its id.
std::map<int, ThreadTimes> threadTimes() {
  std::map<int, ThreadTimes> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    return threads;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const int tid = std::atoi(entry->d_name);
    if (tid <= 0) {
      continue;
    }
    const std::string base = fmt::format("/proc/self/task/{}/", tid);
    const std::string stat = readFile(base + "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    ThreadTimes t;
    t.name = stat.substr(open + 1, close - open - 1);
    t.ticks = ticksOf(stat);
    std::istringstream sched(readFile(base + "schedstat"));
    long long waited = 0;
    sched >> t.ns >> waited >> t.runs;
    threads[tid] = t;
  }
  ::closedir(dir);
  return threads;
}

// The whole process's ticks, with the threads that ended.
long long processTicks() {
  return ticksOf(readFile("/proc/self/stat"));
}

// The event loop left alone for `span`: one timer ends it.
void rest(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

// What the process used while nobody touched it, with the threads that ran.
void measure(const char* what, std::chrono::seconds span) {
  rest(kSettle);
  const auto before = threadTimes();
  const long long ticksBefore = processTicks();
  const auto start = std::chrono::steady_clock::now();
  rest(span);
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
  const long long ticksAfter = processTicks();
  const auto after = threadTimes();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));

  struct Row {
    std::string name;
    int threads = 0;
    long long ticks = 0;
    long long ns = 0;
    long long runs = 0;
  };
  std::map<std::string, Row> byName; // threads of one name together (grpc's pools)
  long long ns = 0;
  long long runs = 0;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    const ThreadTimes zero;
    const ThreadTimes& b = was != before.end() ? was->second : zero;
    Row& row = byName[t.name];
    row.name = t.name;
    row.threads += 1;
    row.ticks += t.ticks - b.ticks;
    row.ns += t.ns - b.ns;
    row.runs += t.runs - b.runs;
    ns += t.ns - b.ns;
    runs += t.runs - b.runs;
  }
  const double perMinute = static_cast<double>(ticksAfter - ticksBefore) / hz / minutes;
  const double precise = static_cast<double>(ns) / 1e9 / minutes;
  fmt::print("{} at rest, {:.0f} s: {:.4f} core-seconds a minute ({} ticks; on-core time "
             "{:.4f}), woken {:.0f} times a minute   goal < {:.2f}: {}\n",
             what, minutes * 60, perMinute, ticksAfter - ticksBefore, precise,
             static_cast<double>(runs) / minutes, kGoal, perMinute < kGoal ? "met" : "NOT met");
  std::vector<Row> rows;
  for (const auto& [name, row] : byName) {
    if (row.runs > 0 || row.ticks > 0) {
      rows.push_back(row);
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.runs > b.runs; });
  for (const auto& r : rows) {
    fmt::print("  {:<18} x{:<2} ticks {:4}  cpu {:8.2f} ms  woken {:7.0f} a minute\n", r.name,
               r.threads, r.ticks, static_cast<double>(r.ns) / 1e6,
               static_cast<double>(r.runs) / minutes);
  }
}

int run(std::chrono::seconds span) {
  client::desktop::PairedApp paired;
  if (const auto failed = paired.start(1280, 800); !failed.empty()) {
    fmt::print(stderr, "{}\n", failed);
    return 1;
  }
  auto& app = *paired.app;
  fmt::print("{} cores, load {}", std::thread::hardware_concurrency(), readFile("/proc/loadavg"));

  if (const auto failed = client::desktop::chatWithTheDemoAgent(app); !failed.empty()) {
    fmt::print(stderr, "{}\n", failed);
    return 1;
  }
  measure("chat", span);

  varo::registry::v1::TerminalPreset shell;
  shell.set_name("Shell");
  shell.set_command("/bin/sh");
  const auto created = client::desktop::newTerminalSession(app, shell);
  if (!created) {
    fmt::print(stderr, "{}\n", created.error());
    return 1;
  }
  app.context().router()->go("/session/" + *created);
  if (!client::desktop::pumpUntil([&] {
        auto* view = client::desktop::findIn(app.window(), "terminalView");
        return view != nullptr && view->hasActiveFocus() &&
               !client::screens::test::terminalText(view).trimmed().isEmpty();
      })) {
    fmt::print(stderr, "no prompt in the terminal\n");
    return 1;
  }
  measure("terminal", span);

  app.context().router()->go("/settings/general");
  if (!client::desktop::pumpUntil([&] {
        auto* shellItem = client::desktop::findIn(app.window(), "settingsShell");
        return shellItem != nullptr && shellItem->isVisible();
      })) {
    fmt::print(stderr, "no settings shown\n");
    return 1;
  }
  measure("settings", span);
  fmt::print("load {}", readFile("/proc/loadavg"));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The tests' helpers pick the system resolver (for the leak checker); the app's own is measured.
  ::unsetenv("GRPC_DNS_RESOLVER");
  client::desktop::prepareProcess();
  QApplication qt(argc, argv);
  client::desktop::configureApplication(QStringLiteral("bench"));
  const auto span = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 60);
  const int code = run(span);
  // grpc's shutdown can stall after an orderly stop; the figures are out.
  std::fflush(stdout);
  std::_Exit(code);
}
