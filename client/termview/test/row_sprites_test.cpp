#include <gtest/gtest.h>

#include "client/termview/row_sprites.h"
#include "client/termview/test/raster_app.h"

namespace client::termview {
namespace {

AtlasEntry entryAt(double left) {
  return AtlasEntry{left, 0, left + 8, 16, 0, 0, AtlasEntryLane::text};
}

// Writes `count` sprites into `row`, their source lefts counting up from `first`.
void fillRow(AtlasSprites& sprites, int row, int count, double first) {
  sprites.beginRow(row);
  for (int i = 0; i < count; ++i) {
    sprites.add(entryAt(first + i), i * 8.0, row * 16.0, 0.5, 0xff000000U | row);
  }
  sprites.endRow();
}

TEST(AtlasSprites, ReusesItsArraysWithinFourTimesTheNeed) {
  AtlasSprites sprites;
  sprites.configure(24, 81);
  EXPECT_EQ(sprites.slotStorage(), 24U * 81U);
  sprites.configure(24, 41);
  EXPECT_EQ(sprites.slotStorage(), 24U * 81U) << "kept: within four times";
  sprites.configure(10, 10);
  EXPECT_EQ(sprites.slotStorage(), 100U) << "more than four times: new, smaller arrays";
}

TEST(AtlasSprites, SealsRowsBackToBackAndRebuildsFromTheFirstChangedRow) {
  AtlasSprites sprites;
  sprites.configure(24, 81);
  for (int row = 0; row < 24; ++row) {
    fillRow(sprites, row, 2, 100.0 * row);
  }
  ASSERT_EQ(sprites.count(), 48);
  EXPECT_EQ(sprites.sealedRects().size(), 4U * 48U);
  EXPECT_EQ(sprites.sealedRects()[4 * 6], 300.0f) << "row 3's first sprite";
  EXPECT_EQ(sprites.sealedTransforms()[0], 0.5f);
  EXPECT_EQ(sprites.sealedTransforms()[3 + 4 * 2], 16.0f) << "row 1 at y 16";
  EXPECT_EQ(sprites.sealedColors()[47], 0xff000000U | 23);
  EXPECT_EQ(sprites.rowOffsets()[24], 48);

  // Row 3 grows to three sprites and row 7 is emptied: later rows move, earlier ones stay.
  const std::vector<float> before(sprites.sealedRects().begin(), sprites.sealedRects().end());
  fillRow(sprites, 3, 3, 900);
  fillRow(sprites, 7, 0, 0);
  EXPECT_EQ(sprites.count(), 47);
  EXPECT_EQ(sprites.rowOffsets()[3], 6);
  EXPECT_EQ(sprites.rowOffsets()[4], 9);
  EXPECT_EQ(sprites.rowOffsets()[8], sprites.rowOffsets()[7]);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 24, sprites.sealedRects().begin()));
  EXPECT_EQ(sprites.sealedRects()[4 * 8], 902.0f);
  EXPECT_EQ(sprites.sealedRects()[4 * 9], 400.0f);

  // Nothing begun since: sealing changes nothing.
  const auto* data = sprites.sealedRects().data();
  EXPECT_EQ(sprites.sealedRects().data(), data);
  EXPECT_EQ(sprites.count(), 47);
}

TEST(AtlasSprites, AReplacedBufferLeavesEmptyViews) {
  AtlasSprites sprites;
  sprites.configure(2, 3);
  fillRow(sprites, 0, 2, 0);
  sprites = AtlasSprites();
  EXPECT_TRUE(sprites.sealedRects().empty());
  EXPECT_TRUE(sprites.sealedColors().empty());
  EXPECT_EQ(sprites.count(), 0);
}

