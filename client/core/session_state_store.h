// One `SessionState` per session id for the connection, so that every view of a session shares
// one state. States are created unloaded on first use and leave only through `disposeSession`
// (after a successful delete) and `disposeAll` (when the connection's objects are dropped).
//
//   SessionStateStore store(service, &connectionStore);
//   SessionState* chat = store.getSession(id);          // created on first use, never loaded here
//   bool dot = store.unreadFor(otherId);                 // also creates
//   auto record = store.loadedSessionFor(id);            // never creates
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#include "client/core/session_state.h"
#include "client/core/session_states.h"

namespace client::core {

class SessionStateStore : public QObject, public SessionStates {
  Q_OBJECT

public:
  using Factory = std::function<SessionState*(const QString& sessionId)>;

  // `connection` as for `SessionState`.
  SessionStateStore(std::shared_ptr<SessionService> service, ConnectionStore* connection,
                    SessionState::Options options = {}, QObject* parent = nullptr);
  ~SessionStateStore() override;

  Q_INVOKABLE client::core::SessionState* getSession(const QString& sessionId);
  [[nodiscard]] SessionState* stateForSession(const QString& sessionId) const;
  [[nodiscard]] bool unreadFor(const QString& sessionId);
  [[nodiscard]] SessionState::ActivityStatus activityStatusFor(const QString& sessionId);
  [[nodiscard]] std::optional<spb::Session> loadedSessionFor(const QString& sessionId) const;
  void disposeSession(const QString& sessionId) override;
  void disposeAll();
  void markMissing(const QString& sessionId) override;

private:
  std::shared_ptr<SessionService> service_;
  QPointer<ConnectionStore> connection_;
  SessionState::Options options_;
  // Owned: children of the store, deleted after their disposal once the current event is done.
  std::map<QString, QPointer<SessionState>> states_;
};

} // namespace client::core
