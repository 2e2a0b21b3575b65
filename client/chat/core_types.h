// The client core's objects that the chat's views read, as QML types of Varo.Chat. The core has
// no QML module of its own; without these, qmllint cannot follow what the views read of them.
#pragma once

#include <QtQml/qqmlregistration.h>

#include "client/core/session_state.h"

namespace client::chat {

struct SessionStateForeign {
  Q_GADGET
  QML_FOREIGN(client::core::SessionState)
  QML_NAMED_ELEMENT(SessionState)
  QML_UNCREATABLE("made by the session state store")
};

} // namespace client::chat
