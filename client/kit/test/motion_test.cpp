// What keeps a window still when nobody looks at it changing: the caret's blink stops some
// seconds after the last input and while the application is not active; the pulses step a few
// times a second, together, and rest while it is not active. In virtual time.
#include <QKeyEvent>
#include <QSignalSpy>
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
  // A key event handed on to an item is not input of its own.
  QObject item;
  QCoreApplication::sendEvent(&item, &key);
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
  // One timer for both.
  EXPECT_EQ(clock.pending(), 1u);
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
  // A pulse that stops shows in full; the last one to stop ends the timer.
  a.setRunning(false);
  EXPECT_EQ(a.level(), 0);
  EXPECT_EQ(clock.pending(), 1u);
  b.setRunning(false);
  EXPECT_EQ(clock.pending(), 0u);
  shared.setActive(false);
}

} // namespace
} // namespace client::kit
