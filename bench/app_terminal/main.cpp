// A terminal session in the desktop client, end to end: `varo-cli serve` in demo mode on
// loopback, the client paired through its link, a shell opened from a preset.
//
// 1. Keystroke to echo on screen: one key event into the window, the byte over TLS gRPC to the
//    server's pseudo-terminal, its echo back, and the frame that shows it built (the scene
//    graph rendered, before the swap). The frame is known by looking at the terminal on the UI
//    thread just before each frame is prepared, so no frame is missed or taken early.
// 2. A program printing 50 MB as fast as it can: the time between frames and the UI thread's
//    longest waits while it runs, and the process's resident memory over its level before.
//
// Needs an X server: run it under xvfb-run with QT_QPA_PLATFORM=xcb.
//
//   xvfb-run -a -s "-screen 0 1920x1200x24" build-rel/bench/app_terminal/bench_app_terminal [keys]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTimer>

#include "client/desktop/test/e2e_support.h"
#include "client/screens/terminal_binding.h"
#include "client/screens/test/terminal_text.h"
#include "client/termview/config.h"
#include "client/termview/terminal_view.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kFloodBytes = 50ull * 1000 * 1000;
constexpr int kLineLength = 60;
constexpr const char* kPrompt = "varo$";
constexpr double kKeyGoalMs = 8;
constexpr double kFrameGoalMs = 33;
constexpr double kMemoryHeadroomMib = 100;

double sinceMs(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  [[nodiscard]] double at(double q) const {
    auto v = values;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  }
  // Without a goal: a stage of a figure that has one.
  void print(const char* what) const {
    fmt::print("{:<34} n {:6}  median {:7.2f}  p99 {:7.2f}  max {:7.2f} ms\n", what, values.size(),
               at(0.5), at(0.99), at(1));
  }
  void print(const char* what, double goal) const {
    const double p99 = at(0.99);
    fmt::print("{:<34} n {:6}  median {:7.2f}  p99 {:7.2f}  max {:7.2f} ms   goal p99 < {:.0f} ms: "
               "{}\n",
               what, values.size(), at(0.5), p99, at(1), goal, p99 < goal ? "met" : "NOT met");
  }
};

double rssMib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return static_cast<double>(std::strtol(line.c_str() + 6, nullptr, 10)) / 1024.0;
    }
  }
  return 0;
}

// The last line of what the terminal shows.
QString lastLine(QQuickItem* view) {
  const QString text = client::screens::test::terminalText(view);
  return text.section('\n', -1);
}

// Watches the window's frames: which frame first shows what `shows` looks for, and when each
// frame was swapped.
class FrameWatch {
public:
  explicit FrameWatch(QQuickWindow* window) {
    QObject::connect(
        window, &QQuickWindow::afterAnimating, window,
        [this] {
          // On the UI thread, just before it lays out and hands over the next frame: what the
          // terminal holds now is what that frame shows.
          if (looking_.load() && !found_.load() && shows_ && shows_()) {
            foundAt_ = Clock::now();
            found_ = true;
          }
        },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::afterSynchronizing, window,
        [this] {
          if (found_.load() && !synced_.load()) {
            syncedAt_ = Clock::now();
            synced_ = true;
          }
        },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::afterRendering, window,
        [this] {
          if (found_.load() && !built_.load()) {
            builtAt_ = Clock::now();
            built_ = true;
            // Wakes the UI thread if it sleeps waiting for this frame.
            QMetaObject::invokeMethod(
                qApp, [] {}, Qt::QueuedConnection);
          }
        },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [this] {
          const std::lock_guard lock(mutex_);
          swaps_.push_back(Clock::now());
        },
        Qt::DirectConnection);
  }

  // Starts looking for a frame that shows what `shows` finds.
  void lookFor(std::function<bool()> shows) {
    shows_ = std::move(shows);
    found_ = false;
    synced_ = false;
    built_ = false;
    looking_ = true;
  }
  [[nodiscard]] bool built() const { return built_.load(); }
  // When the frame that shows it began (laid out on the UI thread), was handed over to the
  // render thread, and was rendered.
  struct Stages {
    Clock::time_point begun, synced, built;
  };
  [[nodiscard]] Stages stages() {
    looking_ = false;
    return {foundAt_, syncedAt_, builtAt_};
  }
  std::vector<Clock::time_point> takeSwaps() {
    const std::lock_guard lock(mutex_);
    return std::exchange(swaps_, {});
  }

private:
  std::function<bool()> shows_;
  std::atomic<bool> looking_{false};
  std::atomic<bool> found_{false};
  std::atomic<bool> synced_{false};
  std::atomic<bool> built_{false};
  Clock::time_point foundAt_, syncedAt_, builtAt_;
  std::mutex mutex_;
  std::vector<Clock::time_point> swaps_;
};

