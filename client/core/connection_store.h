// The client's one source of truth about its connection: whether a connection is being made,
// is up or is being re-established, to which server, the error to show and the remembered
// servers. Screens read its properties and call its operations; it reaches the objects of one
// connection only through `ConnectionScopeOps`.
//
//   ConnectionStore store(history, scopes);
//   co_await store.connect(link, url);        // failures land in error(); connected() tells
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "client/core/connection_history.h"
#include "client/core/errors.h"
#include "client/core/pairing_link.h"

namespace client::core {

struct ActiveServer {
  QString pairingUrl;
  PairingLink link;
  [[nodiscard]] QString displayName() const {
    return QStringLiteral("%1:%2").arg(link.host).arg(link.port);
  }
};

// The start and end of a certificate fingerprint ("ab12cd34…9f8e7d6c"), enough for a person to
// tell two apart; a short one whole.
[[nodiscard]] QString shortFingerprint(const QString& fingerprint);

// A pairing link from outside that waits for the user: what the user is shown is what a
// confirmation of this id connects to.
struct PendingLink {
  int id = 0;
  ActiveServer server;
  // id, name, host, port, fingerprint (short form) and relay (the relay's host; empty without).
  [[nodiscard]] QVariantMap toVariant() const;
};

// Opening, probing and closing the scope "connection".
class ConnectionScopeOps {
public:
  virtual ~ConnectionScopeOps() = default;
  // The device token in use.
  virtual QCoro::Task<Result<QString>> openConnectionScope(ServerConnectionConfig config) = 0;
  virtual QCoro::Task<void> closeConnectionScope() = 0;
  // Fails with "connection scope is closed" (a state error) when no scope is open.
  virtual QCoro::Task<Done> probeConnectionScope() = 0;
};

class ConnectionStore : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool connecting READ connecting NOTIFY connectingChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
  Q_PROPERTY(QString activeServerName READ activeServerName NOTIFY activeServerChanged)
  // name, host, port, fingerprint (short form), relay (its host; empty without) and pairingUrl;
  // an empty map without an active server.
  Q_PROPERTY(QVariantMap activeServer READ activeServerVariant NOTIFY activeServerChanged)
  // The same three as texts of their own; empty without an active server (or relay).
  Q_PROPERTY(QString activeServerHost READ activeServerHost NOTIFY activeServerChanged)
  Q_PROPERTY(QString activeServerRelay READ activeServerRelay NOTIFY activeServerChanged)
  Q_PROPERTY(QString activeServerPairingUrl READ activeServerPairingUrl NOTIFY activeServerChanged)
  // One map per remembered server, newest first: id, name, host, port, fingerprint, relay,
  // lastConnectedAt; never a secret.
  Q_PROPERTY(QVariantList history READ historyVariant NOTIFY historyChanged)
  Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY reconnectingChanged)
  Q_PROPERTY(bool bootstrapping READ bootstrapping NOTIFY bootstrappingChanged)
  Q_PROPERTY(int reconnectGeneration READ reconnectGeneration NOTIFY reconnectGenerationChanged)
  Q_PROPERTY(QString pendingLinkName READ pendingLinkName NOTIFY pendingLinkChanged)
  Q_PROPERTY(QVariantList pendingLinks READ pendingLinksVariant NOTIFY pendingLinkChanged)

