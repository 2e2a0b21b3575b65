// One `SessionState` per session id for the connection, so that every view of a session shares
// one state. States are created unloaded on first use, as children of the store, and leave only
// through `removeSession` (after a successful delete) or with the store (when the connection's
// objects are dropped).
//
//   SessionStateStore store(service, &connectionStore);
//   SessionState* chat = store.getSession(id);          // created on first use, never loaded here
//   bool dot = store.unreadFor(otherId);                 // also creates
//   auto record = store.loadedSessionFor(id);            // never creates; changes are told by
//                                                         // loadedSessionChanged(id)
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

  Q_INVOKABLE client::core::SessionState* getSession(const QString& sessionId);
  [[nodiscard]] SessionState* stateForSession(const QString& sessionId) const;
  [[nodiscard]] bool unreadFor(const QString& sessionId);
  [[nodiscard]] SessionState::ActivityStatus activityStatusFor(const QString& sessionId);
  [[nodiscard]] std::optional<spb::Session> loadedSessionFor(const QString& sessionId) const;
  void removeSession(const QString& sessionId) override;
  void markMissing(const QString& sessionId) override;

signals:
  // The session record of that id's state changed (loaded, or a title or time it learnt), so
  // that what shows `loadedSessionFor` can follow it without holding on to each state.
  void loadedSessionChanged(const QString& sessionId);

private:
  std::shared_ptr<SessionService> service_;
  QPointer<ConnectionStore> connection_;
  SessionState::Options options_;
  // Owned: children of the store; a removed one is deleted once the current event is done.
  std::map<QString, QPointer<SessionState>> states_;
};

} // namespace client::core
