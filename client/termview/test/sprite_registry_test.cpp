/*
 * Pins the set of built-in sprite codepoints by a count per range, then probes the face at range
 * edges and gaps, where a wrong bound would show. The context tests cover line thickness derived
 * from a rectangle's width, and the reset that keeps one glyph's path and paint settings from
 * leaking into the next.
 */
#include <map>

#include <gtest/gtest.h>

#include "client/termview/sprite_registry.h"
#include "client/termview/test/raster_app.h"

namespace client::termview {
namespace {

TEST(SpriteRegistry, HoldsEveryRangeWithItsCount) {
  struct Range {
    char32_t first, last;
    int count;
  };
  // The counts add up to 1085, the expected table size, so a sprite registered outside these
  // ranges fails the test too. A range may have gaps: 0x25E2 to 0x25FF spans 30 codepoints but
  // holds 8.
  const Range ranges[] = {{0x2500, 0x257F, 128},   {0x2580, 0x259F, 32},   {0x25E2, 0x25FF, 8},
                          {0x2800, 0x28FF, 256},   {0xE0B0, 0xE0D4, 18},   {0xF5D0, 0xF60D, 62},
                          {0x1CC00, 0x1CEFF, 368}, {0x1FB00, 0x1FBFF, 213}};
  const SpriteTable table = buildBuiltinSpriteRegistry();
  std::map<char32_t, int> seen;
  for (const auto& [codepoint, glyph] : table) {
    ASSERT_NE(glyph, nullptr) << std::hex << static_cast<unsigned>(codepoint);
    ++seen[codepoint];
  }
  EXPECT_EQ(table.size(), 1085U);
  EXPECT_EQ(seen.size(), 1085U) << "no codepoint is registered twice";
  for (const Range& range : ranges) {
    int count = 0;
    for (const auto& [codepoint, times] : seen) {
      count += codepoint >= range.first && codepoint <= range.last ? 1 : 0;
    }
    EXPECT_EQ(count, range.count) << std::hex << static_cast<unsigned>(range.first);
  }
}

TEST(SpriteRegistry, AnswersOnlyForRegisteredCodepoints) {
  const SpriteFace& face = builtinSpriteFace();
  // 0x25A0 and 0x2900 lie one past a full range; 0x1CC1F and 0x1CE50 are gaps inside one, and
  // 0x1CE51 right after is registered.
  for (char32_t absent : {0x41U, 0x25A0U, 0x2900U, 0x1FBB0U, 0x1FBF0U, 0x1CC1FU, 0x1CE50U}) {
    EXPECT_FALSE(face.hasCodepoint(absent)) << std::hex << static_cast<unsigned>(absent);
    EXPECT_EQ(face.glyphFor(absent), nullptr);
  }
  for (char32_t present : {0x2500U, 0x259FU, 0x28FFU, 0xE0D4U, 0x1CEAFU, 0x1FB93U, 0x1CE51U}) {
    EXPECT_TRUE(face.hasCodepoint(present)) << std::hex << static_cast<unsigned>(present);
    EXPECT_NE(face.glyphFor(present), nullptr);
  }
}

TEST(SpriteContext, ThicknessIsAnEighthOfTheWidthRoundedAtLeastOne) {
  // Halves round up: 20 / 8 = 2.5 gives 3, while 3 / 8 would round to 0 and is raised to 1. Heavy
  // doubles the rounded value, so width 11 gives 2, not 11 / 4 rounded to 3.
  const std::pair<double, double> cases[] = {{3, 1},  {4, 1},  {7, 1},  {11, 1}, {12, 2},
                                             {17, 2}, {19, 2}, {20, 3}, {18, 2}, {9, 1}};
  for (const auto& [width, thickness] : cases) {
    EXPECT_EQ(SpriteContext::thickness(QRectF(0, 0, width, 40)), thickness) << width;
    EXPECT_EQ(SpriteContext::heavyThickness(QRectF(0, 0, width, 40)), 2 * thickness) << width;
  }
}

TEST(SpriteContext, ResetRestoresWhiteSourceOverAndAnEmptyPath) {
  SpriteContext context;
  context.path.addRect(0, 0, 4, 4);
  context.path.setFillRule(Qt::OddEvenFill);
  context.fillPaint.antiAlias = false;
  context.strokePaint.strokeWidth = 3;
  context.resetForGlyph(Qt::red, Qt::blue, QPainter::CompositionMode_Clear);
  EXPECT_TRUE(context.path.isEmpty());
  // A new QPainterPath starts with odd-even fill, so the reset has to set winding fill itself.
  EXPECT_EQ(context.path.fillRule(), Qt::WindingFill);
  EXPECT_EQ(context.fillPaint.color, QColor(Qt::red));
  EXPECT_EQ(context.fillPaint.blendMode, QPainter::CompositionMode_Clear);
  EXPECT_TRUE(context.fillPaint.antiAlias);
  EXPECT_EQ(context.strokePaint.strokeWidth, 0);
  EXPECT_EQ(context.strokePaint.blendMode, QPainter::CompositionMode_SourceOver);
  context.reset();
  EXPECT_EQ(context.fillPaint.color, QColor(Qt::white));
  EXPECT_EQ(context.strokePaint.color, QColor(Qt::white));
}

} // namespace
} // namespace client::termview
