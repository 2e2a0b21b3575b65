// An update feed on loopback for the tests of the updater and of the window's "Updates" group.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace client::desktop {

// Answers every request on loopback with one fixed HTTP response and counts the requests.
class FeedServer {
public:
  explicit FeedServer(QByteArray status, QByteArray body)
      : status_(std::move(status)), body_(std::move(body)) {
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (auto* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          buffer_ += socket->readAll();
          if (!buffer_.contains("\r\n\r\n")) {
            return;
          }
          ++requests;
          buffer_.clear();
          socket->write("HTTP/1.1 " + status_ + "\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + QByteArray::number(body_.size()) +
                        "\r\nConnection: close\r\n\r\n" + body_);
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    server_.listen(QHostAddress::LocalHost);
  }
  [[nodiscard]] QString url() const {
    return QStringLiteral("http://127.0.0.1:%1/feed.json").arg(server_.serverPort());
  }
  // What the next requests get.
  void answer(QByteArray status, QByteArray body) {
    status_ = std::move(status);
    body_ = std::move(body);
  }
  int requests = 0;

private:
  QTcpServer server_;
  QByteArray status_;
  QByteArray body_;
  QByteArray buffer_;
};

} // namespace client::desktop
