#include "client/termview/sprite_parts.h"

#include <algorithm>
#include <cmath>

#include <QImage>
#include <QPainterPathStroker>

namespace client::termview {

namespace {

// The cubic approximation constant of a quarter circle.
constexpr double kKappa = 0.5522847498307936;

// Geometry shorthands of the rectangle a part draws into.
struct Box {
  double L, T, W, H, R, B, t;
  explicit Box(const QRectF& rect)
      : L(rect.left()), T(rect.top()), W(rect.width()), H(rect.height()), R(L + W), B(T + H),
        t(SpriteContext::thickness(rect)) {}
};

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

// The part of a stroke of `width` along `path` that lies inside `inside`: a stroke clipped to
// the shape it outlines, anti-aliased like every other edge.
void strokeInside(QPainter& canvas, const SpritePaint& paint, const QPainterPath& path,
                  const QPainterPath& inside, double width) {
  QPainterPathStroker stroker;
  stroker.setWidth(width);
  stroker.setCapStyle(paint.cap);
  stroker.setJoinStyle(paint.join);
  fillPath(canvas, paint, stroker.createStroke(path).intersected(inside));
}

} // namespace

void FractionalBlock::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  const QColor remembered = context.fillPaint.color;
  if (alpha_ < 1) {
    context.fillPaint.color = withAlpha(remembered, alpha_);
  }
  drawBox(canvas, context.fillPaint, b.L + roundHalfAway(b.W * left_),
          b.T + roundHalfAway(b.H * top_), b.L + roundHalfAway(b.W * right_),
          b.T + roundHalfAway(b.H * bottom_));
  context.fillPaint.color = remembered;
}

void GridFill::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  const double inset = separated_ ? b.t / 2 : 0;
  for (int i = 0; i < rows_; ++i) {
    for (int j = 0; j < columns_; ++j) {
      if ((mask_ >> (i * columns_ + j) & 1U) == 0) {
        continue;
      }
      drawBox(canvas, context.fillPaint, b.L + roundHalfAway(b.W * j / columns_) + inset,
              b.T + roundHalfAway(b.H * i / rows_) + inset,
              b.L + roundHalfAway(b.W * (j + 1) / columns_) - inset,
              b.T + roundHalfAway(b.H * (i + 1) / rows_) - inset);
    }
  }
}

void Checkerboard::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  const int rows = static_cast<int>(roundHalfAway(4 * b.H / b.W));
  constexpr int kColumns = 4;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < kColumns; ++j) {
      if (((i + j) % 2 == 0) == inverse_) {
        continue;
      }
      drawBox(canvas, context.fillPaint, b.L + roundHalfAway(b.W * j / kColumns),
              b.T + roundHalfAway(b.H * i / rows), b.L + roundHalfAway(b.W * (j + 1) / kColumns),
              b.T + roundHalfAway(b.H * (i + 1) / rows));
    }
  }
}

void StripeFill::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  drawBox(canvas, context.fillPaint, b.L, b.T + roundHalfAway(b.H / 4), b.R,
          b.T + roundHalfAway(b.H / 2));
  drawBox(canvas, context.fillPaint, b.L, b.T + roundHalfAway(3 * b.H / 4), b.R, b.B);
}

void DiagonalFill::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  const int n = static_cast<int>(std::floor(b.W / (2 * b.t)));
  if (n == 0) {
    return;
  }
  const double s = roundHalfAway(b.W / n);
  SpritePaint& paint = context.strokePaint;
  paint.strokeWidth = b.t;
  paint.cap = Qt::FlatCap;
  for (int i = -n; i <= n; ++i) {
    if (fromTopLeft_) {
      drawLine(canvas, paint, {b.L + i * s, b.T}, {b.L + i * s + b.H, b.B});
    } else {
      drawLine(canvas, paint, {b.R + i * s, b.T}, {b.R + i * s - b.H, b.B});
    }
  }
}

