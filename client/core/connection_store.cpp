/*
 * Tracks one server connection and what screens show of it, changing state through setters that
 * emit only on a real change. A connect runs from an operation through connectWithConfig(), which
 * opens the scope and reports failures, and on success the history is saved and loaded again. A
 * reported loss starts a loop of probes, or of connects to a replacement, that ends with the
 * connection back or the state cleared. Each coroutine holds a QPointer to the store and checks it
 * after an await before touching members, because the store may be destroyed while it is
 * suspended. The request methods wrap these coroutines for views and report through signals.
 */
#include "client/core/connection_store.h"

#include <algorithm>

#include <QPointer>
#include <QUrl>
#include <qcoro/qcorotimer.h>

#include "client/core/grpc_request.h"
#include "client/core/qml_request.h"

namespace client::core {

ConnectionStore::ConnectionStore(std::shared_ptr<ConnectionHistoryService> history,
                                 std::shared_ptr<ConnectionScopeOps> scopes, QObject* parent)
    : ConnectionStore(std::move(history), std::move(scopes), Options{}, parent) {}

ConnectionStore::ConnectionStore(std::shared_ptr<ConnectionHistoryService> history,
                                 std::shared_ptr<ConnectionScopeOps> scopes, Options options,
                                 QObject* parent)
    : QObject(parent), historyService_(std::move(history)), scopes_(std::move(scopes)),
      options_(std::move(options)) {}

// This setter and the ones below store the value before they emit, so a slot that reads the
// property sees the new state. Setting an equal value emits nothing.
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
  // Compared before the move below overwrites the old value. Reading activeServer_-> is valid in
  // the second half: it is reached only when both sides agree on having a value and the new one
  // has one.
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

// Passes the token or the error through unchanged. Marking the store connected here means
// connected_ is already true when connect() goes on to set the active server and save the history.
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
  // The scope is closed before the flags change, so whoever reacts to connectedChanged finds the
  // half-open connection already gone.
  auto task = scopes_->closeConnectionScope();
  co_await task;
  if (!self) {
    co_return;
  }
  setConnected(false);
  setActiveServer(std::nullopt);
  // Code 16 is gRPC's UNAUTHENTICATED. It means a lost pairing only if a device token was
  // presented; a first pairing that is refused with the same code keeps its own error and marks
  // nothing for removal.
  if (hadDeviceToken && failure.grpcError().code == 16) {
    setError(kUnpairedText);
    dropEntryOnFailure_ = true;
  }
}

QCoro::Task<Result<std::optional<QString>>>
ConnectionStore::connectWithConfig(ServerConnectionConfig config) {
  // Clears what an earlier attempt left, so that only this attempt's failure can make
  // connectHistory() delete an entry.
  dropEntryOnFailure_ = false;
  QPointer<ConnectionStore> self(this);
  // Read now because the failure handler runs later and receives only this flag, not the
  // configuration.
  const bool hadDeviceToken = config.hasDeviceToken();
  auto request = [this, config]() { return openAndMarkConnected(config); };
  // A server that could not be reached on the way in is named, with what to check; "lost"
  // belongs to a connection that was up.
  auto setErr = [self, where = QStringLiteral("%1:%2").arg(config.host).arg(config.port)](
                    std::optional<QString> e) {
    if (self) {
      if (e == QLatin1String(kConnectionLostText)) {
        e = unreachableText(where);
      }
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
        // The callback has to return a task even when the store is gone, so an empty coroutine
        // stands in.
        return []() -> QCoro::Task<void> { co_return; }();
      },
  };
  // Callers tell three results apart: an error, a token, and an empty optional, which means the
  // attempt ended without a connection and without an error to pass on.
  auto task = runGrpcRequest<QString>(request, setErr, options);
  co_return co_await task;
}

