#include "client/chat/rounded_thumbnail.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

namespace client::chat {
namespace {

// Enough for a 56-point tile on a screen of scale 4 and more.
constexpr int kLargestSide = 512;

QImage decodeCapped(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  const QSize full = reader.size();
  // A reader that can scale while decoding (JPEG) never holds the whole picture.
  if (full.isValid() && (full.width() > kLargestSide || full.height() > kLargestSide)) {
    reader.setScaledSize(full.scaled(kLargestSide, kLargestSide, Qt::KeepAspectRatioByExpanding));
  }
  QImage image = reader.read();
  if (image.width() > kLargestSide && image.height() > kLargestSide) {
    image = image.scaled(kLargestSide, kLargestSide, Qt::KeepAspectRatioByExpanding,
                         Qt::SmoothTransformation);
  }
  return image;
}

} // namespace

QImage roundedCover(const QImage& source, QSize size, qreal radius) {
  if (source.isNull() || size.isEmpty()) {
    return {};
  }
  const QSizeF covered = QSizeF(source.size()).scaled(QSizeF(size), Qt::KeepAspectRatioByExpanding);
  const qreal scale = covered.width() / source.width();
  // The part of the source that shows, about its centre.
  const QRectF shown((source.width() - size.width() / scale) / 2,
                     (source.height() - size.height() / scale) / 2, size.width() / scale,
                     size.height() / scale);
  QImage out(size, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), radius, radius);
  // A filled path is antialiased where a clip path is not: the picture is the fill's brush.
  QImage fill = source.copy(shown.toAlignedRect())
                    .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  p.setPen(Qt::NoPen);
  p.setBrush(QBrush(fill));
  p.drawPath(shape);
  return out;
}

RoundedThumbnail::RoundedThumbnail(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void RoundedThumbnail::setBytes(const QByteArray& bytes) {
  if (bytes == bytes_) {
    return;
  }
  bytes_ = bytes;
  picture_ = decodeCapped(bytes_);
  drawn_ = {};
  emit bytesChanged();
  update();
}

void RoundedThumbnail::setRadius(qreal radius) {
  if (qFuzzyCompare(radius, radius_)) {
    return;
  }
  radius_ = radius;
  drawn_ = {};
  emit radiusChanged();
  update();
}

void RoundedThumbnail::paint(QPainter* painter) {
  if (picture_.isNull()) {
    return;
  }
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const QSize pixels = (size() * dpr).toSize();
  if (drawn_.size() != pixels) {
    drawn_ = roundedCover(picture_, pixels, radius_ * dpr);
    drawn_.setDevicePixelRatio(dpr);
  }
  painter->drawImage(QPointF(0, 0), drawn_);
}

} // namespace client::chat
