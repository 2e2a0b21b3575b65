#include "client/termview/painter_stack.h"

#include <algorithm>
#include <cmath>

#include <QTextLayout>

namespace client::termview {

namespace {

using vtbind::RenderStateCursorVisualStyle;

// Straight ARGB to premultiplied, each channel scaled by a mask coverage (0-255).
inline std::uint32_t premultiplied(Argb color, std::uint32_t coverage) {
  const std::uint32_t a = ((color >> 24) * coverage + 127) / 255;
  const std::uint32_t r = (((color >> 16) & 0xFF) * a + 127) / 255;
  const std::uint32_t g = (((color >> 8) & 0xFF) * a + 127) / 255;
  const std::uint32_t b = ((color & 0xFF) * a + 127) / 255;
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// Source-over of a premultiplied pixel onto another.
inline std::uint32_t over(std::uint32_t src, std::uint32_t dst) {
  const std::uint32_t inv = 255 - (src >> 24);
  if (inv == 0) {
    return src;
  }
  const std::uint32_t rb = (((dst & 0x00FF00FF) * inv + 0x00800080) >> 8) & 0x00FF00FF;
  const std::uint32_t ag = ((((dst >> 8) & 0x00FF00FF) * inv + 0x00800080)) & 0xFF00FF00;
  return src + rb + ag;
}

// The premultiplied ARGB32 image the painter draws on, when it draws on one directly.
QImage* directTarget(QPainter& painter) {
  auto* image = dynamic_cast<QImage*>(painter.device());
  if (image == nullptr || image->format() != QImage::Format_ARGB32_Premultiplied ||
      painter.deviceTransform().type() > QTransform::TxScale ||
      painter.compositionMode() != QPainter::CompositionMode_SourceOver) {
    return nullptr;
  }
  return image;
}

void blendMask(QImage& target, const QRect& clip, const QImage& lane, int srcX, int srcY, int width,
               int height, int dstX, int dstY, Argb color) {
  const QRect dst = QRect(dstX, dstY, width, height).intersected(clip);
  if (dst.isEmpty()) {
    return;
  }
  const int sx = srcX + (dst.left() - dstX);
  const int sy = srcY + (dst.top() - dstY);
  const std::uint32_t full = premultiplied(color, 255);
  for (int y = 0; y < dst.height(); ++y) {
    const auto* src = reinterpret_cast<const std::uint32_t*>(lane.constScanLine(sy + y)) + sx;
    auto* out = reinterpret_cast<std::uint32_t*>(target.scanLine(dst.top() + y)) + dst.left();
    for (int x = 0; x < dst.width(); ++x) {
      const std::uint32_t coverage = src[x] >> 24;
      if (coverage == 0) {
        continue;
      }
      out[x] = over(coverage == 255 ? full : premultiplied(color, coverage), out[x]);
    }
  }
}

// A mask in one colour, for targets the direct path cannot write.
QImage tintedCopy(const QImage& lane, const QRect& source, Argb color) {
  QImage copy(source.size(), QImage::Format_ARGB32_Premultiplied);
  copy.fill(Qt::transparent);
  for (int y = 0; y < source.height(); ++y) {
    const auto* src = reinterpret_cast<const std::uint32_t*>(lane.constScanLine(source.top() + y)) +
                      source.left();
    auto* out = reinterpret_cast<std::uint32_t*>(copy.scanLine(y));
    for (int x = 0; x < source.width(); ++x) {
      out[x] = premultiplied(color, src[x] >> 24);
    }
  }
  return copy;
}

void fillRects(QPainter& painter, const std::optional<VertexSet>& vertices) {
  if (!vertices) {
    return;
  }
  const std::size_t quads = vertices->colors.size() / 4;
  for (std::size_t q = 0; q < quads; ++q) {
    const float* p = &vertices->positions[8 * q];
    painter.fillRect(QRectF(QPointF(p[0], p[1]), QPointF(p[4], p[5])),
                     QColor::fromRgba(vertices->colors[4 * q]));
  }
}

void drawEmoji(QPainter& painter, const QImage& lane, const AtlasSprites& sprites) {
  const auto transforms = sprites.sealedTransforms();
  const auto rects = sprites.sealedRects();
  for (std::size_t i = 0; i + 3 < transforms.size(); i += 4) {
    const QRectF source(QPointF(rects[i], rects[i + 1]), QPointF(rects[i + 2], rects[i + 3]));
    const double scale = transforms[i];
    painter.drawImage(QRectF(transforms[i + 2], transforms[i + 3], source.width() * scale,
                             source.height() * scale),
                      lane, source);
  }
}

void drawShapedRuns(QPainter& painter, const ShapedRunBuffer& runs) {
  if (runs.count() == 0) {
    return;
  }
  for (const auto& row : runs.rowRuns()) {
    for (const auto& run : row) {
      painter.save();
      painter.setClipRect(run.clip, Qt::IntersectClip);
      run.paragraph->draw(&painter, run.offset);
      painter.restore();
    }
  }
}

void drawCursor(QPainter& painter, const TerminalPaintState& state, const Atlas& atlas) {
  const auto& cursor = state.cursor;
  const auto [row, col] = cursor.position;
  if (state.preeditActive || !cursor.visible || row < 0 || row >= state.rows || col < 0 ||
      col >= state.cols || !state.blinkVisible) {
    return;
  }
  const int alpha =
      state.hasFocus ? static_cast<int>(std::ceil(state.theme.cursor().opacity * 255.0)) : 255;
  const QColor color = QColor::fromRgba((Argb(std::clamp(alpha, 0, 255)) << 24) |
                                        (state.cursorColorArgb & 0x00FFFFFFu));
  const std::int64_t end = std::min<std::int64_t>(col + 1 + (state.cursorWide ? 1 : 0), state.cols);
  const QRectF cell = state.metrics.cellRangeRect(row, col, end);
  auto shape = cursor.shape;
  if (cursor.passwordInput && state.hasFocus) {
    shape = RenderStateCursorVisualStyle::block;
  } else if (shape == RenderStateCursorVisualStyle::block && !state.hasFocus) {
    shape = RenderStateCursorVisualStyle::blockHollow;
  }
  const auto& m = state.metrics;
  switch (shape) {
  case RenderStateCursorVisualStyle::bar:
    painter.fillRect(
        QRectF(cell.left(), cell.top(), std::clamp(m.cellWidth / 6, 1.0, 3.0), cell.height()),
        color);
    break;
  case RenderStateCursorVisualStyle::block: {
    painter.fillRect(cell, color);
    if (cursor.passwordInput) {
      const double radius = std::clamp(m.cellHeight * 0.15, 1.5, 4.0);
      painter.save();
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::black);
      painter.drawEllipse(cell.center(), radius, radius);
      painter.restore();
      break;
    }
    if (state.cursorGlyph) {
      const AtlasEntry& glyph = *state.cursorGlyph;
      const QImage& lane = atlas.imageFor(glyph);
      if (lane.isNull()) {
        break;
      }
      const double s = 1.0 / atlas.config().devicePixelRatio;
      const bool bearings =
          glyph.lane == AtlasEntryLane::text || glyph.lane == AtlasEntryLane::sprite;
      const QRect source(QPoint(static_cast<int>(glyph.left), static_cast<int>(glyph.top)),
                         QSize(static_cast<int>(glyph.width()), static_cast<int>(glyph.height())));
      const QRectF target(col * m.cellWidth + (bearings ? glyph.bearingX * s : 0),
                          row * m.cellHeight + (bearings ? glyph.bearingY * s : 0),
                          glyph.width() * s, glyph.height() * s);
      painter.drawImage(target, glyph.lane == AtlasEntryLane::emoji
                                    ? lane.copy(source)
                                    : tintedCopy(lane, source, state.cursorGlyphTint));
    }
    break;
  }
  case RenderStateCursorVisualStyle::underline:
    painter.fillRect(
        QRectF(cell.left(), cell.top() + m.underlinePosition, cell.width(), m.underlineThickness),
        color);
    break;
  case RenderStateCursorVisualStyle::blockHollow: {
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, 1.5));
    painter.drawRect(cell.adjusted(0.75, 0.75, -0.75, -0.75));
    painter.restore();
    break;
  }
  }
}

} // namespace

