/*
 * Renders single sprites into an image of one cell and checks which pixels they cover. A row or
 * column is read back as a string with '#' for a covered pixel and '.' for an empty one, so an
 * expected string shows position, thickness and gaps at once. Where exact strings don't suit, the
 * tests compare alpha values or sets of covered rows and columns between sprites that must meet at
 * a cell border. Odd and even cell sizes are mixed, because a line's centre then falls within a
 * pixel or between two.
 */
#include <set>

#include <gtest/gtest.h>

#include "client/termview/sprite_registry.h"
#include "client/termview/test/raster_app.h"

namespace client::termview {
namespace {

using test::alphaAt;
using test::coverageColumn;
using test::coverageRow;
using test::renderSprite;

// Gives the rows that column x touches, with faint pixels included. Comparing these sets checks
// both the position and the thickness of a line.
std::set<int> coveredRows(const QImage& image, int x) {
  std::set<int> rows;
  for (int y = 0; y < image.height(); ++y) {
    if (alphaAt(image, x, y) > 0) {
      rows.insert(y);
    }
  }
  return rows;
}

std::set<int> coveredColumns(const QImage& image, int y) {
  std::set<int> columns;
  for (int x = 0; x < image.width(); ++x) {
    if (alphaAt(image, x, y) > 0) {
      columns.insert(x);
    }
  }
  return columns;
}

TEST(BoxLines, LightHorizontalFillsTheMiddleRowAcrossTheCell) {
  // Bands from 8.5 to 9.5: the half-pixel edge falls into row 8.
  const QImage image = renderSprite(0x2500, 9, 18);
  for (int y = 0; y < 18; ++y) {
    EXPECT_EQ(coverageRow(image, y), y == 8 ? "#########" : ".........") << y;
  }
  // Full alpha shows that the half-pixel position is snapped to a row, not blurred over rows 8 and
  // 9.
  EXPECT_EQ(alphaAt(image, 0, 8), 255);
}

TEST(BoxLines, LightCrossOverlapsItsArmsInTheCentre) {
  const QImage image = renderSprite(0x253C, 9, 18);
  EXPECT_EQ(coverageColumn(image, 4), std::string(18, '#'));
  EXPECT_EQ(coverageRow(image, 8), std::string(9, '#'));
  // Row 3 is clear of the horizontal arm, so only the vertical one shows, in column 4, where the
  // centre 4.5 falls.
  EXPECT_EQ(coverageRow(image, 3), "....#....");
}

TEST(BoxLines, DoubleHorizontalLeavesTheLightBandEmpty) {
  const QImage image = renderSprite(0x2550, 9, 18);
  // The two strokes take the rows on either side of row 8, which is where the light line of the
  // same cell size runs.
  EXPECT_EQ(coverageRow(image, 7), std::string(9, '#'));
  EXPECT_EQ(coverageRow(image, 8), std::string(9, '.'));
  EXPECT_EQ(coverageRow(image, 9), std::string(9, '#'));
}

TEST(BoxLines, DoubleCrossDrawsFourCornersAroundAnEmptyCentre) {
  const QImage image = renderSprite(0x256C, 9, 18);
  EXPECT_EQ(alphaAt(image, 4, 8), 0) << "centre square";
  EXPECT_EQ(coverageRow(image, 8), std::string(9, '.')) << "light band empty";
  EXPECT_EQ(coverageRow(image, 7), "####.####");
  EXPECT_EQ(coverageRow(image, 9), "####.####");
  // Rows 0 to 7 and 9 to 17 are covered, 8 + 9 pixels, with the gap in row 8 where the horizontal
  // channel passes.
  EXPECT_EQ(coverageColumn(image, 3), "########.#########");
}

TEST(BoxLines, ArmsOfEveryCellSizeLineUpWithTheirNeighboursWithoutAntiAliasing) {
  for (int width = 5; width <= 21; width += 2) {
    for (int height : {11, 17, 18, 21, 32, 33}) {
      const QImage horizontal = renderSprite(0x2500, width, height);
      const QImage vertical = renderSprite(0x2502, width, height);
      const QImage cross = renderSprite(0x253C, width, height);
      const QImage leftOnly = renderSprite(0x2574, width, height);
      const QImage rightOnly = renderSprite(0x2576, width, height);
      const QImage heavy = renderSprite(0x2501, width, height);
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
      EXPECT_EQ(coveredRows(horizontal, 0), coveredRows(horizontal, width - 1));
      EXPECT_EQ(coveredRows(horizontal, 0), coveredRows(cross, 0));
      // A left arm starts at column 0 and a right arm ends at the last column. These are the edges
      // that touch when the cells stand side by side, so their rows must agree.
      EXPECT_EQ(coveredRows(leftOnly, 0), coveredRows(rightOnly, width - 1));
      EXPECT_EQ(coveredColumns(vertical, 0), coveredColumns(cross, height - 1));
      // The expected thickness is worked out from the width with a height of 1, so it is the same
      // for all six heights tested.
      EXPECT_EQ(coveredRows(horizontal, 0).size(),
                static_cast<std::size_t>(SpriteContext::thickness(QRectF(0, 0, width, 1))));
      for (const QImage* image : {&horizontal, &vertical, &cross, &heavy}) {
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            const int a = alphaAt(*image, x, y);
            ASSERT_TRUE(a == 0 || a == 255) << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(BoxArc, IsAntiAliased) {
  const QImage image = renderSprite(0x256D, 16, 32);
  bool partial = false;
  for (int y = 0; y < 32 && !partial; ++y) {
    for (int x = 0; x < 16 && !partial; ++x) {
      // One pixel that is neither empty nor full is enough; the loops stop there.
      partial = alphaAt(image, x, y) > 0 && alphaAt(image, x, y) < 255;
    }
  }
  EXPECT_TRUE(partial);
  // Down-and-right: it leaves the cell at the bottom middle and the right middle only.
  EXPECT_GT(alphaAt(image, 7, 31) + alphaAt(image, 8, 31), 0);
  EXPECT_GT(alphaAt(image, 15, 15) + alphaAt(image, 15, 16), 0);
  EXPECT_EQ(alphaAt(image, 0, 15) + alphaAt(image, 0, 16), 0);
  EXPECT_EQ(alphaAt(image, 7, 0) + alphaAt(image, 8, 0), 0);
}

// A rounded corner leaves its cell on exactly the pixels of the straight lines it joins, whole
// and unblurred, at cell sizes that put a line's centre between pixels.
TEST(BoxArc, EndsOnTheLinesItJoins) {
  struct Size {
    int width;
    int height;
  };
  // The width of 8 puts the vertical line's centre at 4.0, on a pixel border, while 9 puts it at
  // 4.5, inside column 4. Both must end like the straight lines.
  for (const Size size : {Size{8, 18}, Size{9, 18}, Size{16, 32}, Size{10, 21}, Size{7, 15}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const int w = size.width, h = size.height;
    const QImage vertical = renderSprite(0x2502, w, h);
    const QImage horizontal = renderSprite(0x2500, w, h);
    // Down-and-right, down-and-left, up-and-left, up-and-right.
    for (const char32_t corner : {U'\u256D', U'\u256E', U'\u256F', U'\u2570'}) {
      SCOPED_TRACE(static_cast<int>(corner));
      const QImage arc = renderSprite(corner, w, h);
      const bool down = corner == U'\u256D' || corner == U'\u256E';
      const bool right = corner == U'\u256D' || corner == U'\u2570';
      // The border the arc leaves through. For U+256D in 8x18 this is row 17 and column 7.
      const int edgeRow = down ? h - 1 : 0;
      const int edgeColumn = right ? w - 1 : 0;
      for (int x = 0; x < w; ++x) {
        // The whole border row is compared, empty pixels included, so the arc may neither miss the
        // line nor spill beside it.
        EXPECT_EQ(alphaAt(arc, x, edgeRow), alphaAt(vertical, x, edgeRow)) << x;
      }
      for (int y = 0; y < h; ++y) {
        EXPECT_EQ(alphaAt(arc, edgeColumn, y), alphaAt(horizontal, edgeColumn, y)) << y;
      }
    }
  }
}

TEST(DashLine, SpacesTripleDashesEvenly) {
  // gap min(4, 3) = 3, dash 3: from 1.5, 7.5 and 13.5.
  const QImage image = renderSprite(0x2506, 9, 18);
  // Three dashes and two gaps of 3 take 15 of the 18 rows, and the other 3 are split into 1.5 at
  // each end. The half pixels snap to rows 1, 7 and 13.
  EXPECT_EQ(coverageColumn(image, 4), ".###...###...###..");
  EXPECT_EQ(coverageColumn(image, 3), std::string(18, '.'));
  const QImage horizontal = renderSprite(0x2504, 18, 9);
  EXPECT_EQ(coverageRow(horizontal, 4).find('#'), 1U);
}

TEST(DashLine, BecomesOneSolidLineInACellTooShort) {
  // Seven rows are too few for four separate dashes, so they merge into an unbroken line that is
  // still one pixel wide.
  const QImage image = renderSprite(0x250A, 9, 7);
  EXPECT_EQ(coverageColumn(image, 4), "#######");
  EXPECT_EQ(coverageColumn(image, 3), ".......");
}

TEST(DiagonalLine, RunsFromCornerToCornerAndBeyond) {
  const QImage image = renderSprite(0x2572, 10, 20);
  EXPECT_GT(alphaAt(image, 0, 0), 0);
  EXPECT_GT(alphaAt(image, 9, 19), 0);
  // The opposite corner stays empty, which tells this diagonal from its mirror image.
  EXPECT_EQ(alphaAt(image, 9, 0), 0);
  EXPECT_GT(alphaAt(image, 5, 10), 0);
}

TEST(BraillePattern, SpacesItsDotsByTheCellSize) {
  struct Case {
    int width, height;
    std::string row, column;
    int rowY, columnX;
  };
  // Each case gives the pattern of one row and one column that pass through dots. At 3x6 the dots
  // shrink to one pixel and touch vertically, while the columns keep a gap.
  const Case cases[] = {
      {8, 16, ".##..##.", ".##..##..##..##.", 1, 1},
      {9, 18, ".##...##.", "..##..##..##..##..", 2, 1},
      {3, 6, "#.#", ".####.", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const QImage image = renderSprite(0x28FF, c.width, c.height);
    EXPECT_EQ(coverageRow(image, c.rowY), c.row);
    EXPECT_EQ(coverageColumn(image, c.columnX), c.column);
  }
  const BrailleLayout layout = brailleLayout(9, 18);
  // Matches the 9x18 case above: dots of 2 pixels, the right column at 6 and the bottom row at 14.
  EXPECT_EQ(layout.dot, 2);
  EXPECT_EQ(layout.columns[1], 6);
  EXPECT_EQ(layout.rows[3], 14);
}

TEST(BraillePattern, DrawsOnlyItsRaisedDots) {
  const QImage blank = renderSprite(0x2800, 8, 16);
  for (int y = 0; y < 16; ++y) {
    EXPECT_EQ(coverageRow(blank, y), "........");
  }
  // Dot 8 alone: right column, bottom row.
  const QImage dot8 = renderSprite(0x2880, 8, 16);
  EXPECT_EQ(coverageRow(dot8, 13), ".....##.");
  EXPECT_EQ(coverageRow(dot8, 1), "........");
}

} // namespace
} // namespace client::termview
