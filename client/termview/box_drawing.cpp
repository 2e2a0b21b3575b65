/*
 * Turns box drawing and braille codepoints into glyph objects and paints such objects into a cell.
 * The append functions build the table: appendBoxDrawing decodes four packed arm weights, or goes
 * by codepoint range where its table holds -1, and appendBraille uses the offset in its block as a
 * dot mask. Painting works from the cell rectangle it is given, with line widths taken from that
 * rectangle as well. Paints and the path belong to the SpriteContext, so a setting changed by one
 * paint method stays there until something sets it again, which is why Composite resets the
 * context between parts.
 */
#include "client/termview/box_drawing.h"

#include <array>
#include <cmath>

namespace client::termview {

void BoxLines::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  using enum BoxWeight;
  const double L = rect.left(), T = rect.top(), W = rect.width(), H = rect.height();
  const double t = SpriteContext::thickness(rect);
  // The names that follow are offsets from the cell's top left. With H = 20 and t = 2, a light
  // stroke spans 9 to 11, a heavy one 8 to 12, and a double one 7 to 9 and 11 to 13, so the gap of
  // a double line lies exactly where the light stroke would.
  const double h = 2 * t;
  const double hLT = (H - t) / 2, hLB = hLT + t;
  const double hHT = (H - h) / 2, hHB = hHT + h;
  const double hDT = hLT - t, hDB = hLB + t;
  const double vLL = (W - t) / 2, vLR = vLL + t;
  const double vHL = (W - h) / 2, vHR = vHL + h;
  const double vDL = vLL - t, vDR = vLR + t;
  const BoxWeight U = up_, R = right_, D = down_, Lf = left_;

  const bool horizontalHeavy = Lf == heavy || R == heavy;
  const bool horizontalDouble = Lf == double_ || R == double_;
  const bool verticalHeavy = U == heavy || D == heavy;
  const bool verticalDouble = U == double_ || D == double_;
  // A straight line crossing a junction keeps going when the other axis is one-sided.
  const bool verticalMeets = Lf != R || U == D;
  const bool horizontalMeets = U != D || Lf == R;

  // Chooses how far each arm reaches into the centre. In U+251C the upper and lower arms are equal
  // and only the right one crosses them: verticalMeets holds, so the vertical arms overlap across
  // the light stroke, while horizontalMeets fails and the right arm starts at vLR, the side of the
  // vertical line. Heavy crossing arms are tested first because their wider stroke has to be
  // spanned in full.
  const double upBottom = horizontalHeavy ? hHB
                          : verticalMeets ? (horizontalDouble ? hDB : hLB)
                          : Lf != none    ? hLT
                                          : hLB;
  const double downTop = horizontalHeavy ? hHT
                         : verticalMeets ? (horizontalDouble ? hDT : hLT)
                         : Lf != none    ? hLB
                                         : hLT;
  const double leftRight = verticalHeavy     ? vHR
                           : horizontalMeets ? (verticalDouble ? vDR : vLR)
                           : U != none       ? vLL
                                             : vLR;
  const double rightLeft = verticalHeavy     ? vHL
                           : horizontalMeets ? (verticalDouble ? vDL : vLL)
                           : U != none       ? vLR
                                             : vLL;

  SpritePaint& paint = context.fillPaint;
  // Strokes are axis-aligned boxes, and without smoothing their edges stay sharp even where an
  // offset such as (H - t) / 2 is fractional.
  paint.antiAlias = false;
  auto box = [&](double l, double tp, double r, double b) {
    drawBox(canvas, paint, L + l, T + tp, L + r, T + b);
  };
  switch (U) {
  case light:
    box(vLL, 0, vLR, upBottom);
    break;
  case heavy:
    box(vHL, 0, vHR, upBottom);
    break;
  case double_:
    box(vDL, 0, vLL, Lf == double_ ? hLT : upBottom);
    box(vLR, 0, vDR, R == double_ ? hLT : upBottom);
    break;
  case none:
    break;
  }
  switch (R) {
  case light:
    box(rightLeft, hLT, W, hLB);
    break;
  case heavy:
    box(rightLeft, hHT, W, hHB);
    break;
  case double_:
    box(U == double_ ? vLR : rightLeft, hDT, W, hLT);
    box(D == double_ ? vLR : rightLeft, hLB, W, hDB);
    break;
  case none:
    break;
  }
  switch (D) {
  case light:
    box(vLL, downTop, vLR, H);
    break;
  case heavy:
    box(vHL, downTop, vHR, H);
    break;
  case double_:
    // Each stroke of a double arm stops at its own side of the junction. In the corner U+2554 the
    // left stroke is the outer one and starts at hDT, level with the upper horizontal stroke,
    // while the right stroke is the inner one and starts at hLB, which keeps the gap open around
    // the bend.
    box(vDL, Lf == double_ ? hLB : downTop, vLL, H);
    box(vLR, R == double_ ? hLB : downTop, vDR, H);
    break;
  case none:
    break;
  }
  switch (Lf) {
  case light:
    box(0, hLT, leftRight, hLB);
    break;
  case heavy:
    box(0, hHT, leftRight, hHB);
    break;
  case double_:
    box(0, hDT, U == double_ ? vLL : leftRight, hLT);
    box(0, hLB, D == double_ ? vLL : leftRight, hDB);
    break;
  case none:
    break;
  }
}