public:
  static inline const QString kUnpairedText = QStringLiteral(
      "This device is no longer paired with the server (it may have been reinstalled, or the "
      "pairing expired). Scan a fresh pairing code to reconnect.");

  struct Options {
    std::vector<std::chrono::milliseconds> reconnectDelays{
        std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
        std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)};
  };

  ConnectionStore(std::shared_ptr<ConnectionHistoryService> history,
                  std::shared_ptr<ConnectionScopeOps> scopes, QObject* parent = nullptr);
  ConnectionStore(std::shared_ptr<ConnectionHistoryService> history,
                  std::shared_ptr<ConnectionScopeOps> scopes, Options options,
                  QObject* parent = nullptr);

  [[nodiscard]] bool connecting() const { return connecting_; }
  [[nodiscard]] const std::optional<QString>& error() const { return error_; }
  [[nodiscard]] QString errorText() const { return error_.value_or(QString()); }
  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] const std::optional<ActiveServer>& activeServer() const { return activeServer_; }
  [[nodiscard]] QString activeServerName() const {
    return activeServer_ ? activeServer_->displayName() : QString();
  }
  [[nodiscard]] QVariantMap activeServerVariant() const;
  [[nodiscard]] QString activeServerHost() const;
  [[nodiscard]] QString activeServerRelay() const;
  [[nodiscard]] QString activeServerPairingUrl() const;
  [[nodiscard]] const std::vector<ConnectionHistoryEntry>& history() const { return history_; }
  [[nodiscard]] QVariantList historyVariant() const;
  [[nodiscard]] bool reconnecting() const { return reconnecting_; }
  [[nodiscard]] bool bootstrapping() const { return bootstrapping_; }
  [[nodiscard]] int reconnectGeneration() const { return reconnectGeneration_; }

  // Screens may write their own texts; the root writes deep-link failures.
  void setError(std::optional<QString> error);
  void setConnecting(bool on);
  void setBootstrapping(bool on);

  QCoro::Task<Done> connect(PairingLink link, QString pairingUrl);
  QCoro::Task<Done> connectHistory(ConnectionHistoryEntry entry);
  QCoro::Task<Done> restoreLastConnection();
  QCoro::Task<void> disconnect();
  QCoro::Task<Done> loadConnectionHistory();
  QCoro::Task<Done> removeHistoryEntry(QString id);
  // The reconnect loop; called only through the channel's loss report.
  QCoro::Task<Done> handleConnectionLost(GrpcRequestException failure);
  // Asked by the reconnect loop before each try: a server to connect to in the lost one's place
  // (the one this client runs itself, started again after it ended); none: the lost one is tried.
  using Replacement = std::function<QCoro::Task<std::optional<ActiveServer>>(ActiveServer lost)>;
  void setReplacement(Replacement replacement) { replacement_ = std::move(replacement); }

  // The views' forms of the operations above: each returns at once and ends with its own
  // signal, `<operation>Finished(ok, error)`.
  // A pairing URL that does not parse ends at once with its text in `error`.
  Q_INVOKABLE void requestConnect(const QString& pairingUrl);
  Q_INVOKABLE void requestConnectHistory(const QString& entryId);
  Q_INVOKABLE void requestDisconnect();
  Q_INVOKABLE void requestLoadConnectionHistory();
  Q_INVOKABLE void requestRemoveHistoryEntry(const QString& entryId);
  Q_INVOKABLE void requestConfirmPendingLink(int id);

  // A pairing link that arrived from outside (a deep link) waits here until the user confirms
  // it: any web page can open such a link. Later links queue behind it and never replace it, so
  // a confirmation names the offer the user saw (by its id).
  Q_INVOKABLE void offerLink(const QString& text);
  [[nodiscard]] const std::vector<PendingLink>& pendingLinks() const { return pendingLinks_; }
  [[nodiscard]] QVariantList pendingLinksVariant() const;
  // The first offer's name; empty without one.
  [[nodiscard]] QString pendingLinkName() const {
    return pendingLinks_.empty() ? QString() : pendingLinks_.front().server.displayName();
  }
  // Connects to the offer with this id; nothing when it is no longer pending.
  QCoro::Task<Done> confirmPendingLink(int id);
  Q_INVOKABLE void dismissPendingLink(int id);

signals:
  void connectingChanged();
  void errorChanged();
  void connectedChanged();
  void activeServerChanged();
  void historyChanged();
  void reconnectingChanged();
  void bootstrappingChanged();
  void reconnectGenerationChanged();
  void pendingLinkChanged();
  // An outside link could not be read; the store's error says why.
  void linkRefused();
  void connectFinished(bool ok, const QString& error);
  void connectHistoryFinished(bool ok, const QString& error);
  void disconnectFinished(bool ok, const QString& error);
  void loadConnectionHistoryFinished(bool ok, const QString& error);
  void removeHistoryEntryFinished(bool ok, const QString& error);
  void confirmPendingLinkFinished(bool ok, const QString& error);

private:
  QCoro::Task<Result<std::optional<QString>>> connectWithConfig(ServerConnectionConfig config);
  QCoro::Task<Result<QString>> openAndMarkConnected(ServerConnectionConfig config);
  QCoro::Task<void> onConnectFailure(GrpcRequestException failure, bool hadDeviceToken);
  void setConnected(bool on);
  void setActiveServer(std::optional<ActiveServer> server);
  void setReconnecting(bool on);

  std::shared_ptr<ConnectionHistoryService> historyService_;
  std::shared_ptr<ConnectionScopeOps> scopes_;
  Replacement replacement_;
  Options options_;
  bool connecting_ = false;
  std::optional<QString> error_;
  bool connected_ = false;
  std::optional<ActiveServer> activeServer_;
  std::vector<ConnectionHistoryEntry> history_;
  bool reconnecting_ = false;
  bool bootstrapping_ = true;
  int reconnectGeneration_ = 0;
  bool restoreAttempted_ = false;
  bool dropEntryOnFailure_ = false;
  std::vector<PendingLink> pendingLinks_;
  int lastPendingId_ = 0;
};

} // namespace client::core
