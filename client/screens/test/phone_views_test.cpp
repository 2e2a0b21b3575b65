// The phone layout's pages on a phone-sized window against fakes of the client core: the
// connect page's checks, the session list's tabs, groups and swipe-delete, the settings pages,
// the agent and preset sheets, and the session page's permission buttons and side panel.
#include <map>
#include <string>

#include <QTest>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "client/chat/chat_scope.h"
#include "client/chat/message_links.h"
#include "client/chat/test/message_fixture.h"
#include "client/chat/test/transcript_fixture.h"
#include "client/kit/test/gui_app.h"
#include "client/screens/test/phone_sheet_fixture.h"
#include "client/screens/test/screens_fixture.h"

namespace client::screens::test {
namespace {

using std::chrono::milliseconds;

constexpr QSize kPhone{390, 844};
constexpr QSize kSmallPhone{360, 640};

struct Phone : Screens {
  explicit Phone(QSize size = kPhone, kit::Brightness b = kit::Brightness::light)
      : Screens(b, Layout::phone, size) {}
  // The page's lists place their rows at the next frame's layout, which a fast build reaches
  // only after `settle` returns.
  void go(const QString& location) {
    context->nav()->go(location);
    h.settle();
    h.layOut();
    h.settle();
  }
  QString text(const char* name) const {
    auto* item = h.find(name);
    return item ? item->property("text").toString() : QStringLiteral("(missing %1)").arg(name);
  }
  QString warnings() const { return h.warnings().join('\n'); }
  // The phone's VaroMobileTextField types into its inner text area.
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
  s.store.setBootstrapping(false);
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
    EXPECT_EQ(s.store.errorText(), c.error) << c.url.toStdString();
    EXPECT_EQ(s.text("connectError"), c.error);
  }
  EXPECT_TRUE(s.opens().isEmpty());

  s.type("pairingUrlField", "  " + kUrl + " ");
  s.h.click(s.h.find("connectButton"));
  EXPECT_EQ(s.opens(), QStringList{"10.0.0.2:50051"});
  s.h.settle();
  EXPECT_EQ(s.h.find("connectButton")->property("label"), "Connecting");
  EXPECT_FALSE(s.enabled("connectButton"));
  s.services.setOpen(true);
  s.connection.scopes->opens.last().reply("device-token");
  s.h.settle();
  EXPECT_EQ(s.store.activeServerVariant().value("pairingUrl"), kUrl);
  EXPECT_EQ(s.location(), "/sessions");
  EXPECT_NE(s.h.find("sessionListPage"), nullptr);
}

TEST(PhoneConnect, AnOutsideLinkIsConfirmedBeforeSwitchingServers) {
  Phone s;
  s.connect();
  s.store.offerLink(linkTo("10.0.0.9", 4000));
  s.h.settle();
  ASSERT_NE(s.h.find("linkConfirmDialog"), nullptr) << s.warnings().toStdString();
  EXPECT_TRUE(s.opens().isEmpty());
  s.h.click(s.h.find("linkCancelButton"));
  s.h.settle();
  EXPECT_TRUE(s.opens().isEmpty());
  EXPECT_TRUE(s.store.pendingLinks().empty());
}

TEST(PhoneConnect, FromSettingsShowsTheServerAndDisconnects) {
  Phone s;
  s.connect();
  s.go("/sessions");
  s.context->nav()->push("/settings");
  s.h.settle();
  s.h.layOut();
  EXPECT_EQ(s.h.find("settingsRow-connection")->property("subtitle"), "10.0.0.2:50051");
  s.h.click(s.h.find("settingsRow-connection"));
  s.h.settle();
  ASSERT_EQ(s.location(), "/connect");
  EXPECT_EQ(s.onTop("phonePageTitle")->property("text"), "Connection");
  EXPECT_TRUE(s.h.find("connectedView")->isVisible());
  s.h.click(s.h.find("disconnectButton"));
  EXPECT_EQ(s.connection.scopes->closes, 1);
  s.services.setOpen(false);
  s.h.settle();
  EXPECT_EQ(s.context->nav()->stack(), QStringList{"/connect"});
}

TEST(PhoneSettings, ConnectionRowAndThemeRows) {
  Phone s;
  s.connect();
  s.go("/settings");
  // No active server (a start that has not connected yet keeps the page where it is).
  s.store.setBootstrapping(true);
  QCoro::waitFor(s.store.disconnect());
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
    const auto now = QDateTime::currentSecsSinceEpoch();
    services.serve({phoneSession("s1", "Fix the tests", "/x/repo", "/x/repo-feature", now - 300),
                    phoneSession("c1", "Plan a trip", "", "/home/me", now - 7200)},
                   {project("/x/repo", "repo")});
    go("/sessions");
  }
};

