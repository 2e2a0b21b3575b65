// The selection gesture driver over a real terminal, with a stopwatch the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/termview/selection_driver.h"

namespace client::termview {
namespace {

using namespace std::chrono_literals;

class SelectionDriverTest : public ::testing::Test {
protected:
  SelectionDriverTest() { terminal.write("foo bar-baz qux"); }

  vtbind::GridRef at(std::int64_t col) {
    return vtbind::GridRef::at(terminal, {0, col}, vtbind::PointTag::viewport);
  }
  std::optional<vtbind::Selection> pressAt(std::int64_t col, double x) {
    auto selection = driver.press({x, 1}, at(col), kBehaviors);
    driver.release(at(col));
    return selection;
  }
  std::string text(const std::optional<vtbind::Selection>& s) {
    return s ? terminal.formatSelection(*s, true).value_or("<none>") : "<no selection>";
  }

  static constexpr vtbind::SelectionGestureBehaviors kBehaviors = {
      vtbind::SelectionGestureBehavior::cell, vtbind::SelectionGestureBehavior::word,
      vtbind::SelectionGestureBehavior::line};
  vtbind::Terminal terminal{20, 4, 10'000};
  std::chrono::microseconds now{1s};
  SelectionGestureDriver driver{terminal, [this] { return now; }};
};

struct SeriesCase {
  const char* name;
  std::chrono::microseconds gap;
  double secondX;
  std::string second;
};

TEST_F(SelectionDriverTest, PressesCountAsASeriesWithinTimeAndDistance) {
  const SeriesCase cases[] = {
      {"5 ms apart: a word", 5ms, 41, "bar-baz"},
      {"299 ms apart: a word", 299ms, 41, "bar-baz"},
      {"301 ms apart: a new series", 301ms, 41, "<no selection>"},
      {"too far: a new series", 5ms, 41 + 101, "<no selection>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver.reset();
    now += 1s;
    EXPECT_EQ(pressAt(5, 41), std::nullopt); // one press selects nothing
    now += c.gap;
    EXPECT_EQ(text(pressAt(5, c.secondX)), c.second);
  }
  driver.reset();
  now += 1s;
  pressAt(5, 41);
  now += 5ms;
  pressAt(5, 41);
  now += 5ms;
  EXPECT_EQ(text(pressAt(5, 41)), "foo bar-baz qux"); // the third press: the line
}

TEST_F(SelectionDriverTest, ResetStartsANewSeriesAndDragsStillApply) {
  pressAt(5, 41);
  driver.reset();
  now += 5ms;
  EXPECT_EQ(driver.press({41, 1}, at(5), kBehaviors), std::nullopt);
  const vtbind::SelectionGestureGeometry geometry{20, 8, 0, 64};
  EXPECT_EQ(text(driver.drag(geometry, {57, 1}, false, at(7))), "ar-");
  EXPECT_NO_THROW((void)driver.release(std::nullopt));
  EXPECT_TRUE(driver.autoscroll({0, 10}, geometry, {81, 1}, false).has_value());
}

} // namespace
} // namespace client::termview
