// Pictures the kit draws from outside its own resources, as image providers of the QML engine:
//
// - "varo-svg": an SVG icon loaded over https, rendered at the requested size and tinted in C++
//   (the colour replaces every painted pixel's colour and keeps its coverage). Source
//   "image://varo-svg/<AARRGGBB or none>/<percent-encoded URL>". Anything but an absolute https
//   address with a host is refused before a request is made; a failure leaves the image in its
//   error state, over which the view shows its fallback glyph.
// `MonochromeImage` draws a packaged picture turned grey through the hero's colour matrix.
#pragma once

#include <optional>

#include <QColor>
#include <QImage>
#include <QObject>
#include <QQuickPaintedItem>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QNetworkAccessManager;

namespace client::kit {

// The address an icon may be loaded from: trimmed, absolute, with a host, https only.
std::optional<QUrl> usable_icon_url(const QString& text);

// `image` with every pixel's colour replaced by `color`, coverage kept.
QImage tint_image(const QImage& image, const QColor& color);
// The SVG document rendered at `size`, tinted when `tint` is valid; a null image when the
// bytes are no SVG document.
QImage render_svg(const QByteArray& svg, QSize size, const QColor& tint);

// The hero's grey: each of red, green and blue becomes luma x c + l x 255, alpha kept
// (l = 0.32, c = 0.38 dark; l = 0.52, c = 0.30 light).
QImage grey_image(const QImage& image, bool dark);

// The image-provider source for an icon, or an empty text when the address is not usable.
QString svg_icon_source(const QString& url, const QColor& tint);

void install_image_providers(QQmlEngine& engine);

// A picture from the resources or a file, drawn grey (`grey_image`) and fitted to the item.
class MonochromeImage : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)

public:
  explicit MonochromeImage(QQuickItem* parent = nullptr) : QQuickPaintedItem(parent) {}
  QString source() const { return source_; }
  void setSource(const QString& source);
  bool dark() const { return dark_; }
  void setDark(bool dark);
  bool ready() const { return !grey_.isNull(); }
  void paint(QPainter* painter) override;

signals:
  void changed();

private:
  void reload();
  QString source_;
  bool dark_ = false;
  QImage grey_;
};

// What QML asks about remote icons (`RemoteIcons.source(url, color)`).
class RemoteIcons : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

public:
  using QObject::QObject;
  Q_INVOKABLE QString source(const QString& url, const QColor& tint) const {
    return svg_icon_source(url, tint);
  }
  Q_INVOKABLE bool usable(const QString& url) const { return usable_icon_url(url).has_value(); }
};

} // namespace client::kit
