/*
 * Pairs Unicode and private-use codepoints with shape objects and appends the pairs to a table
 * supplied by the caller; nothing is painted while the table is built. Shapes are described in
 * fractions of a cell, x running right and y running down from 0 to 1. The helpers at the top turn
 * such coordinates, grid bit masks and point lists into shared constant glyphs, which the append
 * functions may put under several codepoints or inside several composites. Where a constexpr table
 * is indexed by the offset from a first codepoint, its row order is the codepoint order, so
 * inserting a row shifts all later codepoints of that run.
 */
#include "client/termview/block_sprites.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <initializer_list>

#include "client/termview/sprite_parts.h"

namespace client::termview {

namespace {

using Points = std::initializer_list<SpritePoint>;

// The object is created const, so one glyph can be handed to several table entries without one of
// them changing it for the others; appendPowerline relies on this for its two diagonals.
template <class T, class... A> SpriteGlyphPtr make(A&&... args) {
  return std::make_shared<const T>(std::forward<A>(args)...);
}

// The arguments are edges, not a position and a size: block(0.875, 0, 1, 1) is the eighth of the
// cell along its right side. The leading 1.0 is the opacity, which shade leaves to its caller.
SpriteGlyphPtr block(double left, double top, double right, double bottom) {
  return make<FractionalBlock>(1.0, left, top, right, bottom);
}
SpriteGlyphPtr shade(double alpha, double left, double top, double right, double bottom) {
  return make<FractionalBlock>(alpha, left, top, right, bottom);
}
// Callers number the mask bits row by row from the upper left, so bit b stands for row b / columns
// and column b % columns. With 2 columns and 3 rows, bit 3 is the right cell of the middle row.
SpriteGlyphPtr grid(int columns, int rows, std::uint32_t mask) {
  return make<GridFill>(false, columns, rows, mask);
}
SpriteGlyphPtr separatedGrid(int columns, int rows, std::uint32_t mask) {
  return make<GridFill>(true, columns, rows, mask);
}
SpriteGlyphPtr polygon(Points points, double alpha = 1) {
  return make<FilledPolygon>(alpha, false, std::vector<SpritePoint>(points));
}
// Takes a vector rather than a literal point list, because the callers assemble or pick their
// points at run time; a caller that is done with its list can move it in.
SpriteGlyphPtr invertedPolygon(std::vector<SpritePoint> points) {
  return make<FilledPolygon>(1.0, true, std::move(points));
}
SpriteGlyphPtr openOutline(Points points) {
  return make<StrokedPolygon>(false, std::vector<SpritePoint>(points));
}
SpriteGlyphPtr closedOutline(Points points) {
  return make<StrokedPolygon>(true, std::vector<SpritePoint>(points));
}
// Parts are painted in list order, so a later part lies over an earlier one. The list may be
// empty.
SpriteGlyphPtr composite(std::initializer_list<SpriteGlyphPtr> parts) {
  return make<Composite>(std::vector<SpriteGlyphPtr>(parts));
}
SpriteGlyphPtr knockout(std::initializer_list<SpriteGlyphPtr> parts) {
  return make<KnockoutComposite>(std::vector<SpriteGlyphPtr>(parts));
}
// The optional is dereferenced with only the assert in front of it, and asserts vanish when NDEBUG
// is defined, so keeping the corner within 0 to 3 is up to the callers and the rows of
// kCirclePieces.
SpriteGlyphPtr circlePiece(int corner, double offsetX, double offsetY, double radiusX,
                           double radiusY) {
  auto piece = CirclePiece::make(corner, offsetX, offsetY, radiusX, radiusY);
  assert(piece.has_value()); // every table corner is 0 to 3
  return *piece;
}

// U+2596 to U+259F: bit 0 upper left, 1 upper right, 2 lower left, 3 lower right.
constexpr std::array<std::uint8_t, 10> kQuadrantMasks = {4, 8, 1, 13, 9, 7, 11, 2, 6, 14};

} // namespace

void appendBlockElements(SpriteTable& table) {
  table.emplace_back(0x2580, block(0, 0, 1, 0.5));
  // Lower blocks grow upward from the bottom edge in eighths. For n = 3 the top edge is 1 - 3/8 =
  // 0.625, stored under U+2583.
  for (int n = 1; n <= 7; ++n) {
    table.emplace_back(0x2580 + n, block(0, 1 - n / 8.0, 1, 1));
  }
  table.emplace_back(0x2588, block(0, 0, 1, 1));
  // Here the width shrinks while the codepoints rise, so n = 7 lands on U+2589 and n = 1 on
  // U+258F.
  for (int n = 7; n >= 1; --n) {
    table.emplace_back(0x2589 + (7 - n), block(0, 0, n / 8.0, 1));
  }
  table.emplace_back(0x2590, block(0.5, 0, 1, 1));
  table.emplace_back(0x2591, shade(0.25, 0, 0, 1, 1));
  table.emplace_back(0x2592, shade(0.5, 0, 0, 1, 1));
  table.emplace_back(0x2593, shade(0.75, 0, 0, 1, 1));
  table.emplace_back(0x2594, block(0, 0, 1, 0.125));
  table.emplace_back(0x2595, block(0.875, 0, 1, 1));
  for (std::size_t i = 0; i < kQuadrantMasks.size(); ++i) {
    // Index 3 holds 13 = 1 + 4 + 8, so U+2599 fills all quadrants but the upper right.
    table.emplace_back(0x2596 + i, grid(2, 2, kQuadrantMasks[i]));
  }
}

void appendTriangles(SpriteTable& table) {
  table.emplace_back(0x25E2, polygon({{0, 1}, {1, 1}, {1, 0}}));
  table.emplace_back(0x25E3, polygon({{0, 0}, {0, 1}, {1, 1}}));
  table.emplace_back(0x25E4, polygon({{0, 0}, {0, 1}, {1, 0}}));
  table.emplace_back(0x25E5, polygon({{0, 0}, {1, 1}, {1, 0}}));
  // The outlines use the same corner sets as the filled triangles but in another order: U+25F8 has
  // the points of U+25E4, and U+25FF, which does not follow on from the other three codepoints,
  // has those of U+25E2.
  table.emplace_back(0x25F8, closedOutline({{0, 0}, {0, 1}, {1, 0}}));
  table.emplace_back(0x25F9, closedOutline({{0, 0}, {1, 1}, {1, 0}}));
  table.emplace_back(0x25FA, closedOutline({{0, 0}, {0, 1}, {1, 1}}));
  table.emplace_back(0x25FF, closedOutline({{0, 1}, {1, 1}, {1, 0}}));
}

void appendPowerline(SpriteTable& table) {
  // Each diagonal is built once and stored under two codepoints, since the line that borders one
  // corner triangle also borders the opposite one: U+E0B9 and U+E0BF both hold diagonalDown.
  auto diagonalDown = make<DiagonalLine>(true);
  auto diagonalUp = make<DiagonalLine>(false);
  table.emplace_back(0xE0B0, polygon({{0, 0}, {1, 0.5}, {0, 1}}));
  // Each pointed separator comes as a filled polygon followed by an outline over the same three
  // points, so a change to one tip has to be made in both.
  table.emplace_back(0xE0B1, openOutline({{0, 0}, {1, 0.5}, {0, 1}}));
  table.emplace_back(0xE0B2, polygon({{1, 0}, {0, 0.5}, {1, 1}}));
  table.emplace_back(0xE0B3, openOutline({{1, 0}, {0, 0.5}, {1, 1}}));
  table.emplace_back(0xE0B4, make<PowerlineSemicircle>(true, true));
  table.emplace_back(0xE0B5, make<PowerlineSemicircle>(true, false));
  table.emplace_back(0xE0B6, make<PowerlineSemicircle>(false, true));
  table.emplace_back(0xE0B7, make<PowerlineSemicircle>(false, false));
  table.emplace_back(0xE0B8, polygon({{0, 0}, {1, 1}, {0, 1}}));
  table.emplace_back(0xE0B9, diagonalDown);
  table.emplace_back(0xE0BA, polygon({{1, 0}, {1, 1}, {0, 1}}));
  table.emplace_back(0xE0BB, diagonalUp);
  table.emplace_back(0xE0BC, polygon({{0, 0}, {1, 0}, {0, 1}}));
  table.emplace_back(0xE0BD, diagonalUp);
  table.emplace_back(0xE0BE, polygon({{0, 0}, {1, 0}, {1, 1}}));
  table.emplace_back(0xE0BF, diagonalDown);
  table.emplace_back(0xE0D2, make<PowerlineFlame>(true));
  table.emplace_back(0xE0D4, make<PowerlineFlame>(false));
}

namespace {

// U+F5D0 to U+F5ED, as pieces: H and V are light straight lines, A0 to A3 the arcs, F0 to F3
// fading lines; a row lists up to three pieces drawn in order.
enum Piece : std::int8_t { kNone = -1, H, V, A0, A1, A2, A3, F0, F1, F2, F3 };
// Unused slots have to be written out as kNone: a slot left to its default would be 0, which is H,
// and would add a horizontal line. Row 10, {V, A1}, belongs to U+F5DA and draws a vertical line
// with the arc that joins the top and right sides.
constexpr std::array<std::array<Piece, 3>, 30> kBranchPieces = {{
    {H, kNone, kNone},  {V, kNone, kNone},  {F1, kNone, kNone}, {F3, kNone, kNone},
    {F0, kNone, kNone}, {F2, kNone, kNone}, {A3, kNone, kNone}, {A2, kNone, kNone},
    {A1, kNone, kNone}, {A0, kNone, kNone}, {V, A1, kNone},     {V, A3, kNone},
    {A1, A3, kNone},    {V, A0, kNone},     {V, A2, kNone},     {A0, A2, kNone},
    {A2, H, kNone},     {A3, H, kNone},     {A3, A2, kNone},    {A0, H, kNone},
    {A1, H, kNone},     {A1, A0, kNone},    {V, A0, A1},        {V, A2, A3},
    {H, A2, A0},        {H, A1, A3},        {V, A0, A3},        {V, A1, A2},
    {H, A0, A3},        {H, A1, A2},
}};

// U+F5EE to U+F60D: bit 0 up, 1 right, 2 down, 3 left, 4 filled.
constexpr std::array<std::uint8_t, 32> kBranchNodes = {16, 0,  18, 2,  24, 8,  26, 10, 20, 4,  17,
                                                       1,  21, 5,  22, 6,  28, 12, 19, 3,  25, 9,
                                                       23, 7,  29, 13, 30, 14, 27, 11, 31, 15};

} // namespace

void appendBranchDrawing(SpriteTable& table) {
  using enum BoxWeight;
  // Ordered exactly like the Piece enumerators, because a Piece serves as the index into this
  // array. BoxLines takes its weights as up, right, down, left, which makes the first entry the
  // horizontal line and the second the vertical one.
  const std::array<SpriteGlyphPtr, 10> pieces = {
      make<BoxLines>(none, light, none, light),
      make<BoxLines>(light, none, light, none),
      make<BoxArc>(0),
      make<BoxArc>(1),
      make<BoxArc>(2),
      make<BoxArc>(3),
      make<FadingLine>(0),
      make<FadingLine>(1),
      make<FadingLine>(2),
      make<FadingLine>(3),
  };
  for (std::size_t i = 0; i < kBranchPieces.size(); ++i) {
    std::vector<SpriteGlyphPtr> parts;
    for (Piece piece : kBranchPieces[i]) {
      // kNone is -1 and has to be dropped before the lookup, where it would index outside the
      // array.
      if (piece != kNone) {
        parts.push_back(pieces[piece]);
      }
    }
    // A row with one piece stores that shared piece itself instead of wrapping it, so U+F5D0 holds
    // the H glyph directly. Rows with two or three pieces become a composite that keeps the row's
    // order.
    table.emplace_back(0xF5D0 + i,
                       parts.size() == 1 ? parts[0] : make<Composite>(std::move(parts)));
  }
  for (std::size_t i = 0; i < kBranchNodes.size(); ++i) {
    const int code = kBranchNodes[i];
    // Index 2 holds 18 = 16 + 2, so U+F5F0 is a filled node with an arm to the right. The codes
    // come in pairs with the same arms, the filled one first and the one without bit 4 second.
    table.emplace_back(0xF5EE + i,
                       make<BranchNode>((code & 1) != 0, (code & 2) != 0, (code & 4) != 0,
                                        (code & 8) != 0, (code & 16) != 0));
  }
}

namespace {

// Anchor points around the cell's edge that the diagonal blocks are cut along.
constexpr std::array<SpritePoint, 10> kAnchors = {{{0, 0},
                                                   {0, 1.0 / 3},
                                                   {0, 2.0 / 3},
                                                   {0, 1},
                                                   {0.5, 1},
                                                   {1, 1},
                                                   {1, 2.0 / 3},
                                                   {1, 1.0 / 3},
                                                   {1, 0},
                                                   {0.5, 0}}};
// Bit a of a mask selects kAnchors[a]. The first value, 28 = 4 + 8 + 16, takes anchors 2, 3 and 4,
// which are (0, 2/3), (0, 1) and (0.5, 1): a small triangle in the lower left corner.
constexpr std::array<std::uint16_t, 22> kDiagonalMasks = {28,  44,  26,  42,  25,  810, 298, 812,
                                                          300, 808, 172, 112, 104, 176, 168, 304,
                                                          681, 169, 617, 105, 553, 106};

// U+1FBA0 to U+1FBAE: upper left, upper right, lower left, lower right.
constexpr std::array<std::array<bool, 4>, 15> kCornerLines = {{{1, 0, 0, 0},
                                                               {0, 1, 0, 0},
                                                               {0, 0, 1, 0},
                                                               {0, 0, 0, 1},
                                                               {1, 0, 1, 0},
                                                               {0, 1, 0, 1},
                                                               {0, 0, 1, 1},
                                                               {1, 1, 0, 0},
                                                               {1, 0, 0, 1},
                                                               {0, 1, 1, 0},
                                                               {0, 1, 1, 1},
                                                               {1, 0, 1, 1},
                                                               {1, 1, 0, 1},
                                                               {1, 1, 1, 0},
                                                               {1, 1, 1, 1}}};

// U+1FBD0 to U+1FBD7, single lines; U+1FBD8 to U+1FBDF, two lines through a middle point.
constexpr std::array<std::array<SpritePoint, 2>, 8> kSingleLines = {{{{{1, 0.5}, {0, 1}}},
                                                                     {{{1, 0}, {0, 0.5}}},
                                                                     {{{0, 0}, {1, 0.5}}},
                                                                     {{{0, 0.5}, {1, 1}}},
                                                                     {{{0, 0}, {0.5, 1}}},
                                                                     {{{0.5, 0}, {1, 1}}},
                                                                     {{{1, 0}, {0.5, 1}}},
                                                                     {{{0.5, 0}, {0, 1}}}}};
// In each row the first and last points are the free ends and the second is the bend;
// appendLegacyComputing depends on that order when it splits the row into two strokes.
constexpr std::array<std::array<SpritePoint, 3>, 8> kBentLines = {{{{{0, 0}, {0.5, 0.5}, {1, 0}}},
                                                                   {{{1, 0}, {0.5, 0.5}, {1, 1}}},
                                                                   {{{0, 1}, {0.5, 0.5}, {1, 1}}},
                                                                   {{{0, 0}, {0.5, 0.5}, {0, 1}}},
                                                                   {{{0, 0}, {0.5, 1}, {1, 0}}},
                                                                   {{{1, 0}, {0, 0.5}, {1, 1}}},
                                                                   {{{0, 1}, {0.5, 0}, {1, 1}}},
                                                                   {{{0, 0}, {1, 0.5}, {0, 1}}}}};

// Circle centres: the outlines U+1FBE0 to U+1FBE3 use the first four, the discs U+1FBE8 to
// U+1FBEF all eight.
constexpr std::array<SpritePoint, 8> kCircleCentres = {
    {{0.5, 0}, {1, 0.5}, {0.5, 1}, {0, 0.5}, {1, 0}, {0, 1}, {1, 1}, {0, 0}}};

} // namespace

void appendLegacyComputing(SpriteTable& table) {
  // Sextants: masks 1 to 62 without 21 and 42, the halves that block elements draw.
  for (int i = 0; i < 60; ++i) {
    // The integer division steps over the two masks left out: i = 19 gives 20 and i = 20 gives 22,
    // i = 39 gives 41 and i = 40 gives 43, and the last, i = 59, gives 62.
    table.emplace_back(0x1FB00 + i, grid(2, 3, i + i / 20 + 1));
  }
  for (std::size_t k = 0; k < kDiagonalMasks.size(); ++k) {
    std::vector<SpritePoint> points;
    // The anchors run down the left side, along the bottom, up the right side and back along the
    // top, so collecting them by rising index yields the corners in outline order. Reordering
    // kAnchors would change the meaning of the masks and could make a polygon cross itself.
    for (std::size_t a = 0; a < kAnchors.size(); ++a) {
      if ((kDiagonalMasks[k] >> a & 1) != 0) {
        points.push_back(kAnchors[a]);
      }
    }
    // Copies the points because the inverted twin, 22 codepoints further on, still needs them;
    // only that second call may move them away. As the two runs are filled in turn, entries do not
    // reach the table in ascending codepoint order.
    table.emplace_back(0x1FB3C + k,
                       make<FilledPolygon>(1.0, false, std::vector<SpritePoint>(points)));
    table.emplace_back(0x1FB52 + k, invertedPolygon(std::move(points)));
  }
  // Triangles from an edge to the centre: top, right, bottom, left.
  const std::array<std::vector<SpritePoint>, 4> edges = {{{{0, 0}, {1, 0}, {0.5, 0.5}},
                                                          {{1, 0}, {1, 1}, {0.5, 0.5}},
                                                          {{0, 1}, {1, 1}, {0.5, 0.5}},
                                                          {{0, 0}, {0, 1}, {0.5, 0.5}}}};
  for (int i = 0; i < 4; ++i) {
    table.emplace_back(0x1FB68 + i, invertedPolygon(edges[i]));
  }
  for (int i = 0; i < 4; ++i) {
    // Left, top, right, bottom.
    table.emplace_back(0x1FB6C + i, make<FilledPolygon>(1.0, false, edges[(i + 3) % 4]));
  }
  for (int n = 1; n <= 6; ++n) {
    // Only the six inner columns are added, as U+258F and U+2595 already draw the outermost ones.
    // For n = 1 the strip spans 0.125 to 0.25 and lands on U+1FB70.
    table.emplace_back(0x1FB70 + n - 1, block(n / 8.0, 0, (n + 1) / 8.0, 1));
  }
  for (int n = 1; n <= 6; ++n) {
    // The outermost rows are left out in the same way, being U+2594 at the top and U+2581 at the
    // bottom.
    table.emplace_back(0x1FB76 + n - 1, block(0, n / 8.0, 1, (n + 1) / 8.0));
  }
  auto leftEighth = block(0, 0, 0.125, 1);
  auto rightEighth = block(0.875, 0, 1, 1);
  auto upperEighth = block(0, 0, 1, 0.125);
  auto lowerEighth = block(0, 0.875, 1, 1);
  table.emplace_back(0x1FB7C, composite({leftEighth, lowerEighth}));
  table.emplace_back(0x1FB7D, composite({leftEighth, upperEighth}));
  table.emplace_back(0x1FB7E, composite({rightEighth, upperEighth}));
  table.emplace_back(0x1FB7F, composite({rightEighth, lowerEighth}));
  table.emplace_back(0x1FB80, composite({upperEighth, lowerEighth}));
  // Four bands, each an eighth high, at the first, third, fifth and eighth positions from the top.
  table.emplace_back(0x1FB81, composite({upperEighth, block(0, 0.25, 1, 0.375),
                                         block(0, 0.5, 1, 0.625), lowerEighth}));
  // One eighth and one half are absent because U+2594 and U+2580 draw them from the top, and
  // U+2595 and U+2590 from the right.
  constexpr std::array<double, 5> kFractions = {0.25, 0.375, 0.625, 0.75, 0.875};
  for (std::size_t i = 0; i < kFractions.size(); ++i) {
    table.emplace_back(0x1FB82 + i, block(0, 0, 1, kFractions[i]));
  }
  for (std::size_t i = 0; i < kFractions.size(); ++i) {
    // These strips are fixed to the right side, so the fraction is turned into a left edge: 0.25
    // starts at 0.75 and covers the last quarter.
    table.emplace_back(0x1FB87 + i, block(1 - kFractions[i], 0, 1, 1));
  }
  auto mediumShade = shade(0.5, 0, 0, 1, 1);
  table.emplace_back(0x1FB8C, shade(0.5, 0, 0, 0.5, 1));
  table.emplace_back(0x1FB8D, shade(0.5, 0.5, 0, 1, 1));
  table.emplace_back(0x1FB8E, shade(0.5, 0, 0, 1, 0.5));
  table.emplace_back(0x1FB8F, shade(0.5, 0, 0.5, 1, 1));
  table.emplace_back(0x1FB90, mediumShade);
  // The shade covers the whole cell and the solid half is painted over it, so the order of the
  // parts matters; the shade stays visible only in the lower half.
  table.emplace_back(0x1FB91, composite({mediumShade, block(0, 0, 1, 0.5)}));
  table.emplace_back(0x1FB92, composite({mediumShade, block(0, 0.5, 1, 1)}));
  // A composite without parts paints nothing, yet the codepoint still gets an entry in the table.
  table.emplace_back(0x1FB93, composite({}));
  table.emplace_back(0x1FB94, composite({mediumShade, block(0.5, 0, 1, 1)}));
  table.emplace_back(0x1FB95, make<Checkerboard>(false));
  table.emplace_back(0x1FB96, make<Checkerboard>(true));
  table.emplace_back(0x1FB97, make<StripeFill>());
  table.emplace_back(0x1FB98, make<DiagonalFill>(true));
  table.emplace_back(0x1FB99, make<DiagonalFill>(false));
  table.emplace_back(0x1FB9A, composite({polygon({{0, 0}, {1, 0}, {0.5, 0.5}}),
                                         polygon({{0, 1}, {1, 1}, {0.5, 0.5}})}));
  table.emplace_back(0x1FB9B, composite({polygon({{0, 0}, {0, 1}, {0.5, 0.5}}),
                                         polygon({{1, 0}, {1, 1}, {0.5, 0.5}})}));
  // The second argument halves the opacity, so these four are the corner triangles in the strength
  // of the medium shade.
  table.emplace_back(0x1FB9C, polygon({{0, 0}, {0, 1}, {1, 0}}, 0.5));
  table.emplace_back(0x1FB9D, polygon({{0, 0}, {1, 0}, {1, 1}}, 0.5));
  table.emplace_back(0x1FB9E, polygon({{1, 0}, {1, 1}, {0, 1}}, 0.5));
  table.emplace_back(0x1FB9F, polygon({{0, 0}, {0, 1}, {1, 1}}, 0.5));
  for (std::size_t i = 0; i < kCornerLines.size(); ++i) {
    const auto& f = kCornerLines[i];
    table.emplace_back(0x1FBA0 + i, make<CornerDiagonalLines>(f[0], f[1], f[2], f[3]));
  }
  using enum BoxWeight;
  table.emplace_back(0x1FBAF, make<BoxLines>(heavy, light, heavy, light));
  table.emplace_back(0x1FBBD, knockout({make<DiagonalLine>(false), make<DiagonalLine>(true)}));
  table.emplace_back(0x1FBBE, knockout({make<CornerDiagonalLines>(false, false, false, true)}));
  table.emplace_back(0x1FBBF, knockout({make<CornerDiagonalLines>(true, true, true, true)}));
  table.emplace_back(0x1FBCE, block(0, 0, 2.0 / 3, 1));
  table.emplace_back(0x1FBCF, block(0, 0, 1.0 / 3, 1));
  for (std::size_t i = 0; i < kSingleLines.size(); ++i) {
    table.emplace_back(0x1FBD0 + i, openOutline({kSingleLines[i][0], kSingleLines[i][1]}));
  }
  for (std::size_t i = 0; i < kBentLines.size(); ++i) {
    const auto& [a, m, b] = kBentLines[i];
    // The bend is made of two separate strokes that meet at m, not of one outline through three
    // points as in U+E0B1.
    table.emplace_back(0x1FBD8 + i, composite({openOutline({a, m}), openOutline({m, b})}));
  }
  for (int i = 0; i < 4; ++i) {
    // The centres used here lie in the middle of the cell's sides, so only half of each circle
    // falls inside the cell: a centre at (0.5, 0) leaves the lower half.
    table.emplace_back(0x1FBE0 + i, make<Circle>(false, kCircleCentres[i].x, kCircleCentres[i].y));
  }
  table.emplace_back(0x1FBE4, block(0.25, 0, 0.75, 0.5));
  table.emplace_back(0x1FBE5, block(0.25, 0.5, 0.75, 1));
  table.emplace_back(0x1FBE6, block(0, 0.25, 0.5, 0.75));
  table.emplace_back(0x1FBE7, block(0.5, 0.25, 1, 0.75));
  for (int i = 0; i < 8; ++i) {
    // Starts again at the first centre, so U+1FBE8 is the disc for the outline U+1FBE0. The last
    // four centres are cell corners and leave a quarter of the disc inside.
    table.emplace_back(0x1FBE8 + i, make<Circle>(true, kCircleCentres[i].x, kCircleCentres[i].y));
  }
}

namespace {

// The offsets count cells from the upper left of the circle's bounding box, and the radii are in
// cells too. Corners 0 to 3 are the upper left, upper right, lower left and lower right quarter of
// the circle. The row {1, 3, 0, 2, 2} is thus the rightmost cell in the top row of a circle four
// cells wide, part of its upper right quarter.
struct CirclePieceRow {
  int corner;
  double offsetX, offsetY, radiusX, radiusY;
};
// U+1CC30 to U+1CC3F: windows onto circles four cells (radius 2) or two cells (radius 1) wide.
constexpr std::array<CirclePieceRow, 16> kCirclePieces = {{{0, 0, 0, 2, 2},
                                                           {0, 1, 0, 2, 2},
                                                           {1, 2, 0, 2, 2},
                                                           {1, 3, 0, 2, 2},
                                                           {0, 0, 1, 2, 2},
                                                           {0, 0, 0, 1, 1},
                                                           {1, 1, 0, 1, 1},
                                                           {1, 3, 1, 2, 2},
                                                           {2, 0, 2, 2, 2},
                                                           {2, 0, 1, 1, 1},
                                                           {3, 1, 1, 1, 1},
                                                           {3, 3, 2, 2, 2},
                                                           {2, 0, 3, 2, 2},
                                                           {2, 1, 3, 2, 2},
                                                           {3, 2, 3, 2, 2},
                                                           {3, 3, 3, 2, 2}}};

// Octant patterns that other characters already draw; the octants take the rest of 1 to 254.
constexpr std::array<std::uint8_t, 24> kOctantsDrawnElsewhere = {
    1,  2,  3,   5,   10,  15,  20,  40,  63,  64,  80,  85,
    90, 95, 128, 160, 165, 170, 175, 192, 240, 245, 250, 252};

// Walks the masks in rising order and keeps those not listed above, which fixes the codepoint
// order of the octants. The size 230 is 254 minus the 24 exclusions and has to change with that
// list: too many masks would write past the array, which constant evaluation rejects, and too few
// would leave zeros at the end.
constexpr std::array<std::uint8_t, 230> octantMasks() {
  std::array<std::uint8_t, 230> masks{};
  std::size_t n = 0;
  for (int mask = 1; mask <= 254; ++mask) {
    if (std::find(kOctantsDrawnElsewhere.begin(), kOctantsDrawnElsewhere.end(), mask) ==
        kOctantsDrawnElsewhere.end()) {
      masks[n++] = static_cast<std::uint8_t>(mask);
    }
  }
  return masks;
}
constexpr std::array<std::uint8_t, 230> kOctantMasks = octantMasks();
// Pins the order at both ends: 5 is excluded, so 6 must follow 4, and the last slot must hold 254,
// which also shows that the array was filled completely.
static_assert(kOctantMasks[0] == 4 && kOctantMasks[1] == 6 && kOctantMasks[229] == 254);

// U+1CEA0 to U+1CEAF: rows and columns (inclusive) of a 4 by 4 grid.
struct SixteenthBlock {
  // Since both ends are inclusive, {3, 3, 2, 3} means the bottom row and its two right columns.
  // Values stay within 0 to 3.
  int firstRow, lastRow, firstColumn, lastColumn;
};
constexpr std::array<SixteenthBlock, 16> kSixteenthBlocks = {{{3, 3, 2, 3},
                                                              {3, 3, 1, 3},
                                                              {3, 3, 0, 2},
                                                              {3, 3, 0, 1},
                                                              {2, 3, 0, 0},
                                                              {1, 3, 0, 0},
                                                              {0, 2, 0, 0},
                                                              {0, 1, 0, 0},
                                                              {0, 0, 0, 1},
                                                              {0, 0, 0, 2},
                                                              {0, 0, 1, 3},
                                                              {0, 0, 2, 3},
                                                              {0, 1, 3, 3},
                                                              {0, 2, 3, 3},
                                                              {1, 3, 3, 3},
                                                              {2, 3, 3, 3}}};

// Sets one bit for each covered cell, numbered row by row as grid expects. For {3, 3, 2, 3} these
// are bits 14 and 15, giving 0xC000; for {2, 3, 0, 0} they are bits 8 and 12, giving 0x1100.
constexpr std::uint32_t sixteenthMask(const SixteenthBlock& b) {
  std::uint32_t mask = 0;
  for (int row = b.firstRow; row <= b.lastRow; ++row) {
    for (int column = b.firstColumn; column <= b.lastColumn; ++column) {
      mask |= 1U << (row * 4 + column);
    }
  }
  return mask;
}

} // namespace

void appendLegacyComputingSupplement(SpriteTable& table) {
  using Y = BoxSpurY;
  using S = BoxSpurSide;
  using Hf = BoxSpurHalf;
  table.emplace_back(0x1CC1B, make<BoxSpur>(Y::center, S::right, Hf::top));
  table.emplace_back(0x1CC1C, make<BoxSpur>(Y::center, S::right, Hf::bottom));
  table.emplace_back(0x1CC1D, make<BoxSpur>(Y::top, S::left, Hf::top));
  table.emplace_back(0x1CC1E, make<BoxSpur>(Y::bottom, S::left, Hf::bottom));
  for (std::uint32_t mask = 1; mask <= 15; ++mask) {
    // The mask itself is the offset and starts at 1, so the first codepoint is U+1CC21.
    table.emplace_back(0x1CC20 + mask, separatedGrid(2, 2, mask));
  }
  for (std::size_t i = 0; i < kCirclePieces.size(); ++i) {
    const auto& p = kCirclePieces[i];
    table.emplace_back(0x1CC30 + i,
                       circlePiece(p.corner, p.offsetX, p.offsetY, p.radiusX, p.radiusY));
  }
  for (std::size_t k = 0; k < kOctantMasks.size(); ++k) {
    // With two columns and four rows, the first mask, 4, has only bit 2 set and fills the left
    // cell of the second row for U+1CD00.
    table.emplace_back(0x1CD00 + k, grid(2, 4, kOctantMasks[k]));
  }
  // Two outlined circles centred on the left and right sides, so the cell shows the right half of
  // one and the left half of the other. The next entry does the same with the top and bottom
  // sides.
  table.emplace_back(0x1CE00,
                     composite({make<Circle>(false, 0, 0.5), make<Circle>(false, 1, 0.5)}));
  table.emplace_back(0x1CE01,
                     composite({make<Circle>(false, 0.5, 0), make<Circle>(false, 0.5, 1)}));
  // An ellipse two cells wide and one cell high, made from an upper and a lower quarter. This cell
  // is its left half, and the following entry uses a horizontal offset of 1 for the right half.
  table.emplace_back(0x1CE0B,
                     composite({circlePiece(0, 0, 0, 1, 0.5), circlePiece(2, 0, 0, 1, 0.5)}));
  table.emplace_back(0x1CE0C,
                     composite({circlePiece(1, 1, 0, 1, 0.5), circlePiece(3, 1, 0, 1, 0.5)}));
  table.emplace_back(0x1CE16, make<BoxStub>(true, true));
  table.emplace_back(0x1CE17, make<BoxStub>(false, true));
  table.emplace_back(0x1CE18, make<BoxStub>(true, false));
  table.emplace_back(0x1CE19, make<BoxStub>(false, false));
  for (std::uint32_t mask = 1; mask <= 63; ++mask) {
    // All 63 masks that set a bit have a codepoint here, including 21, 42 and 63, which the
    // sextants from U+1FB00 leave to the block elements.
    table.emplace_back(0x1CE50 + mask, separatedGrid(2, 3, mask));
  }
  for (int k = 0; k < 16; ++k) {
    // One cell of the 4 by 4 grid per codepoint, going row by row: k = 5 is the second cell of the
    // second row.
    table.emplace_back(0x1CE90 + k, grid(4, 4, 1U << k));
  }
  for (std::size_t i = 0; i < kSixteenthBlocks.size(); ++i) {
    table.emplace_back(0x1CEA0 + i, grid(4, 4, sixteenthMask(kSixteenthBlocks[i])));
  }
}

} // namespace client::termview