TEST(PhoneSessionList, TabsGroupsAndStoredChoices) {
  PhoneList s;
  ASSERT_NE(s.h.find("sessionListPane"), nullptr) << s.warnings().toStdString();
  EXPECT_GT(s.services.sessionService->lists.size(), 0U);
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

// A row shows its agent's icon as the registry lists it; a terminal row the terminal glyph.
TEST(PhoneSessionList, RowsShowTheAgentsIconAndTerminalsTheTerminalGlyph) {
  Phone s;
  s.connect();
  auto agent = registryAgent("demo", true);
  agent.set_icon("http://cdn.example/demo.svg");
  s.services.registryService.serveAgents({agent});
  auto terminal = phoneSession("t1", "Shell", "", "/home", 0);
  terminal.set_kind(varo::session::v1::SESSION_KIND_TERMINAL);
  s.services.serve({phoneSession("c1", "Plan", "", "/home", 0), terminal}, {});
  s.go("/sessions");
  s.h.click(s.h.find("navItem1"));
  for (int i = 0; i < 8; ++i) {
    s.h.settle();
  }
  const auto tile = [&](const char* name) {
    auto* row = s.h.find(name);
    return row ? row->property("contentItem").value<QQuickItem*>() : nullptr;
  };
  ASSERT_NE(tile("sessionTile-c1"), nullptr) << s.warnings().toStdString();
  ASSERT_NE(tile("sessionTile-t1"), nullptr);
  EXPECT_EQ(tile("sessionTile-c1")->property("iconUrl"), "http://cdn.example/demo.svg");
  EXPECT_EQ(tile("sessionTile-c1")->property("iconCode"), 0xE1BB);
  EXPECT_EQ(tile("sessionTile-t1")->property("iconUrl"), "");
  EXPECT_EQ(tile("sessionTile-t1")->property("iconCode"), 0xE181);
}

// A tile whose session runs spins its icon; when the turn ends the icon stands upright again for
// what it shows next, and nothing is reported.
TEST(PhoneSessionList, ARunningSessionsSpinnerStopsUpright) {
  Phone s;
  s.h.theme().setProperty("animationScale", 1.0);
  s.connect();
  const auto session = phoneSession("c1", "Plan", "", "/home", 0);
  s.services.serve({session}, {});
  s.go("/sessions");
  s.h.click(s.h.find("navItem1"));
  s.h.settle();
  ASSERT_NE(s.h.find("sessionTile-c1"), nullptr) << s.warnings().toStdString();
  s.services.loadSession(session);
  spb::PromptEvent chunk;
  chunk.mutable_agent_message_chunk()->mutable_content()->mutable_text()->set_text("Looking.");
  s.services.runTurn(QStringLiteral("c1"), {chunk});
  auto* icon = kit::test::find_item(s.h.find("sessionTile-c1"), "activityIcon");
  ASSERT_TRUE(icon->isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return icon->rotation() > 0; }, 2000)) << "it spins";
  spb::PromptEvent done;
  done.mutable_prompt_done();
  s.services.runTurn(QStringLiteral("c1"), {done});
  s.h.settle();
  EXPECT_EQ(icon->rotation(), 0);
  EXPECT_TRUE(s.warnings().isEmpty()) << s.warnings().toStdString();
}

TEST(PhoneSessionList, NoProjectsShowsItsStateWhileChatsAreListed) {
  Phone s;
  s.connect();
  s.services.serve({phoneSession("c1", "Plan", "", "/home", 0)}, {});
  s.go("/sessions");
  EXPECT_TRUE(s.h.find("projectsEmpty")->isVisible());
  s.h.click(s.h.find("navItem1"));
  s.h.settle();
  EXPECT_FALSE(s.h.find("chatsEmpty")->isVisible());
  EXPECT_NE(s.h.find("sessionTile-c1"), nullptr);
}

// Swiping a tile right to left with the pointer asks before deleting it; a tap still opens it.
TEST(PhoneSessionList, SwipeDeleteAsksFirst) {
  for (const bool confirm : {false, true}) {
    SCOPED_TRACE(confirm);
    PhoneList s;
    s.h.click(s.h.find("navItem1"));
    s.h.settle();
    auto* tile = s.h.find("sessionTile-c1");
    ASSERT_NE(tile, nullptr);
    s.h.drag(tile, {-tile->width() * 0.8, 0}, 8);
    ASSERT_NE(s.h.find("deleteSessionSheet"), nullptr) << s.warnings().toStdString();
    s.h.click(s.h.find(confirm ? "confirmDelete" : "cancelDelete"));
    s.h.settle();
    EXPECT_EQ(s.location(), "/sessions");
    if (!confirm) {
      EXPECT_EQ(s.services.sessionService->deletes.size(), 0U);
      s.h.click(tile);
      EXPECT_EQ(s.location(), "/session/c1");
      continue;
    }
    ASSERT_EQ(s.services.sessionService->deletes.size(), 1U);
    EXPECT_EQ(s.services.sessionService->deletes.last().args, QStringList{"c1"});
    s.services.sessionService->deletes.last().fail(2, "boom");
    s.h.settle();
    EXPECT_EQ(s.text("snackBarText"), "Couldn't delete “Plan a trip”. Please try again.");
  }
}

// While the store reconnects after the server went, the phone shows it as the desktop does.
TEST(PhoneSessionList, TheReconnectPillShowsWhileReconnecting) {
  PhoneList s;
  ASSERT_NE(s.h.find("reconnectPill"), nullptr) << s.warnings().toStdString();
  EXPECT_FALSE(s.h.find("reconnectPill")->isVisible());
  // The scripted server answers the first probe at once: look before the event loop runs it.
  auto lost = s.store.handleConnectionLost(core::test::ScriptedScopes::lost());
  EXPECT_TRUE(s.h.find("reconnectPill")->isVisible());
  // The phone's own pill: inverse, the text colour as its fill and the background's for its words.
  const auto* tokens = s.h.theme().property("tokens").value<QObject*>();
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(s.h.find("reconnectPill")->property("color"), tokens->property("text"));
  auto* words = s.h.find("reconnectText");
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(words->property("color"), tokens->property("background"));
  s.connection.scopes->answerOnProbe = s.connection.scopes->probes + 1;
  QCoro::waitFor(std::move(lost));
  s.h.settle();
  EXPECT_FALSE(s.h.find("reconnectPill")->isVisible());
}

