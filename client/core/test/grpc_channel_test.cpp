// The channel against an in-process TLS gRPC server on loopback: pinning, the device token,
// request failures and loss reports, the client-side open limit, and a call through the relay
// tunnel.
#include <atomic>
#include <mutex>
#include <thread>

#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "client/core/grpc_channel.h"
#include "client/core/services.h"
#include "client/core/test/fake_server.h"
#include "client/core/test/qt_app.h"

namespace client::core {
namespace {

using test::FakeServer;

QCoro::Task<Result<QString>> pairAndList(GrpcChannel& channel, QString token) {
  auto pairing = PairingService::create(channel);
  if (!pairing) {
    co_return std::unexpected(pairing.error());
  }
  auto task = (*pairing)->pair(std::move(token), defaultDeviceName());
  auto device = co_await task;
  if (!device) {
    co_return std::unexpected(device.error());
  }
  channel.setDeviceToken(*device);
  auto registry = RegistryService::create(channel);
  auto listTask = (*registry)->listAgents();
  auto agents = co_await listTask;
  if (!agents) {
    co_return std::unexpected(agents.error());
  }
  co_return *device;
}

TEST(GrpcChannel, PinnedPairingSendsNoTokenThenTheDeviceToken) {
  FakeServer server;
  GrpcChannel channel;
  // The pin as a user might write it: upper case with colons.
  QString pin;
  for (int i = 0; i < server.fingerprint_.size(); i += 2) {
    pin += (i ? QStringLiteral(":") : QString()) + server.fingerprint_.mid(i, 2).toUpper();
  }
  QCoro::waitFor(channel.connect(server.config(pin)));
  auto device = QCoro::waitFor(pairAndList(channel, QStringLiteral("good")));
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_EQ(*device, "device-1");
  EXPECT_EQ(server.authorizations(), (std::vector<std::string>{"<none>", "Bearer device-1"}));
}

TEST(GrpcChannel, FailuresAreConvertedAndOnlyLossesReported) {
  FakeServer server;
  GrpcChannel channel;
  int reports = 0;
  channel.setOnConnectionLost([&](GrpcRequestException) -> QCoro::Task<void> {
    ++reports;
    co_return;
  });
  // A wrong pin never reaches the server: status 14, shown as a lost connection.
  QCoro::waitFor(channel.connect(server.config(QString(64, u'0'))));
  auto wrong = QCoro::waitFor(pairAndList(channel, QStringLiteral("good")));
  ASSERT_FALSE(wrong);
  ASSERT_TRUE(wrong.error().request());
  EXPECT_EQ(wrong.error().request()->grpcError().code, 14);
  EXPECT_EQ(wrong.error().text(), kConnectionLostText);
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(server.authorizations().empty());

  // The right pin and a refused pairing token: converted, not a loss.
  QCoro::waitFor(channel.connect(server.config()));
  auto refused = QCoro::waitFor(pairAndList(channel, QStringLiteral("bad")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid pairing token");
  EXPECT_EQ(refused.error().request()->grpcError().code, 16);
  EXPECT_EQ(reports, 1);
}

TEST(GrpcChannel, WrappersNeedAClientChannel) {
  GrpcChannel channel;
  auto registry = RegistryService::create(channel);
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().kind(), CoreError::Kind::State);
  EXPECT_EQ(registry.error().text(), "gRPC channel not connected");
}

TEST(GrpcChannel, OpenSessionGivesUpOnTheClientClock) {
  FakeServer server;
  GrpcChannel channel;
  int reports = 0;
  channel.setOnConnectionLost([&](GrpcRequestException) -> QCoro::Task<void> {
    ++reports;
    co_return;
  });
  QCoro::waitFor(channel.connect(server.config()));
  auto sessions = SessionService::create(channel);
  ASSERT_TRUE(sessions);
  (*sessions)->setOpenLimit(std::chrono::milliseconds(300));
  auto opened = QCoro::waitFor((*sessions)->openSession(QStringLiteral("s1")));
  ASSERT_FALSE(opened);
  ASSERT_TRUE(opened.error().request());
  const auto& e = *opened.error().request();
  EXPECT_EQ(e.grpcError().code, 4);
  EXPECT_EQ(e.grpcError().message,
            "Timed out opening session. The agent resume request did not finish.");
  EXPECT_EQ(e.message(), kConnectionLostText);
  EXPECT_EQ(reports, 0); // raised by the wrapper, not reported
}

// A relay of the test's own: accepts /v1/connect/{host id} and bridges each WebSocket to a TCP
// connection to the server.
class BridgingRelay : public QObject {
public:
  explicit BridgingRelay(quint16 serverPort)
      : ws_(QStringLiteral("relay"), QWebSocketServer::NonSecureMode), serverPort_(serverPort) {
    ws_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&ws_, &QWebSocketServer::newConnection, this, [this] {
      auto* peer = ws_.nextPendingConnection();
      paths.push_back(peer->requestUrl().path());
      auto* tcp = new QTcpSocket(peer);
      tcp->connectToHost(QHostAddress::LocalHost, serverPort_);
      QObject::connect(peer, &QWebSocket::binaryMessageReceived, tcp,
                       [tcp](const QByteArray& b) { tcp->write(b); });
      QObject::connect(tcp, &QTcpSocket::readyRead, peer, [tcp, peer] {
        peer->sendTextMessage(QStringLiteral("noise")); // dropped by the bridge
        peer->sendBinaryMessage(tcp->readAll());
      });
      QObject::connect(peer, &QWebSocket::disconnected, peer, &QObject::deleteLater);
    });
  }
  QString url() const { return QStringLiteral("ws://127.0.0.1:%1/base//").arg(ws_.serverPort()); }
  std::vector<QString> paths;

private:
  QWebSocketServer ws_;
  quint16 serverPort_;
};

TEST(TunnelBridge, TargetKeepsThePathAndRefusesOtherSchemes) {
  auto t = TunnelBridge::connectTarget(QStringLiteral(" WS://relay.test:9/a/b/// "),
                                       QStringLiteral("host-1"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->toString(), "ws://relay.test:9/a/b/v1/connect/host-1");
  auto bare =
      TunnelBridge::connectTarget(QStringLiteral("wss://relay.test?x=1"), QStringLiteral("h"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->toString(), "wss://relay.test/v1/connect/h?x=1");
  auto bad = TunnelBridge::connectTarget(QStringLiteral("https://relay.test"), QStringLiteral("h"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Relay URL must be ws:// or wss://: https://relay.test");
}

TEST(TunnelBridge, UnreachableServerIsCalledThroughTheRelay) {
  FakeServer server;
  BridgingRelay relay(static_cast<quint16>(server.port_));
  // A port nobody listens on stands for the server's unreachable direct address.
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  const quint16 deadPort = closed.serverPort();
  closed.close();

  GrpcChannel channel(GrpcChannel::Options{.directConnectTimeout = std::chrono::milliseconds(300)});
  auto config = server.config();
  config.port = deadPort;
  config.relayUrl = relay.url();
  config.relayHostId = QStringLiteral("host-1");
  QCoro::waitFor(channel.connect(config));
  ASSERT_NE(channel.tunnel(), nullptr);
  auto device = QCoro::waitFor(pairAndList(channel, QStringLiteral("good")));
  ASSERT_TRUE(device) << device.error().to_string();
  ASSERT_FALSE(relay.paths.empty());
  EXPECT_EQ(relay.paths.front(), "/base/v1/connect/host-1");

  // Reachable directly: no tunnel.
  config.port = server.port_;
  QCoro::waitFor(channel.connect(config));
  EXPECT_EQ(channel.tunnel(), nullptr);
  QCoro::waitFor(channel.disconnect());
  EXPECT_FALSE(channel.hasClientChannel());
}

} // namespace
} // namespace client::core
