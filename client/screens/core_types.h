// The client core's objects that the screens' QML reaches through the app, made known to the QML
// type system, and so to qmllint, under their own C++ types: the core has no QML module of its
// own. None of them is created from QML (the chat makes the session
// state, its store and the session list known itself).
#pragma once

#include <QObject>
#include <QtQml/qqml.h>

#include "client/core/connection_scope.h"
#include "client/core/connection_store.h"
#include "client/core/desktop_server.h"
#include "client/core/desktop_updates.h"
#include "client/core/registry_state.h"
#include "client/core/workspace_state.h"

namespace client::screens::core_types {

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
struct DesktopUpdates {
  Q_GADGET
  QML_FOREIGN(client::core::DesktopUpdates)
  QML_ANONYMOUS
};
struct RegistryState {
  Q_GADGET
  QML_FOREIGN(client::core::RegistryState)
  QML_ANONYMOUS
};
// The registry's rows hand these to the rules that take a whole agent or preset.
struct ListedAgent {
  Q_GADGET
  QML_FOREIGN(client::core::ListedAgent)
  QML_VALUE_TYPE(listedAgent)
};
struct ListedPreset {
  Q_GADGET
  QML_FOREIGN(client::core::ListedPreset)
  QML_VALUE_TYPE(listedPreset)
};
struct WorkspaceState {
  Q_GADGET
  QML_FOREIGN(client::core::WorkspaceState)
  QML_ANONYMOUS
};

} // namespace client::screens::core_types