// Looks up a remembered device token for the link, connects with it, then saves the token that
// came back. Done does not prove a connection: an attempt that yields no token also ends with
// Done, so callers that care must read connected().
QCoro::Task<Done> ConnectionStore::connect(PairingLink link, QString pairingUrl) {
  QPointer<ConnectionStore> self(this);
  // Held here, not through `this`: a save under way finishes even when the store goes meanwhile
  // (the user quit right after connecting), and the history it writes into is still there.
  const auto history = historyService_;
  auto findTask = history->findByLink(link);
  auto remembered = co_await findTask;
  if (!remembered) {
    co_return std::unexpected(remembered.error());
  }
  // A server not seen before has no entry, so the configuration is built without a device token.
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
  auto saveTask = history->saveSuccessfulConnection(link, **token, pairingUrl);
  auto saved = co_await saveTask;
  // A failed save is returned as it is, though the connection stays up. With the store gone there
  // is no list left to reload.
  if (!saved || !self) {
    co_return saved;
  }
  auto reloadTask = loadConnectionHistory();
  co_return co_await reloadTask;
}

// Like connect(), but starts from a remembered entry and can delete it: if the server no longer
// accepts this device, keeping the entry would only repeat the same failure.
QCoro::Task<Done> ConnectionStore::connectHistory(ConnectionHistoryEntry entry) {
  QPointer<ConnectionStore> self(this);
  const auto history = historyService_;
  auto connectTask = connectWithConfig(entry.toConfig());
  auto token = co_await connectTask;
  if (!self) {
    co_return Done{};
  }
  if (!token) {
    co_return std::unexpected(token.error());
  }
  if (!*token) {
    // Set only by onConnectFailure() for a refused device token. Other failures, such as an
    // unreachable server, leave the entry for a later try.
    if (!dropEntryOnFailure_) {
      co_return Done{};
    }
    auto removeTask = history->remove(entry.id);
    auto removed = co_await removeTask;
    if (!removed || !self) {
      co_return removed;
    }
    auto reloadTask = loadConnectionHistory();
    co_return co_await reloadTask;
  }
  setActiveServer(ActiveServer{entry.pairingUrl, entry.pairingLink()});
  // The entry is saved again with the token this connection returned, so the next connect presents
  // the current one.
  auto saveTask = history->saveEntry(entry.copyWith(**token, std::nullopt));
  auto saved = co_await saveTask;
  if (!saved || !self) {
    co_return saved;
  }
  auto reloadTask = loadConnectionHistory();
  co_return co_await reloadTask;
}

// Runs at most once for each store, and not at all if a connection is up or being made. An empty
// history ends with Done.
QCoro::Task<Done> ConnectionStore::restoreLastConnection() {
  if (restoreAttempted_ || connected_ || connecting_) {
    co_return Done{};
  }
  // Set before the first await, so a second call that arrives while this one is suspended returns
  // at once.
  restoreAttempted_ = true;
  QPointer<ConnectionStore> self(this);
  const auto history = historyService_;
  auto reloadTask = loadConnectionHistory();
  auto reloaded = co_await reloadTask;
  if (!reloaded || !self) {
    co_return reloaded;
  }
  auto lastTask = history->lastConnection();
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
  // A disconnect also uses up the automatic restore; otherwise a later restoreLastConnection()
  // could reconnect a user who has just left.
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
  const auto history = historyService_;
  auto task = history->load();
  auto loaded = co_await task;
  if (!loaded) {
    co_return std::unexpected(loaded.error());
  }
  // The list is replaced whole, and historyChanged is emitted on each successful load, even when
  // nothing differs. A failed load keeps the old list.
  if (self) {
    history_ = std::move(*loaded);
    emit historyChanged();
  }
  co_return Done{};
}

QCoro::Task<Done> ConnectionStore::removeHistoryEntry(QString id) {
  QPointer<ConnectionStore> self(this);
  const auto history = historyService_;
  auto task = history->remove(std::move(id));
  auto removed = co_await task;
  if (!removed || !self) {
    co_return removed;
  }
  auto reloadTask = loadConnectionHistory();
  co_return co_await reloadTask;
}

