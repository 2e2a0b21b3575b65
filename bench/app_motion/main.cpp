// What a caret and a pulse cost the whole desktop client when nothing else moves, on the
// renderer the window has (run under Xvfb, that is Mesa's software one, which renders every frame
// of the whole window on the CPU): the process's CPU time (every thread, the render thread
// included) and the frames it drew, as core-seconds a minute.
//
// - composer: the prompt composer (New Agent's; a chat's is the same field) focused, one key
//   typed, then nobody touches the window; as the baseline before it, the caret blinking for
//   good as it did (the flash time put back after the app's own rule stilled it).
// - dot: a terminal shown, and the kit's status dot pulsing as the sidebar shows it for a session
//   that runs (placed in the window: the bench does not depend on a stream lasting); against a
//   dot animated as it was (a 7-pixel dot whose scale and opacity run every frame) in the same
//   window, as the baseline; then with the window hidden (in the tray).
//
//   QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1920x1200x24"
//   build/bench/app_motion/bench_app_motion [seconds] [dot]   ("dot": the dot's rows only)
#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <QApplication>
#include <QEventLoop>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QStyleHints>
#include <QTimer>

#include "client/desktop/test/e2e_support.h"
#include "client/kit/pulse.h"
#include "client/screens/test/terminal_text.h"

