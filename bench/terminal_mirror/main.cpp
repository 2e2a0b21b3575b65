// A desktop client showing a shell when another device sizes that shell to the largest grid the
// server allows (what any larger ask is cut to): how much the viewer's resident memory grows and
// how long its longest frame takes while it takes the new size in. Then what the pane costs
// while a program redraws the whole grid once a second: the client's processor time per second
// mirroring that grid, and again once the pane has taken the size over ("Fit to this screen")
// and shows its own grid.
//
// `varo-cli serve` in demo mode on loopback, the client paired through its link at 1200x800, a
// shell opened from a preset with a few screens of text; the other device is a second attached
// stream that forces the size.
//
// Needs an X server: run it under xvfb-run with QT_QPA_PLATFORM=xcb.
//
//   xvfb-run -a -s "-screen 0 1920x1200x24" build/bench/terminal_mirror/bench_terminal_mirror [s]
//
// `s`: the seconds each cost is measured over (20: a redraw a second, so that one frame more or
// less in the window moves the figure by 5 %, not 10 %). The terminal has no keys while its cost is
// measured, unless VARO_BENCH_KEYS_IN_TERMINAL is set.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "client/desktop/test/e2e_support.h"
#include "client/screens/terminal_binding.h"
#include "client/screens/test/terminal_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kGrowthGoalMib = 150;
constexpr double kFrameGoalMs = 1000;
constexpr double kMirrorCostGoal = 2;
constexpr const char* kPrompt = "varo$";

double rssMib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return static_cast<double>(std::strtol(line.c_str() + 6, nullptr, 10)) / 1024.0;
    }
  }
  return 0;
}

double loadAverage() {
  std::ifstream load("/proc/loadavg");
  double one = 0;
  load >> one;
  return one;
}

// The processor time of the whole client (UI and render threads, the rasteriser's threads), in
// seconds.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each thread's processor time in seconds, summed by what the thread is: the rasteriser's
// threads as one, the UI thread (the process's own name) and the rest by their names.
std::map<std::string, double> threadSeconds() {
  std::map<std::string, double> seconds;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    std::string name = line.substr(open + 1, close - open - 1);
    if (name.rfind("llvmpipe", 0) == 0) {
      name = "llvmpipe";
    }
    // The fields after the name: state is the first, utime the 12th and stime the 13th.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double used = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i >= 12) {
        used += std::strtod(field.c_str(), nullptr) / tick;
      }
    }
    seconds[name] += used;
  }
  return seconds;
}

// A program that draws every cell of the terminal's grid, whatever its size, with another letter
// each second.
constexpr const char* kRedraw = R"(while :; do for ch in a b c d e f g h; do
set -- $(stty size)
line=$(printf "%${2}s" "" | tr " " $ch)
printf "\033[H"
i=1
while [ $i -lt $1 ]; do printf "%s\n" "$line"; i=$((i+1)); done
printf "%s" "$line"
sleep 1
done; done
)";

std::optional<QString> newShell(client::desktop::DesktopApp& app) {
  varo::registry::v1::TerminalPreset preset;
  preset.set_name("Shell");
  preset.set_command("/bin/sh");
  (*preset.mutable_env())["PS1"] = std::string(kPrompt) + " ";
  auto created = client::desktop::newTerminalSession(app, preset);
  if (!created) {
    fmt::print(stderr, "{}\n", created.error());
    return std::nullopt;
  }
  return *created;
}

QQuickItem* shownView(QQuickWindow* window) {
  auto* view = client::desktop::findIn(window, "terminalView");
  return view != nullptr && view->isVisible() ? view : nullptr;
}

