// The channel against an in-process TLS gRPC server on loopback: pinning, the device token,
// request failures and loss reports, the client-side open limit, and a call through the relay
// tunnel.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <QEventLoop>
#include <QPointer>
#include <QTcpServer>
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
using test::pumpUntil;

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
  // A wrong pin never reaches the server: status 14, a loss that says which certificate it was.
  QCoro::waitFor(channel.connect(server.config(QString(64, u'0'))));
  auto wrong = QCoro::waitFor(pairAndList(channel, QStringLiteral("good")));
  ASSERT_FALSE(wrong);
  ASSERT_TRUE(wrong.error().request());
  EXPECT_EQ(wrong.error().request()->grpcError().code, 14);
  EXPECT_TRUE(wrong.error().request()->isConnectionLost());
  EXPECT_EQ(wrong.error().text(),
            certificateMismatchText(QStringLiteral("127.0.0.1:%1").arg(server.port_)));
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

// A state watch's reports may still be queued when the channel connects again; the old
// connection's "ready" followed by the new one's "idle" is no loss.
TEST(GrpcChannel, ConnectingAgainIsNoLoss) {
  FakeServer server;
  GrpcChannel channel;
  int losses = 0;
  channel.setOnConnectionLost([&](GrpcRequestException) -> QCoro::Task<void> {
    ++losses;
    co_return;
  });
  // The Qt loop does not run until the end, so every watch's reports stay queued.
  auto first = channel.connect(server.config());
  ASSERT_TRUE(first.isReady());
  auto client = channel.clientChannel();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->channel->WaitForConnected(std::chrono::system_clock::now() +
                                                std::chrono::seconds(30)));
  // A call's round trip lets the first watch report "ready" before it is stopped.
  grpc::ClientContext ctx;
  rpb::ListResponse listed;
  ASSERT_TRUE(rpb::RegistryService::NewStub(client->channel)->List(&ctx, {}, &listed).ok());
  // The second watch reports its untouched channel's "idle" before the third connect stops it.
  auto second = channel.connect(server.config());
  auto third = channel.connect(server.config());
  ASSERT_TRUE(second.isReady() && third.isReady());
  // The call's reply comes after every report queued before it.
  auto device = QCoro::waitFor(pairAndList(channel, QStringLiteral("good")));
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_EQ(losses, 0);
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
// With `garbage` set it answers the client's first bytes with bytes that are no TLS instead.
class BridgingRelay : public QObject {
public:
  explicit BridgingRelay(quint16 serverPort)
      : ws_(QStringLiteral("relay"), QWebSocketServer::NonSecureMode), serverPort_(serverPort) {
    ws_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&ws_, &QWebSocketServer::newConnection, this, [this] {
      auto* peer = ws_.nextPendingConnection();
      paths.push_back(peer->requestUrl().path());
      peers.emplace_back(peer);
      if (garbage) {
        QObject::connect(peer, &QWebSocket::binaryMessageReceived, peer,
                         [peer] { peer->sendBinaryMessage(QByteArray(64, '\x7f')); });
        QObject::connect(peer, &QWebSocket::disconnected, peer, &QObject::deleteLater);
        return;
      }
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
  // Ends every tunnelled connection from the relay's side.
  void dropAll() {
    for (auto& peer : peers) {
      if (peer) {
        peer->close();
      }
    }
  }
  std::vector<QString> paths;
  std::vector<QPointer<QWebSocket>> peers;
  bool garbage = false;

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

// A dead port of this machine: stands for a server that cannot be reached directly.
quint16 deadPort() {
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  const quint16 port = closed.serverPort();
  closed.close();
  return port;
}

struct ThroughRelay : ::testing::Test {
  void SetUp() override {
    channel.setOnConnectionLost([this](GrpcRequestException) -> QCoro::Task<void> {
      ++reports;
      co_return;
    });
  }
  void connect() {
    auto config = server.config();
    config.port = deadPort();
    config.relayUrl = relay.url();
    config.relayHostId = QStringLiteral("host-1");
    QCoro::waitFor(channel.connect(config));
    ASSERT_NE(channel.tunnel(), nullptr);
  }
  FakeServer server;
  BridgingRelay relay{static_cast<quint16>(server.port_)};
  GrpcChannel channel{GrpcChannel::Options{.directConnectTimeout = std::chrono::milliseconds(300)}};
  int reports = 0;
};

TEST_F(ThroughRelay, ARelayThatEndsTheConnectionMidCallIsALostConnection) {
  connect();
  auto registry = std::move(*RegistryService::create(channel));
  ASSERT_TRUE(QCoro::waitFor(registry->listAgents())); // the tunnel carries a call end to end
  server.listDelay = std::chrono::milliseconds(20'000);
  std::optional<Result<AgentListing>> slow;
  auto call = [&]() -> QCoro::Task<void> {
    auto task = registry->listAgents();
    slow = co_await task;
  };
  call();
  ASSERT_TRUE(pumpUntil([&] { return server.authorizations().size() == 2; }));
  relay.dropAll();
  ASSERT_TRUE(pumpUntil([&] { return slow.has_value(); }));
  ASSERT_FALSE(*slow);
  EXPECT_EQ(slow->error().text(), kConnectionLostText);
  EXPECT_GE(reports, 1);
  EXPECT_TRUE(pumpUntil([&] { return channel.tunnel()->linkCount() == 0; }))
      << "the link of the ended connection is gone";
  server.listDelay = std::chrono::milliseconds(0);
}

TEST_F(ThroughRelay, BytesThatAreNoTlsFailTheCall) {
  relay.garbage = true;
  connect();
  auto r = QCoro::waitFor((*RegistryService::create(channel))->listAgents());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().request()->grpcError().code, 14);
  EXPECT_TRUE(server.authorizations().empty());
}

TEST(TunnelBridge, UnreachableRelayAndClose) {
  auto bridge =
      TunnelBridge::start(QStringLiteral("ws://127.0.0.1:%1").arg(deadPort()), QStringLiteral("h"));
  ASSERT_TRUE(bridge);
  // The relay cannot be reached: the accepted connection is closed.
  QTcpSocket client;
  bool closed = false;
  QObject::connect(&client, &QTcpSocket::disconnected, [&] { closed = true; });
  client.connectToHost(QHostAddress::LocalHost, (*bridge)->port());
  ASSERT_TRUE(pumpUntil([&] { return closed; }));
  EXPECT_TRUE(pumpUntil([&] { return (*bridge)->linkCount() == 0; }));

  const quint16 port = (*bridge)->port();
  (*bridge)->close();
  (*bridge)->close(); // twice is harmless
  EXPECT_TRUE((*bridge)->isClosed());
  QTcpSocket late;
  late.connectToHost(QHostAddress::LocalHost, port);
  EXPECT_FALSE(late.waitForConnected(1000)) << "a closed bridge takes no connection";
}

} // namespace
} // namespace client::core
