// The phone layout's pages on a phone-sized window against fakes of the client core: the
// connect page's checks, the session list's tabs, groups and swipe-delete, the settings pages,
// the agent and preset sheets, and the session page's permission buttons and side panel.
#include <gtest/gtest.h>

#include "client/kit/test/gui_app.h"
#include "client/screens/test/screens_fixture.h"

namespace client::screens::test {
namespace {

using std::chrono::milliseconds;

constexpr QSize kPhone{390, 844};
constexpr QSize kSmallPhone{360, 640};

struct Phone : Screens {
  explicit Phone(QSize size = kPhone, kit::Brightness b = kit::Brightness::light)
      : Screens(b, Layout::phone, size) {}
  void go(const QString& location) {
    context->nav()->go(location);
    h.settle();
  }
  QString text(const char* name) const {
    auto* item = h.find(name);
    return item ? item->property("text").toString() : QStringLiteral("(missing %1)").arg(name);
  }
  QString warnings() const { return h.warnings().join('\n'); }
  // The phone's VaroTextField types into its inner text area.
  void type(const char* field, const QString& value) {
    auto* input = kit::test::find_item(h.find(field), "phoneTextInput");
    ASSERT_NE(input, nullptr) << field;
    input->setProperty("text", value);
    h.settle();
  }
  bool enabled(const char* name) const { return h.find(name)->property("enabled").toBool(); }
  // An item of the page on top of the stack (the pages below keep theirs).
  QQuickItem* onTop(const char* name) const {
    auto* top = h.find("phoneStack")->property("currentItem").value<QQuickItem*>();
    return kit::test::find_item(top, name);
  }
};

TEST(PhoneConnect, ChecksTheUrlBeforeConnecting) {
  Phone s;
  s.store.set("bootstrapping", false);
  s.h.settle();
  ASSERT_EQ(s.location(), "/connect");
  ASSERT_NE(s.h.find("connectPage"), nullptr) << s.warnings().toStdString();
  // The root of the stack: no title, so no top bar.
  EXPECT_FALSE(s.h.find("phoneTopBar")->isVisible());
  struct Case {
    QString url;
    QString error;
  };
  const QString expired = kUrl + "&expires=1000";
  for (const auto& c : {Case{"   ", "Pairing URL is required."},
                        Case{"https://pair?x=1", "Expected a varo://pair URL."},
                        Case{"varo://pair?host=h&port=70000&fingerprint=ab&token=t",
                             "Pairing URL contains an invalid port."},
                        Case{"varo://pair?host=h&port=1&authority=varo&fingerprint=ab",
                             "Pairing URL is missing token."},
                        Case{expired, kPairingCodeExpired}}) {
    s.type("pairingUrlField", c.url);
    s.h.click(s.h.find("connectButton"));
    s.h.settle();
    EXPECT_EQ(s.store.error, c.error) << c.url.toStdString();
    EXPECT_EQ(s.text("connectError"), c.error);
  }
  EXPECT_TRUE(s.store.calls.isEmpty());

  s.type("pairingUrlField", "  " + kUrl + " ");
  s.h.click(s.h.find("connectButton"));
  EXPECT_EQ(s.store.calls, QStringList{"connect " + kUrl});
  s.store.set("connecting", true);
  s.h.settle();
  EXPECT_EQ(s.h.find("connectButton")->property("label"), "Connecting");
  EXPECT_FALSE(s.enabled("connectButton"));
  s.store.set("connecting", false);
  s.services.setOpen(true);
  s.store.set("activeServer", QVariantMap{{"name", "10.0.0.2:50051"}, {"host", "10.0.0.2"}});
  s.store.finish("connect", true);
  s.h.settle();
  EXPECT_EQ(s.location(), "/sessions");
  EXPECT_NE(s.h.find("sessionListPage"), nullptr);
}

TEST(PhoneConnect, AnOutsideLinkIsConfirmedBeforeSwitchingServers) {
  Phone s;
  s.connect();
  s.store.offer(3, "10.0.0.9", 4000);
  s.h.settle();
  ASSERT_NE(s.h.find("linkConfirmDialog"), nullptr) << s.warnings().toStdString();
  EXPECT_TRUE(s.store.calls.isEmpty());
  s.h.click(s.h.find("linkCancelButton"));
  s.h.settle();
  EXPECT_TRUE(s.store.calls.isEmpty());
}

TEST(PhoneConnect, FromSettingsShowsTheServerAndDisconnects) {
  Phone s;
  s.connect();
  s.go("/sessions");
  s.context->nav()->push("/settings");
  s.h.settle();
  EXPECT_EQ(s.h.find("settingsRow-connection")->property("subtitle"), "10.0.0.2:50051");
  s.h.click(s.h.find("settingsRow-connection"));
  s.h.settle();
  ASSERT_EQ(s.location(), "/connect");
  EXPECT_EQ(s.onTop("phonePageTitle")->property("text"), "Connection");
  EXPECT_TRUE(s.h.find("connectedView")->isVisible());
  s.h.click(s.h.find("disconnectButton"));
  EXPECT_EQ(s.store.calls, QStringList{"disconnect"});
  s.services.setOpen(false);
  s.store.finish("disconnect", false);
  s.h.settle();
  EXPECT_EQ(s.context->nav()->stack(), QStringList{"/connect"});
}

TEST(PhoneSettings, ConnectionRowAndThemeRows) {
  Phone s;
  s.connect();
  s.go("/settings");
  s.store.set("activeServer", QVariantMap{});
  s.h.settle();
  EXPECT_EQ(s.h.find("settingsRow-connection")->property("subtitle"), "Not connected");
  s.context->nav()->push("/settings/general");
  s.h.settle();
  EXPECT_EQ(s.text("versionFooter"), "Varo v1.2.3");
  const auto checked = [&](const char* row) {
    return kit::test::find_item(s.h.find(row), "themeCheck")->isVisible();
  };
  EXPECT_TRUE(checked("themeRow-System"));
  s.h.click(s.h.find("themeRow-Dark"));
  s.h.settle();
  EXPECT_EQ(s.theme.mode(), ThemeMode::dark);
  EXPECT_TRUE(checked("themeRow-Dark"));
  EXPECT_FALSE(checked("themeRow-System"));
  // Back returns to the menu.
  s.h.click(s.onTop("phoneBack"));
  s.h.settle();
  EXPECT_EQ(s.location(), "/settings");
}

struct PhoneList : Phone {
  PhoneList() {
    connect();
    services.scriptedWorkspaces.workspaces.replace({phoneWorkspace("/x/repo", "repo")});
    const auto now = QDateTime::currentSecsSinceEpoch();
    services.scriptedSessionList.sessions.replace(
        {phoneSession("s1", "Fix the tests", "/x/repo", "/x/repo-feature", now - 300),
         phoneSession("c1", "Plan a trip", "", "/home/me", now - 7200)});
    go("/sessions");
  }
};

TEST(PhoneSessionList, TabsGroupsAndStoredChoices) {
  PhoneList s;
  ASSERT_NE(s.h.find("sessionListPane"), nullptr) << s.warnings().toStdString();
  EXPECT_TRUE(s.services.scriptedSessionList.calls.contains("load"));
  // Projects first: the group is closed until tapped.
  EXPECT_TRUE(s.h.find("projectsList")->isVisible());
  EXPECT_EQ(s.h.find("sessionTile-s1"), nullptr);
  s.h.click(s.h.find("projectHeader-repo"));
  s.h.settle();
  ASSERT_NE(s.h.find("sessionTile-s1"), nullptr);
  EXPECT_EQ(s.prefs->getString(SidebarExpansion::kWorkspacesKey), R"(["/x/repo"])");
  s.h.click(s.h.find("navItem1"));
  s.h.settle();
  EXPECT_EQ(s.prefs->getString(kSessionsTabKey), "chats");
  EXPECT_TRUE(s.h.find("chatsList")->isVisible());
  ASSERT_NE(s.h.find("sessionTile-c1"), nullptr);
  EXPECT_EQ(kit::test::find_item(s.h.find("sessionTile-c1"), "tileSubtitle")->property("text"),
            "demo · 2h ago");
  // Tapping a row opens its page on top of the list.
  s.h.click(s.h.find("sessionTile-c1"));
  s.h.settle();
  EXPECT_EQ(s.location(), "/session/c1");
  EXPECT_TRUE(s.context->nav()->canPop());
}

TEST(PhoneSessionList, NoProjectsShowsItsStateWhileChatsAreListed) {
  Phone s;
  s.connect();
  s.services.scriptedSessionList.sessions.replace({phoneSession("c1", "Plan", "", "/home", 0)});
  s.go("/sessions");
  EXPECT_TRUE(s.h.find("projectsEmpty")->isVisible());
  s.h.click(s.h.find("navItem1"));
  s.h.settle();
  EXPECT_FALSE(s.h.find("chatsEmpty")->isVisible());
  EXPECT_NE(s.h.find("sessionTile-c1"), nullptr);
}

TEST(PhoneSessionList, SwipeDeleteAsksFirst) {
  PhoneList s;
  s.h.click(s.h.find("navItem1"));
  s.h.settle();
  auto* tile = s.h.find("sessionTile-c1");
  ASSERT_NE(tile, nullptr);
  QMetaObject::invokeMethod(tile, "confirm");
  s.h.settle();
  ASSERT_NE(s.h.find("deleteSessionSheet"), nullptr) << s.warnings().toStdString();
  s.h.click(s.h.find("cancelDelete"));
  s.h.settle();
  EXPECT_FALSE(s.services.scriptedSessionList.calls.contains("delete c1"));

  QMetaObject::invokeMethod(tile, "confirm");
  s.h.settle();
  s.h.click(s.h.find("confirmDelete"));
  s.h.settle();
  EXPECT_EQ(s.services.scriptedSessionList.calls.last(), "delete c1");
  s.services.scriptedSessionList.finish("deleteSession", false, "boom");
  s.h.settle();
  EXPECT_EQ(s.text("snackBarText"), "Couldn't delete “Plan a trip”. Please try again.");
}

TEST(PhoneSessionList, NotConnectedShowsTheConnectingViewAfterHalfASecond) {
  Phone s;
  s.store.set("history", QVariantList{QVariantMap{{"id", "e"}, {"host", "10.0.0.7"}, {"port", 9}}});
  s.h.settle();
  ASSERT_NE(s.h.find("connectingView"), nullptr) << s.warnings().toStdString();
  EXPECT_EQ(s.text("connectingText"), "Connecting to 10.0.0.7:9…");
}

TEST(PhoneAgents, SheetInstallsAndFollowsTheRegistry) {
  Phone s;
  s.connect();
  s.services.registry.agents.replace({registryAgent("a", false), registryAgent("b", true)});
  s.go("/agents");
  ASSERT_NE(s.h.find("agentRow-a"), nullptr) << s.warnings().toStdString();
  s.h.click(s.h.find("agentRow-a"));
  s.h.settle();
  ASSERT_NE(s.h.find("agentSheet"), nullptr) << s.warnings().toStdString();
  EXPECT_EQ(s.h.find("agentMainButton")->property("label"), "Install");
  EXPECT_FALSE(s.h.find("agentUninstallButton")->isVisible());
  s.h.click(s.h.find("agentMainButton"));
  EXPECT_TRUE(s.services.registry.calls.contains("install a"));
  s.services.registry.busyAgentIds = {"a"};
  emit s.services.registry.changed();
  s.h.settle();
  EXPECT_EQ(s.h.find("agentMainButton")->property("label"), "Working…");
  s.services.registry.busyAgentIds = {};
  emit s.services.registry.changed();
  emit s.services.registry.requestFinished("installAgent", true, {}, {});
  s.h.settle();
  EXPECT_EQ(s.h.find("agentSheet"), nullptr);
  EXPECT_EQ(s.text("snackBarText"), "Agent a installed");

  s.h.click(s.h.find("agentRow-b"));
  s.h.settle();
  EXPECT_EQ(s.h.find("agentMainButton")->property("label"), "Reinstall");
  EXPECT_TRUE(s.h.find("agentUninstallButton")->isVisible());
  s.services.registry.agents.replace({registryAgent("a", false)});
  s.h.settle();
  EXPECT_TRUE(s.h.find("agentGone")->isVisible());
}

TEST(PhonePresets, SaveNeedsANameAndAFailureKeepsTheSheet) {
  Phone s;
  s.connect();
  s.go("/terminal-presets");
  ASSERT_TRUE(s.h.find("presetsEmpty")->isVisible()) << s.warnings().toStdString();
  s.h.click(s.h.find("addPreset"));
  s.h.settle();
  ASSERT_NE(s.h.find("presetSheet"), nullptr) << s.warnings().toStdString();
  s.type("presetName", "   ");
  EXPECT_FALSE(s.enabled("presetSave"));
  s.type("presetName", "Logs");
  s.type("presetEnv", "A=1\nB==2\n=3\nC\n");
  EXPECT_EQ(s.text("presetPreview"), "$ A=1 B==2 [input]");
  s.h.click(s.h.find("presetSave"));
  EXPECT_EQ(s.services.registry.calls.last(), "savePreset");
  EXPECT_EQ(s.services.registry.saved.value("env").toMap(), (QVariantMap{{"A", "1"}, {"B", "=2"}}));
  emit s.services.registry.requestFinished("saveTerminalPreset", false, "denied", {});
  s.h.settle();
  EXPECT_EQ(s.text("presetSheetError"), "denied");
  EXPECT_EQ(s.h.find("presetSave")->property("label"), "Save");
}

TEST(PhoneSessionPage, PermissionsDetailsAndBack) {
  Phone s;
  s.connect();
  s.go("/sessions");
  auto* state = static_cast<FakeSessionState*>(s.services.scriptedSessionStates.getSession("s1"));
  state->set("session", QVariantMap{{"id", "s1"}, {"agentId", "demo"}, {"title", ""}});
  state->set("hasSession", true);
  state->set("fileChanges", QVariantList{QVariantMap{{"path", "a"}}, QVariantMap{{"path", "b"}},
                                         QVariantMap{{"path", "c"}}});
  state->set(
      "pendingPermissions",
      QVariantList{QVariantMap{
          {"permissionId", "p1"},
          {"options", QVariantList{QVariantMap{{"optionId", "o1"},
                                               {"name", "Allow"},
                                               {"kind", "PERMISSION_OPTION_KIND_ALLOW_ONCE"}}}}}});
  s.context->nav()->push("/session/s1");
  s.h.settle();
  ASSERT_NE(s.h.find("phoneSessionPage"), nullptr) << s.warnings().toStdString();
  EXPECT_EQ(s.text("sessionTitle"), "demo");
  EXPECT_EQ(s.h.find("detailsButton")->property("tooltip"), "Session details (3 changes)");
  auto* deny = s.h.find("permissionButton-Deny");
  ASSERT_NE(deny, nullptr);
  EXPECT_EQ(s.h.find("permissionButton-Allow")->property("variant"), 1); // tonal
  EXPECT_EQ(deny->property("variant"), 2);                               // outlined
  s.h.click(s.h.find("permissionButton-Allow"));
  EXPECT_EQ(state->calls.last(), "respond p1 o1");
  s.h.click(deny);
  EXPECT_EQ(state->calls.last(), "cancelPermission p1");

  // The details panel opens; back closes it first, then leaves the page.
  s.h.click(s.h.find("detailsButton"));
  s.h.clock().advance(milliseconds(16));
  s.h.settle();
  auto* panel = s.h.find("sidePanel");
  ASSERT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->width(), 342);
  s.h.key(Qt::Key_Escape, s.h.find("phoneStack"));
  s.h.settle();
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(s.location(), "/session/s1");
  s.h.key(Qt::Key_Escape, s.h.find("phoneStack"));
  s.h.settle();
  EXPECT_EQ(s.location(), "/sessions");
}

TEST(PhonePages, EveryPageLoadsAtBothPhoneSizes) {
  for (const QSize size : {kPhone, kSmallPhone}) {
    Phone s(size);
    s.connect();
    for (const char* location : {"/sessions", "/connect", "/settings", "/settings/general",
                                 "/agents", "/terminal-presets", "/session/x"}) {
      s.go(location);
      EXPECT_EQ(s.location(), location);
      EXPECT_TRUE(s.h.warnings().isEmpty()) << location << ": " << s.warnings().toStdString();
    }
  }
}

} // namespace
} // namespace client::screens::test