void drawTintedSprites(QPainter& painter, const QImage& lane, const AtlasSprites& sprites) {
  const auto transforms = sprites.sealedTransforms();
  if (lane.isNull() || transforms.empty()) {
    return;
  }
  const auto rects = sprites.sealedRects();
  const auto colors = sprites.sealedColors();
  const QTransform device = painter.deviceTransform();
  QImage* target = directTarget(painter);
  QRect clip;
  if (target != nullptr) {
    clip = target->rect();
    if (painter.hasClipping()) {
      clip = clip.intersected(device.mapRect(painter.clipBoundingRect()).toAlignedRect());
    }
  }
  for (std::size_t i = 0, n = 0; i + 3 < transforms.size(); i += 4, ++n) {
    const double scale = transforms[i];
    const QRect source(
        QPoint(static_cast<int>(rects[i]), static_cast<int>(rects[i + 1])),
        QPoint(static_cast<int>(rects[i + 2]) - 1, static_cast<int>(rects[i + 3]) - 1));
    const QPointF at = device.map(QPointF(transforms[i + 2], transforms[i + 3]));
    // One texture pixel per device pixel: blend straight into the target.
    if (target != nullptr && std::abs(device.m11() * scale - 1) < 1e-6 &&
        std::abs(device.m22() * scale - 1) < 1e-6) {
      blendMask(*target, clip, lane, source.left(), source.top(), source.width(), source.height(),
                static_cast<int>(std::lround(at.x())), static_cast<int>(std::lround(at.y())),
                colors[n]);
      continue;
    }
    painter.drawImage(QRectF(transforms[i + 2], transforms[i + 3], source.width() * scale,
                             source.height() * scale),
                      tintedCopy(lane, source, colors[n]));
  }
}

void TerminalPainterStack::paint(QPainter& painter, const SpriteBuffer& buffer,
                                 const TerminalPaintState& state, const Atlas& atlas) const {
  if (state.rows <= 0 || state.cols <= 0) {
    return;
  }
  painter.fillRect(
      QRectF(0, 0, state.cols * state.metrics.cellWidth, state.rows * state.metrics.cellHeight),
      QColor::fromRgba(state.terminalBackgroundArgb));
  fillRects(painter, buffer.backgroundVertices());
  drawTintedSprites(painter, atlas.decorationImage(), buffer.underlines);
  drawTintedSprites(painter, atlas.textImage(), buffer.text);
  drawTintedSprites(painter, atlas.textImage(), buffer.wideText);
  drawShapedRuns(painter, buffer.shapedRuns);
  drawTintedSprites(painter, atlas.spriteImage(), buffer.sprites);
  drawCursor(painter, state, atlas);
  if (!atlas.emojiImage().isNull()) {
    drawEmoji(painter, atlas.emojiImage(), buffer.emoji);
  }
  fillRects(painter, buffer.lineVertices());
}

} // namespace client::termview
