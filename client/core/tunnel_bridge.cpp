#include "client/core/tunnel_bridge.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QWebSocket>

namespace client::core {

Result<QUrl> TunnelBridge::connectTarget(const QString& relayUrl, const QString& hostId) {
  QString trimmed = relayUrl.trimmed();
  while (trimmed.endsWith(u'/')) {
    trimmed.chop(1);
  }
  QUrl url(trimmed);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != u"ws" && scheme != u"wss")) {
    return std::unexpected(
        CoreError::format(QStringLiteral("Relay URL must be ws:// or wss://: ") + relayUrl));
  }
  url.setScheme(scheme);
  url.setPath(url.path() + QStringLiteral("/v1/connect/") + hostId, QUrl::DecodedMode);
  return url;
}

Result<std::unique_ptr<TunnelBridge>> TunnelBridge::start(const QString& relayUrl,
                                                          const QString& hostId) {
  auto target = connectTarget(relayUrl, hostId);
  if (!target) {
    return std::unexpected(target.error());
  }
  std::unique_ptr<TunnelBridge> bridge(new TunnelBridge(*target));
  if (!bridge->listener_.listen(QHostAddress::LocalHost, 0)) {
    return std::unexpected(CoreError(CoreError::Kind::Io, bridge->listener_.errorString()));
  }
  QObject::connect(&bridge->listener_, &QTcpServer::newConnection, bridge.get(),
                   [b = bridge.get()] {
                     while (auto* socket = b->listener_.nextPendingConnection()) {
                       b->onAccept(socket);
                     }
                   });
  return bridge;
}

TunnelBridge::TunnelBridge(QUrl target) : target_(std::move(target)) {}

TunnelBridge::~TunnelBridge() {
  close();
}

quint16 TunnelBridge::port() const {
  return listener_.serverPort();
}

void TunnelBridge::onAccept(QTcpSocket* socket) {
  if (closed_) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  auto* link = new TunnelLink(socket, target_, this);
  links_.insert(link);
  QObject::connect(link, &TunnelLink::finished, this, [this, link] {
    links_.erase(link);
    link->deleteLater();
  });
  link->run();
}

void TunnelBridge::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  listener_.close();
  const auto snapshot = links_;
  links_.clear();
  for (auto* link : snapshot) {
    link->stop();
    link->deleteLater();
  }
}

TunnelLink::TunnelLink(QTcpSocket* socket, const QUrl& target, QObject* parent)
    : QObject(parent), socket_(socket), target_(target) {
  socket->setParent(this);
}

void TunnelLink::run() {
  webSocket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  QObject::connect(webSocket_, &QWebSocket::connected, this, [this] {
    if (done_) {
      webSocket_->close();
      return;
    }
    open_ = true;
    // Bytes the client sent while the relay connection opened wait in the socket's buffer.
    if (socket_ && socket_->bytesAvailable() > 0) {
      webSocket_->sendBinaryMessage(socket_->readAll());
    }
  });
  QObject::connect(webSocket_, &QWebSocket::binaryMessageReceived, this,
                   [this](const QByteArray& bytes) {
                     if (!done_ && socket_) {
                       socket_->write(bytes);
                     }
                   });
  // Text frames carry nothing of the tunnelled stream: dropped.
  QObject::connect(webSocket_, &QWebSocket::disconnected, this, [this] { finish(); });
  QObject::connect(webSocket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this] { finish(); });
  QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] {
    if (open_ && !done_) {
      webSocket_->sendBinaryMessage(socket_->readAll());
    }
  });
  QObject::connect(socket_, &QTcpSocket::disconnected, this, [this] { finish(); });
  QObject::connect(socket_, &QTcpSocket::errorOccurred, this, [this] { finish(); });
  webSocket_->open(target_);
}

void TunnelLink::stop() {
  if (done_) {
    return;
  }
  done_ = true;
  if (webSocket_) {
    webSocket_->abort();
  }
  if (socket_) {
    socket_->abort();
  }
}

void TunnelLink::finish() {
  if (done_) {
    return;
  }
  done_ = true;
  if (webSocket_) {
    webSocket_->close();
  }
  if (socket_) {
    socket_->abort();
  }
  emit finished();
}

} // namespace client::core
#include "moc_tunnel_bridge.cpp"
