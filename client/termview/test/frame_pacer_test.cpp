// The frames a view shown scaled down asks for while its output streams in: a change after a
// quiet moment at once, a stream once it pauses, a flood at least every `longest`.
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
  // Timing: quiet 80, longest 500.
  const std::vector<Case> cases = {
      {"a lone change, such as an echo, at once", {0}, {0}},
      {"changes further apart than the quiet, each at once", {0, 100, 200}, {0, 100, 200}},
      {"a stream's first piece at once, the rest once it pauses", every(0, 300, 10), {0, 380}},
      {"pieces closer than the quiet are one stream", {0, 50, 100}, {0, 180}},
      {"a flood shows at least every longest", every(0, 1200, 10), {0, 510, 1010, 1280}},
  };
  for (const auto& c : cases) {
    test::VirtualTime time;
    std::vector<int> frames;
    FramePacer pacer(
        time.factory(), [&] { return time.now(); },
        [&] { frames.push_back(static_cast<int>(time.now().count())); },
        {.quiet = milliseconds(80), .longest = milliseconds(500)});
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
  EXPECT_EQ(frames, 1);
  pacer.cancel();
  time.advance(milliseconds(2000));
  EXPECT_EQ(frames, 1);
  pacer.changed();
  EXPECT_EQ(frames, 2);
}

} // namespace
} // namespace client::termview
