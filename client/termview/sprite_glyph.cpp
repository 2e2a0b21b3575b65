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
  const double cx = rect.left() + rect.width() / 2;
  const double cy = rect.top() + rect.height() / 2;
  const double r = std::min(rect.width(), rect.height()) / 2;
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

void drawDashVertical(QPainter& canvas, const SpritePaint& paint, int count, const QRectF& rect,
                      double strokeWidth, double largestGap) {
  const double L = rect.left(), T = rect.top(), W = rect.width(), H = rect.height();
  if (2.0 * count > H) {
    const double w1 = std::max(1.0, roundHalfAway(W / 8));
    drawBox(canvas, paint, L + (W - w1) / 2, T, L + (W + w1) / 2, T + H);
    return;
  }
  const double gap = std::min(largestGap, H / (2.0 * count));
  const double dash = (H - gap * count) / count;
  const double left = L + (W - strokeWidth) / 2;
  for (int i = 0; i < count; ++i) {
    const double top = T + gap / 2 + i * (dash + gap);
    drawBox(canvas, paint, left, top, left + strokeWidth, top + dash);
  }
}

void drawDashHorizontal(QPainter& canvas, const SpritePaint& paint, int count, const QRectF& rect,
                        double strokeWidth, double largestGap) {
  const double L = rect.left(), T = rect.top(), W = rect.width(), H = rect.height();
  if (2.0 * count > W) {
    const double w1 = std::max(1.0, roundHalfAway(W / 8));
    drawBox(canvas, paint, L, T + (H - w1) / 2, L + W, T + (H + w1) / 2);
    return;
  }
  const double gap = std::min(largestGap, W / (2.0 * count));
  const double dash = (W - gap * count) / count;
  const double top = T + (H - strokeWidth) / 2;
  for (int i = 0; i < count; ++i) {
    const double left = L + gap / 2 + i * (dash + gap);
    drawBox(canvas, paint, left, top, left + dash, top + strokeWidth);
  }
}

} // namespace client::termview
