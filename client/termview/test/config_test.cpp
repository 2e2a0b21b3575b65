// Configuration and theme values: defaults, value equality, text forms, cell ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "client/termview/config.h"

namespace client::termview {
namespace {

// Builds a valid palette whose 16 base colours are all alike, so that two calls with the same
// background give equal values. The result is dereferenced unchecked, so the arguments must be
// ones that generated() accepts.
ColorPalette palette(QColor background = QColor::fromRgb(0x1e, 0x1e, 0x2e)) {
  std::vector<QColor> base(16, QColor::fromRgb(0x80, 0x40, 0x20));
  return *ColorPalette::generated(base, background, QColor::fromRgb(0xee, 0xee, 0xee), false);
}

TEST(ConfigTest, SessionAndChatConfigurationsDifferOnlyInBlinking) {
  const TerminalConfig session = TerminalConfig::sessionView();
  TerminalConfig chat = TerminalConfig::chatBlock();
  EXPECT_EQ(session.cols, 80);
  EXPECT_EQ(session.rows, 24);
  EXPECT_EQ(session.scrollbackLimit, 10'000'000u);
  EXPECT_EQ(session.kittyImageStorageLimit, 67'108'864u);
  // Exactly 1,048,576 bytes more than the image storage limit above: 67,108,864 + 1,048,576 =
  // 68,157,440.
  EXPECT_EQ(session.apcBufferLimit, 68'157'440u);
  EXPECT_EQ(session.deviceAttributes.primary.conformanceLevel, 62);
  EXPECT_EQ(session.deviceAttributes.secondary.deviceType, 1);
  const TerminalConfig::Modes modes = {{32780, true}, {7, true},    {12, true},   {25, true},
                                       {1007, true},  {1035, true}, {1036, true}, {2027, true}};
  EXPECT_EQ(session.modes, modes);
  EXPECT_NE(session, chat);
  // Changing this one field must make the two equal. If another field differed as well, the next
  // check would fail.
  chat.cursorBlink = true;
  EXPECT_EQ(session, chat);
  EXPECT_EQ(session.hash(), chat.hash());
  // The text gives the number of modes and not their states, so equal text does not mean equal
  // configurations.
  EXPECT_EQ(session.toString(),
            "TerminalConfig(cols: 80, rows: 24, scrollbackLimit: 10000000, modes: 8 entries)");
}

TEST(ConfigTest, ModesCompareAsMaps) {
  TerminalConfig a;
  TerminalConfig b;
  // The modes are stored as a list but mean a map, so neither equality nor the hash may depend on
  // their order. An order-dependent hash would break lookups keyed by an equal configuration.
  std::reverse(b.modes.begin(), b.modes.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // After the reversal this is the entry that a holds first. Its number stays and its state
  // changes, so values must be compared as well as keys.
  b.modes.back().second = false;
  EXPECT_NE(a, b);
}

TEST(ThemeTest, EqualTokensGiveEqualThemes) {
  const TerminalTheme a(palette(), CursorTheme::sessionView(), 12);
  const TerminalTheme b(palette(), CursorTheme::sessionView(), 12);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // This and the next two checks change one argument each: font size, cursor theme, then
  // background. A field left out of the comparison would let one of them pass as equal.
  EXPECT_NE(a, TerminalTheme(palette(), CursorTheme::sessionView(), 11));
  EXPECT_NE(a, TerminalTheme(palette(), CursorTheme::chatBlock(), 12));
  EXPECT_NE(a, TerminalTheme(palette(QColor::fromRgb(0, 0, 1)), CursorTheme::sessionView(), 12));
  EXPECT_EQ(a.fontFamily(), "JetBrains Mono");
  EXPECT_EQ(a.fontWeight(), 300);
  EXPECT_EQ(a.fontFamilyFallback().size(), 10u);
  EXPECT_EQ(a.fontFamilyFallback()[7], "Noto Color Emoji");
  EXPECT_EQ(a.hyperlinks().highlighted.underline, vtbind::SgrUnderline::single);
  EXPECT_FALSE(a.selection().background.has_value());
  EXPECT_EQ(a.toString(), "TerminalTheme(foreground: Color(0xffeeeeee), background: "
                          "Color(0xff1e1e2e), fontFamily: JetBrains Mono, fontSize: 12.0)");
}

TEST(ThemeTest, TextForms) {
  EXPECT_EQ(CursorTheme::chatBlock().toString(),
            "CursorTheme(shape: block, color: "
            "DynamicColor.cellBackground(), text: null, blinkInterval: 600ms, opacity: 0.0)");
  EXPECT_EQ(SelectionTheme{}.toString(), "SelectionTheme(background: null, foreground: null)");
  EXPECT_EQ(HyperlinkTheme{}.toString(),
            "HyperlinkTheme(idle: HyperlinkStyle(underline: SgrUnderline.none, underlineColor: "
            "null, textColor: null), highlighted: HyperlinkStyle(underline: SgrUnderline.single, "
            "underlineColor: null, textColor: null))");
  EXPECT_EQ(DynamicColor::cellBackground(), DynamicColor::cellBackground());
  EXPECT_EQ(toString(ScrollToBottom::onKeystroke), "ScrollToBottom.onKeystroke");
  // Whole numbers keep one decimal, and fractions are written without rounding noise.
  EXPECT_EQ(formatNumber(8), "8.0");
  EXPECT_EQ(formatNumber(17.5), "17.5");
  EXPECT_EQ(formatNumber(0.1), "0.1");
}

// A pair of ranges, each given as first and last cell in row, column order with both ends
// included, and whether they share a cell.
struct OverlapCase {
  CellRange a;
  CellRange b;
  bool overlaps;
};

TEST(CellRangeTest, OverlapsAndSortLength) {
  // Sharing the single cell (2, 9) counts as overlap, while starting next to it at (2, 10) does
  // not. In the fourth pair, column 0 is left of the start column 5, yet the cell lies inside
  // because row 1 is between the end rows.
  const std::array cases = {
      OverlapCase{{{2, 5}, {2, 9}}, {{2, 9}, {3, 0}}, true},
      OverlapCase{{{2, 5}, {2, 9}}, {{2, 10}, {3, 0}}, false},
      OverlapCase{{{0, 5}, {2, 3}}, {{2, 10}, {3, 0}}, false},
      OverlapCase{{{0, 5}, {2, 3}}, {{1, 0}, {1, 0}}, true},
      OverlapCase{{{5, 0}, {6, 0}}, {{0, 0}, {1, 79}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.overlaps(c.b), c.overlaps);
    // Overlap has to be symmetric, so every pair is tried both ways round.
    EXPECT_EQ(c.b.overlaps(c.a), c.overlaps);
  }
  EXPECT_EQ((CellRange{{4, 2}, {4, 2}}.sortLength()), 1);
  EXPECT_EQ((CellRange{{4, 2}, {4, 9}}.sortLength()), 8);
  // Within a row the length counts cells, 9 - 2 + 1 = 8. Across rows that sum would give 0 - 2 + 1
  // = -1, so a large fixed value ranks the range above those shorter ones.
  EXPECT_EQ((CellRange{{4, 2}, {5, 0}}.sortLength()), 1'048'576);
  // A range written without a tag is equal to one tagged active.
  EXPECT_EQ((CellRange{{1, 1}, {1, 2}}), (CellRange{{1, 1}, {1, 2}, vtbind::PointTag::active}));
}

TEST(GestureSettingsTest, DefaultsAreTheSystemsValue) {
  const TerminalGestureSettings settings;
  EXPECT_EQ(settings.behaviors[1], vtbind::SelectionGestureBehavior::word);
  EXPECT_EQ(toString(settings.blockModifier), "GestureModifier.alt");
  // Settings compare by value, so two default-built objects are equal.
  EXPECT_EQ(settings, TerminalGestureSettings{});
}

} // namespace
} // namespace client::termview
