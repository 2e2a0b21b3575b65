// QR codes of pairing links: error-correction level L, the version the text needs, black modules
// on white with a four-module quiet zone, so a camera reads it in a dark theme too. QML asks the
// image provider "qr" with the text percent-encoded: "image://qr/" + encodeURIComponent(text).
#pragma once

#include <optional>

#include <QImage>
#include <QQuickImageProvider>

namespace client::screens {

// The code as an image with `scale` pixels per module; none when the text cannot be encoded.
[[nodiscard]] std::optional<QImage> qrImage(const QByteArray& text, int scale);

class QrImageProvider : public QQuickImageProvider {
public:
  static inline const QString kName = QStringLiteral("qr");
  QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace client::screens