// A connection that goes takes its holders with it, in either order with the connected flag: the
// list makes way for the connecting view without a binding reading a holder that is gone.
TEST(PhoneSessionList, ALostConnectionLeavesNoBindingReadingAGoneHolder) {
  for (const bool scopeFirst : {false, true}) {
    SCOPED_TRACE(scopeFirst ? "scope first" : "connected flag first");
    PhoneList s;
    ASSERT_NE(s.h.find("sessionListPane"), nullptr) << s.warnings().toStdString();
    s.h.click(s.h.find("projectHeader-repo"));
    s.h.settle();
    ASSERT_NE(s.h.find("sessionTile-s1"), nullptr);
    const auto before = s.h.warnings().size();
    if (scopeFirst) {
      s.services.setOpen(false);
      s.h.settle();
    }
    QCoro::waitFor(s.store.disconnect());
    s.services.setOpen(false);
    s.h.settle();
    EXPECT_EQ(s.h.find("sessionListPane"), nullptr);
    EXPECT_EQ(s.h.warnings().mid(before), QStringList()) << s.warnings().toStdString();
  }
}

TEST(PhoneSessionList, NotConnectedShowsTheConnectingViewAfterHalfASecond) {
  Phone s;
  s.connection.remember(linkTo("10.0.0.7", 9));
  s.h.settle();
  ASSERT_NE(s.h.find("connectingView"), nullptr) << s.warnings().toStdString();
  EXPECT_EQ(s.text("connectingText"), "Connecting to 10.0.0.7:9…");
}

TEST(PhoneAgents, AnEmptyListLeftByAFailedRefreshSaysWhy) {
  Phone s;
  s.services.registryService.fetchError = QStringLiteral("failed to fetch registry: timed out");
  s.connect();
  s.go("/agents");
  s.h.layOut();
  auto* empty = s.h.find("agentsEmpty");
  ASSERT_NE(empty, nullptr) << s.warnings().toStdString();
  ASSERT_TRUE(empty->isVisible());
  EXPECT_EQ(kit::test::find_item(empty, "stateDetails")->property("text").toString(),
            "The server could not fetch the agent registry (failed to fetch registry: timed out). "
            "Check its network connection, then sync the registry.");
}

TEST(PhoneAgents, SheetInstallsAndFollowsTheRegistry) {
  Phone s;
  s.connect();
  auto& registry = s.services.registryService;
  auto pictured = registryAgent("b", true);
  pictured.set_icon("https://cdn.example/b.svg");
  registry.serveAgents({registryAgent("a", false), pictured});
  s.go("/agents");
  // The rows come with the page's own load, after the list was made: they are laid out next.
  s.h.layOut();
  ASSERT_NE(s.h.find("agentRow-a"), nullptr) << s.warnings().toStdString();
  // Each row's picture and trailing text come from its agent.
  EXPECT_EQ(s.h.find("agentRow-a")->property("iconUrl"), "");
  EXPECT_EQ(s.h.find("agentRow-b")->property("iconUrl"), "https://cdn.example/b.svg");
  QStringList trailing;
  for (auto* text : s.h.findAll("agentTrailing")) {
    trailing << text->property("text").toString();
  }
  trailing.sort();
  EXPECT_EQ(trailing, (QStringList{"1.0.0", "Installed"}));
  s.h.click(s.h.find("agentRow-a"));
  s.h.settle();
  ASSERT_NE(s.h.find("agentSheet"), nullptr) << s.warnings().toStdString();
  EXPECT_EQ(s.h.find("agentMainButton")->property("label"), "Install");
  EXPECT_FALSE(s.h.find("agentUninstallButton")->isVisible());
  // The install waits for the server's answer: the agent is busy meanwhile.
  s.h.click(s.h.find("agentMainButton"));
  s.h.settle();
  EXPECT_EQ(registry.actions, std::vector<QString>{"install a"});
  EXPECT_EQ(s.h.find("agentMainButton")->property("label"), "Working…");
  ASSERT_EQ(registry.action.heldCount(), 1u);
  registry.action.release(0, registryAgent("a", true));
  s.h.settle();
  EXPECT_EQ(s.h.find("agentSheet"), nullptr);
  EXPECT_EQ(s.text("snackBarText"), "Agent a installed");

  s.h.click(s.h.find("agentRow-b"));
  s.h.settle();
  EXPECT_EQ(s.h.find("agentMainButton")->property("label"), "Reinstall");
  EXPECT_TRUE(s.h.find("agentUninstallButton")->isVisible());
  registry.serveAgents({registryAgent("a", false)});
  ASSERT_TRUE(QCoro::waitFor(s.services.registry.loadAgents()));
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
  auto& registry = s.services.registryService;
  s.h.click(s.h.find("presetSave"));
  s.h.settle();
  ASSERT_EQ(registry.sent.size(), 1u);
  const auto& env = registry.sent.back().env();
  EXPECT_EQ((std::map<std::string, std::string>(env.begin(), env.end())),
            (std::map<std::string, std::string>{{"A", "1"}, {"B", "=2"}}));
  ASSERT_EQ(registry.save.heldCount(), 1u);
  registry.save.release(0, std::unexpected(core::CoreError(core::GrpcRequestException::from(
                               core::GrpcError{7, QStringLiteral("denied")}))));
  s.h.settle();
  EXPECT_EQ(s.text("presetSheetError"), "denied");
  EXPECT_EQ(s.h.find("presetSave")->property("label"), "Save");
}

