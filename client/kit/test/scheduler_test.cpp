// Virtual time: due callbacks in order, cancellation, and the QML timer over it.
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "client/kit/scheduler.h"
#include "client/kit/test/gui_app.h"

namespace client::kit {
namespace {

using std::chrono::milliseconds;

TEST(VirtualScheduler, RunsDueCallbacksInOrderAndSkipsCancelledOnes) {
  VirtualScheduler clock;
  std::vector<int> ran;
  clock.schedule(milliseconds(500), [&] { ran.push_back(500); });
  const auto cancelled = clock.schedule(milliseconds(300), [&] { ran.push_back(300); });
  clock.schedule(milliseconds(180), [&] {
    ran.push_back(180);
    // Scheduled from inside a callback, still within this advance.
    clock.schedule(milliseconds(100), [&] { ran.push_back(280); });
  });
  clock.cancel(cancelled);
  clock.advance(milliseconds(499));
  EXPECT_EQ(ran, (std::vector<int>{180, 280}));
  clock.advance(milliseconds(1));
  EXPECT_EQ(ran, (std::vector<int>{180, 280, 500}));
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(clock.now(), milliseconds(500));
}

TEST(KitTimer, FiresOnceOrRepeatsInVirtualTimeAndStopsWhenToldTo) {
  VirtualScheduler clock;
  ScopedScheduler use(clock);
  KitTimer once;
  QSignalSpy fired(&once, &KitTimer::triggered);
  once.setInterval(500);
  once.start();
  clock.advance(milliseconds(499));
  EXPECT_EQ(fired.count(), 0);
  clock.advance(milliseconds(1));
  EXPECT_EQ(fired.count(), 1);
  EXPECT_FALSE(once.running());

  once.start();
  clock.advance(milliseconds(300));
  once.restart(); // the wait starts again
  clock.advance(milliseconds(300));
  EXPECT_EQ(fired.count(), 1);
  once.stop();
  clock.advance(milliseconds(1000));
  EXPECT_EQ(fired.count(), 1);

  KitTimer repeating;
  QSignalSpy ticks(&repeating, &KitTimer::triggered);
  repeating.setInterval(600);
  repeating.setRepeat(true);
  repeating.start();
  clock.advance(milliseconds(1800));
  EXPECT_EQ(ticks.count(), 3);
}

} // namespace
} // namespace client::kit