// Waits, then tries, once for each delay. With the default delays the tries start about 0.5, 1.5,
// 3.5 and 7.5 seconds after the loss, plus the time the tries themselves take. Reports that arrive
// while the loop runs, or when nothing is connected, are ignored. Every way out with the store
// alive must clear reconnecting_, or later losses would be ignored too.
QCoro::Task<Done> ConnectionStore::handleConnectionLost(GrpcRequestException failure) {
  if (!connected_ || reconnecting_) {
    co_return Done{};
  }
  QPointer<ConnectionStore> self(this);
  setReconnecting(true);
  setError(std::nullopt);
  // A copy, because the loop is suspended between steps and the store that owns the options may be
  // destroyed meanwhile.
  const auto delays = options_.reconnectDelays;
  for (const auto delay : delays) {
    co_await QCoro::sleepFor(delay);
    if (!self) {
      co_return Done{};
    }
    // A disconnect during the wait ends the loop without an error.
    if (!connected_) {
      setReconnecting(false);
      co_return Done{};
    }
    if (replacement_ && activeServer_) {
      auto replaceTask = replacement_(*activeServer_);
      auto replacement = co_await replaceTask;
      if (!self) {
        co_return Done{};
      }
      if (replacement) {
        // A failed connect leaves the store disconnected with its reason, which ends the loop.
        auto connectTask = connect(replacement->link, replacement->pairingUrl);
        auto connected = co_await connectTask;
        if (!self) {
          co_return Done{};
        }
        // connect() can return Done without a connection, so connected_ is checked as well before
        // the generation is raised.
        if (connected && connected_) {
          ++reconnectGeneration_;
          emit reconnectGenerationChanged();
        }
        setReconnecting(false);
        co_return connected;
      }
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
    // An error that carries a request part counts as the server still being out of reach, so the
    // next delay is tried. Other errors end the loop.
    if (probe.error().request()) {
      continue;
    }
    setReconnecting(false);
    // A state error means that the scope was closed meanwhile, which is no failure to report.
    if (probe.error().kind() == CoreError::Kind::State) {
      co_return Done{};
    }
    co_return probe;
  }
  // Reached when the delays are used up, or at once if the list is empty. The error shown is the
  // original loss, not the last probe's. The state is cleared before the scope closes, so screens
  // don't wait for the close.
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
    emit linkRefused();
    return;
  }
  // Trimmed, so the same link with other surrounding spaces is recognised as a duplicate.
  const QString url = text.trimmed();
  if (std::any_of(pendingLinks_.begin(), pendingLinks_.end(),
                  [&](const PendingLink& p) { return p.server.pairingUrl == url; })) {
    return; // the same link again: the user already has it before them
  }
  // Ids start at 1 and are not reused, so a late confirmation or dismissal cannot hit a newer
  // offer.
  pendingLinks_.push_back({++lastPendingId_, ActiveServer{url, std::move(*link)}});
  emit pendingLinkChanged();
}

QVariantList ConnectionStore::pendingLinksVariant() const {
  QVariantList out;
  for (const auto& p : pendingLinks_) {
    out.push_back(p.toVariant());
  }
  return out;
}

QCoro::Task<Done> ConnectionStore::confirmPendingLink(int id) {
  auto it = std::find_if(pendingLinks_.begin(), pendingLinks_.end(),
                         [id](const PendingLink& p) { return p.id == id; });
  if (it == pendingLinks_.end()) {
    co_return Done{};
  }
  // Moved out before the erase, which invalidates the iterator. The offer leaves the queue before
  // the connect starts, so a second confirmation of the same id finds nothing.
  ActiveServer pending = std::move(it->server);
  pendingLinks_.erase(it);
  emit pendingLinkChanged();
  auto task = connect(pending.link, pending.pairingUrl);
  co_return co_await task;
}

void ConnectionStore::dismissPendingLink(int id) {
  if (std::erase_if(pendingLinks_, [id](const PendingLink& p) { return p.id == id; }) > 0) {
    emit pendingLinkChanged();
  }
}

namespace {

// A relay written as a URL gives its host. A bare name parses as a path without a host, so the
// text itself is returned.
QString relayHostOf(const std::optional<QString>& relay) {
  if (!relay) {
    return {};
  }
  const QUrl url(*relay);
  return url.host().isEmpty() ? *relay : url.host();
}

// The common part of the maps for the active server, history rows and pending links. The
// fingerprint is shortened, and a device token must not be added here, because all three reach the
// views.
QVariantMap serverVariant(const QString& name, const PairingLink& link) {
  return {
      {QStringLiteral("name"), name},
      {QStringLiteral("host"), link.host},
      {QStringLiteral("port"), link.port},
      {QStringLiteral("fingerprint"), shortFingerprint(link.fingerprint)},
      {QStringLiteral("relay"), relayHostOf(link.relay)},
  };
}

// Lets input that fails before any work starts end through the same finished signal as a real
// operation.
QCoro::Task<Done> failedAtOnce(CoreError error) {
  co_return std::unexpected(std::move(error));
}

} // namespace