// A sheet closed with Escape hands the keys back to the page: the next Escape goes back a page.
TEST(PhonePresets, EscapeClosesTheSheetThenGoesBack) {
  Phone s;
  s.connect();
  s.go("/settings");
  s.context->nav()->push("/terminal-presets");
  s.h.settle();
  s.h.layOut();
  ASSERT_NE(s.h.find("addPreset"), nullptr) << s.warnings().toStdString();
  s.h.click(s.h.find("addPreset"));
  s.h.settle();
  ASSERT_NE(s.h.find("presetSheet"), nullptr) << s.warnings().toStdString();
  s.h.key(Qt::Key_Escape);
  s.h.settle();
  EXPECT_EQ(s.h.find("presetSheet"), nullptr);
  EXPECT_EQ(s.location(), "/terminal-presets");
  s.h.key(Qt::Key_Escape);
  s.h.settle();
  EXPECT_EQ(s.location(), "/settings");
}

TEST(PhoneSessionPage, PermissionsDetailsAndBack) {
  Phone s;
  s.services.sessionService->changes.autoReply = [](const QStringList&) {
    std::vector<spb::SessionFileChange> changes(3);
    changes[0].set_path("a");
    changes[1].set_path("b");
    changes[2].set_path("c");
    return std::optional<core::Result<std::vector<spb::SessionFileChange>>>(changes);
  };
  auto demo = test::agent("demo");
  demo.set_icon("http://127.0.0.1:9/demo.svg");
  s.services.registryService.serveAgents({demo});
  s.connect();
  s.go("/sessions");
  s.context->nav()->push("/session/s1");
  s.h.settle();
  s.services.loadSession(phoneSession("s1", "", "", "/home/me", 0));
  spb::PromptEvent asking;
  auto* request = asking.mutable_permission_request();
  request->set_session_id("s1");
  request->set_permission_id("p1");
  request->mutable_tool_call()->set_tool_call_id("t1");
  request->mutable_tool_call()->set_title("Edit notes.md");
  request->mutable_tool_call()->set_kind(spb::TOOL_KIND_EDIT);
  auto* allow = request->add_options();
  allow->set_option_id("o1");
  allow->set_name("Allow");
  allow->set_kind(spb::PERMISSION_OPTION_KIND_ALLOW_ONCE);
  s.services.runTurn("s1", {asking});
  s.h.settle();
  ASSERT_NE(s.h.find("phoneSessionPage"), nullptr) << s.warnings().toStdString();
  EXPECT_EQ(s.h.find("sessionPageTitle")->property("title"), "demo");
  // The registry's icon for the session's agent, once the page asked for the agents.
  EXPECT_EQ(s.h.find("pageTitleIcon")->property("url"), "http://127.0.0.1:9/demo.svg");
  EXPECT_EQ(s.h.find("detailsButton")->property("tooltip"), "Session details (3 changes)");
  // The request shows the tool call it asks about, as the transcript draws it.
  auto* toolCall = kit::test::find_item(s.h.find("permissionSheet"), "permissionToolCall");
  ASSERT_NE(toolCall, nullptr);
  EXPECT_TRUE(toolCall->isVisible());
  EXPECT_EQ(toolCall->property("block").toMap().value("label"), "Edit notes.md");
  EXPECT_TRUE(toolCall->property("phoneLayout").toBool()) << "its chevron waits for no pointer";
  auto* deny = s.h.find("permissionButton-Deny");
  ASSERT_NE(deny, nullptr);
  EXPECT_EQ(s.h.find("permissionButton-Allow")->property("variant"), 1); // tonal
  EXPECT_EQ(deny->property("variant"), 2);                               // outlined
  auto& answers = s.services.sessionService->permissionAnswers;
  s.h.click(s.h.find("permissionButton-Allow"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.last().args, (QStringList{"s1", "p1", "o1"}));
  s.h.click(deny);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers.last().args, (QStringList{"s1", "p1", "<cancelled>"}));

  // The details panel opens; back closes it first, then leaves the page.
  s.h.click(s.h.find("detailsButton"));
  s.h.clock().advance(milliseconds(16));
  s.h.settle();
  auto* panel = s.h.find("sidePanel");
  ASSERT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->width(), 342);
  EXPECT_TRUE(s.h.find("sessionChangeList")->isVisible());
  EXPECT_EQ(s.text("changeCount"), "3");
  EXPECT_FALSE(s.h.find("changesState")->isVisible());
  QStringList titles;
  for (auto* title : s.h.findAll("detailSectionTitle")) {
    titles << title->property("text").toString();
  }
  EXPECT_FALSE(titles.isEmpty());
  for (const auto& title : titles) {
    EXPECT_EQ(title, title.toUpper());
  }
  s.h.key(Qt::Key_Escape, s.h.find("phoneStack"));
  s.h.settle();
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(s.location(), "/session/s1");
  s.h.key(Qt::Key_Escape, s.h.find("phoneStack"));
  s.h.settle();
  EXPECT_EQ(s.location(), "/sessions");
}

