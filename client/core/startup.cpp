#include "client/core/startup.h"

#include <QLocalSocket>
#include <QPointer>

namespace client::core {

QCoro::Task<bool> connectBundledDesktopServer(ConnectionStore& store,
                                              DesktopServerService* sidecar) {
  if (!sidecar || !sidecar->isSupported() || sidecar->bundledStartDisabled()) {
    co_return false;
  }
  QPointer<ConnectionStore> guard(&store);
  store.setConnecting(true);
  auto startTask = sidecar->start();
  auto launch = co_await startTask;
  if (!guard) {
    co_return false;
  }
  bool connected = false;
  if (!launch) {
    store.setError(launch.error().text());
  } else if (*launch) {
    auto connectTask = store.connect((*launch)->connectLink(), (*launch)->pairingUrl);
    auto done = co_await connectTask;
    if (!guard) {
      co_return false;
    }
    if (!done) {
      store.setError(done.error().text());
    } else {
      connected = store.connected();
    }
  }
  if (!store.connected()) {
    store.setConnecting(false);
  }
  co_return connected;
}

QCoro::Task<Done> bootstrapConnection(ConnectionStore& store, DesktopServerService* sidecar) {
  QPointer<ConnectionStore> guard(&store);
  Done result;
  auto loadTask = store.loadConnectionHistory();
  auto loaded = co_await loadTask;
  if (!loaded) {
    result = loaded;
  } else if (guard) {
    auto sidecarTask = connectBundledDesktopServer(store, sidecar);
    const bool viaSidecar = co_await sidecarTask;
    if (!viaSidecar && guard) {
      auto restoreTask = store.restoreLastConnection();
      result = co_await restoreTask;
    }
  }
  if (guard) {
    store.setBootstrapping(false);
  }
  co_return result;
}

void routeDeepLinks(DeepLinkService& links, ConnectionStore& store) {
  QObject::connect(&links, &DeepLinkService::linkReceived, &store, &ConnectionStore::offerLink);
}

bool startDeepLinks(DeepLinkService& links, ConnectionStore& store, const QStringList& arguments) {
  const QStringList own = DeepLinkService::linksFromArguments(arguments);
  if (!links.listen()) {
    if (DeepLinkService::forwardToRunningInstance(own, links.serverName())) {
      return false;
    }
    // The running instance did not take them: this one handles its links itself.
  }
  routeDeepLinks(links, store);
  for (const auto& link : own) {
    links.deliver(link);
  }
  return true;
}

DeepLinkService::DeepLinkService(QString serverName, QObject* parent)
    : QObject(parent), serverName_(std::move(serverName)) {
  // Only this user may hand links to this user's client.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (auto* socket = server_.nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        while (socket->canReadLine()) {
          const QString line = QString::fromUtf8(socket->readLine()).trimmed();
          if (!line.isEmpty()) {
            emit linkReceived(line);
          }
        }
      });
    }
  });
}

DeepLinkService::~DeepLinkService() {
  dispose();
}

QString DeepLinkService::defaultServerName() {
  return QStringLiteral("varo-links-%1").arg(qEnvironmentVariable("USER", QStringLiteral("user")));
}

bool DeepLinkService::forwardToRunningInstance(const QStringList& links,
                                               const QString& serverName) {
  QLocalSocket socket;
  socket.connectToServer(serverName);
  if (!socket.waitForConnected(1000)) {
    return false;
  }
  for (const auto& link : links) {
    socket.write(link.toUtf8() + '\n');
  }
  socket.flush();
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return true;
}

QStringList DeepLinkService::linksFromArguments(const QStringList& arguments) {
  QStringList links;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (arguments[i].startsWith(QStringLiteral("varo:"), Qt::CaseInsensitive)) {
      links << arguments[i];
    }
  }
  return links;
}

bool DeepLinkService::listen() {
  // Asked first: with access options the server replaces an existing socket file silently.
  QLocalSocket probe;
  probe.connectToServer(serverName_);
  if (probe.waitForConnected(500)) {
    return false;
  }
  // What is left is a socket of a crashed instance, or nothing.
  QLocalServer::removeServer(serverName_);
  return server_.listen(serverName_);
}

void DeepLinkService::deliver(const QString& link) {
  emit linkReceived(link);
}

void DeepLinkService::dispose() {
  server_.close();
}

} // namespace client::core