void FadingLine::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  const QColor remembered = context.fillPaint.color;
  const bool horizontal = direction_ == 1 || direction_ == 3;
  const bool fadesForward = direction_ == 0 || direction_ == 1;
  const int count = static_cast<int>(horizontal ? b.W : b.H);
  for (int i = 0; i < count; ++i) {
    const double alpha =
        fadesForward ? 1.0 - static_cast<double>(i) / count : static_cast<double>(i) / count;
    context.fillPaint.color = withAlpha(remembered, alpha);
    if (horizontal) {
      const double top = b.T + (b.H - b.t) / 2;
      drawBox(canvas, context.fillPaint, b.L + i, top, b.L + i + 1, top + b.t);
    } else {
      const double left = b.L + (b.W - b.t) / 2;
      drawBox(canvas, context.fillPaint, left, b.T + i, left + b.t, b.T + i + 1);
    }
  }
  context.fillPaint.color = remembered;
}

void FilledPolygon::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  const QColor remembered = context.fillPaint.color;
  if (alpha_ < 1) {
    context.fillPaint.color = withAlpha(remembered, alpha_);
  }
  QPainterPath& path = context.path;
  path.clear();
  for (std::size_t i = 0; i < points_.size(); ++i) {
    const QPointF p(roundHalfAway(b.L + points_[i].x * b.W),
                    roundHalfAway(b.T + points_[i].y * b.H));
    i == 0 ? path.moveTo(p) : path.lineTo(p);
  }
  path.closeSubpath();
  if (inverted_) {
    path.addRect(QRectF(b.L, b.T, b.W, b.H));
    path.setFillRule(Qt::OddEvenFill);
  }
  fillPath(canvas, context.fillPaint, path);
  path.setFillRule(Qt::WindingFill);
  context.fillPaint.color = remembered;
}

void StrokedPolygon::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  QPainterPath& path = context.path;
  path.clear();
  for (std::size_t i = 0; i < points_.size(); ++i) {
    const QPointF p(b.L + points_[i].x * b.W, b.T + points_[i].y * b.H);
    i == 0 ? path.moveTo(p) : path.lineTo(p);
  }
  SpritePaint& paint = context.strokePaint;
  paint.cap = Qt::FlatCap;
  if (closed_) {
    path.closeSubpath();
    paint.strokeWidth = 2 * b.t;
    strokeInside(canvas, paint, path, path, paint.strokeWidth);
  } else {
    paint.strokeWidth = b.t;
    strokePath(canvas, paint, path);
  }
}

void Circle::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  const QPointF centre(b.L + centerX_ * b.W, b.T + centerY_ * b.H);
  const double r = radius_ * std::min(b.W, b.H);
  if (filled_) {
    fillCircle(canvas, context.fillPaint, centre, r);
    return;
  }
  context.strokePaint.strokeWidth = b.t;
  strokeCircle(canvas, context.strokePaint, centre, r - b.t / 2);
}

std::expected<SpriteGlyphPtr, SpritePartError>
CirclePiece::make(int corner, double offsetX, double offsetY, double radiusX, double radiusY) {
  if (corner < 0 || corner > 3) {
    return std::unexpected(
        SpritePartError{"Invalid argument (corner): must be 0 to 3: " + std::to_string(corner)});
  }
  return std::make_shared<CirclePiece>(Checked{}, corner, offsetX, offsetY, radiusX, radiusY);
}

void CirclePiece::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  const double rx = b.W * radiusX_, ry = b.H * radiusY_;
  const double kx = kKappa * rx, ky = kKappa * ry;
  const double h = b.t / 2;
  const QPointF o(b.L - b.W * offsetX_, b.T - b.H * offsetY_);
  QPainterPath& path = context.path;
  path.clear();
  switch (corner_) {
  case 0:
    path.moveTo(o + QPointF(rx, h));
    path.cubicTo(o + QPointF(rx - kx, h), o + QPointF(h, ry - ky), o + QPointF(h, ry));
    break;
  case 1:
    path.moveTo(o + QPointF(rx, h));
    path.cubicTo(o + QPointF(rx + kx, h), o + QPointF(2 * rx - h, ry - ky),
                 o + QPointF(2 * rx - h, ry));
    break;
  case 2:
    path.moveTo(o + QPointF(h, ry));
    path.cubicTo(o + QPointF(h, ry + ky), o + QPointF(rx - kx, 2 * ry - h),
                 o + QPointF(rx, 2 * ry - h));
    break;
  default:
    path.moveTo(o + QPointF(2 * rx - h, ry));
    path.cubicTo(o + QPointF(2 * rx - h, ry + ky), o + QPointF(rx + kx, 2 * ry - h),
                 o + QPointF(rx, 2 * ry - h));
    break;
  }
  context.strokePaint.strokeWidth = b.t;
  context.strokePaint.cap = Qt::FlatCap;
  strokePath(canvas, context.strokePaint, path);
}