// The changes in the details panel: none yet, a failed listing with its retry, then the list.
TEST(PhoneSessionPage, DetailsPanelChangesStates) {
  Phone s;
  auto& changes = s.services.sessionService->changes;
  changes.autoReply = {};
  s.connect();
  s.go("/sessions");
  s.context->nav()->push("/session/s1");
  s.h.settle();
  s.services.loadSession(phoneSession("s1", "Fix", "", "/home/me", 0));
  s.h.click(s.h.find("detailsButton"));
  s.h.clock().advance(milliseconds(16));
  s.h.settle();
  auto* state = s.h.find("changesState");
  ASSERT_NE(state, nullptr) << s.warnings().toStdString();
  ASSERT_FALSE(changes.calls.empty());
  EXPECT_EQ(state->property("title"), "Loading changes…");

  changes.last().fail(14, "server gone");
  s.h.settle();
  EXPECT_EQ(state->property("title"), "Could not load changes");
  EXPECT_EQ(state->property("actionLabel"), "Retry");
  const auto asked = changes.size();
  s.h.click(kit::test::find_item(state, "stateAction"));
  s.h.settle();
  ASSERT_EQ(changes.size(), asked + 1);

  changes.last().reply({});
  s.h.settle();
  EXPECT_EQ(state->property("title"), "No agent changes");
  EXPECT_EQ(state->property("details"), "Completed file edits in this session appear here.");
  EXPECT_EQ(state->property("actionLabel"), "");
  EXPECT_FALSE(s.h.find("sessionChangeList")->isVisible());
  EXPECT_TRUE(s.h.find("sessionDetailList")->isVisible());
}

// The creation sheet over the shared form; the core's holders come before the views.
struct PhoneSheet : SheetCore, Phone {
  PhoneSheet() {
    connect();
    go("/sessions");
    registryService.serveAgents({test::agent("demo"), test::agent("other")});
    registryService.servePresets({test::preset("shell", ""), test::preset("tests", "npm test")});
    workspacesService.serveWorkspaces({test::project("/p")});
    auto main = test::worktree("/p", true);
    main.set_branch("trunk");
    workspacesService.serveWorktrees({main, test::worktree("/p-wt/feature")});
  }
  void open(const char* project) {
    opener = openSheet(h, form, project);
    ASSERT_NE(opener, nullptr) << warnings().toStdString();
  }
  QVariant closedWith() const { return opener->property("closedWith"); }
  std::unique_ptr<QQuickItem> opener;
};

TEST(PhoneCreateSheet, ShowsTheFormsFieldsAndClosesWithTheNewSession) {
  PhoneSheet s;
  s.open("'/p'");
  ASSERT_NE(s.h.find("newSessionSheet"), nullptr) << s.warnings().toStdString();
  const auto shown = [&](const char* name) {
    auto* item = s.h.find(name);
    return item != nullptr && item->isVisible();
  };
  EXPECT_EQ(s.h.find("agentField")->property("currentText"), "Agent demo");
  EXPECT_EQ(s.h.find("projectField")->property("value"), "/p");
  ASSERT_TRUE(shown("worktreeField"));
  EXPECT_EQ(s.h.find("worktreeField")->property("currentText"), "trunk (main)");
  EXPECT_EQ(s.h.find("manageAgents")->property("label"), "Manage agents");
  EXPECT_FALSE(shown("presetField"));

  // The agent's options come as fields of their own.
  ASSERT_GT(s.fake->defaults.size(), 0u);
  spb::GetNewSessionDefaultsResponse defaults;
  auto* option = defaults.add_config_options();
  option->set_id("model");
  option->set_name("Model");
  option->set_current_value("big");
  option->add_options()->set_value("big");
  option->add_options()->set_value("small");
  s.fake->defaults.last().reply(defaults);
  s.h.settle();
  ASSERT_EQ(s.form.controls()->count(), 1);
  const QString key = s.form.controls()->controls()[0].key;
  EXPECT_TRUE(shown(("optionField-" + key).toUtf8().constData())) << s.warnings().toStdString();

  // Terminal: the preset field and the shell prompt's label.
  s.form.setTerminalMode(true);
  s.h.settle();
  EXPECT_TRUE(shown("presetField"));
  EXPECT_FALSE(shown("agentField"));
  s.form.selectPreset("tests");
  s.h.settle();
  EXPECT_EQ(s.h.find("createButton")->property("label"), "Open Terminal");
  EXPECT_EQ(s.text("promptField"), "");
  s.form.setTerminalMode(false);
  s.h.settle();

  // An empty prompt still starts an agent session; the sheet closes with it.
  ASSERT_TRUE(s.enabled("createButton"));
  s.h.click(s.h.find("createButton"));
  EXPECT_EQ(s.h.find("createButton")->property("label"), "Starting");
  ASSERT_EQ(s.fake->creates.size(), 1u);
  EXPECT_EQ(s.fake->creates.at(0).args.mid(0, 3), (QStringList{"demo", "/p", "/p"}));
  spb::Session made;
  made.set_id("new1");
  s.fake->creates.at(0).reply(made);
  s.h.settle();
  EXPECT_EQ(s.closedWith().toMap().value("id"), "new1");
  EXPECT_EQ(s.h.find("newSessionSheet"), nullptr);
  // Its fields came and went without a binding failing on the way.
  EXPECT_TRUE(s.h.warnings().isEmpty()) << s.warnings().toStdString();
}

// As the desktop's page: the sheet opened from the Projects tab (no project given) begins on the
// first project, and what is typed first lands in the prompt.
TEST(PhoneCreateSheet, BeginsOnTheFirstProjectWithThePromptTakingTheKeys) {
  PhoneSheet s;
  s.open("undefined");
  ASSERT_NE(s.h.find("newSessionSheet"), nullptr) << s.warnings().toStdString();
  for (int i = 0; i < 20 && !s.h.find("newSessionSheet")
                                 ->property("sheet")
                                 .value<QObject*>()
                                 ->property("opened")
                                 .toBool();
       ++i) {
    s.h.settle();
  }
  EXPECT_EQ(s.h.find("projectField")->property("value"), "/p");
  EXPECT_TRUE(s.enabled("createButton"));
  s.h.type("hi");
  EXPECT_EQ(s.form.promptText(), "hi");
}

