// The phone's creation sheet over the shared creation form, with the client core's holders over
// scripted services, for the view tests and the pictures:
//
//   SheetCore core;                       // before the views, so it goes after them
//   core.registryService.serveAgents({...});
//   auto opener = openSheet(h, core.form, "'/p'");   // a QML expression: undefined, '', '/p'
#pragma once

#include <memory>

#include <QQmlComponent>
#include <QQuickItem>

#include "client/core/registry_state.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/core/test/fake_session_service.h"
#include "client/core/workspace_state.h"
#include "client/kit/test/harness.h"
#include "client/screens/session_create.h"
#include "client/screens/test/create_fixture.h"

namespace client::screens::test {

struct SheetCore {
  std::shared_ptr<core::test::FakeSessionService> fake =
      std::make_shared<core::test::FakeSessionService>();
  // No connection store: the reconnect generation never moves.
  core::SessionStateStore store{fake, nullptr};
  core::SessionListState list{*fake, &store, nullptr};
  core::test::FakeRegistryService registryService;
  core::RegistryState registry{registryService};
  core::test::FakeWorkspaceService workspacesService;
  core::WorkspaceState workspaces{workspacesService};
  SessionCreateSheetForm form{{.registry = &registry,
                               .workspaces = &workspaces,
                               .sessions = &list,
                               .states = &store,
                               .service = fake.get()}};
  SheetCore() {
    registryService.serveAgents({});
    registryService.servePresets({});
    workspacesService.serveWorkspaces({});
    workspacesService.serveWorktrees({});
  }
  ~SheetCore() {
    fake->finishAll();
    registryService.finishAll();
    workspacesService.finishAll();
  }
};

// Opens the sheet as the session list does, on `project`, from an item over the window's
// content; the item keeps what the sheet was closed with in `closedWith`. Null when it does not
// load (the harness's warnings say why).
inline std::unique_ptr<QQuickItem> openSheet(kit::test::QuickHarness& h,
                                             SessionCreateSheetForm& form, const char* project) {
  h.expose("createForm", &form);
  QQmlComponent component(&h.engine());
  component.setData(QByteArray("import QtQuick\nimport Varo.Kit.Phone\nimport Varo.Screens\n"
                               "Item { id: r; property var closedWith: null\n"
                               "  Component { id: c; NewSessionSheet { form: createForm; "
                               "initialProject: ") +
                        project +
                        " } }\n"
                        "  function open() { VaroSheets.show(r, c, v => r.closedWith = v, "
                        "true) } }",
                    QUrl(QStringLiteral("qrc:/kit_test/Opener.qml")));
  std::unique_ptr<QQuickItem> opener(qobject_cast<QQuickItem*>(component.create()));
  if (!opener) {
    qWarning().noquote() << component.errorString();
    return nullptr;
  }
  opener->setParentItem(h.window().contentItem());
  QMetaObject::invokeMethod(opener.get(), "open");
  h.settle();
  for (int i = 0; i < 20 && (!form.agentId() || !form.presetId()); ++i) {
    h.settle();
  }
  return opener;
}

} // namespace client::screens::test
