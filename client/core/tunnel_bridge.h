// A loopback port that stands in for a server reached through the relay: every TCP connection
// accepted there gets a WebSocket of its own to the relay's connect endpoint for the host, and
// the bytes are copied both ways unchanged (TLS and gRPC run end to end through it).
//
//   auto bridge = TunnelBridge::start("wss://relay.example/", hostId);   // Result<unique_ptr<..>>
//   connect to 127.0.0.1:(*bridge)->port() ...
//   (*bridge)->close();
#pragma once

#include <memory>
#include <set>

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include "client/core/errors.h"

class QTcpSocket;
class QWebSocket;

namespace client::core {

class TunnelLink;

class TunnelBridge : public QObject {
  Q_OBJECT
public:
  // The relay's connect endpoint for a host: relay address + "/v1/connect/" + host id.
  [[nodiscard]] static Result<QUrl> connectTarget(const QString& relayUrl, const QString& hostId);
  [[nodiscard]] static Result<std::unique_ptr<TunnelBridge>> start(const QString& relayUrl,
                                                                   const QString& hostId);
  ~TunnelBridge() override;

  [[nodiscard]] quint16 port() const;
  [[nodiscard]] const QUrl& target() const { return target_; }
  [[nodiscard]] bool isClosed() const { return closed_; }
  [[nodiscard]] std::size_t linkCount() const { return links_.size(); }
  void close();

private:
  explicit TunnelBridge(QUrl target);
  void onAccept(QTcpSocket* socket);

  QUrl target_;
  QTcpServer listener_;
  std::set<TunnelLink*> links_;
  bool closed_ = false;
};

// One accepted connection and its WebSocket to the relay.
class TunnelLink : public QObject {
  Q_OBJECT
public:
  TunnelLink(QTcpSocket* socket, const QUrl& target, QObject* parent);
  void run();
  void stop(); // the bridge closed

signals:
  void finished();

private:
  void finish();

  QPointer<QTcpSocket> socket_;
  QUrl target_;
  QWebSocket* webSocket_ = nullptr;
  bool open_ = false;
  bool done_ = false;
};

} // namespace client::core