void BoxArc::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  drawArc(canvas, context.strokePaint, context.path, corner_, rect, SpriteContext::thickness(rect));
}

void DashLine::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const double light = SpriteContext::thickness(rect);
  const double width = heavy_ ? SpriteContext::heavyThickness(rect) : light;
  // Based on the light thickness for both weights, so heavy and light dashes of a cell share the
  // same gap limit, which is at least 4.
  const double largestGap = std::max(4.0, light);
  if (horizontal_) {
    drawDashHorizontal(canvas, context.fillPaint, count_, rect, width, largestGap);
  } else {
    drawDashVertical(canvas, context.fillPaint, count_, rect, width, largestGap);
  }
}

void DiagonalLine::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const double t = SpriteContext::thickness(rect);
  const QPointF p0 = fromTopLeft_ ? rect.topLeft() : rect.topRight();
  const QPointF p1 = fromTopLeft_ ? rect.bottomRight() : rect.bottomLeft();
  const QPointF d = p1 - p0;
  const double length = std::hypot(d.x(), d.y());
  // An empty rectangle would otherwise lead to a division by zero below.
  if (length == 0) {
    return;
  }
  const QPointF u = d / length;
  // The line is a thin rectangle: e lengthens it by one thickness past both corners, and n is half
  // the thickness at right angles. For a 6 by 8 cell with t = 1 and a start at the top left, u is
  // (0.6, 0.8) and n is (-0.4, 0.3).
  const QPointF e = u * t;
  const QPointF n = QPointF(-u.y(), u.x()) * (t / 2);
  QPainterPath& path = context.path;
  path.clear();
  path.moveTo(p0 - e + n);
  path.lineTo(p1 + e + n);
  path.lineTo(p1 + e - n);
  path.lineTo(p0 - e - n);
  path.closeSubpath();
  fillPath(canvas, context.fillPaint, path);
}

void Composite::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  // Copied before the loop, because a part may alter the shared paints and the next one has to
  // start from the caller's colours and blend modes.
  const QColor fill = context.fillPaint.color;
  const QColor stroke = context.strokePaint.color;
  const auto fillBlend = context.fillPaint.blendMode;
  const auto strokeBlend = context.strokePaint.blendMode;
  for (const auto& part : parts_) {
    context.resetForGlyph(fill, stroke, fillBlend, strokeBlend);
    part->paint(canvas, rect, context);
  }
}

// Divides the cell into whole pixels for dots, gaps and margins, then spends the leftover xl and
// yl in a fixed order. A 9 by 18 cell starts with dots, gaps of 2 and margins of 1, leaving 1 and
// 2; the column gap grows to 3 and the top margin to 2, giving columns 1 and 6, rows 2, 6, 10 and
// 14, and dots of 2.
BrailleLayout brailleLayout(double width, double height) {
  const int W = static_cast<int>(width);
  const int H = static_cast<int>(height);
  int xs = W / 4, ys = H / 8;
  int d = std::min(xs, ys);
  int xm = xs / 2, ym = ys / 2;
  int xl = W - 2 * xm - xs - 2 * d;
  int yl = H - 2 * ym - 3 * ys - 4 * d;
  // A visible dot comes first; one more pixel of size costs 2 across and 4 down, as there are two
  // columns and four rows.
  if (xl >= 2 && yl >= 4 && d == 0) {
    d = 1, xl -= 2, yl -= 4;
  }
  if (xl >= 2 && xm == 0) {
    xm = 1, xl -= 2;
  }
  if (yl >= 2 && ym == 0) {
    ym = 1, yl -= 2;
  }
  if (xl >= 1) {
    xs += 1, xl -= 1;
  }
  // Three gaps separate the four rows, so widening them takes 3 pixels, against 1 for the single
  // column gap.
  if (yl >= 3) {
    ys += 1, yl -= 3;
  }
  if (xl >= 2) {
    xm += 1, xl -= 2;
  }
  if (yl >= 2) {
    ym += 1, yl -= 2;
  }
  // Dots grow last and in both directions together, which keeps them square.
  if (xl >= 2 && yl >= 4) {
    d += 1;
  }
  return BrailleLayout{.columns = {xm, xm + d + xs},
                       .rows = {ym, ym + (d + ys), ym + 2 * (d + ys), ym + 3 * (d + ys)},
                       .dot = d};
}

void BraillePattern::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  if (dots_ == 0) {
    return;
  }
  // Dots 1-3 run down the left column, 4-6 down the right one, 7 and 8 below them.
  static constexpr std::array<int, 8> kColumn = {0, 0, 0, 1, 1, 1, 0, 1};
  static constexpr std::array<int, 8> kRow = {0, 1, 2, 0, 1, 2, 3, 3};
  const BrailleLayout layout = brailleLayout(rect.width(), rect.height());
  for (int bit = 0; bit < 8; ++bit) {
    if ((dots_ >> bit & 1) == 0) {
      continue;
    }
    const double x = rect.left() + layout.columns[kColumn[bit]];
    const double y = rect.top() + layout.rows[kRow[bit]];
    drawBox(canvas, context.fillPaint, x, y, x + layout.dot, y + layout.dot);
  }
}

