// The client core's objects that QML reaches (the screens' context and the chat hand them out),
// made known to the QML type system, and so to qmllint, under their own C++ types: the core has
// no QML module of its own. None of them is created from QML.
#pragma once

#include <QObject>
#include <QtQml/qqml.h>

#include "client/core/connection_scope.h"
#include "client/core/connection_store.h"
#include "client/core/desktop_server.h"
#include "client/core/registry_state.h"
#include "client/core/session_list_state.h"
#include "client/core/session_parts.h"
#include "client/core/session_state.h"
#include "client/core/session_state_store.h"
#include "client/core/workspace_state.h"

namespace client::kit::core_types {

struct ConnectionStore {
  Q_GADGET
  QML_FOREIGN(client::core::ConnectionStore)
  QML_ANONYMOUS
};
struct ConnectionHolders {
  Q_GADGET
  QML_FOREIGN(client::core::ConnectionHolders)
  QML_ANONYMOUS
};
struct DesktopServerService {
  Q_GADGET
  QML_FOREIGN(client::core::DesktopServerService)
  QML_ANONYMOUS
};
struct RegistryState {
  Q_GADGET
  QML_FOREIGN(client::core::RegistryState)
  QML_ANONYMOUS
};
struct WorkspaceState {
  Q_GADGET
  QML_FOREIGN(client::core::WorkspaceState)
  QML_ANONYMOUS
};
struct SessionListState {
  Q_GADGET
  QML_FOREIGN(client::core::SessionListState)
  QML_ANONYMOUS
};
struct SessionStateStore {
  Q_GADGET
  QML_FOREIGN(client::core::SessionStateStore)
  QML_ANONYMOUS
};
struct SessionState {
  Q_GADGET
  QML_FOREIGN(client::core::SessionState)
  QML_ANONYMOUS
};
struct SessionTranscript {
  Q_GADGET
  QML_FOREIGN(client::core::SessionTranscript)
  QML_ANONYMOUS
};
struct SessionTurn {
  Q_GADGET
  QML_FOREIGN(client::core::SessionTurn)
  QML_ANONYMOUS
};
struct SessionPermissions {
  Q_GADGET
  QML_FOREIGN(client::core::SessionPermissions)
  QML_ANONYMOUS
};
struct SessionFileChanges {
  Q_GADGET
  QML_FOREIGN(client::core::SessionFileChanges)
  QML_ANONYMOUS
};
struct MessageListModel {
  Q_GADGET
  QML_FOREIGN(client::core::MessageListModel)
  QML_ANONYMOUS
};

} // namespace client::kit::core_types
