// What a caret and a pulse cost the whole desktop client when nothing else moves, on the
// renderer the window has (run under Xvfb, that is Mesa's software one, which renders every frame
// of the whole window on the CPU): the process's CPU time (every thread, the render thread
// included) and the frames it drew, as core-seconds a minute.
//
// - composer: the prompt composer (New Agent's; a chat's is the same field) focused, one key
//   typed, then nobody touches the window; as the baseline before it, the caret blinking for
//   good as it did (the flash time put back after the app's own rule stilled it).
// - dot: a chat's turn streams (the demo agent paced at 30 s a word) while a terminal is shown,
//   so the sidebar's row of the chat pulses: the span from the pointer moved over the window,
//   the span after it, then the window hidden (in the tray). The build before is the baseline.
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
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <QApplication>
#include <QEventLoop>
#include <QStyleHints>
#include <QTimer>

#include "client/desktop/test/e2e_support.h"
#include "client/kit/pulse.h"
#include "client/screens/test/terminal_text.h"
#include "client/screens/theme_preference.h"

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

// What a person sees of the sidebar's dot, in the light and the dark theme: the window and the
// dot's row enlarged, as the turn runs on, some quiet seconds later, and after the pointer moved.
// Grabbing renders frames, so the figures are not measured in such a run.
int takeShots(client::desktop::DesktopApp& app, const std::function<bool()>& dotShown,
              const std::function<void()>& touch, const QString& folder) {
  QQuickWindow* window = app.window();
  const auto shoot = [&](const QString& name) {
    const QImage image = window->grabWindow();
    image.save(folder + "/" + name + ".png");
    int index = 0;
    for (QQuickItem* marker : client::desktop::allIn(window, "sessionMarker")) {
      if (marker->isVisible() && marker->property("pulsing").toBool()) {
        const QRectF rect = marker->mapRectToScene(QRectF(0, 0, marker->width(), marker->height()));
        const QRect row(0, static_cast<int>(rect.center().y()) - 16, 260, 32);
        image.copy(row)
            .scaled(row.size() * 4)
            .save(QStringLiteral("%1/%2-row%3.png").arg(folder, name).arg(index++));
        fmt::print("{}: dot opacity {:.2f} scale {:.2f}\n", name.toStdString(), marker->opacity(),
                   marker->scale());
      }
    }
  };
  using client::screens::ThemeMode;
  for (const auto& [mode, name] :
       {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
    app.context().theme()->setMode(mode);
    touch();
    for (int step = 0; step < 4; ++step) {
      rest(client::kit::PulseClock::kStep);
      shoot(QStringLiteral("%1-stepping-%2").arg(name).arg(step));
    }
    rest(12s);
    shoot(QStringLiteral("%1-quiet").arg(name));
    touch();
    for (int step = 0; step < 2; ++step) {
      rest(client::kit::PulseClock::kStep);
      shoot(QStringLiteral("%1-touched-%2").arg(name).arg(step));
    }
  }
  // At rest now; a second chat's turn starts with nobody touching the window, as another device
  // starts one: its dot, and the first one's, step again.
  rest(12s);
  shoot(QStringLiteral("dark-quiet-again"));
  auto service = app.services().scope()->sessionService();
  if (!service) {
    fmt::print(stderr, "no session service\n");
    return 1;
  }
  auto created =
      QCoro::waitFor((*service)->createSession(QStringLiteral("varo-demo-agent"), {}, {}, {}));
  if (!created) {
    fmt::print(stderr, "no second chat: {}\n", created.error().to_string());
    return 1;
  }
  auto* state =
      app.services().sessionStatesObject()->getSession(QString::fromStdString(created->id()));
  QCoro::waitFor(state->loadSession());
  QCoro::waitFor(state->sendMessage(QStringLiteral("another turn")));
  if (!client::desktop::pumpUntil(
          [&] {
            int pulsing = 0;
            for (QQuickItem* marker : client::desktop::allIn(window, "sessionMarker")) {
              pulsing += marker->isVisible() && marker->property("pulsing").toBool() ? 1 : 0;
            }
            return pulsing == 2;
          },
          20s)) {
    for (QQuickItem* marker : client::desktop::allIn(window, "sessionMarker")) {
      fmt::print(stderr, "marker visible {} pulsing {}\n", marker->isVisible(),
                 marker->property("pulsing").toBool());
    }
    fmt::print(stderr, "the second chat's dot does not show; running {} error {}\n",
               state->isRunning(), state->error().value_or(QString()).toStdString());
    return 1;
  }
  for (int step = 0; step < 4; ++step) {
    rest(client::kit::PulseClock::kStep);
    shoot(QStringLiteral("dark-started-%1").arg(step));
  }
  return dotShown() ? 0 : 1;
}

int run(std::chrono::seconds span, bool dotOnly) {
  // 30 s a word: the demo agent's reply of about 25 words streams for some 12 minutes.
  client::desktop::PairedApp paired(30'000);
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

  // A chat's turn streams for minutes (its reply paced word by word) while a terminal is shown:
  // the sidebar's row of the chat shows its pulsing dot.
  if (!pumpUntil([&] { return findIn(window, "sidebarNewAgent") != nullptr; })) {
    fmt::print(stderr, "no New Agent\n");
    return 1;
  }
  client::desktop::click(window, findIn(window, "sidebarNewAgent"));
  if (!pumpUntil([&] {
        auto* composer = findIn(window, "sessionCreateComposer");
        return composer != nullptr && composer->isVisible() && composer->width() > 0 &&
               findIn(window, "agentSelect") != nullptr &&
               findIn(window, "agentSelect")->property("value").toString() == "varo-demo-agent";
      })) {
    fmt::print(stderr, "no demo agent picked\n");
    return 1;
  }
  client::desktop::keysInto(
      window,
      client::kit::test::find_item(findIn(window, "sessionCreateComposer"), "composerInput"),
      "a turn that streams for minutes");
  if (!pumpUntil([&] {
        auto* send = findIn(window, "sessionCreateSend");
        return send != nullptr && send->property("canSend").toBool();
      })) {
    fmt::print(stderr, "the prompt cannot be sent\n");
    return 1;
  }
  client::desktop::click(window, findIn(window, "sessionCreateSend"));
  if (!pumpUntil([&] {
        return findIn(window, "chatView") != nullptr &&
               client::desktop::runningIn(window, "chatView");
      })) {
    fmt::print(stderr, "the turn did not start\n");
    return 1;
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
  const auto dotShown = [&] {
    for (QQuickItem* marker : client::desktop::allIn(window, "sessionMarker")) {
      if (marker->isVisible() && marker->property("pulsing").toBool()) {
        return true;
      }
    }
    return false;
  };
  if (!pumpUntil(dotShown)) {
    fmt::print(stderr, "no pulsing dot in the sidebar\n");
    return 1;
  }
  // A person's hand on the window: the pointer moves over the terminal.
  const auto touch = [&] {
    auto* view = findIn(window, "terminalView");
    const QPointF centre = view->mapToScene(QPointF(view->width() / 2, view->height() / 2));
    QTest::mouseMove(window, centre.toPoint());
    QTest::mouseMove(window, centre.toPoint() + QPoint(3, 3));
  };
  if (const QString shots = qEnvironmentVariable("VARO_BENCH_SHOTS"); !shots.isEmpty()) {
    return takeShots(app, dotShown, touch, shots);
  }
  rest(2s);
  touch();
  measure(window, "terminal shown, the sidebar's dot, from a touch", span);
  measure(window, "terminal shown, the sidebar's dot, the next span", span);
  if (!dotShown()) {
    fmt::print(stderr, "the turn ended during the run: pace the agent slower\n");
    return 1;
  }
  window->hide();
  rest(1s);
  measure(window, "the same, window hidden", span);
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