TEST(PhoneCreateSheet, NamesAMissingPresetProgram) {
  PhoneSheet s;
  auto missing = test::preset("codex", "codex");
  missing.set_program_missing(true);
  s.registryService.servePresets({test::preset("shell", ""), missing});
  s.form.setHostName("studio.local");
  s.open("'/p'");
  ASSERT_NE(s.h.find("presetWarning"), nullptr) << s.warnings().toStdString();
  s.form.setTerminalMode(true);
  s.h.settle();
  EXPECT_FALSE(s.h.find("presetWarning")->isVisible());
  s.form.selectPreset("codex");
  s.h.settle();
  EXPECT_TRUE(s.h.find("presetWarning")->isVisible());
  EXPECT_EQ(s.text("presetWarning"), "codex is not installed on studio.local.");
}

TEST(PhoneCreateSheet, ManageAgentsShowsTheAgentsOverTheSheetAndComesBack) {
  PhoneSheet s;
  s.open("undefined");
  auto* content = s.h.find("newSessionSheet");
  ASSERT_NE(content, nullptr);
  auto* host = content->property("sheet").value<QObject*>();
  ASSERT_NE(host, nullptr);
  s.h.click(s.h.find("manageAgents"));
  s.h.settle();
  EXPECT_EQ(s.location(), "/agents");
  EXPECT_EQ(host->property("opacity").toDouble(), 0.0);
  s.context->nav()->pop();
  s.h.settle();
  EXPECT_EQ(s.location(), "/sessions");
  EXPECT_EQ(host->property("opacity").toDouble(), 1.0);
  EXPECT_TRUE(s.closedWith().isNull()) << "the sheet stayed open";
}