std::optional<QString> newTerminalSession(client::desktop::DesktopApp& app, const char* name,
                                          const std::string& command,
                                          const std::vector<std::string>& args) {
  varo::registry::v1::TerminalPreset preset;
  preset.set_name(name);
  preset.set_command(command);
  for (const auto& a : args) {
    preset.add_args(a);
  }
  // One prompt whoever runs it (root's shell would end it with "#").
  (*preset.mutable_env())["PS1"] = std::string(kPrompt) + " ";
  auto created = client::desktop::newTerminalSession(app, preset);
  if (!created) {
    fmt::print(stderr, "{}\n", created.error());
    return std::nullopt;
  }
  return *created;
}

// The pane showing session `id`. The page of a session shown before may stay in the window
// (hidden, its view still focused until the new page takes the focus), so the first pane or view
// found by name can be another session's.
QQuickItem* paneOf(QQuickWindow* window, const QString& id) {
  std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
    if (item->objectName() == QLatin1String("terminalSessionPane")) {
      auto* binding =
          qvariant_cast<client::screens::TerminalSessionBinding*>(item->property("binding"));
      if (binding != nullptr && binding->sessionId() == id) {
        return item;
      }
    }
    for (auto* child : item->childItems()) {
      if (auto* found = walk(child)) {
        return found;
      }
    }
    return nullptr;
  };
  return window != nullptr ? walk(window->contentItem()) : nullptr;
}

client::screens::TerminalSessionBinding* bindingOf(QQuickItem* pane) {
  return qvariant_cast<client::screens::TerminalSessionBinding*>(pane->property("binding"));
}

// The terminal view of session `id`, once it is shown, has the focus and shows `ready`.
QQuickItem* openTerminal(client::desktop::DesktopApp& app, const QString& id,
                         const std::function<bool(QQuickItem*)>& ready) {
  app.context().router()->go("/session/" + id);
  QQuickItem* view = nullptr;
  const bool shown = client::desktop::pumpUntil([&] {
    auto* pane = paneOf(app.window(), id);
    view = pane != nullptr ? client::kit::test::find_item(pane, "terminalView") : nullptr;
    return view != nullptr && view->isVisible() && view->hasActiveFocus() && ready(view);
  });
  return shown ? view : nullptr;
}

