// The shapes that blocks, legacy computing symbols, powerline separators and branch drawing are
// made of: fractional blocks and sub-cell grids, shades and hatchings, polygons, circles and
// elliptic arcs, short box-line pieces, branch nodes, knock-outs and the two curved powerline
// shapes. Fractions are parts of the rectangle's width (x) or height (y).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "client/termview/sprite_glyph.h"

namespace client::termview {

// A fraction of the cell, (x, y).
struct SpritePoint {
  double x;
  double y;
};

class FractionalBlock : public SpriteGlyph {
public:
  FractionalBlock(double alpha, double left, double top, double right, double bottom)
      : alpha_(alpha), left_(left), top_(top), right_(right), bottom_(bottom) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  double alpha_, left_, top_, right_, bottom_;
};

// Bit row * columns + column of `mask` fills that sub-cell; separated sub-cells are inset by
// half a thickness.
class GridFill : public SpriteGlyph {
public:
  GridFill(bool separated, int columns, int rows, std::uint32_t mask)
      : separated_(separated), columns_(columns), rows_(rows), mask_(mask) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  bool separated_;
  int columns_, rows_;
  std::uint32_t mask_;
};

class Checkerboard : public SpriteGlyph {
public:
  explicit Checkerboard(bool inverse) : inverse_(inverse) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  bool inverse_;
};

class StripeFill : public SpriteGlyph {
public:
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;
};

class DiagonalFill : public SpriteGlyph {
public:
  explicit DiagonalFill(bool fromTopLeft) : fromTopLeft_(fromTopLeft) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  bool fromTopLeft_;
};

// 0 vertical opaque at the top, 1 horizontal opaque at the left, 2 vertical opaque at the
// bottom, 3 horizontal opaque at the right.
class FadingLine : public SpriteGlyph {
public:
  explicit FadingLine(int direction) : direction_(direction) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  int direction_;
};

// Vertices snap to whole pixels; an inverted polygon fills the cell minus the polygon.
class FilledPolygon : public SpriteGlyph {
public:
  FilledPolygon(double alpha, bool inverted, std::vector<SpritePoint> points)
      : alpha_(alpha), inverted_(inverted), points_(std::move(points)) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  double alpha_;
  bool inverted_;
  std::vector<SpritePoint> points_;
};

// A closed outline shows only the inner half of a double-width stroke.
class StrokedPolygon : public SpriteGlyph {
public:
  StrokedPolygon(bool closed, std::vector<SpritePoint> points)
      : closed_(closed), points_(std::move(points)) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  bool closed_;
  std::vector<SpritePoint> points_;
};

// `radius` is a fraction of the smaller side; an outline's outer edge lies at the radius.
class Circle : public SpriteGlyph {
public:
  Circle(bool filled, double centerX, double centerY, double radius = 0.5)
      : filled_(filled), centerX_(centerX), centerY_(centerY), radius_(radius) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  bool filled_;
  double centerX_, centerY_, radius_;
};

struct SpritePartError {
  std::string message;
  std::string_view kind() const { return "invalid argument"; }
  std::string to_string() const { return message; }
  std::vector<std::string> causes() const { return {}; }
};

// One quarter of an ellipse that may span several cells, seen through this cell: corner 0 upper
// left, 1 upper right, 2 lower left, 3 lower right; offsets and radii in cell widths and heights.
class CirclePiece : public SpriteGlyph {
public:
  static std::expected<SpriteGlyphPtr, SpritePartError>
  make(int corner, double offsetX, double offsetY, double radiusX, double radiusY);
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  struct Checked {};

public:
  // Reached only through `make`, which has checked the corner.
  CirclePiece(Checked, int corner, double offsetX, double offsetY, double radiusX, double radiusY)
      : corner_(corner), offsetX_(offsetX), offsetY_(offsetY), radiusX_(radiusX),
        radiusY_(radiusY) {}

private:
  int corner_;
  double offsetX_, offsetY_, radiusX_, radiusY_;
};

class CornerDiagonalLines : public SpriteGlyph {
public:
  CornerDiagonalLines(bool upperLeft, bool upperRight, bool lowerLeft, bool lowerRight)
      : upperLeft_(upperLeft), upperRight_(upperRight), lowerLeft_(lowerLeft),
        lowerRight_(lowerRight) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  bool upperLeft_, upperRight_, lowerLeft_, lowerRight_;
};

enum class BoxSpurY { top, center, bottom };
enum class BoxSpurSide { left, right };
enum class BoxSpurHalf { top, bottom };
std::string toString(BoxSpurY value);
std::string toString(BoxSpurSide value);
std::string toString(BoxSpurHalf value);

// A light horizontal line with a half-height vertical spur at one side.
class BoxSpur : public SpriteGlyph {
public:
  BoxSpur(BoxSpurY y, BoxSpurSide side, BoxSpurHalf half) : y_(y), side_(side), half_(half) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  BoxSpurY y_;
  BoxSpurSide side_;
  BoxSpurHalf half_;
};

// A light vertical line with a half-width horizontal stub at its top or bottom.
class BoxStub : public SpriteGlyph {
public:
  BoxStub(bool top, bool right) : top_(top), right_(right) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  bool top_, right_;
};

class BranchNode : public SpriteGlyph {
public:
  BranchNode(bool up, bool right, bool down, bool left, bool filled)
      : up_(up), right_(right), down_(down), left_(left), filled_(filled) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  bool up_, right_, down_, left_, filled_;
};

// A solid cell with every part cut out of it.
class KnockoutComposite : public SpriteGlyph {
public:
  explicit KnockoutComposite(std::vector<SpriteGlyphPtr> parts) : parts_(std::move(parts)) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  std::vector<SpriteGlyphPtr> parts_;
};

class PowerlineSemicircle : public SpriteGlyph {
public:
  PowerlineSemicircle(bool fromLeft, bool filled) : fromLeft_(fromLeft), filled_(filled) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  bool fromLeft_, filled_;
};

class PowerlineFlame : public SpriteGlyph {
public:
  explicit PowerlineFlame(bool fromLeft) : fromLeft_(fromLeft) {}
  void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const override;

private:
  bool fromLeft_;
};

} // namespace client::termview
