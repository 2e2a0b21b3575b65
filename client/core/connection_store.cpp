#include "client/core/connection_store.h"

#include <QPointer>
#include <qcoro/qcorotimer.h>

#include "client/core/grpc_request.h"

namespace client::core {

ConnectionStore::ConnectionStore(std::shared_ptr<ConnectionHistoryService> history,
                                 std::shared_ptr<ConnectionScopeOps> scopes, QObject* parent)
    : ConnectionStore(std::move(history), std::move(scopes), Options{}, parent) {}

ConnectionStore::ConnectionStore(std::shared_ptr<ConnectionHistoryService> history,
                                 std::shared_ptr<ConnectionScopeOps> scopes, Options options,
                                 QObject* parent)
    : QObject(parent), historyService_(std::move(history)), scopes_(std::move(scopes)),
      options_(std::move(options)) {}

void ConnectionStore::setError(std::optional<QString> error) {
  if (error_ != error) {
    error_ = std::move(error);
    emit errorChanged();
  }
}

void ConnectionStore::setConnecting(bool on) {
  if (connecting_ != on) {
    connecting_ = on;
    emit connectingChanged();
  }
}

void ConnectionStore::setBootstrapping(bool on) {
  if (bootstrapping_ != on) {
    bootstrapping_ = on;
    emit bootstrappingChanged();
  }
}

void ConnectionStore::setConnected(bool on) {
  if (connected_ != on) {
    connected_ = on;
    emit connectedChanged();
  }
}

void ConnectionStore::setActiveServer(std::optional<ActiveServer> server) {
  const bool changed = server.has_value() != activeServer_.has_value() ||
                       (server && (server->pairingUrl != activeServer_->pairingUrl ||
                                   !(server->link == activeServer_->link)));
  activeServer_ = std::move(server);
  if (changed) {
    emit activeServerChanged();
  }
}

void ConnectionStore::setReconnecting(bool on) {
  if (reconnecting_ != on) {
    reconnecting_ = on;
    emit reconnectingChanged();
  }
}

QCoro::Task<Result<QString>> ConnectionStore::openAndMarkConnected(ServerConnectionConfig config) {
  QPointer<ConnectionStore> self(this);
  auto task = scopes_->openConnectionScope(std::move(config));
  auto token = co_await task;
  if (token && self) {
    self->setConnected(true);
  }
  co_return token;
}

QCoro::Task<void> ConnectionStore::onConnectFailure(GrpcRequestException failure,
                                                    bool hadDeviceToken) {
  QPointer<ConnectionStore> self(this);
  auto task = scopes_->closeConnectionScope();
  co_await task;
  if (!self) {
    co_return;
  }
  setConnected(false);
  setActiveServer(std::nullopt);
  if (hadDeviceToken && failure.grpcError().code == 16) {
    setError(kUnpairedText);
    dropEntryOnFailure_ = true;
  }
}

QCoro::Task<Result<std::optional<QString>>>
ConnectionStore::connectWithConfig(ServerConnectionConfig config) {
  dropEntryOnFailure_ = false;
  QPointer<ConnectionStore> self(this);
  const bool hadDeviceToken = config.hasDeviceToken();
  auto request = [this, config]() { return openAndMarkConnected(config); };
  auto setErr = [self](std::optional<QString> e) {
    if (self) {
      self->setError(std::move(e));
    }
  };
  RunGrpcRequestOptions options{
      .setLoading =
          [self](bool on) {
            if (self) {
              self->setConnecting(on);
            }
          },
      .onGrpcError = [self, hadDeviceToken](const GrpcRequestException& e) -> QCoro::Task<void> {
        if (self) {
          return self->onConnectFailure(e, hadDeviceToken);
        }
        return []() -> QCoro::Task<void> { co_return; }();
      },
  };
  auto task = runGrpcRequest<QString>(request, setErr, options);
  co_return co_await task;
}

QCoro::Task<Done> ConnectionStore::connect(PairingLink link, QString pairingUrl) {
  QPointer<ConnectionStore> self(this);
  auto findTask = historyService_->findByLink(link);
  auto remembered = co_await findTask;
  if (!remembered) {
    co_return std::unexpected(remembered.error());
  }
  std::optional<QString> deviceToken =
      *remembered ? (*remembered)->deviceToken : std::optional<QString>();
  auto connectTask = connectWithConfig(ServerConnectionConfig::paired(link, deviceToken));
  auto token = co_await connectTask;
  if (!self) {
    co_return Done{};
  }
  if (!token) {
    co_return std::unexpected(token.error());
  }
  if (!*token) {
    co_return Done{};
  }
  setActiveServer(ActiveServer{pairingUrl, link});
  auto saveTask = historyService_->saveSuccessfulConnection(link, **token, pairingUrl);
  auto saved = co_await saveTask;
  if (!saved) {
    co_return saved;
  }
  auto reloadTask = loadConnectionHistory();
  co_return co_await reloadTask;
}

QCoro::Task<Done> ConnectionStore::connectHistory(ConnectionHistoryEntry entry) {
  QPointer<ConnectionStore> self(this);
  auto connectTask = connectWithConfig(entry.toConfig());
  auto token = co_await connectTask;
  if (!self) {
    co_return Done{};
  }
  if (!token) {
    co_return std::unexpected(token.error());
  }
  if (!*token) {
    if (!dropEntryOnFailure_) {
      co_return Done{};
    }
    auto removeTask = historyService_->remove(entry.id);
    auto removed = co_await removeTask;
    if (!removed) {
      co_return removed;
    }
    auto reloadTask = loadConnectionHistory();
    co_return co_await reloadTask;
  }
  setActiveServer(ActiveServer{entry.pairingUrl, entry.pairingLink()});
  auto saveTask = historyService_->saveEntry(entry.copyWith(**token, std::nullopt));
  auto saved = co_await saveTask;
  if (!saved) {
    co_return saved;
  }
  auto reloadTask = loadConnectionHistory();
  co_return co_await reloadTask;
}

QCoro::Task<Done> ConnectionStore::restoreLastConnection() {
  if (restoreAttempted_ || connected_ || connecting_) {
    co_return Done{};
  }
  restoreAttempted_ = true;
  QPointer<ConnectionStore> self(this);
  auto reloadTask = loadConnectionHistory();
  auto reloaded = co_await reloadTask;
  if (!reloaded) {
    co_return reloaded;
  }
  auto lastTask = historyService_->lastConnection();
  auto last = co_await lastTask;
  if (!self) {
    co_return Done{};
  }
  if (!last) {
    co_return std::unexpected(last.error());
  }
  if (!*last) {
    co_return Done{};
  }
  auto connectTask = connectHistory(std::move(**last));
  co_return co_await connectTask;
}

QCoro::Task<void> ConnectionStore::disconnect() {
  restoreAttempted_ = true;
  QPointer<ConnectionStore> self(this);
  auto task = scopes_->closeConnectionScope();
  co_await task;
  if (self) {
    setConnected(false);
    setActiveServer(std::nullopt);
  }
}

QCoro::Task<Done> ConnectionStore::loadConnectionHistory() {
  QPointer<ConnectionStore> self(this);
  auto task = historyService_->load();
  auto loaded = co_await task;
  if (!loaded) {
    co_return std::unexpected(loaded.error());
  }
  if (self) {
    history_ = std::move(*loaded);
    emit historyChanged();
  }
  co_return Done{};
}

QCoro::Task<Done> ConnectionStore::removeHistoryEntry(QString id) {
  auto task = historyService_->remove(std::move(id));
  auto removed = co_await task;
  if (!removed) {
    co_return removed;
  }
  auto reloadTask = loadConnectionHistory();
  co_return co_await reloadTask;
}

QCoro::Task<Done> ConnectionStore::handleConnectionLost(GrpcRequestException failure) {
  if (!connected_ || reconnecting_) {
    co_return Done{};
  }
  QPointer<ConnectionStore> self(this);
  setReconnecting(true);
  setError(std::nullopt);
  const auto delays = options_.reconnectDelays;
  for (const auto delay : delays) {
    co_await QCoro::sleepFor(delay);
    if (!self) {
      co_return Done{};
    }
    if (!connected_) {
      setReconnecting(false);
      co_return Done{};
    }
    auto probeTask = scopes_->probeConnectionScope();
    auto probe = co_await probeTask;
    if (!self) {
      co_return Done{};
    }
    if (probe) {
      setError(std::nullopt);
      ++reconnectGeneration_;
      emit reconnectGenerationChanged();
      setReconnecting(false);
      co_return Done{};
    }
    if (probe.error().request()) {
      continue;
    }
    setReconnecting(false);
    if (probe.error().kind() == CoreError::Kind::State) {
      co_return Done{};
    }
    co_return probe;
  }
  setReconnecting(false);
  setError(failure.message());
  setConnected(false);
  setActiveServer(std::nullopt);
  auto closeTask = scopes_->closeConnectionScope();
  co_await closeTask;
  co_return Done{};
}

void ConnectionStore::offerLink(const QString& text) {
  auto link = PairingLink::parse(text);
  if (!link) {
    setError(link.error().text());
    return;
  }
  pendingLink_ = ActiveServer{text.trimmed(), std::move(*link)};
  emit pendingLinkChanged();
}

QCoro::Task<Done> ConnectionStore::confirmPendingLink() {
  if (!pendingLink_) {
    co_return Done{};
  }
  ActiveServer pending = std::move(*pendingLink_);
  pendingLink_.reset();
  emit pendingLinkChanged();
  auto task = connect(pending.link, pending.pairingUrl);
  co_return co_await task;
}

void ConnectionStore::dismissPendingLink() {
  if (pendingLink_) {
    pendingLink_.reset();
    emit pendingLinkChanged();
  }
}

} // namespace client::core