namespace {

// One entry per codepoint from U+2500: four 2-bit arm weights (bits 0-1 up, 2-3 right, 4-5
// down, 6-7 left), or -1 for the dashes, arcs and diagonals listed below.
constexpr std::array<std::int16_t, 128> kBoxArms = {
    0x44, 0x88, 0x11, 0x22, -1,   -1,   -1,   -1,   -1,   -1,   -1,   -1,   0x14, 0x18, 0x24, 0x28,
    0x50, 0x90, 0x60, 0xa0, 0x05, 0x09, 0x06, 0x0a, 0x41, 0x81, 0x42, 0x82, 0x15, 0x19, 0x16, 0x25,
    0x26, 0x1a, 0x29, 0x2a, 0x51, 0x91, 0x52, 0x61, 0x62, 0x92, 0xa1, 0xa2, 0x54, 0x94, 0x58, 0x98,
    0x64, 0xa4, 0x68, 0xa8, 0x45, 0x85, 0x49, 0x89, 0x46, 0x86, 0x4a, 0x8a, 0x55, 0x95, 0x59, 0x99,
    0x56, 0x65, 0x66, 0x96, 0x5a, 0xa5, 0x69, 0x9a, 0xa9, 0xa6, 0x6a, 0xaa, -1,   -1,   -1,   -1,
    0xcc, 0x33, 0x1c, 0x34, 0x3c, 0xd0, 0x70, 0xf0, 0x0d, 0x07, 0x0f, 0xc1, 0x43, 0xc3, 0x1d, 0x37,
    0x3f, 0xd1, 0x73, 0xf3, 0xdc, 0x74, 0xfc, 0xcd, 0x47, 0xcf, 0xdd, 0x77, 0xff, -1,   -1,   -1,
    -1,   -1,   -1,   -1,   0x40, 0x01, 0x04, 0x10, 0x80, 0x02, 0x08, 0x20, 0x48, 0x21, 0x84, 0x12,
};

// The four dash variants of a count start at these codepoints: light and heavy horizontal, light
// and heavy vertical.
struct DashFamily {
  char32_t first;
  int count;
};
constexpr std::array<DashFamily, 3> kDashFamilies = {{{0x2504, 3}, {0x2508, 4}, {0x254C, 2}}};

// U+256D to U+2570: down-right, down-left, up-left, up-right.
constexpr std::array<int, 4> kArcCorners = {3, 2, 0, 1};

BoxWeight weightAt(int packed, int shift) {
  // Shifting binds tighter than the mask: 0x18 with shift 2 gives 6 & 3 = 2. The cast relies on
  // BoxWeight numbering none, light, heavy and double_ from 0 to 3.
  return static_cast<BoxWeight>(packed >> shift & 3);
}

} // namespace

void appendBoxDrawing(SpriteTable& table) {
  auto diagonalDown = std::make_shared<DiagonalLine>(true);
  auto diagonalUp = std::make_shared<DiagonalLine>(false);
  for (char32_t cp = 0x2500; cp < 0x2580; ++cp) {
    const int packed = kBoxArms[cp - 0x2500];
    SpriteGlyphPtr glyph;
    if (packed >= 0) {
      glyph = std::make_shared<BoxLines>(weightAt(packed, 0), weightAt(packed, 2),
                                         weightAt(packed, 4), weightAt(packed, 6));
    } else if (cp >= 0x256D && cp <= 0x2570) {
      glyph = std::make_shared<BoxArc>(kArcCorners[cp - 0x256D]);
    } else if (cp == 0x2571) {
      glyph = diagonalUp;
    } else if (cp == 0x2572) {
      glyph = diagonalDown;
    } else if (cp == 0x2573) {
      glyph = std::make_shared<Composite>(std::vector<SpriteGlyphPtr>{diagonalUp, diagonalDown});
    } else {
      // Each -1 in kBoxArms must be caught by a branch above or a family here, or a null glyph
      // would be stored.
      for (const DashFamily& family : kDashFamilies) {
        if (cp >= family.first && cp < family.first + 4) {
          const int variant = static_cast<int>(cp - family.first);
          // U+2507 is variant 3 of the first family: odd, so heavy, and not below 2, so vertical,
          // with three dashes.
          glyph = std::make_shared<DashLine>(family.count, variant % 2 == 1, variant < 2);
        }
      }
    }
    table.emplace_back(cp, std::move(glyph));
  }
}

void appendBraille(SpriteTable& table) {
  for (int dots = 0; dots < 256; ++dots) {
    // The eight dot bits equal the offset from U+2800; the entry for 0 exists too and paints
    // nothing.
    table.emplace_back(0x2800 + dots, std::make_shared<BraillePattern>(dots));
  }
}

} // namespace client::termview
