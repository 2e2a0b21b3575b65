// The settings' agents and terminal presets and the session sidebar against `varo-cli serve` in
// demo mode: the demo agent is listed, a preset made in the editor is shown, and sessions are
// grouped under the demo project and the chats.
#include "client/core/registry_state.h"
#include "client/core/session_list_state.h"
#include "client/core/workspace_state.h"
#include "client/desktop/test/e2e_support.h"

#include <string>

namespace client::desktop {
namespace {

QQuickItem* withTitle(QQuickWindow* window, const char* name, const QString& title) {
  for (auto* item : allIn(window, name)) {
    if (item->property("title") == title) {
      return item;
    }
  }
  return nullptr;
}

// A suite of its own: each test file has its own copy of the shared fixture.
struct DemoScreens : Desktop {};

TEST_F(DemoScreens, AgentsPresetsAndGroupedSessionsOnTheDemoServer) {
  DesktopApp app({.arguments = {"varo", url}, .sidecarSupported = false});
  ASSERT_TRUE(app.start());
  auto& router = *app.context().router();
  ASSERT_EQ(pairThroughLink(app), "");
  auto* window = app.window();

  // The demo agent in the agents grid.
  router.go("/settings/agents");
  ASSERT_TRUE(pumpUntil([&] {
    auto* registry = app.services().registryObject();
    return registry != nullptr &&
           std::ranges::any_of(registry->agents(),
                               [](const auto& a) { return a.id() == "varo-demo-agent"; }) &&
           !allIn(window, "agentAction").isEmpty();
  })) << "no demo agent listed";
  bool demoVersionShown = false;
  for (auto* version : allIn(window, "agentVersion")) {
    demoVersionShown |= version->property("text").toString().contains("0.1.3");
  }
  EXPECT_TRUE(demoVersionShown);

  // A preset made in the editor, then shown as a card.
  router.go("/settings/terminal");
  ASSERT_TRUE(pumpUntil([&] { return findIn(window, "addPresetButton") != nullptr; }));
  click(window, findIn(window, "addPresetButton"));
  ASSERT_TRUE(pumpUntil([&] { return findIn(window, "presetEditDialog") != nullptr; }));
  kit::test::find_item(findIn(window, "presetName"), "textFieldInput")
      ->setProperty("text", "Follow the log");
  kit::test::find_item(findIn(window, "presetCommand"), "textFieldInput")
      ->setProperty("text", "tail");
  ASSERT_TRUE(pumpUntil([&] { return findIn(window, "presetSave")->isEnabled(); }));
  click(window, findIn(window, "presetSave"));
  ASSERT_TRUE(pumpUntil([&] { return withTitle(window, "presetCard", "Follow the log"); }))
      << "the saved preset is not shown";

  // Sessions in the demo project and one chat, grouped in the sidebar.
  auto* workspaces = app.services().workspacesObject();
  auto* sessions = app.services().sessionListObject();
  workspaces->requestLoadWorkspaces();
  ASSERT_TRUE(pumpUntil([&] { return !workspaces->workspaces().empty(); }));
  const auto project = workspaces->workspaces().front();
  const QString projectPath = QString::fromStdString(project.workspace_path());
  int created = 0;
  QObject::connect(sessions, &core::SessionListState::createTerminalSessionFinished, window,
                   [&](bool ok, const QString& error) {
                     EXPECT_TRUE(ok) << error.toStdString();
                     ++created;
                   });
  const auto& presets = app.services().registryObject()->terminalPresets();
  const auto preset =
      std::ranges::find_if(presets, [](const auto& p) { return p.name() == "Follow the log"; });
  ASSERT_NE(preset, presets.end());
  const QString presetId = QString::fromStdString(preset->id());
  sessions->requestCreateTerminalSession(presetId, projectPath, projectPath);
  sessions->requestCreateTerminalSession(presetId, {}, {});
  ASSERT_TRUE(pumpUntil([&] { return created == 2; }));

  router.go("/sessions");
  const QString title = QString::fromStdString(project.name());
  ASSERT_TRUE(pumpUntil([&] { return withTitle(window, "projectHeader", title) != nullptr; }))
      << "no header for " << title.toStdString();
  ASSERT_TRUE(pumpUntil([&] { return allIn(window, "sessionTile").size() == 1; }))
      << "the chat is listed alone while the project is closed";
  EXPECT_FALSE(allIn(window, "sessionTile").front()->property("indented").toBool());
  click(window, withTitle(window, "projectHeader", title));
  ASSERT_TRUE(pumpUntil([&] { return allIn(window, "sessionTile").size() == 2; })) << [&] {
    auto* header = withTitle(window, "projectHeader", title);
    return std::string(header == nullptr                       ? "no header"
                       : header->property("expanded").toBool() ? "the group is open"
                                                               : "the group is closed") +
           ", " + std::to_string(sessions->sessions().size()) + " sessions listed";
  }();
  int indented = 0;
  for (auto* tile : allIn(window, "sessionTile")) {
    indented += tile->property("indented").toBool() ? 1 : 0;
  }
  EXPECT_EQ(indented, 1);
}

// The sidebar's tile of that session.
QQuickItem* tileOf(QQuickWindow* window, const QString& id) {
  for (auto* tile : allIn(window, "sessionTile")) {
    if (tile->property("sessionId") == id) {
      return tile;
    }
  }
  return nullptr;
}

// The labels of the context menu that a right click on the tile opens, which is then closed.
QStringList menuOf(QQuickWindow* window, QQuickItem* tile) {
  click(window, tile, Qt::RightButton);
  QStringList labels;
  pumpUntil([&] { return !allIn(window, "contextMenuEntry").isEmpty(); }, 5s);
  for (auto* entry : allIn(window, "contextMenuEntry")) {
    labels << entry->property("modelData").toMap().value("label").toString();
  }
  QTest::keyClick(window, Qt::Key_Escape);
  pumpUntil([&] { return allIn(window, "contextMenuEntry").isEmpty(); }, 5s);
  return labels;
}

// Waits, for as long as a person would look, until the tile shows the end of its process (the
// "Process ended" dot and no "Kill Process") or, with `ended` false, a running one.
bool tileShowsEnd(QQuickWindow* window, const QString& id, bool ended) {
  return pumpUntil(
      [&] {
        auto* tile = tileOf(window, id);
        return tile != nullptr && (tile->property("markerLabel") == "Process ended") == ended &&
               tile->property("canKill").toBool() != ended;
      },
      10s);
}

// A suite of its own, run in a process of its own.
struct SidebarTerminal : Desktop {};

// Killed from its tile, a shell ends a few milliseconds after the kill is answered, when the server
// has stored its end: the tile learns it then. Run again, it runs.
TEST_F(SidebarTerminal, AKilledShellsTileShowsItsEndAndLosesItWhenRunAgain) {
  DesktopApp app({.arguments = {"varo", url}, .sidecarSupported = false});
  ASSERT_TRUE(app.start());
  ASSERT_EQ(pairThroughLink(app), "");
  auto* window = app.window();
  auto* sessions = app.services().sessionListObject();
  auto created = QCoro::waitFor(sessions->createTerminalSession("shell", {}, {}, std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
  const QString id = QString::fromStdString(created->id());

  ASSERT_TRUE(pumpUntil([&] { return tileOf(window, id) != nullptr; }));
  click(window, tileOf(window, id));
  ASSERT_TRUE(pumpUntil([&] {
    auto* view = findIn(window, "terminalView");
    return view != nullptr && view->isVisible() &&
           app.context().router()->location() == "/session/" + id;
  }));
  ASSERT_TRUE(tileShowsEnd(window, id, false));

  const QStringList menu = menuOf(window, tileOf(window, id));
  ASSERT_TRUE(menu.contains("Kill Process")) << menu.join(", ").toStdString();
  click(window, tileOf(window, id), Qt::RightButton);
  ASSERT_TRUE(pumpUntil([&] { return !allIn(window, "contextMenuEntry").isEmpty(); }));
  for (auto* entry : allIn(window, "contextMenuEntry")) {
    if (entry->property("modelData").toMap().value("label") == "Kill Process") {
      click(window, entry);
      break;
    }
  }
  ASSERT_TRUE(pumpUntil([&] {
    auto* banner = findIn(window, "terminalExitBanner");
    return banner != nullptr && banner->isVisible();
  })) << "the pane did not learn the end";
  EXPECT_TRUE(tileShowsEnd(window, id, true))
      << "the tile reads " << tileOf(window, id)->property("markerLabel").toString().toStdString();
  EXPECT_FALSE(menuOf(window, tileOf(window, id)).contains("Kill Process"));

  auto* runAgain = kit::test::find_item(findIn(window, "terminalExitBanner"), "bannerAction");
  ASSERT_NE(runAgain, nullptr);
  click(window, runAgain);
  ASSERT_TRUE(pumpUntil([&] { return !findIn(window, "terminalExitBanner")->isVisible(); }));
  EXPECT_TRUE(tileShowsEnd(window, id, false))
      << "the tile reads " << tileOf(window, id)->property("markerLabel").toString().toStdString();
  EXPECT_TRUE(menuOf(window, tileOf(window, id)).contains("Kill Process"));
}

} // namespace
} // namespace client::desktop
