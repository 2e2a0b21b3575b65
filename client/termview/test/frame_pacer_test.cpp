// The frames a view shown scaled down asks for while its output streams in: a change after a
// quiet moment once the look-ahead saw nothing follow, a stream once it pauses, a flood at least
// every `longest`.
#include <vector>

#include <gtest/gtest.h>

#include "client/termview/frame_pacer.h"
#include "client/termview/test/input_fakes.h"

namespace client::termview {
namespace {

using std::chrono::milliseconds;

std::vector<int> every(int from, int to, int step) {
  std::vector<int> at;
  for (int t = from; t <= to; t += step) {
    at.push_back(t);
  }
  return at;
}

TEST(FramePacerTest, FramesFollowTheOutputsPauses) {
  struct Case {
    const char* what;
    std::vector<int> changes;
    std::vector<int> frames;
  };
  // Timing: quiet 80, look-ahead 20, longest 500.
  const std::vector<Case> cases = {
      {"a lone change, such as an echo, after the look-ahead", {0}, {20}},
      {"changes further apart than the quiet, each after the look-ahead",
       {0, 100, 200},
       {20, 120, 220}},
      {"a stream is one frame once it pauses, its first piece held too", every(0, 300, 10), {380}},
      {"a piece after the look-ahead but within the quiet is held with the rest",
       {0, 50, 100},
       {20, 180}},
      {"a flood shows at least every longest", every(0, 1200, 10), {500, 1000, 1280}},
  };
  for (const auto& c : cases) {
    test::VirtualTime time;
    std::vector<int> frames;
    FramePacer pacer(
        time.factory(), [&] { return time.now(); },
        [&] { frames.push_back(static_cast<int>(time.now().count())); },
        {.quiet = milliseconds(80), .lookAhead = milliseconds(20), .longest = milliseconds(500)});
    for (const int at : c.changes) {
      time.advance(milliseconds(at) - time.now());
      pacer.changed();
    }
    time.advance(milliseconds(2000));
    EXPECT_EQ(frames, c.frames) << c.what;
    EXPECT_FALSE(pacer.holding()) << c.what;
  }
}

TEST(FramePacerTest, ACancelledHoldAsksForNothing) {
  test::VirtualTime time;
  int frames = 0;
  FramePacer pacer(
      time.factory(), [&] { return time.now(); }, [&] { ++frames; }, {});
  pacer.changed();
  pacer.changed();
  EXPECT_TRUE(pacer.holding());
  pacer.cancel();
  time.advance(milliseconds(2000));
  EXPECT_EQ(frames, 0);
  pacer.changed();
  time.advance(milliseconds(2000));
  EXPECT_EQ(frames, 1);
}

} // namespace
} // namespace client::termview