namespace {

using namespace std::chrono_literals;
using client::desktop::findIn;
using client::desktop::pumpUntil;

constexpr double kGoal = 0.6; // core-seconds a minute: 1 % of a core

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void rest(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

// The process's CPU time and the window's frames over `span` with nobody touching it.
void measure(QQuickWindow* window, const std::string& what, std::chrono::seconds span) {
  int frames = 0;
  const auto counting = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { ++frames; });
  const double before = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  rest(span);
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
  const double perMinute = (cpuSeconds() - before) / minutes;
  QObject::disconnect(counting);
  fmt::print("{:<48} {:3.0f} s: {:7.3f} core-seconds a minute ({:5.2f} % of a core), {:5.0f} "
             "frames a minute   goal < {:.1f}: {}\n",
             what, minutes * 60, perMinute, perMinute / 0.6, frames / minutes, kGoal,
             perMinute < kGoal ? "met" : "NOT met");
}

void typeKey(QQuickWindow* window) {
  QTest::keyClick(window, Qt::Key_A);
  QTest::keyClick(window, Qt::Key_Backspace);
}

int run(std::chrono::seconds span, bool dotOnly) {
  client::desktop::PairedApp paired;
  if (const auto failed = paired.start(1280, 800); !failed.empty()) {
    fmt::print(stderr, "{}\n", failed);
    return 1;
  }
  auto& app = *paired.app;
  QQuickWindow* window = app.window();
  fmt::print("{} cores, load {}", std::thread::hardware_concurrency(), readFile("/proc/loadavg"));

  fmt::print("application {}\n", QGuiApplication::applicationState() == Qt::ApplicationActive
                                     ? "active"
                                     : "NOT active");
  // New Agent's composer, focused by a click as a person does ("dot" skips it).
  if (!dotOnly) {
    if (!pumpUntil([&] { return findIn(window, "sidebarNewAgent") != nullptr; })) {
      fmt::print(stderr, "no New Agent\n");
      return 1;
    }
    client::desktop::click(window, findIn(window, "sidebarNewAgent"));
    QQuickItem* input = nullptr;
    if (!pumpUntil([&] {
          auto* composer = findIn(window, "sessionCreateComposer");
          input = composer ? client::kit::test::find_item(composer, "composerInput") : nullptr;
          return input != nullptr && input->isVisible() && input->width() > 0 &&
                 findIn(window, "agentSelect") != nullptr &&
                 findIn(window, "agentSelect")->property("value").toString() == "varo-demo-agent";
        })) {
      fmt::print(stderr, "no composer\n");
      return 1;
    }
    client::desktop::click(window, input);
    const int flashTime = 1000;
    typeKey(window);
    rest(12s);
    // Before: the caret blinking for good.
    QGuiApplication::styleHints()->setCursorFlashTime(flashTime);
    measure(window, "composer focused, caret blinking for good (before)", span);
    typeKey(window);
    measure(window, "composer focused, a key, then quiet (after)", span);
    measure(window, "composer focused, the next minute (after)", span);
  }

  varo::registry::v1::TerminalPreset shell;
  shell.set_name("Shell");
  shell.set_command("/bin/sh");
  const auto created = client::desktop::newTerminalSession(app, shell);
  if (!created) {
    fmt::print(stderr, "{}\n", created.error());
    return 1;
  }
  app.context().router()->go("/session/" + *created);
  if (!pumpUntil([&] {
        auto* view = findIn(window, "terminalView");
        return view != nullptr && view->hasActiveFocus() &&
               !client::screens::test::terminalText(view).trimmed().isEmpty();
      })) {
    fmt::print(stderr, "no prompt in the terminal\n");
    return 1;
  }
  const auto pulsing = [] { return client::kit::PulseClock::shared().stepping(); };
  rest(2s);
  // Before: a dot as it was, in the same window, with the app's own at rest.
  QQmlComponent old(qmlEngine(findIn(window, "terminalView")));
  old.setData(
      "import QtQuick\n"
      "Rectangle { x: 200; y: 200; width: 7; height: 7; radius: 3.5; color: 'orange'\n"
      "  SequentialAnimation on scale { loops: Animation.Infinite\n"
      "    NumberAnimation { from: 1; to: 0.82; duration: 1400; easing.type: Easing.InOutQuad }\n"
      "    NumberAnimation { from: 0.82; to: 1; duration: 1400; easing.type: Easing.InOutQuad } }\n"
      "  SequentialAnimation on opacity { loops: Animation.Infinite\n"
      "    NumberAnimation { from: 1; to: 0.38; duration: 1400; easing.type: Easing.InOutQuad }\n"
      "    NumberAnimation { from: 0.38; to: 1; duration: 1400; easing.type: Easing.InOutQuad } } "
      "}",
      QUrl());
  {
    client::kit::PulseClock::shared().setActive(false);
    std::unique_ptr<QObject> dot(old.create());
    if (!dot) {
      fmt::print(stderr, "{}\n", old.errorString().toStdString());
      return 1;
    }
    qobject_cast<QQuickItem*>(dot.get())->setParentItem(window->contentItem());
    measure(window, "terminal shown, a dot as it was (before)", span);
    client::kit::PulseClock::shared().setActive(QGuiApplication::applicationState() ==
                                                Qt::ApplicationActive);
  }
  // After: the kit's dot, as the sidebar shows it for a session that runs.
  QQmlComponent kitDot(qmlEngine(findIn(window, "terminalView")));
  kitDot.setData("import QtQuick\nimport Varo.Kit\n"
                 "VaroStatusDot { x: 200; y: 200; size: 7; tone: VaroIndicatorTone.Activity; "
                 "pulsing: true }",
                 QUrl());
  std::unique_ptr<QObject> dot(kitDot.create());
  if (!dot) {
    fmt::print(stderr, "{}\n", kitDot.errorString().toStdString());
    return 1;
  }
  qobject_cast<QQuickItem*>(dot.get())->setParentItem(window->contentItem());
  rest(1s);
  if (!pulsing()) {
    fmt::print(stderr, "the dot does not pulse\n");
    return 1;
  }
  measure(window, "terminal shown, the dot (after)", span);
  window->hide();
  rest(1s);
  measure(window, "the same, window hidden (after)", span);
  fmt::print("load {}", readFile("/proc/loadavg"));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::unsetenv("GRPC_DNS_RESOLVER");
  client::desktop::prepareProcess();
  QApplication qt(argc, argv);
  client::desktop::configureApplication(QStringLiteral("bench"));
  const auto span = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 60);
  const int code = run(span, argc > 2 && std::string(argv[2]) == "dot");
  std::fflush(stdout);
  std::_Exit(code);
}