void CornerDiagonalLines::paint(QPainter& canvas, const QRectF& rect,
                                SpriteContext& context) const {
  const Box b(rect);
  const double mx = b.L + std::ceil(b.W / 2);
  const double my = b.T + std::ceil(b.H / 2);
  SpritePaint& paint = context.strokePaint;
  paint.strokeWidth = b.t;
  paint.cap = Qt::FlatCap;
  if (upperLeft_) {
    drawLine(canvas, paint, {mx, b.T}, {b.L, my});
  }
  if (upperRight_) {
    drawLine(canvas, paint, {mx, b.T}, {b.R, my});
  }
  if (lowerLeft_) {
    drawLine(canvas, paint, {mx, b.B}, {b.L, my});
  }
  if (lowerRight_) {
    drawLine(canvas, paint, {mx, b.B}, {b.R, my});
  }
}

std::string toString(BoxSpurY value) {
  switch (value) {
  case BoxSpurY::top:
    return "BoxSpurY.top";
  case BoxSpurY::center:
    return "BoxSpurY.center";
  case BoxSpurY::bottom:
    return "BoxSpurY.bottom";
  }
  return {};
}

std::string toString(BoxSpurSide value) {
  return value == BoxSpurSide::left ? "BoxSpurSide.left" : "BoxSpurSide.right";
}

std::string toString(BoxSpurHalf value) {
  return value == BoxSpurHalf::top ? "BoxSpurHalf.top" : "BoxSpurHalf.bottom";
}

void BoxSpur::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  const double top = y_ == BoxSpurY::top      ? b.T
                     : y_ == BoxSpurY::center ? b.T + (b.H - b.t) / 2
                                              : b.B - b.t;
  drawBox(canvas, context.fillPaint, b.L, top, b.R, top + b.t);
  const double left = side_ == BoxSpurSide::left ? b.L : b.R - b.t;
  const double middle = b.T + b.H / 2;
  if (half_ == BoxSpurHalf::top) {
    drawBox(canvas, context.fillPaint, left, b.T, left + b.t, middle);
  } else {
    drawBox(canvas, context.fillPaint, left, middle, left + b.t, b.B);
  }
}

void BoxStub::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  const double left = b.L + (b.W - b.t) / 2;
  drawBox(canvas, context.fillPaint, left, b.T, left + b.t, b.B);
  const double top = top_ ? b.T : b.B - b.t;
  const double middle = b.L + b.W / 2;
  drawBox(canvas, context.fillPaint, right_ ? middle : b.L, top, right_ ? b.R : middle, top + b.t);
}

void BranchNode::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  const double vx = (b.W - b.t) / 2, hy = (b.H - b.t) / 2;
  const double cx = vx + b.t / 2, cy = hy + b.t / 2;
  const double r = std::min({cx, cy, b.W - cx, b.H - cy});
  const SpritePaint& fill = context.fillPaint;
  if (up_) {
    drawBox(canvas, fill, b.L + vx, b.T, b.L + vx + b.t, b.T + std::ceil(cy - r + b.t / 2));
  }
  if (right_) {
    drawBox(canvas, fill, b.L + std::floor(cx + r - b.t / 2), b.T + hy, b.R, b.T + hy + b.t);
  }
  if (down_) {
    drawBox(canvas, fill, b.L + vx, b.T + std::floor(cy + r - b.t / 2), b.L + vx + b.t, b.B);
  }
  if (left_) {
    drawBox(canvas, fill, b.L, b.T + hy, b.L + std::ceil(cx - r + b.t / 2), b.T + hy + b.t);
  }
  const QPointF centre(b.L + cx, b.T + cy);
  if (filled_) {
    fillCircle(canvas, fill, centre, r);
  } else {
    context.strokePaint.strokeWidth = b.t;
    context.strokePaint.cap = Qt::FlatCap;
    strokeCircle(canvas, context.strokePaint, centre, r - b.t / 2);
  }
}

