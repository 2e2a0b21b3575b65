// The frames a view shown scaled down asks for while its output streams in: a lone change waits
// only the look-ahead, a stream shows once it pauses, a flood at least every `longest`.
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
  // Timing: look-ahead 20, quiet 80, longest 500 (from the second change of a stream).
  const std::vector<Case> cases = {
      {"a lone change, such as an echo", {0}, {20}},
      {"two lone changes", {0, 100}, {20, 120}},
      {"a stream of pieces shows once it pauses", every(0, 300, 10), {380}},
      {"pieces further apart than the look-ahead are frames of their own",
       {0, 30, 60},
       {20, 50, 80}},
      {"a flood shows at least every longest", every(0, 1200, 10), {510, 1020, 1280}},
  };
  for (const auto& c : cases) {
    test::VirtualTime time;
    std::vector<int> frames;
    FramePacer pacer(
        time.factory(), [&] { frames.push_back(static_cast<int>(time.now().count())); },
        {.lookAhead = milliseconds(20), .quiet = milliseconds(80), .longest = milliseconds(500)});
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
  FramePacer pacer(time.factory(), [&] { ++frames; }, {});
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