QVariantMap ConnectionStore::activeServerVariant() const {
  if (!activeServer_) {
    return {};
  }
  QVariantMap out = serverVariant(activeServer_->displayName(), activeServer_->link);
  out.insert(QStringLiteral("pairingUrl"), activeServer_->pairingUrl);
  return out;
}

QString ConnectionStore::activeServerHost() const {
  return activeServer_ ? activeServer_->link.host : QString();
}

QString ConnectionStore::activeServerRelay() const {
  return activeServer_ ? relayHostOf(activeServer_->link.relay) : QString();
}

QString ConnectionStore::activeServerPairingUrl() const {
  return activeServer_ ? activeServer_->pairingUrl : QString();
}

QVariantList ConnectionStore::historyVariant() const {
  QVariantList out;
  for (const auto& e : history_) {
    QVariantMap row = serverVariant(e.displayName(), e.pairingLink());
    row.insert(QStringLiteral("id"), e.id);
    row.insert(QStringLiteral("lastConnectedAt"), e.lastConnectedAt);
    // The key is left out when there is no expiry, so a view must test for it.
    if (e.expiresAt) {
      row.insert(QStringLiteral("expiresAt"), *e.expiresAt);
    }
    out.push_back(row);
  }
  return out;
}

void ConnectionStore::requestConnect(const QString& pairingUrl) {
  VARO_CHECK_THREAD(this);
  auto link = PairingLink::parse(pairingUrl);
  if (!link) {
    setError(link.error().text());
    startRequest(this, &ConnectionStore::connectFinished, failedAtOnce(link.error()));
    return;
  }
  startRequest(this, &ConnectionStore::connectFinished, connect(*link, pairingUrl.trimmed()));
}

void ConnectionStore::requestConnectHistory(const QString& entryId) {
  VARO_CHECK_THREAD(this);
  auto it = std::find_if(history_.begin(), history_.end(),
                         [&](const ConnectionHistoryEntry& e) { return e.id == entryId; });
  if (it == history_.end()) {
    startRequest(this, &ConnectionStore::connectHistoryFinished,
                 failedAtOnce(CoreError::state(QStringLiteral("no such remembered server"))));
    return;
  }
  // connectHistory() takes the entry by value. That copy matters, because the reload at its end
  // replaces history_ and would invalidate a reference into it.
  startRequest(this, &ConnectionStore::connectHistoryFinished, connectHistory(*it));
}

void ConnectionStore::requestDisconnect() {
  VARO_CHECK_THREAD(this);
  startRequest(this, &ConnectionStore::disconnectFinished, disconnect());
}

void ConnectionStore::requestLoadConnectionHistory() {
  VARO_CHECK_THREAD(this);
  startRequest(this, &ConnectionStore::loadConnectionHistoryFinished, loadConnectionHistory());
}

void ConnectionStore::requestRemoveHistoryEntry(const QString& entryId) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &ConnectionStore::removeHistoryEntryFinished, removeHistoryEntry(entryId));
}

void ConnectionStore::requestConfirmPendingLink(int id) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &ConnectionStore::confirmPendingLinkFinished, confirmPendingLink(id));
}

// Up to 16 characters are returned whole. Longer ones become 17: the first 8, an ellipsis and the
// last 8, so 64 characters lose the middle 48.
QString shortFingerprint(const QString& fingerprint) {
  constexpr qsizetype kEnds = 8;
  if (fingerprint.size() <= 2 * kEnds) {
    return fingerprint;
  }
  return fingerprint.left(kEnds) + QChar(0x2026) + fingerprint.right(kEnds);
}

QVariantMap PendingLink::toVariant() const {
  QVariantMap out = serverVariant(server.displayName(), server.link);
  out.insert(QStringLiteral("id"), id);
  return out;
}

} // namespace client::core
#include "moc_connection_store.cpp"
