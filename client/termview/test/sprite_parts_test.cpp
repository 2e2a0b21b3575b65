#include <cmath>

#include <gtest/gtest.h>

#include "client/termview/sprite_parts.h"
#include "client/termview/sprite_registry.h"
#include "client/termview/test/raster_app.h"

namespace client::termview {
namespace {

using test::alphaAt;
using test::coverageColumn;
using test::coverageRow;
using test::renderGlyph;
using test::renderSprite;

// Whether each sub-cell of a columns x rows grid is fully covered (1), empty (0) or neither (?).
std::string subCells(const QImage& image, int columns, int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      int covered = 0, total = 0;
      for (int y = image.height() * i / rows; y < image.height() * (i + 1) / rows; ++y) {
        for (int x = image.width() * j / columns; x < image.width() * (j + 1) / columns; ++x) {
          covered += alphaAt(image, x, y) == 255 ? 1 : 0;
          ++total;
        }
      }
      s += covered == total ? '1' : covered == 0 ? '0' : '?';
    }
  }
  return s;
}

TEST(BlockSprites, QuadrantsSextantsAndOctantsFillTheirMasks) {
  struct Case {
    char32_t codepoint;
    int columns, rows;
    std::string cells;
  };
  const Case cases[] = {
      {0x2596, 2, 2, "0010"},
      {0x259E, 2, 2, "0110"},
      {0x259F, 2, 2, "0111"},
      {0x1FB00, 2, 3, "100000"},
      {0x1FB3B, 2, 3, "011111"},
      {0x1FB13, 2, 3, "001010"},
      {0x1CD00, 2, 4, "00100000"},
      {0x1CD01, 2, 4, "01100000"},
      {0x1CDE5, 2, 4, "01111111"},
      {0x1CE90, 4, 4, "1000000000000000"},
      {0x1CEA0, 4, 4, "0000000000000011"},
      {0x1CEAD, 4, 4, "0001000100010000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subCells(renderSprite(c.codepoint, 12, 24), c.columns, c.rows), c.cells)
        << std::hex << static_cast<unsigned>(c.codepoint);
  }
}

TEST(BlockSprites, NoSextantIsAHalfBlock) {
  const QImage leftHalf = renderSprite(0x258C, 12, 18);
  const QImage rightHalf = renderSprite(0x2590, 12, 18);
  for (char32_t cp = 0x1FB00; cp <= 0x1FB3B; ++cp) {
    const QImage image = renderSprite(cp, 12, 18);
    EXPECT_NE(image, leftHalf) << std::hex << static_cast<unsigned>(cp);
    EXPECT_NE(image, rightHalf) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(BlockSprites, ShadesAndHalfShadedComposites) {
  const QImage shade = renderSprite(0x2592, 8, 16);
  const QImage legacyShade = renderSprite(0x1FB90, 8, 16);
  EXPECT_EQ(shade, legacyShade);
  EXPECT_NEAR(alphaAt(shade, 4, 4), 128, 1);
  const QImage upperOpaque = renderSprite(0x1FB91, 8, 16);
  EXPECT_EQ(alphaAt(upperOpaque, 4, 3), 255);
  EXPECT_NEAR(alphaAt(upperOpaque, 4, 12), 128, 1);
}

TEST(BlockSprites, SeparatedQuadrantsAreInsetByHalfAThickness) {
  // 16 wide: t = 2, inset 1 on every side of each filled quarter.
  const QImage image = renderSprite(0x1CC26, 16, 32);
  EXPECT_EQ(coverageRow(image, 4), ".........######.");
  EXPECT_EQ(coverageRow(image, 20), ".######.........");
  EXPECT_EQ(coverageColumn(image, 12).substr(0, 17), ".##############..");
}

TEST(BlockSprites, DiagonalBlockAndItsInverseCoverTheCellOnce) {
  for (char32_t k = 0; k < 22; ++k) {
    const QImage shape = renderSprite(0x1FB3C + k, 12, 24);
    const QImage inverse = renderSprite(0x1FB52 + k, 12, 24);
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 12; ++x) {
        ASSERT_NEAR(alphaAt(shape, x, y) + alphaAt(inverse, x, y), 255, 2)
            << std::hex << static_cast<unsigned>(0x1FB3C + k) << std::dec << " at " << x << ","
            << y;
      }
    }
  }
}

TEST(BlockSprites, EmptyCompositeIsRegisteredAndDrawsNothing) {
  const QImage image = renderSprite(0x1FB93, 8, 16);
  for (int y = 0; y < 16; ++y) {
    EXPECT_EQ(coverageRow(image, y), "........");
  }
  EXPECT_FALSE(builtinSpriteFace().hasCodepoint(0x1FBB0));
}

TEST(BlockSprites, BranchNodesFilledWithoutArmsAndRingWithAll) {
  const QImage node = renderSprite(0xF5EE, 16, 32);
  EXPECT_EQ(alphaAt(node, 8, 16), 255);
  // The disc spans the width of the cell; above and below it nothing reaches the edges.
  EXPECT_EQ(alphaAt(node, 8, 0), 0);
  EXPECT_EQ(alphaAt(node, 8, 31), 0);
  const QImage ring = renderSprite(0xF60D, 16, 32);
  EXPECT_EQ(alphaAt(ring, 8, 16), 0) << "a ring is hollow";
  for (auto [x, y] : {std::pair{8, 0}, {8, 31}, {0, 16}, {15, 16}}) {
    EXPECT_EQ(alphaAt(ring, x, y), 255) << x << "," << y;
  }
}

TEST(BlockSprites, SemicircleOutlineHasNoLineAlongItsFlatEdge) {
  const QImage outline = renderSprite(0xE0B5, 16, 32);
  for (int y = 8; y < 24; ++y) {
    EXPECT_EQ(alphaAt(outline, 0, y), 0) << y;
  }
  EXPECT_GT(alphaAt(outline, 15, 16), 0) << "the curve reaches the far side";
  const QImage filled = renderSprite(0xE0B4, 16, 32);
  EXPECT_EQ(alphaAt(filled, 1, 16), 255);
}

TEST(SpriteParts, GridFillQuartersAndTheirSeparatedInset) {
  const QImage plain = renderGlyph(GridFill(false, 2, 2, 6), 16, 32);
  EXPECT_EQ(subCells(plain, 2, 2), "0110");
  const QImage separated = renderGlyph(GridFill(true, 2, 2, 6), 16, 32);
  // t = 2: gaps of t between neighbours and t / 2 at the cell edges.
  EXPECT_EQ(coverageRow(separated, 8), ".........######.");
  EXPECT_EQ(coverageColumn(separated, 3).substr(14, 6), "...###");
}

TEST(SpriteParts, CheckerboardRowsFollowTheCellShape) {
  EXPECT_EQ(coverageColumn(renderGlyph(Checkerboard(false), 9, 18), 0), "##...##..##...##..");
  EXPECT_EQ(coverageColumn(renderGlyph(Checkerboard(false), 10, 10), 0), "###..###..");
  EXPECT_EQ(coverageColumn(renderGlyph(Checkerboard(true), 10, 10), 0), "...##...##");
}

TEST(SpriteParts, InvertedPolygonFillsAllButThePolygon) {
  const QImage image = renderGlyph(FilledPolygon(1, true, {{0, 0}, {1, 0}, {0.5, 0.5}}), 16, 32);
  EXPECT_EQ(alphaAt(image, 8, 2), 0);
  EXPECT_EQ(alphaAt(image, 8, 24), 255);
  EXPECT_EQ(alphaAt(image, 1, 10), 255);
}

TEST(SpriteParts, DiagonalFillNeedsTwiceTheThickness) {
  const QImage narrow = renderGlyph(DiagonalFill(true), 1, 10);
  EXPECT_EQ(coverageColumn(narrow, 0), "..........");
  const QImage wide = renderGlyph(DiagonalFill(true), 16, 16);
  EXPECT_GT(alphaAt(wide, 8, 8), 0);
}

TEST(SpriteParts, FadingLineStepsItsAlphaPerPixel) {
  const QImage image = renderGlyph(FadingLine(1), 9, 18);
  for (int x = 0; x < 9; ++x) {
    EXPECT_NEAR(alphaAt(image, x, 8), 255.0 * (1 - x / 9.0), 1.01) << x;
    EXPECT_EQ(alphaAt(image, x, 3), 0);
  }
  const QImage rising = renderGlyph(FadingLine(2), 9, 18);
  EXPECT_EQ(alphaAt(rising, 4, 0), 0);
  EXPECT_NEAR(alphaAt(rising, 4, 17), 255.0 * 17 / 18, 1.01);
}

TEST(SpriteParts, RingOnTheTopEdgeTouchesTheSidesOfATallCell) {
  const QImage image = renderGlyph(Circle(false, 0.5, 0), 10, 20);
  EXPECT_GT(alphaAt(image, 0, 0), 0);
  EXPECT_GT(alphaAt(image, 9, 0), 0);
  EXPECT_GT(alphaAt(image, 5, 4), 0);
  EXPECT_EQ(alphaAt(image, 5, 2), 0);
  EXPECT_EQ(alphaAt(image, 5, 8), 0);
}

TEST(SpriteParts, KnockoutOfBothDiagonalsLeavesATransparentCross) {
  const QImage image = renderSprite(0x1FBBD, 16, 32);
  EXPECT_LT(alphaAt(image, 8, 16), 64);
  EXPECT_EQ(alphaAt(image, 0, 16), 255);
  EXPECT_EQ(alphaAt(image, 8, 2), 255);
  // The layer erases only its own pixels: what lay beneath stays.
  QImage under = test::blankImage(16, 32);
  under.fill(QColor(255, 0, 0));
  {
    QPainter painter(&under);
    SpriteContext context;
    context.reset();
    builtinSpriteFace().glyphFor(0x1FBBD)->paint(painter, QRectF(0, 0, 16, 32), context);
  }
  EXPECT_EQ(qRed(under.pixel(8, 16)), 255);
  EXPECT_EQ(qAlpha(under.pixel(8, 16)), 255);
}

TEST(SpriteParts, CirclePieceRefusesACornerOutsideTheFour) {
  const auto piece = CirclePiece::make(4, 0, 0, 1, 1);
  ASSERT_FALSE(piece.has_value());
  EXPECT_NE(piece.error().to_string().find("corner"), std::string::npos);
  EXPECT_TRUE(CirclePiece::make(3, 0, 0, 1, 1).has_value());
}

TEST(SpriteParts, SpurEnumsPrintTheirTypeAndValue) {
  EXPECT_EQ(toString(BoxSpurY::center), "BoxSpurY.center");
  EXPECT_EQ(toString(BoxSpurSide::left), "BoxSpurSide.left");
  EXPECT_EQ(toString(BoxSpurHalf::bottom), "BoxSpurHalf.bottom");
}

} // namespace
} // namespace client::termview
