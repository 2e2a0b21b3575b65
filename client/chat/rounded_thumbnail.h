// An image attachment's thumbnail: the picture decoded from its bytes, scaled to cover the item
// and cut to a rounded rectangle in its pixels (an item's `clip` only ever clips square, and the
// effects that mask draw nothing without a GPU).
//
//   RoundedThumbnail { width: 56; height: 56; radius: 8; bytes: preview.bytes }
//   // `decoded` is false while the bytes are no picture: the tile shows its missing-image icon
#pragma once

#include <QByteArray>
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace client::chat {

// `source` scaled to cover `size` (cropped about its centre), with the corners outside a
// rectangle of corner radius `radius` transparent; all in pixels. Null for a null source.
[[nodiscard]] QImage roundedCover(const QImage& source, QSize size, qreal radius);

class RoundedThumbnail : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QByteArray bytes READ bytes WRITE setBytes NOTIFY bytesChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(bool decoded READ decoded NOTIFY bytesChanged)

public:
  explicit RoundedThumbnail(QQuickItem* parent = nullptr);
  [[nodiscard]] const QByteArray& bytes() const { return bytes_; }
  void setBytes(const QByteArray& bytes);
  [[nodiscard]] qreal radius() const { return radius_; }
  void setRadius(qreal radius);
  [[nodiscard]] bool decoded() const { return !picture_.isNull(); }
  void paint(QPainter* painter) override;

signals:
  void bytesChanged();
  void radiusChanged();

private:
  QByteArray bytes_;
  qreal radius_ = 0;
  // Kept no larger than a thumbnail can use: a full photo decoded is a hundred megabytes.
  QImage picture_;
  QImage drawn_;
};

} // namespace client::chat