void KnockoutComposite::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  // The layer: the parts erase only what this glyph drew, never what lies beneath it.
  const QRect area = rect.toAlignedRect();
  if (area.isEmpty()) {
    return;
  }
  QImage layer(area.size(), QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    QPainter layerPainter(&layer);
    layerPainter.translate(-area.topLeft());
    layerPainter.setClipRect(rect);
    drawBox(layerPainter, context.fillPaint, rect.left(), rect.top(), rect.left() + rect.width(),
            rect.top() + rect.height());
    const QColor fill = context.fillPaint.color;
    const QColor stroke = context.strokePaint.color;
    const auto fillBlend = context.fillPaint.blendMode;
    const auto strokeBlend = context.strokePaint.blendMode;
    for (const auto& part : parts_) {
      context.resetForGlyph(fill, stroke, QPainter::CompositionMode_Clear,
                            QPainter::CompositionMode_Clear);
      part->paint(layerPainter, rect, context);
    }
    context.fillPaint.color = fill;
    context.fillPaint.blendMode = fillBlend;
    context.strokePaint.color = stroke;
    context.strokePaint.blendMode = strokeBlend;
  }
  canvas.setCompositionMode(QPainter::CompositionMode_SourceOver);
  canvas.drawImage(area.topLeft(), layer);
}

void PowerlineSemicircle::paint(QPainter& canvas, const QRectF& rect,
                                SpriteContext& context) const {
  const Box b(rect);
  const double r = std::min(b.W, b.H / 2);
  const double k = kKappa * r;
  const double x0 = fromLeft_ ? b.L : b.R;
  const double x1 = fromLeft_ ? b.L + r : b.R - r;
  const double c = fromLeft_ ? b.L + k : b.R - k;
  QPainterPath& path = context.path;
  path.clear();
  path.moveTo(x0, b.T);
  path.cubicTo(c, b.T, x1, b.T + r - k, x1, b.T + r);
  path.lineTo(x1, b.B - r);
  path.cubicTo(x1, b.B - r + k, c, b.B, x0, b.B);
  QPainterPath closed = path;
  closed.closeSubpath();
  if (filled_) {
    fillPath(canvas, context.fillPaint, closed);
    return;
  }
  context.strokePaint.strokeWidth = b.t;
  context.strokePaint.cap = Qt::FlatCap;
  strokeInside(canvas, context.strokePaint, path, closed, b.t);
}

void PowerlineFlame::paint(QPainter& canvas, const QRectF& rect, SpriteContext& context) const {
  const Box b(rect);
  const double x0 = fromLeft_ ? b.L : b.R;
  const double x1 = fromLeft_ ? b.R : b.L;
  const double cx = b.L + b.W / 2, cy = b.T + b.H / 2;
  QPainterPath& path = context.path;
  path.clear();
  path.moveTo(x0, b.T);
  path.lineTo(x1, b.T);
  path.lineTo(cx, cy - b.t / 2);
  path.lineTo(x0, cy - b.t / 2);
  path.closeSubpath();
  fillPath(canvas, context.fillPaint, path);
  path.clear();
  path.moveTo(x0, b.B);
  path.lineTo(x1, b.B);
  path.lineTo(cx, cy + b.t / 2);
  path.lineTo(x0, cy + b.t / 2);
  path.closeSubpath();
  fillPath(canvas, context.fillPaint, path);
}

} // namespace client::termview
