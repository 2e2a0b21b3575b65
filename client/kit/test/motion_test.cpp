// What keeps a window still when nobody looks at it changing: the caret's blink stops some
// seconds after the last input and while the application is not active; the pulses step a few
// times a second, together, and rest while it is not active and some seconds after the last
// input. In virtual time.
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QWheelEvent>
#include <QWindow>
#include <gtest/gtest.h>

#include "client/kit/caret_blink.h"
#include "client/kit/pulse.h"
#include "client/kit/test/gui_app.h"

namespace client::kit {
namespace {

using std::chrono::milliseconds;

TEST(CaretBlink, BlinksAfterInputUntilSomeQuietSecondsAndOnlyWhileActive) {
  VirtualScheduler clock;
  ScopedScheduler use(clock);
  std::vector<int> applied;
  {
    CaretBlink blink(1000, [&](int ms) { applied.push_back(ms); });
    // Steady from the start: nothing typed yet, and no window active.
    EXPECT_EQ(applied, std::vector<int>{0});
    EXPECT_FALSE(blink.blinking());

    struct Step {
      const char* what;
      std::function<void()> act;
      bool blinking;
    };
    const std::vector<Step> steps = {
        {"typed while inactive", [&] { blink.input(); }, false},
        {"the window active", [&] { blink.setActive(true); }, true},
        {"9 s later", [&] { clock.advance(milliseconds(9000)); }, true},
        {"typed again", [&] { blink.input(); }, true},
        {"9.9 s after that", [&] { clock.advance(milliseconds(9900)); }, true},
        {"10 s after it", [&] { clock.advance(milliseconds(100)); }, false},
        {"a minute later", [&] { clock.advance(milliseconds(60'000)); }, false},
        {"a click", [&] { blink.input(); }, true},
        {"another window active", [&] { blink.setActive(false); }, false},
        {"back within the 10 s", [&] { blink.setActive(true); }, true},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      step.act();
      EXPECT_EQ(blink.blinking(), step.blinking);
      EXPECT_EQ(applied.back(), step.blinking ? 1000 : 0);
    }
    // Told only on a change.
    EXPECT_EQ(applied, (std::vector<int>{0, 1000, 0, 1000, 0, 1000}));
  }
  // The flash time it found, once it goes; no timer of its own is left.
  EXPECT_EQ(applied.back(), 1000);
  EXPECT_EQ(clock.pending(), 0u);
}

// The input a window gets counts, once per event; an input method's text counts wherever it goes.
TEST(CaretBlink, WatchesTheWindowsInput) {
  VirtualScheduler clock;
  ScopedScheduler use(clock);
  int flash = -1;
  CaretBlink blink(1000, [&](int ms) { flash = ms; });
  blink.watch(*qGuiApp);
  blink.setActive(true);
  EXPECT_EQ(flash, 0);
  QWindow window;
  QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  QCoreApplication::sendEvent(&window, &key);
  EXPECT_EQ(flash, 1000);
  clock.advance(CaretBlink::kBlinkFor);
  EXPECT_EQ(flash, 0);
  // A key event handed on to an item is not input of its own; the pointer's moves are not typing.
  QObject item;
  QCoreApplication::sendEvent(&item, &key);
  EXPECT_EQ(flash, 0);
  const QPointF at(5, 5);
  QMouseEvent move(QEvent::MouseMove, at, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &move);
  EXPECT_EQ(flash, 0);
}

TEST(Pulse, StepsTogetherAFewTimesASecondAndRestsWhileInactive) {
  VirtualScheduler clock;
  ScopedScheduler use(clock);
  PulseClock& shared = PulseClock::shared();
  shared.setActive(true);
  Pulse a;
  Pulse b;
  QSignalSpy changes(&a, &Pulse::levelChanged);
  EXPECT_EQ(a.level(), 0);
  // Nothing steps while no pulse runs.
  EXPECT_EQ(clock.pending(), 0u);

  a.setRunning(true);
  b.setRunning(true);
  // One step timer for both, and the one that ends the steps once nobody touches the window.
  EXPECT_EQ(clock.pending(), 2u);
  changes.clear();
  std::vector<double> levels;
  for (int i = 0; i < 5; ++i) {
    clock.advance(PulseClock::kStep);
    levels.push_back(a.level());
    EXPECT_EQ(b.level(), a.level());
  }
  EXPECT_EQ(levels, (std::vector<double>{0.5, 1, 0.5, 0, 0.5}));
  // One change a step, not one a frame.
  EXPECT_EQ(changes.count(), 5);

  // Behind another window, hidden or minimised: at rest, and no timer.
  shared.setActive(false);
  EXPECT_EQ(a.level(), 0);
  EXPECT_EQ(clock.pending(), 0u);
  changes.clear();
  clock.advance(milliseconds(60'000));
  EXPECT_EQ(changes.count(), 0);

  shared.setActive(true);
  clock.advance(PulseClock::kStep);
  EXPECT_EQ(a.level(), 0.5);
  // A pulse that stops shows in full; the last one to stop ends the timers.
  a.setRunning(false);
  EXPECT_EQ(a.level(), 0);
  EXPECT_EQ(clock.pending(), 2u);
  b.setRunning(false);
  EXPECT_EQ(clock.pending(), 0u);
  shared.setActive(false);
}

// A window left in front with a pulse running: the dot steps for some seconds after a person's
// last input (or the pulse's start), then shows steady in full until the next input, as the
// caret does. The input its windows get counts: keys, presses, the pointer's moves and the wheel.
TEST(Pulse, RestsSomeSecondsAfterTheLastInputAndStepsAgainOnInput) {
  VirtualScheduler clock;
  ScopedScheduler use(clock);
  PulseClock& shared = PulseClock::shared();
  const auto stepFor = shared.stepFor();
  shared.setStepFor(PulseClock::kStep * 3);
  shared.setActive(true);
  QWindow window;
  QObject item;
  Pulse a;
  Pulse b;
  QSignalSpy changes(&a, &Pulse::levelChanged);
  const auto send = [](QObject* to, QEvent&& event) { QCoreApplication::sendEvent(to, &event); };
  const QPointF at(5, 5);

  struct Step {
    const char* what;
    std::function<void()> act;
    bool stepping;
  };
  const std::vector<Step> steps = {
      {"a pulse starts", [&] { a.setRunning(true); }, true},
      {"two steps later", [&] { clock.advance(PulseClock::kStep * 2); }, true},
      {"the third, nobody touched the window", [&] { clock.advance(PulseClock::kStep); }, false},
      {"a minute later", [&] { clock.advance(std::chrono::minutes(1)); }, false},
      {"the pointer moves over the window",
       [&] {
         send(&window, QMouseEvent(QEvent::MouseMove, at, at, at, Qt::NoButton, Qt::NoButton,
                                   Qt::NoModifier));
       },
       true},
      {"then quiet", [&] { clock.advance(PulseClock::kStep * 3); }, false},
      {"the wheel",
       [&] {
         send(&window, QWheelEvent(at, at, {}, {0, 120}, Qt::NoButton, Qt::NoModifier,
                                   Qt::NoScrollPhase, false));
       },
       true},
      {"a key two steps later",
       [&] {
         clock.advance(PulseClock::kStep * 2);
         send(&window, QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier));
       },
       true},
      {"three steps after the wheel, two after the key", [&] { clock.advance(PulseClock::kStep); },
       true},
      {"three after the key", [&] { clock.advance(PulseClock::kStep * 2); }, false},
      {"a key handed on to an item",
       [&] { send(&item, QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier)); }, false},
      {"another pulse starts", [&] { b.setRunning(true); }, true},
      {"then quiet again", [&] { clock.advance(PulseClock::kStep * 3); }, false},
      {"a click",
       [&] {
         send(&window, QMouseEvent(QEvent::MouseButtonPress, at, at, at, Qt::LeftButton,
                                   Qt::LeftButton, Qt::NoModifier));
       },
       true},
      {"another window active", [&] { shared.setActive(false); }, false},
      {"back in front", [&] { shared.setActive(true); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    changes.clear();
    step.act();
    EXPECT_EQ(shared.stepping(), step.stepping);
    if (!step.stepping) {
      // At rest the dot shows in full, and nothing is left to wake the window.
      EXPECT_EQ(a.level(), 0);
      EXPECT_EQ(clock.pending(), 0u);
      const auto told = changes.count();
      clock.advance(std::chrono::minutes(1));
      EXPECT_EQ(changes.count(), told);
    }
  }
  a.setRunning(false);
  b.setRunning(false);
  EXPECT_EQ(clock.pending(), 0u);
  shared.setActive(false);
  shared.setStepFor(stepFor);
}

} // namespace
} // namespace client::kit
