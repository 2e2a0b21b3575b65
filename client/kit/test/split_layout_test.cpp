// The split layout's arithmetic and controller: pixel panes pinned at their limits with the
// overshoot remembered for one drag, fraction panes sharing free space, resets, unknown ids, and
// the divider's colours.
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "client/kit/pane_controller.h"
#include "client/kit/test/gui_app.h"

namespace client::kit {
namespace {

namespace rc = resize_calculator;

// The sidebar is held between 220 and 360 pixels. The detail pane takes the remaining width, with
// a minimum of 480 and no maximum.
PaneController split_page(double sidebar = 300) {
  return PaneController({{"sidebar", PaneSize::pixel(sidebar), 220, 360},
                         {"detail", PaneSize::fraction(1), 480, std::nullopt}});
}

// Here the pixel pane comes after the fraction pane, so a positive drag makes it smaller instead
// of larger.
PaneController inspector_layout() {
  return PaneController({{"content", PaneSize::fraction(1), 480, std::nullopt},
                         {"inspector", PaneSize::pixel(300), 240, 480}});
}

// The result is NaN when no pixel size is stored for the pane, as after a reset.
double px(const PaneController& c, const char* id) {
  return c.pixelSizeOf(id);
}

TEST(SplitLayout, ADragPastTheMaximumPinsTheSidebarAndRemembersTheOvershoot) {
  auto c = split_page();
  c.beginResize("sidebar", "detail");
  // 300 + 100 gives 400, so the size stops at 360 while over_max keeps the 400. The pair is named
  // here in the opposite order to beginResize and endResize.
  c.resize("detail", "sidebar", 1280, 100, 1);
  EXPECT_EQ(px(c, "sidebar"), 360);
  EXPECT_EQ(c.sizes().over_max.at("sidebar"), 400);
  c.resize("detail", "sidebar", 1280, -30, 1);
  EXPECT_EQ(px(c, "sidebar"), 360); // 370 is still beyond the maximum
  // The remembered 370 drops by 20 to 350, which is within the limits again, so the pane starts to
  // follow the drag.
  c.resize("detail", "sidebar", 1280, -20, 1);
  EXPECT_EQ(px(c, "sidebar"), 350);
  c.endResize("sidebar", "detail");
  EXPECT_FALSE(c.isResizing());
  // 350 - 200 would be 150, so the minimum of 220 holds.
  c.resize("detail", "sidebar", 1280, -200, 1);
  EXPECT_EQ(px(c, "sidebar"), 220);
}

TEST(SplitLayout, TheInspectorMovesAgainstTheFractionPaneBeforeIt) {
  struct Case {
    std::vector<double> drags;
    double inspector;
    double content;
  };
  // The last argument of resize, 1, is the width taken by the divider: 1200 - 1 - 400 leaves 799
  // for the content. In the second case the drags ask for 600 and are pinned at 480; in the third,
  // 300 - 500 is pinned at 240.
  for (const auto& c :
       {Case{{-100}, 400, 799}, Case{{-100, -200}, 480, 719}, Case{{500}, 240, 959}}) {
    auto layout = inspector_layout();
    for (double d : c.drags) {
      layout.resize("inspector", "content", 1200, d, 1);
    }
    EXPECT_EQ(px(layout, "inspector"), c.inspector);
    const auto ctx = rc::build_context(layout.paneEntries(), layout.sizes(), 1200, 1);
    EXPECT_EQ(rc::to_pixels(PaneSize::fraction(1), ctx), c.content);
  }
}

TEST(SplitLayout, TwoFractionPanesShareTheFreeSpaceWithinTheirMinimums) {
  PaneController c({{"a", PaneSize::fraction(1), 300, std::nullopt},
                    {"b", PaneSize::fraction(1), 300, std::nullopt}});
  // Each pane starts with 500 of the 1000 pixels. The drag asks for 800 and 200, but the minimum
  // of b limits it to 700 and 300. The fractions still add up to 2, so they become 1.4 and 0.6.
  c.resize("b", "a", 1000, 300, 0);
  EXPECT_NEAR(c.sizes().fraction.at("a"), 1.4, 1e-9);
  EXPECT_NEAR(c.sizes().fraction.at("b"), 0.6, 1e-9);
  // No free space: nothing changes.
  PaneController none({{"a", PaneSize::fraction(1), 0, std::nullopt},
                       {"b", PaneSize::fraction(1), 0, std::nullopt}});
  none.resize("b", "a", 0, 50, 4);
  EXPECT_TRUE(none.sizes().fraction.empty());
  EXPECT_EQ(rc::to_pixels(PaneSize::fraction(1),
                          rc::build_context(none.paneEntries(), none.sizes(), 0, 4)),
            0);
}

TEST(SplitLayout, ResetsUnknownIdsAndTheZeroDeltaThatChangesNothing) {
  auto c = split_page();
  QSignalSpy changed(&c, &PaneController::changed);
  c.resize("detail", "sidebar", 1280, 0, 1);
  EXPECT_EQ(changed.count(), 0);
  c.resize("detail", "sidebar", 1280, 10, 1);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(px(c, "sidebar"), 310);
  c.resetSize("sidebar");
  c.resetSize("detail");
  // NaN is unequal to itself, so an equality check could not pass here. The stored size is gone,
  // and effectiveSize falls back to the declared 300.
  EXPECT_TRUE(std::isnan(px(c, "sidebar")));
  EXPECT_EQ(c.effectiveSize("sidebar").value, 300);

  const auto missing = c.resizeStep("detail", "nowhere", 1280, 10, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Pane nowhere not found");
}

TEST(SplitLayout, FlexWeightIsTheWholePartOfAHundredTimesTheFraction) {
  EXPECT_EQ(rc::flex_weight(0.5), 50);
  EXPECT_EQ(rc::flex_weight(1), 100);
  // Negative, infinite and NaN fractions give 0; converting a non-finite double to an integer
  // would be undefined.
  EXPECT_EQ(rc::flex_weight(-0.5), 0);
  EXPECT_EQ(rc::flex_weight(INFINITY), 0);
  EXPECT_EQ(rc::flex_weight(std::nan("")), 0);
}

TEST(SplitLayout, EntriesFromQmlMapsKeepTheirKindsAndLimits) {
  PaneController c;
  c.setEntryMaps(
      {QVariantMap{{"id", "sidebar"}, {"pixels", 266}, {"minSize", 220}, {"maxSize", 360}},
       QVariantMap{{"id", "detail"}, {"fraction", 1}, {"minSize", 480}}});
  // The assertion ends the test before the entries are indexed if the count is wrong.
  ASSERT_EQ(c.paneEntries().size(), 2u);
  EXPECT_TRUE(c.paneEntries()[0].size.is_pixel());
  EXPECT_EQ(c.paneEntries()[0].max_size, 360);
  EXPECT_FALSE(c.paneEntries()[1].max_size.has_value());
  EXPECT_EQ(c.effectiveSize("detail").flex, 100);
}

TEST(DividerColors, BandAndLineFollowHoverDragAndFocus) {
  const QColor border = QColor::fromRgba(0xFF33343A);
  const QColor hover = QColor::fromRgba(0x759A9DA5);
  const QColor focus = QColor::fromRgba(0x8F9A9DA5);
  EXPECT_EQ(divider_colors(border, hover, focus, false, false, false).band, border);
  EXPECT_EQ(divider_colors(border, hover, focus, true, false, false).band, hover);
  // A drag takes precedence over focus when both are set.
  EXPECT_EQ(divider_colors(border, hover, focus, false, true, true).band, hover);
  EXPECT_EQ(divider_colors(border, hover, focus, false, false, true).band, focus);
  // An invalid focus colour falls back to the hover colour.
  EXPECT_EQ(divider_colors(border, hover, {}, false, false, true).band, hover);
  EXPECT_EQ(divider_colors(border, hover, focus, false, false, false).line.alpha(), 128);
  // No theme colours: the neutral greys.
  EXPECT_EQ(divider_colors({}, {}, {}, false, false, false).band.rgba(), 0xFF757575u);
  EXPECT_EQ(divider_colors({}, {}, {}, false, false, false).line.rgba(), 0xFF424242u);
  // A transparent divider shows its line only while hovered, dragged or focused.
  const QColor clear = QColor::fromRgba(0);
  EXPECT_EQ(divider_colors(clear, hover, focus, false, false, false).line.alpha(), 0);
  EXPECT_EQ(divider_colors(clear, hover, focus, true, false, false).line.alpha(), 128);
}

} // namespace
} // namespace client::kit
