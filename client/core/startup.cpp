#include "client/core/startup.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>

namespace client::core {

namespace {

// A folder only this user can enter: ours, no rights for anyone else, and not a link to
// somewhere else.
bool isPrivateFolder(const QString& path) {
  struct stat st {};
  if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0) {
    return false;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

} // namespace

std::optional<QString> linkSocketFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (isPrivateFolder(runtime)) {
    return runtime;
  }
  // Made by us with no rights for others; one that somebody else made first is not used.
  const QString own = QDir::tempPath() + QStringLiteral("/varo-runtime-%1").arg(::getuid());
  ::mkdir(QFile::encodeName(own).constData(), 0700);
  if (isPrivateFolder(own)) {
    return own;
  }
  return std::nullopt;
}

bool peerIsThisUser(qintptr socketDescriptor) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return false;
  }
  return cred.uid == ::getuid();
}

QCoro::Task<bool> connectBundledDesktopServer(ConnectionStore& store,
                                              DesktopServerService* sidecar) {
  if (!sidecar || sidecar->bundledStartDisabled()) {
    co_return false;
  }
  auto task = connectOwnServer(store, *sidecar);
  co_return co_await task;
}

QCoro::Task<bool> connectOwnServer(ConnectionStore& store, DesktopServerService& sidecar) {
  if (!sidecar.isSupported()) {
    co_return false;
  }
  QPointer<ConnectionStore> guard(&store);
  store.setConnecting(true);
  auto startTask = sidecar.start();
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

namespace {

QCoro::Task<std::optional<ActiveServer>> restartOwnServer(QPointer<DesktopServerService> sidecar,
                                                          ActiveServer lost) {
  // Only the server this client started, once it has ended: a start still held is running.
  if (!sidecar || sidecar->hasStart() || sidecar->bundledStartDisabled() ||
      !sidecar->serves(lost.link)) {
    co_return std::nullopt;
  }
  auto task = sidecar->start();
  auto launch = co_await task;
  if (!launch || !*launch) {
    co_return std::nullopt;
  }
  co_return ActiveServer{(*launch)->pairingUrl, (*launch)->connectLink()};
}

} // namespace

void keepOwnServer(ConnectionStore& store, DesktopServerService& sidecar) {
  store.setReplacement([sidecar = QPointer<DesktopServerService>(&sidecar)](ActiveServer lost) {
    return restartOwnServer(sidecar, std::move(lost));
  });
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
      if (!peerIsThisUser(socket->socketDescriptor())) {
        // Another local user's process: its links could steer this user to any server.
        socket->abort();
        socket->deleteLater();
        continue;
      }
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, this,
                       [this, socket, told = false]() mutable {
                         // Only a launch that forwards writes; the probe of one that merely looks
                         // stays silent.
                         if (!std::exchange(told, true)) {
                           emit contacted();
                         }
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

QString DeepLinkService::defaultServerName() {
  const auto folder = linkSocketFolder();
  return folder ? *folder + QStringLiteral("/varo-links") : QString();
}

bool DeepLinkService::forwardToRunningInstance(const QStringList& links,
                                               const QString& serverName) {
  if (serverName.isEmpty()) {
    return false;
  }
  QLocalSocket socket;
  socket.connectToServer(serverName);
  if (!socket.waitForConnected(1000)) {
    return false;
  }
  socket.write("\n"); // even a launch without links reaches the running instance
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
  if (serverName_.isEmpty()) {
    return false; // no private place for the socket: each instance keeps its own links
  }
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

} // namespace client::core
#include "moc_startup.cpp"