TEST(PhoneSessionPage, TheComposerWritesIntoTheChatScope) {
  Phone s;
  s.connect();
  s.go("/sessions");
  s.context->nav()->push("/session/s1");
  s.h.settle();
  varo::session::v1::Session session;
  session.set_id("s1");
  session.set_agent_id("demo");
  ASSERT_GT(s.services.sessionService->opens.size(), 0u);
  s.services.sessionService->opens.last().reply(
      core::OpenedSession{.session = session, .messages = {}, .agentAttached = true});
  s.h.settle();
  auto* composer = s.h.find("phoneComposer");
  ASSERT_NE(composer, nullptr) << s.warnings().toStdString();
  auto* scope =
      qobject_cast<chat::SessionChatScope*>(composer->property("scope").value<QObject*>());
  ASSERT_NE(scope, nullptr);

  // A picture alone can be sent; the strip shows it.
  EXPECT_FALSE(s.enabled("sendButton"));
  scope->setAttachments({std::make_shared<const core::ComposerAttachment>(
      core::ComposerAttachment{"a.png", "image/png", QByteArray("not a picture")})});
  s.h.settle();
  EXPECT_EQ(s.h.find("phoneAttachments")->property("previews").toList().size(), 1);
  EXPECT_TRUE(s.enabled("sendButton"));
  scope->setAttachments({});

  s.type("composerInput", "hello there");
  EXPECT_EQ(scope->text(), "hello there");
  // The scope's text reaches the field too (a refused send hands it back this way).
  scope->setText("draft");
  s.h.settle();
  EXPECT_EQ(s.text("composerInput"), "draft");
  s.h.click(s.h.find("sendButton"));
  s.h.settle();
  auto& fake = *s.services.sessionService;
  ASSERT_EQ(fake.sentPrompts.size(), 1u);
  EXPECT_EQ(fake.sentPrompts[0].at(0).text().text(), "draft");

  // The demo agent never asks: a request comes over the scripted stream and is answered from
  // the phone's callout, over the core's session state.
  spb::PromptEvent event;
  auto* request = event.mutable_permission_request();
  request->set_session_id("s1");
  request->set_permission_id("41");
  auto* allow = request->add_options();
  allow->set_option_id("yes");
  allow->set_name("Allow once");
  allow->set_kind(spb::PERMISSION_OPTION_KIND_ALLOW_ONCE);
  fake.sends[0].stream.push(event);
  for (int i = 0; i < 50 && s.h.find("permissionButton-Allow once") == nullptr; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  s.h.settle();
  ASSERT_NE(s.h.find("permissionButton-Deny"), nullptr);
  s.h.click(s.h.find("permissionButton-Allow once"));
  ASSERT_EQ(fake.permissionAnswers.calls.size(), 1u);
  EXPECT_EQ(fake.permissionAnswers.calls[0].args, (QStringList{"s1", "41", "yes"}));
  fake.permissionAnswers.calls[0].reply(std::monostate{});
}

// The phone opens web links only, also beside this client's own server: a path in a message
// names nothing on a phone.
TEST(PhoneSessionPage, LinksOpenOnlyOnTheWeb) {
  Phone s;
  s.apps->serverStart = true;
  s.connect();
  s.go("/sessions");
  s.context->nav()->push("/session/s1");
  s.h.settle();
  auto* chat = s.h.find("phoneChatView");
  ASSERT_NE(chat, nullptr) << s.warnings().toStdString();
  auto* links = chat->findChild<chat::MessageLinkOpener*>("messageLinks");
  ASSERT_NE(links, nullptr) << "the phone uses the kit's link opener";
  QStringList opened;
  links->openUrl = [&](const QUrl& url) { opened << url.toString(); };
  links->isFolder = [](const QString&) { return false; };
  for (const char* link : {"/etc/passwd", "file:///home/me/a.txt", "src/main.cpp:12",
                           "varo://pair?host=10.0.0.9&port=1&authority=a&fingerprint=f&token=t"}) {
    links->open(link);
    EXPECT_EQ(links->pendingPath(), "") << link;
  }
  EXPECT_TRUE(opened.isEmpty());
  EXPECT_TRUE(s.opens().isEmpty()) << "a link in a message never switches servers";
  links->open("https://example.com/docs");
  EXPECT_EQ(opened, QStringList{"https://example.com/docs"});
}

// The phone shows an agent's plan as the phone kit's checklist: the header and one row per entry,
// without the desktop card and its progress.
TEST(PhoneSessionPage, APlanShowsAsThePhoneChecklist) {
  Phone s;
  s.connect();
  s.go("/sessions");
  s.context->nav()->push("/session/s1");
  s.h.settle();
  varo::session::v1::Message reply;
  reply.set_message_id("m1");
  reply.set_role(varo::session::v1::MESSAGE_ROLE_AGENT);
  auto* plan = reply.add_parts()->mutable_plan();
  for (const char* step : {"Read", "Write"}) {
    auto* entry = plan->add_entries();
    entry->set_content(step);
    entry->set_status(varo::session::v1::PLAN_ENTRY_STATUS_PENDING);
  }
  varo::session::v1::Session session;
  session.set_id("s1");
  ASSERT_GT(s.services.sessionService->opens.size(), 0u);
  s.services.sessionService->opens.last().reply(
      core::OpenedSession{.session = session, .messages = {reply}, .agentAttached = true});
  s.h.settle();
  s.h.layOut();
  auto* checklist = s.h.find("phonePlan");
  ASSERT_NE(checklist, nullptr) << s.warnings().toStdString();
  EXPECT_TRUE(checklist->isVisible());
  EXPECT_EQ(kit::test::find_item(checklist, "checklistHeader")->property("text"), "Plan");
  QStringList steps;
  for (auto* row : s.h.findAll("checklistText")) {
    steps << row->property("text").toString();
  }
  EXPECT_EQ(steps, (QStringList{"Read", "Write"}));
  EXPECT_EQ(s.h.find("checklistCard"), nullptr);
}

// While the session loads with nothing to show, the phone kit's spinner turns in a 22 px box at
// the transcript's centre.
TEST(PhoneSessionPage, ALoadingTranscriptShowsThePhoneSpinner) {
  Phone s;
  s.connect();
  s.go("/sessions");
  s.context->nav()->push("/session/s1");
  s.h.settle();
  s.h.layOut();
  QList<QQuickItem*> shown;
  for (auto* state : s.h.findAll("messageLoadingState")) {
    if (state->isVisible())
      shown << state;
  }
  ASSERT_EQ(shown.size(), 1) << s.warnings().toStdString();
  auto* spinner = kit::test::find_item(shown[0], "messageLoadingIndicator");
  ASSERT_NE(spinner, nullptr) << "the phone kit's indicator, not the desktop's";
  EXPECT_EQ(spinner->size(), QSizeF(22, 22));
  const QPointF centre = spinner->mapToItem(shown[0], {11, 11});
  // Centring keeps to whole pixels.
  EXPECT_NEAR(centre.x(), shown[0]->width() / 2, 0.5);
  EXPECT_NEAR(centre.y(), shown[0]->height() / 2, 0.5);
}

// The phone's forms of a conversation: the user's bubble on the accent container, at most 82 %
// of the screen; the agent's reply across the list; a thought whose "Thinking…" and chevron
// always show and that a tap (of a mouse or a finger) opens and closes; a picture no higher
// than 240 px; no scrollbar and no copy action; and a reply not yet begun as "Thinking…" in the
// agent's place.
TEST(PhoneSessionPage, TheTranscriptTakesItsPhoneForms) {
  namespace spb = varo::session::v1;
  Phone s;
  s.connect();
  const auto question = chat::test::user_message(
      "Write the release notes for 0.4, and keep them short enough to read on a phone", "m1");
  const auto reply = chat::test::message(
      spb::MESSAGE_ROLE_AGENT,
      {chat::test::thought_part("The changelog has **three** entries"),
       chat::test::text_part("See [the notes](https://example.com/notes)."),
       chat::test::image_part(chat::test::png_fixture({400, 800}, Qt::darkCyan).toStdString())},
      "m2");
  spb::Session session;
  session.set_id("s1");
  s.services.loadSession(session, {question, reply});
  s.go("/sessions");
  s.context->nav()->push("/session/s1");
  s.h.settle();
  s.showTranscript("phoneChatView");
  auto* chat = s.h.find("phoneChatView");
  ASSERT_NE(chat, nullptr) << s.warnings().toStdString();
  ASSERT_TRUE(chat->property("messageList").value<QQuickItem*>()->property("revealed").toBool());

  auto* bubble = s.h.find("userBubble");
  ASSERT_NE(bubble, nullptr) << s.warnings().toStdString();
  EXPECT_NEAR(bubble->width(), 0.82 * kPhone.width(), 0.01);
  EXPECT_EQ(bubble->property("color").value<QColor>(), s.h.theme().tokens()->accentContainer());
  auto* agent = s.h.find("agentSurface");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->width(), s.h.find("messageList")->width() - 48);
  EXPECT_EQ(agent->property("color").value<QColor>().alpha(), 0);
  for (auto* copy : s.h.findAll("messageCopy"))
    EXPECT_FALSE(copy->isVisible());
  auto* image = s.h.find("messageImage");
  ASSERT_NE(image, nullptr);
  // The picture takes its size once decoded, off the GUI thread: however long that takes on a
  // loaded machine, not after a count of frames.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        s.frame();
        return image->height() > 0;
      },
      30000));
  EXPECT_EQ(image->height(), 240);

  auto* thought = s.h.find("thoughtBlock");
  ASSERT_NE(thought, nullptr);
  auto* header = kit::test::find_item(thought, "thoughtHeader");
  auto* chevron = kit::test::find_item(thought, "thoughtChevron");
  ASSERT_NE(chevron, nullptr);
  EXPECT_EQ(chevron->property("size").toDouble(), 14);
  EXPECT_EQ(chevron->opacity(), 1) << "nothing waits for a pointer to hover";
  const auto opened = [&] {
    auto* text = kit::test::find_item(thought, "thoughtText");
    return text != nullptr && text->isVisible();
  };
  EXPECT_FALSE(opened());
  s.h.click(header);
  s.h.settle();
  ASSERT_TRUE(opened());
  EXPECT_EQ(kit::test::find_item(thought, "thoughtText")->property("text"),
            "The changelog has **three** entries");
  // A finger closes it and opens it again.
  static QPointingDevice* finger = QTest::createTouchDevice();
  const QPoint at = header->mapToScene({header->width() / 2, header->height() / 2}).toPoint();
  for (const bool want : {false, true}) {
    QTest::touchEvent(&s.h.window(), finger).press(0, at);
    QTest::touchEvent(&s.h.window(), finger).release(0, at);
    s.h.settle();
    EXPECT_EQ(opened(), want);
  }

  // The turn starts with the prompt's echo; its reply has no part yet.
  spb::PromptEvent echo;
  echo.mutable_user_message_chunk()->mutable_content()->mutable_text()->set_text("And the date?");
  s.services.runTurn("s1", {echo});
  s.h.settle();
  auto* transcript = chat->property("transcript").value<QObject*>();
  ASSERT_TRUE(transcript->property("streaming").toBool());
  s.h.layOut();
  auto* indicator = s.h.find("streamingIndicator");
  ASSERT_NE(indicator, nullptr) << s.warnings().toStdString();
  bool inAgentSurface = false;
  for (auto* up = indicator->parentItem(); up != nullptr; up = up->parentItem())
    inAgentSurface = inAgentSurface || up->objectName() == "agentSurface";
  EXPECT_TRUE(inAgentSurface);
  EXPECT_TRUE(s.warnings().isEmpty()) << s.warnings().toStdString();
}