int measureKeys(client::desktop::DesktopApp& app, FrameWatch& frames, QQuickItem* view, int keys) {
  Figures latency, toEcho, toBegun, toSynced, toBuilt;
  // The echo is in the terminal when the write that brings it lands, before any frame.
  auto& terminal = qobject_cast<client::termview::TerminalView*>(view)->controller()->terminal();
  std::optional<Clock::time_point> echoed;
  std::function<bool()> echoShows;
  const auto listener = terminal.addListener([&] {
    if (!echoed && echoShows && echoShows()) {
      echoed = Clock::now();
    }
  });
  const auto stopListening = qScopeGuard([&] { terminal.removeListener(listener); });
  QString line;
  for (int i = 0; i < keys; ++i) {
    if (line.size() == kLineLength) {
      // A comment line: the shell prints nothing but its next prompt.
      QTest::keyClick(app.window(), Qt::Key_Return);
      line.clear();
      if (!client::desktop::pumpUntil([&] { return lastLine(view).trimmed() == kPrompt; }, 5s)) {
        fmt::print(stderr, "no prompt after a line\n");
        return 1;
      }
    }
    const char c = line.isEmpty() ? '#' : static_cast<char>('a' + (i % 26));
    line.append(QChar::fromLatin1(c));
    const QString want = line;
    frames.lookFor([view, want] { return lastLine(view).endsWith(want); });
    // Let the previous frame go out: a person types at most every few tens of milliseconds.
    QTest::qWait(30);
    echoed.reset();
    echoShows = [view, want] { return lastLine(view).endsWith(want); };
    const auto sent = Clock::now();
    QTest::keyClick(app.window(), c);
    // The UI thread sleeps until an event comes, as it does while a person types: a loop that
    // polls takes a core from the threads the echo needs (the server's, grpc's, the renderer's).
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(5s);
    while (!frames.built() && limit.isActive()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    echoShows = nullptr;
    if (!frames.built()) {
      fmt::print(stderr, "no echo of key {} ({})\n", i, lastLine(view).toStdString());
      return 1;
    }
    const auto frame = frames.stages();
    latency.add(sinceMs(sent, frame.built));
    const auto inTerminal = std::min(echoed.value_or(frame.begun), frame.begun);
    toEcho.add(sinceMs(sent, inTerminal));
    toBegun.add(sinceMs(inTerminal, frame.begun));
    toSynced.add(sinceMs(frame.begun, frame.synced));
    toBuilt.add(sinceMs(frame.synced, frame.built));
  }
  toEcho.print("keystroke to echo in the terminal");
  toBegun.print("  then until its frame begins");
  toSynced.print("  then laid out and painted");
  toBuilt.print("  then rendered");
  latency.print("keystroke to echo on screen", kKeyGoalMs);
  return 0;
}

int measureFlood(client::desktop::DesktopApp& app, FrameWatch& frames, const QString& id,
                 double before) {
  // The UI thread's waits: how late a 5 ms timer fires.
  Figures stalls;
  QTimer tick;
  QElapsedTimer since;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    stalls.add(std::max(0.0, static_cast<double>(since.nsecsElapsed()) / 1e6 - 5));
    since.restart();
  });
  std::atomic<bool> sampling{true};
  std::atomic<double> peak{before};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak = std::max(peak.load(), rssMib());
      std::this_thread::sleep_for(20ms);
    }
  });

  // Attached first (its first screen came), then started with a key: a print that ended before
  // the client attached would leave nothing to attach to, the server removes a session that
  // ended cleanly.
  QQuickItem* view = openTerminal(app, id, [&](QQuickItem*) {
    auto* pane = paneOf(app.window(), id);
    return pane != nullptr && bindingOf(pane) != nullptr && bindingOf(pane)->hasRemoteGrid();
  });
  auto* pane = view != nullptr ? paneOf(app.window(), id) : nullptr;
  auto* binding = pane != nullptr ? bindingOf(pane) : nullptr;
  const auto start = Clock::now();
  if (view != nullptr) {
    QTest::keyClick(app.window(), Qt::Key_Return);
  }
  (void)frames.takeSwaps();
  since.start();
  tick.start(5);
  const bool ended = view != nullptr && binding != nullptr &&
                     client::desktop::pumpUntil([&] { return binding->ended(); }, 600s);
  const auto end = Clock::now();
  tick.stop();
  sampling = false;
  sampler.join();
  if (binding == nullptr) {
    fmt::print(stderr, "the printing session's terminal was not shown\n");
    return 1;
  }
  if (!ended) {
    fmt::print(stderr, "the printing program did not end\n");
    return 1;
  }
  Figures frameTimes;
  const auto swaps = frames.takeSwaps();
  for (size_t i = 1; i < swaps.size(); ++i) {
    if (swaps[i] <= end) {
      frameTimes.add(sinceMs(swaps[i - 1], swaps[i]));
    }
  }
  const double seconds = sinceMs(start, end) / 1000;
  fmt::print("printing {} MB: {:.1f} s ({:.1f} MB/s), {} frames\n", kFloodBytes / 1000000, seconds,
             static_cast<double>(kFloodBytes) / 1e6 / seconds, frameTimes.values.size() + 1);
  frameTimes.print("time between frames while printing", kFrameGoalMs);
  stalls.print("UI thread wait (5 ms timer, late)");
  const double limit =
      static_cast<double>(client::termview::TerminalConfig{}.scrollbackLimit) / (1024.0 * 1024.0) +
      kMemoryHeadroomMib;
  const double grown = peak.load() - before;
  fmt::print("{:<34} before {:.0f} MiB, peak {:.0f} MiB, grown {:.0f} MiB   goal < {:.0f} MiB "
             "(scrollback limit + {:.0f}): {}\n",
             "resident memory", before, peak.load(), grown, limit, kMemoryHeadroomMib,
             grown < limit ? "met" : "NOT met");
  return 0;
}

int run(int keys) {
  client::desktop::PairedApp paired;
  if (const auto failed = paired.start(1200, 800); !failed.empty()) {
    fmt::print(stderr, "{}\n", failed);
    return 1;
  }
  auto& app = *paired.app;
  FrameWatch frames(app.window());

  const auto shell = newTerminalSession(app, "Shell", "/bin/sh", {});
  QQuickItem* view =
      shell ? openTerminal(app, *shell,
                           [](QQuickItem* v) { return lastLine(v).trimmed() == kPrompt; })
            : nullptr;
  if (view == nullptr) {
    fmt::print(stderr, "no shell prompt\n");
    return 1;
  }
  fmt::print("{} cores, grid {}x{}\n", std::thread::hardware_concurrency(),
             view->property("columns").toInt(), view->property("rows").toInt());
  if (const int code = measureKeys(app, frames, view, keys); code != 0) {
    return code;
  }

  const double before = rssMib();
  // It ends with a failing code: the server removes a session that ended cleanly at once, and
  // an attached client still taking in the print's last megabytes may then miss the exit and
  // learn of the end only from its next attach, seconds later, which the time would count.
  const auto flood = newTerminalSession(
      app, "Flood", "/bin/sh",
      {"-c", fmt::format("read go; yes 'varo {} 0123456789 abcdefghijklmnopqrstuvwxyz "
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ' | head -c {}; exit 3",
                         "flood", kFloodBytes)});
  if (!flood) {
    return 1;
  }
  return measureFlood(app, frames, *flood, before);
}

} // namespace

int main(int argc, char** argv) {
  // Each figure as soon as it is measured, also into a file or a pipe: a stage that stalls shows
  // which it is.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("GRPC_POLL_STRATEGY", "poll", 0);
  client::desktop::prepareProcess();
  QApplication qt(argc, argv);
  const int keys = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int code = run(keys);
  // grpc's shutdown can stall after an orderly stop; the figures are out.
  std::fflush(stdout);
  std::_Exit(code);
}