TEST(SpriteBuffer, IndexListGrowsByDoubling) {
  SpriteBuffer buffer;
  buffer.ensureIndices(60);
  EXPECT_EQ(buffer.indices().size(), 384U);
  buffer.ensureIndices(70);
  EXPECT_EQ(buffer.indices().size(), 768U);
  buffer.ensureIndices(100);
  EXPECT_EQ(buffer.indices().size(), 768U);
  const std::vector<std::uint32_t> firstQuad(buffer.indices().begin(),
                                             buffer.indices().begin() + 12);
  EXPECT_EQ(firstQuad, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
}

TEST(SpriteBuffer, IndicesPastSixteenThousandRectanglesDoNotRepeat) {
  // A 400 x 100 grid: up to 801 lines per row, 80,100 in all.
  SpriteBuffer buffer;
  buffer.configure(100, 400);
  for (int row = 0; row < 100; ++row) {
    buffer.beginRow(row);
    for (int i = 0; i < 2 * 400 + 1; ++i) {
      buffer.lines.add(0xffffffffU, i, row * 16, i + 1, row * 16 + 1);
    }
    buffer.endRow();
  }
  buffer.seal();
  const auto& vertices = buffer.lineVertices();
  ASSERT_TRUE(vertices.has_value());
  const std::size_t rectangles = 100 * 801;
  ASSERT_EQ(vertices->indices.size(), 6 * rectangles);
  ASSERT_EQ(vertices->positions.size(), 8 * rectangles);
  // Rectangle 16,384 addresses vertex 65,536, not vertex 0 again.
  EXPECT_EQ(vertices->indices[6 * 16384], 65536U);
  EXPECT_EQ(vertices->indices[6 * (rectangles - 1) + 5], 4 * (rectangles - 1) + 3);
  EXPECT_FALSE(buffer.backgroundVertices().has_value()) << "no backgrounds, no vertex set";
}

TEST(SpriteBuffer, VertexSetsFollowTheRowsThatChanged) {
  SpriteBuffer buffer;
  buffer.configure(3, 4);
  buffer.seal();
  EXPECT_FALSE(buffer.backgroundVertices().has_value());
  EXPECT_FALSE(buffer.lineVertices().has_value());

  buffer.beginRow(1);
  buffer.backgrounds.add(0xff112233U, 0, 16, 32, 32);
  buffer.endRow();
  buffer.seal();
  ASSERT_TRUE(buffer.backgroundVertices().has_value());
  const auto& set = *buffer.backgroundVertices();
  EXPECT_EQ(std::vector<float>(set.positions.begin(), set.positions.end()),
            (std::vector<float>{0, 16, 32, 16, 32, 32, 0, 32}));
  EXPECT_EQ(std::vector<std::uint32_t>(set.colors.begin(), set.colors.end()),
            std::vector<std::uint32_t>(4, 0xff112233U));
  const auto serial = set.serial;
  buffer.seal();
  EXPECT_EQ(buffer.backgroundVertices()->serial, serial) << "unchanged frame, same set";

  buffer.beginRow(1);
  buffer.endRow();
  buffer.seal();
  EXPECT_FALSE(buffer.backgroundVertices().has_value()) << "the only row emptied";
}

TEST(SpriteBuffer, AGrownIndexListIsFollowedByAnUnchangedSet) {
  SpriteBuffer buffer;
  buffer.configure(2, 100);
  buffer.beginRow(0);
  buffer.backgrounds.add(0xffffffffU, 0, 0, 1, 1);
  buffer.endRow();
  buffer.seal();
  // Only lines change, and enough of them to grow the shared index list.
  buffer.beginRow(1);
  for (int i = 0; i < 150; ++i) {
    buffer.lines.add(0xffffffffU, i, 16, i + 1, 17);
  }
  buffer.endRow();
  buffer.seal();
  EXPECT_EQ(buffer.backgroundVertices()->indices.data(), buffer.indices().data());
}

TEST(ShapedRunBuffer, ABegunRowReleasesItsPreviousRuns) {
  ShapedRunBuffer runs;
  runs.configure(4);
  runs.beginRow(2);
  runs.add(
      ShapedRun{std::make_shared<CellGlyphs>(QStringLiteral("ab"), QList<QGlyphRun>()), {}, {}});
  runs.add(
      ShapedRun{std::make_shared<CellGlyphs>(QStringLiteral("cd"), QList<QGlyphRun>()), {}, {}});
  runs.endRow();
  EXPECT_EQ(runs.count(), 2);
  runs.beginRow(2);
  EXPECT_EQ(runs.count(), 0);
  EXPECT_TRUE(runs.rowRuns()[2].empty());
  runs.add(
      ShapedRun{std::make_shared<CellGlyphs>(QStringLiteral("ef"), QList<QGlyphRun>()), {}, {}});
  runs.endRow();
  EXPECT_EQ(runs.count(), 1);
  runs = ShapedRunBuffer();
  EXPECT_TRUE(runs.rowRuns().empty());
}

} // namespace
} // namespace client::termview
