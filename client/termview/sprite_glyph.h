// Characters drawn in code instead of from the font: the drawing description every such glyph
// is (`SpriteGlyph`), the scratch context it draws with (`SpriteContext`), the stroke-thickness
// rule and the shared drawing helpers.
//
//   SpriteContext context;
//   context.reset();
//   glyph->paint(painter, QRectF(0, 0, 9, 18), context);   // white on what was there
//
// Lengths come from the rectangle a glyph is given, colours from the context, so one description
// serves every cell size. Axis-aligned rectangles follow one rule for half-pixel edges
// (`snapEdge`) in every part, so arms of neighbouring cells line up whatever the cell size.
#pragma once

#include <memory>

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

namespace client::termview {

// How a fill or a stroke is drawn; the context holds one of each.
struct SpritePaint {
  QColor color = Qt::white;
  QPainter::CompositionMode blendMode = QPainter::CompositionMode_SourceOver;
  bool antiAlias = true;
  double strokeWidth = 0;
  Qt::PenCapStyle cap = Qt::FlatCap;
  Qt::PenJoinStyle join = Qt::MiterJoin;
};

class SpriteContext {
public:
  QPainterPath path;
  SpritePaint fillPaint;
  SpritePaint strokePaint;

  // White for both paints and source-over blending.
  void reset() { resetForGlyph(Qt::white, Qt::white); }
  void
  resetForGlyph(QColor fill, QColor stroke,
                QPainter::CompositionMode fillBlendMode = QPainter::CompositionMode_SourceOver,
                QPainter::CompositionMode strokeBlendMode = QPainter::CompositionMode_SourceOver);

  // Light stroke width: a width-eighth of the rectangle, rounded, at least 1.
  static double thickness(const QRectF& rect);
  static double heavyThickness(const QRectF& rect) { return 2 * thickness(rect); }
};

class SpriteGlyph {
public:
  virtual ~SpriteGlyph() = default;
  virtual void paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const = 0;
};

using SpriteGlyphPtr = std::shared_ptr<const SpriteGlyph>;

// Rounds halves away from zero.
double roundHalfAway(double value);

// The one rule for an edge that falls between pixels: it moves to the nearest pixel boundary,
// and an edge exactly on a pixel's centre moves to that pixel's start. A band [8.5, 9.5) thus
// covers pixel 8 in every cell, and a band of whole width keeps its width.
double snapEdge(double edge);

// Fills the rectangle with the paint; its edges are snapped by `snapEdge` so that rectangles of
// every part meet the same pixels.
void drawBox(QPainter& canvas, const SpritePaint& paint, double left, double top, double right,
             double bottom);
void fillPath(QPainter& canvas, const SpritePaint& paint, const QPainterPath& path);
void strokePath(QPainter& canvas, const SpritePaint& paint, const QPainterPath& path);
void fillCircle(QPainter& canvas, const SpritePaint& paint, QPointF centre, double radius);
void strokeCircle(QPainter& canvas, const SpritePaint& paint, QPointF centre, double radius);
void drawLine(QPainter& canvas, const SpritePaint& paint, QPointF from, QPointF to);

// A box-drawing arc from the middle of one edge to the middle of a neighbouring one: corner 0
// joins top and left, 1 top and right, 2 bottom and left, 3 bottom and right.
void drawArc(QPainter& canvas, SpritePaint& paint, QPainterPath& path, int corner,
             const QRectF& rect, double thickness);
void drawDashVertical(QPainter& canvas, const SpritePaint& paint, int count, const QRectF& rect,
                      double strokeWidth, double largestGap);
void drawDashHorizontal(QPainter& canvas, const SpritePaint& paint, int count, const QRectF& rect,
                        double strokeWidth, double largestGap);

} // namespace client::termview
