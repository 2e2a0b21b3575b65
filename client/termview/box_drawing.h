// The box-drawing range U+2500 to U+257F and the braille patterns U+2800 to U+28FF, drawn to fit
// their cells exactly: lines with their junctions, dashes, rounded corners, diagonals and dots.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "client/termview/sprite_glyph.h"

namespace client::termview {

// Arm weights of a box-drawing line.
enum class BoxWeight : std::uint8_t { none = 0, light = 1, heavy = 2, double_ = 3 };

// Four arms from the cell's middle to its edges, each with its own weight. The arms meet where
// the crossing arms make room for them, so light, heavy and double lines join cleanly.
class BoxLines : public SpriteGlyph {
public:
  BoxLines(BoxWeight up, BoxWeight right, BoxWeight down, BoxWeight left)
      : up_(up), right_(right), down_(down), left_(left) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  BoxWeight up_, right_, down_, left_;
};

// Corner 0 joins the top and left edges, 1 top and right, 2 bottom and left, 3 bottom and right.
class BoxArc : public SpriteGlyph {
public:
  explicit BoxArc(int corner) : corner_(corner) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  int corner_;
};

class DashLine : public SpriteGlyph {
public:
  DashLine(int count, bool heavy, bool horizontal)
      : count_(count), heavy_(heavy), horizontal_(horizontal) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  int count_;
  bool heavy_;
  bool horizontal_;
};

// From corner to corner, reaching one thickness past both so that neighbours continue it.
class DiagonalLine : public SpriteGlyph {
public:
  explicit DiagonalLine(bool fromTopLeft) : fromTopLeft_(fromTopLeft) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  bool fromTopLeft_;
};

// Parts drawn one over the other; each starts from a clean context with the composite's colours.
class Composite : public SpriteGlyph {
public:
  explicit Composite(std::vector<SpriteGlyphPtr> parts) : parts_(std::move(parts)) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  std::vector<SpriteGlyphPtr> parts_;
};

// Bit n of `dots` raises braille dot n + 1.
class BraillePattern : public SpriteGlyph {
public:
  explicit BraillePattern(std::uint8_t dots) : dots_(dots) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  std::uint8_t dots_;
};

// Where a braille pattern puts its dots in a cell: the two column and four row offsets and the
// side of each square dot.
struct BrailleLayout {
  int columns[2];
  int rows[4];
  int dot;
};
BrailleLayout brailleLayout(double width, double height);

using SpriteTable = std::vector<std::pair<char32_t, SpriteGlyphPtr>>;

void appendBoxDrawing(SpriteTable& table);
void appendBraille(SpriteTable& table);

} // namespace client::termview