int run(std::chrono::seconds measured) {
  client::desktop::PairedApp paired;
  if (const auto failed = paired.start(1200, 800); !failed.empty()) {
    fmt::print(stderr, "{}\n", failed);
    return 1;
  }
  auto& app = *paired.app;
  const auto id = newShell(app);
  if (!id) {
    fmt::print(stderr, "no shell\n");
    return 1;
  }
  app.context().router()->go("/session/" + *id);
  QQuickItem* view = nullptr;
  if (!client::desktop::pumpUntil([&] {
        view = shownView(app.window());
        return view != nullptr && view->hasActiveFocus() &&
               client::screens::test::terminalText(view).contains(kPrompt);
      })) {
    fmt::print(stderr, "no shell prompt\n");
    return 1;
  }
  // A few screens of text, so the grid holds what a used shell holds.
  for (const char c : std::string("ls -la /usr/lib /usr/bin; echo do''ne")) {
    QTest::keyClick(app.window(), c);
  }
  QTest::keyClick(app.window(), Qt::Key_Return);
  if (!client::desktop::pumpUntil(
          [&] { return client::screens::test::terminalText(view).contains("done"); }, 30s)) {
    fmt::print(stderr, "the listing did not end\n");
    return 1;
  }
  QTest::qWait(1000);
  const client::screens::Grid local{view->property("columns").toInt(),
                                    view->property("rows").toInt()};

  // The other device attaches and takes the size over with the largest ask there is.
  auto port = client::screens::coreTerminalPort(app.services());
  auto other = port->attach(*id, 100, 30);
  if (!other) {
    fmt::print(stderr, "the other device did not attach\n");
    return 1;
  }
  other->events().listen(
      app.window(), [](const auto&) {}, [](const auto&) {});
  QTest::qWait(500);

  const double before = rssMib();
  std::atomic<bool> sampling{true};
  std::atomic<double> peak{before};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak = std::max(peak.load(), rssMib());
      std::this_thread::sleep_for(10ms);
    }
  });
  // Each frame from its start on the UI thread (animations, then the items' polish, where the
  // view draws its picture) to its swap on the render thread. An app at rest makes no frames, so
  // the time between frames says nothing.
  std::mutex mutex;
  std::deque<Clock::time_point> begun;
  double longest = 0;
  int frames = 0;
  QObject::connect(
      app.window(), &QQuickWindow::afterAnimating, app.window(),
      [&] {
        const std::lock_guard lock(mutex);
        begun.push_back(Clock::now());
      },
      Qt::DirectConnection);
  QObject::connect(
      app.window(), &QQuickWindow::frameSwapped, app.window(),
      [&] {
        const std::lock_guard lock(mutex);
        if (!begun.empty()) {
          longest = std::max(
              longest,
              std::chrono::duration<double, std::milli>(Clock::now() - begun.front()).count());
          begun.pop_front();
          ++frames;
        }
      },
      Qt::DirectConnection);
  // The UI thread's longest wait: how late a 5 ms timer fires.
  double stall = 0;
  QTimer tick;
  QElapsedTimer since;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    stall = std::max(stall, static_cast<double>(since.nsecsElapsed()) / 1e6 - 5);
    since.restart();
  });
  since.start();
  tick.start(5);
  other->resize(65535, 65535, true);
  auto* pane = view;
  while (pane != nullptr && pane->objectName() != QLatin1String("terminalSessionPane")) {
    pane = pane->parentItem();
  }
  auto* binding =
      pane != nullptr
          ? qvariant_cast<client::screens::TerminalSessionBinding*>(pane->property("binding"))
          : nullptr;
  const bool resized = binding != nullptr && client::desktop::pumpUntil([&] {
                         return binding->remoteGrid() && binding->remoteGrid()->cols > 1000;
                       });
  // Then the frames that draw it, and a while for whatever follows.
  QTest::qWait(3000);
  tick.stop();
  sampling = false;
  sampler.join();
  if (!resized) {
    fmt::print(stderr, "the viewer did not learn the new size\n");
    return 1;
  }
  {
    // Held while the figures are read only: the frames that follow take it.
    const std::lock_guard lock(mutex);
    const double grown = peak.load() - before;
    fmt::print("{} cores, load {:.1f}; viewer grid {}x{}, remote grid {}x{}, view grid {}x{}\n",
               std::thread::hardware_concurrency(), loadAverage(), local.cols, local.rows,
               binding->remoteGrid()->cols, binding->remoteGrid()->rows,
               view->property("columns").toInt(), view->property("rows").toInt());
    fmt::print("resident memory: before {:.0f} MiB, peak {:.0f} MiB, grown {:.0f} MiB   goal < "
               "{:.0f} MiB: {}\n",
               before, peak.load(), grown, kGrowthGoalMib,
               grown < kGrowthGoalMib ? "met" : "NOT met");
    fmt::print("{} frames, longest {:.0f} ms; longest UI thread wait {:.0f} ms   goal < {:.0f} ms: "
               "{}\n",
               frames, longest, stall, kFrameGoalMs,
               std::max(longest, stall) < kFrameGoalMs ? "met" : "NOT met");
  }

  // The redrawing program, mirrored at the largest grid, then at the pane's own grid.
  const auto script = paired.home / "redraw.sh";
  std::ofstream(script) << kRedraw;
  for (const char c : "sh " + script.string()) {
    QTest::keyClick(app.window(), c);
  }
  QTest::keyClick(app.window(), Qt::Key_Return);
  const bool keysInTerminal = qEnvironmentVariableIsSet("VARO_BENCH_KEYS_IN_TERMINAL");
  const auto cost = [&](const char* what) {
    // A few redraws first, so the grid holds the program's screen.
    QTest::qWait(3000);
    // The terminal gives up the keys while the cost is measured, so that its cursor blinks in
    // neither case: a blink costs a frame every 600 ms whatever the grid, and whether it runs
    // depends on where the viewport stood at the last scroll, not on the mirror.
    // VARO_BENCH_KEYS_IN_TERMINAL=1 leaves them there (blinking or not, as it happens).
    if (!keysInTerminal) {
      view->setFocus(false);
    }
    QTest::qWait(100);
    if (!keysInTerminal && view->hasActiveFocus()) {
      fmt::print(stderr, "the terminal kept the keys\n");
    }
    const int framesBefore = [&] {
      const std::lock_guard lock(mutex);
      return frames;
    }();
    const double cpuBefore = cpuSeconds();
    const auto threadsBefore = threadSeconds();
    const auto start = Clock::now();
    QTest::qWait(static_cast<int>(std::chrono::milliseconds(measured).count()));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = (cpuSeconds() - cpuBefore) / wall;
    std::string threads;
    for (const auto& [name, seconds] : threadSeconds()) {
      const auto before = threadsBefore.find(name);
      const double used = (seconds - (before != threadsBefore.end() ? before->second : 0)) / wall;
      if (used >= 0.0005) {
        threads += fmt::format(" {} {:.3f},", name, used);
      }
    }
    const std::lock_guard lock(mutex);
    fmt::print("{}: view grid {}x{} shown at {:.4f}, {:.3f} CPU seconds per second, "
               "{:.1f} frames per second, load {:.1f}\n  by thread:{}\n",
               what, view->property("columns").toInt(), view->property("rows").toInt(),
               view->property("shownScale").toDouble(), cpu, (frames - framesBefore) / wall,
               loadAverage(), threads);
    return cpu;
  };
  const double mirrored = cost("mirroring the largest grid");
  view->forceActiveFocus();
  binding->fitToLocal();
  if (!client::desktop::pumpUntil([&] { return binding->remoteGrid() == local; }, 30s)) {
    fmt::print(stderr, "the pane did not take the size over\n");
    return 1;
  }
  const double own = cost("showing its own grid");
  const double ratio = own > 0 ? mirrored / own : 0;
  fmt::print("mirrored / own: {:.2f}x   goal <= {:.0f}x: {}\n", ratio, kMirrorCostGoal,
             own > 0 && ratio <= kMirrorCostGoal ? "met" : "NOT met");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  client::desktop::prepareProcess();
  QApplication qt(argc, argv);
  const int code = run(std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20));
  std::fflush(stdout);
  std::_Exit(code);
}