// A tool call on the phone: no pointer ever rests on its row, so its chevron shows while it is
// closed, and a finger opens it; a call with nothing to open shows none.
TEST(PhoneSessionPage, AToolCallShowsItsChevronWithoutAPointer) {
  namespace spb = varo::session::v1;
  Phone s;
  s.connect();
  auto read = chat::test::tool_part("t1", spb::TOOL_KIND_READ, spb::TOOL_CALL_STATUS_COMPLETED,
                                    "Read notes.md");
  read.mutable_tool_call()->add_content()->mutable_content_block()->mutable_text()->set_text(
      "# Notes");
  const auto reply = chat::test::message(
      spb::MESSAGE_ROLE_AGENT,
      {read, chat::test::tool_part("t2", spb::TOOL_KIND_SEARCH, spb::TOOL_CALL_STATUS_COMPLETED,
                                   "Search the notes")},
      "m1");
  spb::Session session;
  session.set_id("s1");
  s.services.loadSession(session, {reply});
  s.go("/sessions");
  s.context->nav()->push("/session/s1");
  s.h.settle();
  s.showTranscript("phoneChatView");
  const auto rows = s.h.findAll("toolCallBlock");
  ASSERT_EQ(rows.size(), 2) << s.warnings().toStdString();
  auto* opens = rows[0]->property("title") == "Read notes.md" ? rows[0] : rows[1];
  auto* flat = opens == rows[0] ? rows[1] : rows[0];
  auto* chevron = kit::test::find_item(opens, "disclosureChevron");
  ASSERT_NE(chevron, nullptr);
  EXPECT_FALSE(opens->property("expanded").toBool());
  EXPECT_TRUE(chevron->isVisible());
  s.h.settle();
  EXPECT_EQ(chevron->opacity(), 1) << "nothing waits for a pointer to hover";
  EXPECT_FALSE(kit::test::find_item(flat, "disclosureChevron")->isVisible());

  auto* header = kit::test::find_item(opens, "disclosureHeader");
  static QPointingDevice* finger = QTest::createTouchDevice();
  const QPoint at = header->mapToScene({header->width() / 2, header->height() / 2}).toPoint();
  QTest::touchEvent(&s.h.window(), finger).press(0, at);
  QTest::touchEvent(&s.h.window(), finger).release(0, at);
  s.h.settle();
  EXPECT_TRUE(opens->property("expanded").toBool());
  EXPECT_TRUE(kit::test::find_item(opens, "disclosureBody")->isVisible());
  EXPECT_TRUE(s.warnings().isEmpty()) << s.warnings().toStdString();
}

TEST(PhoneSettings, TheLayoutRowStoresTheChoice) {
  Phone s;
  s.connect();
  s.go("/settings/general");
  auto* row = s.h.find("layoutRow");
  ASSERT_NE(row, nullptr) << s.warnings().toStdString();
  EXPECT_EQ(row->property("subtitle"), "Varo opens in the desktop layout at its next start.");
  s.h.click(row);
  s.h.settle();
  EXPECT_EQ(s.prefs->getString(kLayoutKey), "phone");
  EXPECT_EQ(row->property("subtitle"), "");
  EXPECT_TRUE(kit::test::find_item(row, "layoutCheck")->isVisible());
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
