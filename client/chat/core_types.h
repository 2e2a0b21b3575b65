// The client core's objects that the chat's views and scope use, as QML types of Varo.Chat. The
// core has no QML module of its own; without these, qmllint cannot follow what the views read of
// them.
#pragma once

#include <QtQml/qqmlregistration.h>

#include "client/core/session_list_state.h"
#include "client/core/session_state.h"
#include "client/core/session_state_store.h"

namespace client::chat {

struct SessionStateForeign {
  Q_GADGET
  QML_FOREIGN(client::core::SessionState)
  QML_NAMED_ELEMENT(SessionState)
  QML_UNCREATABLE("made by the session state store")
};

struct SessionStateStore {
  Q_GADGET
  QML_FOREIGN(client::core::SessionStateStore)
  QML_ANONYMOUS
};
struct SessionListState {
  Q_GADGET
  QML_FOREIGN(client::core::SessionListState)
  QML_ANONYMOUS
};

} // namespace client::chat
