#include "client/termview/sprite_glyph.h"

#include <algorithm>
#include <cmath>

#include <QPen>

namespace client::termview {

void SpriteContext::resetForGlyph(QColor fill, QColor stroke,
                                  QPainter::CompositionMode fillBlendMode,
                                  QPainter::CompositionMode strokeBlendMode) {
  path.clear();
  path.setFillRule(Qt::WindingFill);
  fillPaint = SpritePaint{.color = fill, .blendMode = fillBlendMode};
  strokePaint = SpritePaint{.color = stroke, .blendMode = strokeBlendMode};
}

double SpriteContext::thickness(const QRectF& rect) {
  return std::max(1.0, roundHalfAway(rect.width() / 8));
}

double roundHalfAway(double value) {
  return std::round(value);
}

double snapEdge(double edge) {
  return std::ceil(edge - 0.5);
}

namespace {

void applyFill(QPainter& canvas, const SpritePaint& paint) {
  canvas.setRenderHint(QPainter::Antialiasing, paint.antiAlias);
  canvas.setCompositionMode(paint.blendMode);
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(paint.color);
}

void applyStroke(QPainter& canvas, const SpritePaint& paint) {
  canvas.setRenderHint(QPainter::Antialiasing, paint.antiAlias);
  canvas.setCompositionMode(paint.blendMode);
  QPen pen(paint.color);
  pen.setWidthF(paint.strokeWidth);
  pen.setCapStyle(paint.cap);
  pen.setJoinStyle(paint.join);
  // A zero width would be Qt's cosmetic one-pixel pen; the parts always set a width first.
  if (paint.strokeWidth <= 0) {
    pen = QPen(Qt::NoPen);
  }
  canvas.setPen(pen);
  canvas.setBrush(Qt::NoBrush);
}

} // namespace

void drawBox(QPainter& canvas, const SpritePaint& paint, double left, double top, double right,
             double bottom) {
  const double l = snapEdge(left);
  const double t = snapEdge(top);
  const double r = snapEdge(right);
  const double b = snapEdge(bottom);
  if (r <= l || b <= t) {
    return;
  }
  canvas.setRenderHint(QPainter::Antialiasing, paint.antiAlias);
  canvas.setCompositionMode(paint.blendMode);
  canvas.fillRect(QRectF(l, t, r - l, b - t), paint.color);
}

void fillPath(QPainter& canvas, const SpritePaint& paint, const QPainterPath& path) {
  applyFill(canvas, paint);
  canvas.drawPath(path);
}

void strokePath(QPainter& canvas, const SpritePaint& paint, const QPainterPath& path) {
  applyStroke(canvas, paint);
  canvas.drawPath(path);
}

void fillCircle(QPainter& canvas, const SpritePaint& paint, QPointF centre, double radius) {
  applyFill(canvas, paint);
  canvas.drawEllipse(centre, radius, radius);
}

void strokeCircle(QPainter& canvas, const SpritePaint& paint, QPointF centre, double radius) {
  applyStroke(canvas, paint);
  canvas.drawEllipse(centre, radius, radius);
}

void drawLine(QPainter& canvas, const SpritePaint& paint, QPointF from, QPointF to) {
  applyStroke(canvas, paint);
  canvas.drawLine(from, to);
}

void drawArc(QPainter& canvas, SpritePaint& paint, QPainterPath& path, int corner,
             const QRectF& rect, double thickness) {
  // The centre of the light line it joins, on that line's snapped edges, so that the arc's ends
  // cover the same whole pixels.
  auto middle = [thickness](double start, double extent) {
    const double lineStart = start + (extent - thickness) / 2;
    return (snapEdge(lineStart) + snapEdge(lineStart + thickness)) / 2;
  };
  const double cx = middle(rect.left(), rect.width());
  const double cy = middle(rect.top(), rect.height());
  // The curve stops a line's thickness short of the nearest edge: what leaves the cell is the
  // straight tail alone, never the curve's blurred flank.
  const double r = std::max(
      0.0, std::min({cx - rect.left(), rect.right() - cx, cy - rect.top(), rect.bottom() - cy}) -
               thickness);
  const double c = r / 4;
  path.clear();
  // Up or down first, then towards the left or right edge.
  const bool top = corner == 0 || corner == 1;
  const bool left = corner == 0 || corner == 2;
  if (corner < 0 || corner > 3) {
    return;
  }
  const double sy = top ? -1 : 1;
  const double sx = left ? -1 : 1;
  path.moveTo(cx, top ? rect.top() : rect.top() + rect.height());
  path.lineTo(cx, cy + sy * r);
  path.cubicTo(cx, cy + sy * c, cx + sx * c, cy, cx + sx * r, cy);
  // Corners 0 and 2 end at the left edge; 1 and 3 at the right one.
  path.lineTo(left ? rect.left() : rect.left() + rect.width(), cy);
  paint.strokeWidth = thickness;
  paint.cap = Qt::FlatCap;
  strokePath(canvas, paint, path);
}

namespace {

// Dashes along one axis, centred across the other: the vertical and the horizontal forms are the
// same drawing turned through a right angle. The solid fallback is a width-eighth thick either way.
void drawDashes(QPainter& canvas, const SpritePaint& paint, int count, const QRectF& rect,
                double strokeWidth, double largestGap, bool horizontal) {
  const double alongStart = horizontal ? rect.left() : rect.top();
  const double alongLength = horizontal ? rect.width() : rect.height();
  const double acrossStart = horizontal ? rect.top() : rect.left();
  const double acrossLength = horizontal ? rect.height() : rect.width();
  auto box = [&](double along0, double along1, double across0, double across1) {
    if (horizontal) {
      drawBox(canvas, paint, along0, across0, along1, across1);
    } else {
      drawBox(canvas, paint, across0, along0, across1, along1);
    }
  };
  if (2.0 * count > alongLength) {
    const double w1 = std::max(1.0, roundHalfAway(rect.width() / 8));
    box(alongStart, alongStart + alongLength, acrossStart + (acrossLength - w1) / 2,
        acrossStart + (acrossLength + w1) / 2);
    return;
  }
  const double gap = std::min(largestGap, alongLength / (2.0 * count));
  const double dash = (alongLength - gap * count) / count;
  const double across = acrossStart + (acrossLength - strokeWidth) / 2;
  for (int i = 0; i < count; ++i) {
    const double start = alongStart + gap / 2 + i * (dash + gap);
    box(start, start + dash, across, across + strokeWidth);
  }
}

} // namespace

void drawDashVertical(QPainter& canvas, const SpritePaint& paint, int count, const QRectF& rect,
                      double strokeWidth, double largestGap) {
  drawDashes(canvas, paint, count, rect, strokeWidth, largestGap, false);
}

void drawDashHorizontal(QPainter& canvas, const SpritePaint& paint, int count, const QRectF& rect,
                        double strokeWidth, double largestGap) {
  drawDashes(canvas, paint, count, rect, strokeWidth, largestGap, true);
}

} // namespace client::termview
