/*
 * Two kinds of lookup share one map from session id to state. getSession inserts a state when the
 * map has no live one, and unreadFor and activityStatusFor go through it; stateForSession only
 * reads, and serves loadedSessionFor and markMissing. The map holds weak pointers, so an entry can
 * outlast its state and then reads as null.
 */
#include "client/core/session_state_store.h"

#include "client/core/connection_store.h"

namespace client::core {

SessionStateStore::SessionStateStore(std::shared_ptr<SessionService> service,
                                     ConnectionStore* connection, SessionState::Options options,
                                     QObject* parent)
    : QObject(parent), service_(std::move(service)), connection_(connection),
      options_(std::move(options)) {}

SessionState* SessionStateStore::getSession(const QString& sessionId) {
  auto it = states_.find(sessionId);
  // An entry whose state was destroyed by other means counts as absent; the new state overwrites
  // it below.
  if (it != states_.end() && it->second) {
    return it->second.data();
  }
  auto* state = new SessionState(service_, sessionId, connection_.data(), options_, this);
  states_[sessionId] = state;
  // The id is captured by value because the reference parameter may be gone when the signal comes.
  connect(state, &SessionState::sessionChanged, this,
          [this, sessionId] { emit loadedSessionChanged(sessionId); });
  return state;
}

SessionState* SessionStateStore::stateForSession(const QString& sessionId) const {
  auto it = states_.find(sessionId);
  return it == states_.end() ? nullptr : it->second.data();
}

bool SessionStateStore::unreadFor(const QString& sessionId) {
  return getSession(sessionId)->unread();
}

SessionState::ActivityStatus SessionStateStore::activityStatusFor(const QString& sessionId) {
  return getSession(sessionId)->activityStatus();
}

std::optional<spb::Session> SessionStateStore::loadedSessionFor(const QString& sessionId) const {
  const SessionState* state = stateForSession(sessionId);
  return state != nullptr ? state->session() : std::nullopt;
}

void SessionStateStore::removeSession(const QString& sessionId) {
  auto it = states_.find(sessionId);
  if (it == states_.end()) {
    return;
  }
  // Leaves the map before the deferred deletion runs, so a getSession for the same id in between
  // builds a new state.
  QPointer<SessionState> state = std::move(it->second);
  states_.erase(it);
  if (state) {
    // A view may still be handling a signal of this state; its streams and timers end with it.
    state->deleteLater();
  }
}

void SessionStateStore::markMissing(const QString& sessionId) {
  if (SessionState* state = stateForSession(sessionId)) {
    state->setMissing(true);
  }
}

} // namespace client::core
#include "moc_session_state_store.cpp"
