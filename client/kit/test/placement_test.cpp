// Tooltip and popover placement, the select menu's height and first scroll offset, and the
// window-chrome inset.
#include <cmath>

#include <gtest/gtest.h>

#include "client/kit/placement.h"

namespace client::kit {
namespace {

TEST(TooltipPlacement, SitsAboveItsAnchorUnlessThereIsNoRoomAndStaysFourPixelsInside) {
  const QSizeF overlay(800, 600);
  struct Case {
    const char* what;
    QRectF anchor;
    QSizeF bubble;
    QPointF at;
  };
  for (const auto& c : {
           Case{"centred above", {390, 300, 20, 20}, {100, 30}, {350, 266}},
           Case{"near the top: below", {390, 10, 20, 20}, {100, 30}, {350, 34}},
           Case{"near the right edge: pushed left", {780, 300, 20, 20}, {100, 30}, {696, 266}},
           Case{"near the left edge", {0, 300, 10, 20}, {100, 30}, {4, 266}},
           Case{"below and clamped to the bottom", {390, 2, 20, 596}, {100, 30}, {350, 566}},
       }) {
    EXPECT_EQ(tooltip_position(overlay, c.bubble, c.anchor), c.at) << c.what;
  }
  EXPECT_EQ(tooltip_max_size({800, 600}), QSizeF(320, 592));
  EXPECT_EQ(tooltip_max_size({200, 100}), QSizeF(192, 92));
  EXPECT_EQ(tooltip_max_size({4, 2}), QSizeF(0, 0));
}

TEST(PopoverPlacement, OpensBelowOrAboveWhenItFitsThereAndShiftsOnlyAsFarAsNeeded) {
  const QSizeF window(1000, 800);
  const QRectF anchor(600, 100, 80, 28);
  // Right-aligned below (split menu button).
  EXPECT_EQ(popover_position(window, {200, 300}, anchor, EdgeAlign::right), QPointF(480, 132));
  // Left-aligned below (select).
  EXPECT_EQ(popover_position(window, {200, 300}, anchor, EdgeAlign::left), QPointF(600, 132));
  // Near the bottom: above, when it fits whole there.
  const QRectF low(600, 700, 80, 28);
  EXPECT_EQ(popover_position(window, {200, 300}, low, EdgeAlign::left), QPointF(600, 396));
  // Fits neither way: stays below.
  EXPECT_EQ(popover_position(window, {200, 750}, low, EdgeAlign::left), QPointF(600, 732));
  // Past the right edge: shifted left just enough; past the left edge: to 0.
  EXPECT_EQ(popover_position(window, {200, 100}, {900, 10, 80, 20}, EdgeAlign::left),
            QPointF(800, 34));
  EXPECT_EQ(popover_position(window, {200, 100}, {10, 10, 80, 20}, EdgeAlign::right),
            QPointF(0, 34));
}

TEST(SelectMenu, MaxHeightComesFromTheLargerRoomCappedAndFloored) {
  EXPECT_EQ(select_menu_max_height(std::nullopt, 800), 320);
  EXPECT_EQ(select_menu_max_height(QRectF(0, 100, 50, 28), 800), 320);
  // Near the bottom: the room above (600 - 8) wins, capped at 320.
  EXPECT_EQ(select_menu_max_height(QRectF(0, 600, 50, 28), 640), 320);
  EXPECT_EQ(select_menu_max_height(QRectF(0, 150, 50, 28), 300), 142);
  EXPECT_EQ(select_menu_max_height(QRectF(0, 10, 50, 28), 50), 32);
}

TEST(SelectMenu, InitialOffsetCentresTheSelectedRow) {
  EXPECT_EQ(select_initial_offset(14, 20, 320), 304); // 14 x 32 - 144
  EXPECT_EQ(select_initial_offset(19, 20, 320), 320); // clamped to 640 - 320
  EXPECT_EQ(select_initial_offset(0, 20, 320), 0);
  EXPECT_EQ(select_initial_offset(-1, 20, 320), 0);
  EXPECT_EQ(select_initial_offset(3, 5, 320), 0); // all rows visible
}

TEST(WindowChrome, InsetCountsTheControlsOnlyWhileTheSidebarIsCollapsed) {
  EXPECT_EQ(window_chrome_inset(4, true, false), 221);
  EXPECT_EQ(window_chrome_inset(4, true, true), 144);
  EXPECT_EQ(window_chrome_inset(3, false, false), 0);
  EXPECT_EQ(window_controls_offset(true), 9);
  EXPECT_EQ(window_controls_offset(false), 86);
}

TEST(SplitPage, SidebarWidthPrefersTheReportedThenTheStoredAndClamps) {
  EXPECT_EQ(split_page_sidebar_width(std::nullopt, 500), 360);
  EXPECT_EQ(split_page_sidebar_width(std::nullopt, 100), 220);
  EXPECT_EQ(split_page_sidebar_width(std::nullopt, std::nullopt), 266);
  EXPECT_EQ(split_page_sidebar_width(300, 240), 300);
  Placement p;
  EXPECT_EQ(p.splitPageSidebarWidth(std::nan(""), -5), 266);
  EXPECT_EQ(p.splitPageSidebarWidth(std::nan(""), INFINITY), 266);
  EXPECT_EQ(p.indexOf({"a", "b", "b"}, QVariant("b")), 1);
  EXPECT_EQ(p.indexOf({"a"}, QVariant("z")), -1);
}

// Centred when first placed; afterwards the top stays while the content grows or shrinks, and
// moves up only as far as the content needs to stay on screen.
TEST(CentredContent, KeepsItsTopOncePlaced) {
  struct Case {
    const char* name;
    double available, height, factor;
    std::optional<double> held;
    double top;
  };
  for (const auto& c : {
           Case{"first placement, centred", 600, 200, 1, std::nullopt, 200},
           Case{"first placement, raised", 600, 200, 0.87, std::nullopt, 174},
           Case{"taller than the room", 600, 900, 1, std::nullopt, 0},
           Case{"grows by a wrapped line", 600, 240, 1, 200, 200},
           Case{"shrinks as a message goes", 600, 150, 1, 200, 200},
           Case{"grows past the bottom", 600, 450, 1, 200, 150},
           Case{"grows taller than the room", 600, 900, 1, 200, 0},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(centred_content_top(c.available, c.height, c.factor, c.held), c.top);
  }
  Placement p;
  EXPECT_EQ(p.centredContentTop(600, 200, 1, std::nan("")), 200);
  EXPECT_EQ(p.centredContentTop(600, 240, 1, 200), 200);
}

} // namespace
} // namespace client::kit
