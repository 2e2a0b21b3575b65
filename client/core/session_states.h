// What the session list needs of the per-session state store: the list learns first that a
// session is gone, and a deleted session's state must go before the session leaves the list.
#pragma once

#include <QString>

namespace client::core {

class SessionStates {
public:
  virtual ~SessionStates() = default;
  // Marks the state of that session missing, when the store holds one; never creates one.
  virtual void markMissing(const QString& sessionId) = 0;
  // Removes the session's state, if any; it is deleted once the current event is done.
  virtual void removeSession(const QString& sessionId) = 0;
};

} // namespace client::core
