#include "client/screens/qr_code.h"

#include <memory>

#include <QUrl>
#include <qrencode.h>

namespace client::screens {

namespace {

constexpr int kQuietZone = 4;

} // namespace

std::optional<QImage> qrImage(const QByteArray& text, int scale) {
  if (text.isEmpty() || scale < 1) {
    return std::nullopt;
  }
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(text.constData(), 0, QR_ECLEVEL_L), &QRcode_free);
  if (!code) {
    return std::nullopt;
  }
  const int modules = code->width;
  const int side = (modules + 2 * kQuietZone) * scale;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // The low bit of each byte is the module's colour.
      if ((code->data[y * modules + x] & 1) == 0) {
        continue;
      }
      for (int dy = 0; dy < scale; ++dy) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine((y + kQuietZone) * scale + dy));
        for (int dx = 0; dx < scale; ++dx) {
          row[(x + kQuietZone) * scale + dx] = qRgb(0, 0, 0);
        }
      }
    }
  }
  return image;
}

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const QByteArray text = QUrl::fromPercentEncoding(id.toUtf8()).toUtf8();
  // Whole pixels per module, as many as the requested size allows: no blurred module edges.
  const int want = requestedSize.isValid() ? std::max(requestedSize.width(), 1) : 296;
  auto probe = qrImage(text, 1);
  if (!probe) {
    QImage blank(1, 1, QImage::Format_RGB32);
    blank.fill(Qt::white);
    if (size) {
      *size = blank.size();
    }
    return blank;
  }
  const int scale = std::max(1, want / probe->width());
  QImage image = scale == 1 ? *probe : *qrImage(text, scale);
  if (size) {
    *size = image.size();
  }
  return image;
}

} // namespace client::screens
