#include "client/kit/remote_icons.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickAsyncImageProvider>
#include <QQuickImageProvider>
#include <QSvgRenderer>

namespace client::kit {

std::optional<QUrl> usable_icon_url(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) {
    return std::nullopt;
  }
  const QUrl url(trimmed, QUrl::StrictMode);
  // Plain http is refused too: an icon fetched in the clear could be swapped on the way.
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    return std::nullopt;
  }
  return url;
}

QImage tint_image(const QImage& image, const QColor& color) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), color);
  return out;
}

QImage render_svg(const QByteArray& svg, QSize size, const QColor& tint) {
  QSvgRenderer renderer(svg);
  if (!renderer.isValid() || size.isEmpty()) {
    return {};
  }
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    renderer.setAspectRatioMode(Qt::KeepAspectRatio);
    renderer.render(&p);
  }
  return tint.isValid() ? tint_image(image, tint) : image;
}

QImage grey_image(const QImage& image, bool dark) {
  const double l = dark ? 0.32 : 0.52;
  const double c = dark ? 0.38 : 0.30;
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      const QRgb px = row[x];
      const double luma = 0.2126 * qRed(px) + 0.7152 * qGreen(px) + 0.0722 * qBlue(px);
      const int v = std::clamp(static_cast<int>(luma * c + l * 255 + 0.5), 0, 255);
      row[x] = qRgba(v, v, v, qAlpha(px));
    }
  }
  return out;
}

QString svg_icon_source(const QString& url, const QColor& tint) {
  const auto usable = usable_icon_url(url);
  if (!usable) {
    return {};
  }
  const QString colour = tint.isValid()
                             ? QStringLiteral("%1").arg(tint.rgba(), 8, 16, QLatin1Char('0'))
                             : QStringLiteral("none");
  return QStringLiteral("image://varo-svg/") + colour + QLatin1Char('/') +
         QString::fromLatin1(QUrl::toPercentEncoding(usable->toString(QUrl::FullyEncoded)));
}

namespace {

// One icon load. It lives on the GUI thread, where the network manager is, and reports to the
// image loader through `finished`, which may be received on any thread.
class SvgResponse final : public QQuickImageResponse {
  Q_OBJECT

public:
  SvgResponse(QNetworkAccessManager* nam, QUrl url, QColor tint, QSize size)
      : nam_(nam), url_(std::move(url)), tint_(tint), size_(size) {}

  QQuickTextureFactory* textureFactory() const override {
    return QQuickTextureFactory::textureFactoryForImage(image_);
  }
  QString errorString() const override { return error_; }
  void cancel() override {
    QMetaObject::invokeMethod(this, [this] {
      if (reply_) {
        reply_->abort();
      }
    });
  }

  void start() {
    if (!nam_) {
      fail(QStringLiteral("no network"));
      return;
    }
    QNetworkRequest request(url_);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    reply_ = nam_->get(request);
    connect(reply_, &QNetworkReply::finished, this, [this] {
      reply_->deleteLater();
      // A redirect may not leave https either.
      if (reply_->error() != QNetworkReply::NoError || reply_->url().scheme() != "https") {
        fail(reply_->errorString());
        return;
      }
      image_ = render_svg(reply_->readAll(), size_, tint_);
      if (image_.isNull()) {
        fail(QStringLiteral("not an SVG picture"));
        return;
      }
      emit finished();
    });
  }

private:
  void fail(const QString& why) {
    error_ = why.isEmpty() ? QStringLiteral("failed") : why;
    emit finished();
  }

  QPointer<QNetworkAccessManager> nam_;
  QUrl url_;
  QColor tint_;
  QSize size_;
  QPointer<QNetworkReply> reply_;
  QImage image_;
  QString error_;
};

class SvgProvider final : public QQuickAsyncImageProvider {
public:
  explicit SvgProvider(QNetworkAccessManager* nam) : nam_(nam) {}

  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requested) override {
    const qsizetype slash = id.indexOf(QLatin1Char('/'));
    const QString colour = id.left(slash);
    const auto url = usable_icon_url(QUrl::fromPercentEncoding(id.mid(slash + 1).toLatin1()));
    QColor tint;
    if (colour != QLatin1String("none")) {
      tint = QColor::fromRgba(colour.toUInt(nullptr, 16));
    }
    const QSize size = requested.isEmpty() ? QSize(16, 16) : requested;
    auto* response = new SvgResponse(url ? nam_ : nullptr, url.value_or(QUrl()), tint, size);
    response->moveToThread(QCoreApplication::instance()->thread());
    QMetaObject::invokeMethod(response, &SvgResponse::start, Qt::QueuedConnection);
    return response;
  }

private:
  QPointer<QNetworkAccessManager> nam_;
};

} // namespace

void install_image_providers(QQmlEngine& engine) {
  if (engine.imageProvider(QStringLiteral("varo-svg")) == nullptr) {
    auto* nam = new QNetworkAccessManager(&engine);
    engine.addImageProvider(QStringLiteral("varo-svg"), new SvgProvider(nam));
  }
}

void MonochromeImage::setSource(const QString& source) {
  if (source != source_) {
    source_ = source;
    reload();
  }
}

void MonochromeImage::setDark(bool dark) {
  if (dark != dark_) {
    dark_ = dark;
    reload();
  }
}

void MonochromeImage::reload() {
  QString path = source_;
  if (path.startsWith(QLatin1String("qrc:"))) {
    path = path.mid(3);
  }
  const QImage image(path);
  grey_ = image.isNull() ? QImage() : grey_image(image, dark_);
  emit changed();
  update();
}

void MonochromeImage::paint(QPainter* painter) {
  if (grey_.isNull()) {
    return;
  }
  const QSizeF fitted = QSizeF(grey_.size()).scaled(size(), Qt::KeepAspectRatio);
  const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                      fitted);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawImage(target, grey_);
}

} // namespace client::kit

#include "moc_remote_icons.cpp"
#include "remote_icons.moc"
