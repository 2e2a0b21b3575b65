// The phone pages' rules: tabs, ages, worktree labels, row subtitles, the agent sheet, the
// session page's texts and permission buttons, the layout switch and the page stack.
#include <gtest/gtest.h>

#include "client/core/list_rows.h"
#include "client/core/proto_list_model.h"
#include "client/core/test/memory_stores.h"
#include "client/screens/phone_screens.h"

namespace client::screens {
namespace {

TEST(PhoneSessionList, StoredTabIsChatsOnlyForChats) {
  struct Case {
    std::optional<QString> stored;
    SessionListTab tab;
  };
  for (const auto& c :
       {Case{std::nullopt, SessionListTab::projects}, Case{"chats", SessionListTab::chats},
        Case{"projects", SessionListTab::projects}, Case{"Chats", SessionListTab::projects},
        Case{"", SessionListTab::projects}, Case{"anything", SessionListTab::projects}}) {
    EXPECT_EQ(sessionListTabFromStored(c.stored), c.tab)
        << c.stored.value_or("(none)").toStdString();
  }
  EXPECT_EQ(sessionListTabName(SessionListTab::chats), "chats");
  EXPECT_EQ(sessionListTabName(SessionListTab::projects), "projects");
}

TEST(PhoneSessionList, AgesReadJustNowMinutesHoursDays) {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
  struct Case {
    qint64 agoSeconds;
    const char* text;
  };
  for (const auto& c :
       {Case{0, "just now"}, Case{59, "just now"}, Case{60, "1m ago"}, Case{5 * 60 + 30, "5m ago"},
        Case{59 * 60 + 59, "59m ago"}, Case{60 * 60, "1h ago"},
        Case{23 * 3600 + 59 * 60, "23h ago"}, Case{24 * 3600, "1d ago"}, Case{49 * 3600, "2d ago"},
        Case{-120, "just now"}}) { // a clock ahead of ours
    EXPECT_EQ(phoneTimeAgo(now.addSecs(-c.agoSeconds), now), c.text) << c.agoSeconds;
  }
  EXPECT_EQ(phoneTimeAgo(std::nullopt, now), "");
}

TEST(PhoneSessionList, WorktreeLabels) {
  struct Case {
    const char* cwd;
    const char* workspace;
    const char* label;
  };
  for (const auto& c :
       {Case{"/x/repo-feature", "/x/repo", "repo-feature"}, Case{"/x/repo", "/x/repo", "main"},
        Case{"/x/repo", "", ""}, Case{"C:\\work\\repo-fix\\", "C:\\work\\repo", "repo-fix"},
        Case{"/", "/x/repo", "/"}}) {
    EXPECT_EQ(phoneWorktreeLabel(c.cwd, c.workspace), c.label) << c.cwd;
  }
}

TEST(PhoneSessionList, SubtitleJoinsWhatIsThere) {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
  varo::session::v1::Session s;
  EXPECT_EQ(sessionTileSubtitle(s, now), "");
  s.set_agent_id("demo");
  s.set_cwd("/x/repo");
  s.set_workspace_path("/x/repo");
  s.mutable_updated_at()->set_seconds(1'800'000'000 - 300);
  EXPECT_EQ(sessionTileSubtitle(s, now), "demo · main · 5m ago");
  s.set_agent_id("");
  s.set_workspace_path("");
  EXPECT_EQ(sessionTileSubtitle(s, now), "5m ago");
}

TEST(PhoneSessionList, DeleteTextsAndStoredGroups) {
  EXPECT_EQ(deleteSessionSheetTitle("Fix tests"), "Delete “Fix tests”?");
  EXPECT_EQ(phoneRemoveProjectText(0),
            "Remove this project from Varo? The folder on disk is not touched.");
  EXPECT_EQ(phoneRemoveProjectText(1), "Remove this project from Varo? The folder on disk is not "
                                       "touched. Its 1 session are hidden until you add the folder "
                                       "again.");
  EXPECT_TRUE(phoneRemoveProjectText(2).endsWith(" Its 2 sessions are hidden until you add the "
                                                 "folder again."));
  EXPECT_EQ(deleteSessionFailedText("Fix tests"), "Couldn't delete “Fix tests”. Please try again.");
}

varo::registry::v1::Agent agent(bool installed, bool update, const char* installedVersion) {
  varo::registry::v1::Agent a;
  a.set_id("demo");
  a.set_name("Demo");
  a.set_version("2.0");
  a.set_installed(installed);
  a.set_update_available(update);
  if (installedVersion) {
    a.set_installed_version(installedVersion);
  }
  return a;
}

TEST(PhoneAgentSheet, VersionLineAndButtons) {
  struct Case {
    varo::registry::v1::Agent agent;
    bool busy;
    const char* version;
    const char* main;
    bool uninstall;
  };
  for (const auto& c : {
           Case{agent(false, false, nullptr), false, "Version: 2.0", "Install", false},
           Case{agent(true, false, "2.0"), false, "Version: 2.0 · Installed", "Reinstall", true},
           Case{agent(true, true, "1.0"), false, "Version: 1.0 → 2.0", "Update", true},
           // An update without a known installed version: no arrow.
           Case{agent(true, true, nullptr), false, "Version: 2.0 · Installed", "Update", true},
           Case{agent(true, false, "2.0"), true, "Version: 2.0 · Installed", "Working…", true},
       }) {
    const auto v = agentSheetView(c.agent, c.busy);
    EXPECT_EQ(v.versionLine, c.version);
    EXPECT_EQ(v.mainLabel, c.main);
    EXPECT_EQ(v.mainEnabled, !c.busy);
    EXPECT_EQ(v.showUninstall, c.uninstall);
  }
  auto nameless = agent(false, false, nullptr);
  nameless.set_name("");
  nameless.set_license("MIT");
  const auto v = agentSheetView(nameless, false);
  EXPECT_EQ(v.installedMessage, "demo installed");
  EXPECT_EQ(v.uninstalledMessage, "demo uninstalled");
  EXPECT_EQ(v.licenseLine, "License: MIT");
  EXPECT_EQ(agentRowTrailing(agent(true, true, "1.0"), false), "Update available");
  EXPECT_EQ(agentRowTrailing(agent(true, false, "2.0"), false), "Installed");
  EXPECT_EQ(agentRowTrailing(agent(false, false, nullptr), false), "2.0");
  EXPECT_EQ(agentRowTrailing(agent(false, false, nullptr), true), "");
}

TEST(PhoneSessionPage, TitleAndDetailsTooltip) {
  EXPECT_EQ(phoneSessionTitle("Fix", "demo"), "Fix");
  EXPECT_EQ(phoneSessionTitle("", "demo"), "demo");
  EXPECT_EQ(phoneSessionTitle("", ""), "Chat");
  EXPECT_EQ(sessionDetailsTooltip(0), "Session details");
  EXPECT_EQ(sessionDetailsTooltip(3), "Session details (3 changes)");
}

TEST(PhoneLayout, ArgumentWinsOverTheSetting) {
  struct Case {
    QStringList args;
    std::optional<QString> stored;
    Layout layout;
  };
  for (const auto& c :
       {Case{{"varo"}, std::nullopt, Layout::desktop},
        Case{{"varo", "--layout", "phone"}, std::nullopt, Layout::phone},
        Case{{"varo", "--layout=phone"}, std::nullopt, Layout::phone},
        Case{{"varo", "--layout", "desktop"}, "phone", Layout::desktop},
        Case{{"varo"}, "phone", Layout::phone}, Case{{"varo"}, "tablet", Layout::desktop},
        Case{{"varo", "--layout"}, "phone", Layout::phone}}) {
    EXPECT_EQ(layoutFromArguments(c.args, c.stored), c.layout) << c.args.join(' ').toStdString();
  }
}

TEST(PhoneLayout, TheSettingStoresTheChoiceForTheNextStart) {
  struct Case {
    Layout running;
    std::optional<QString> stored;
    bool phone;
    QString note;
  };
  const QString toPhone = "Varo opens in the phone layout at its next start.";
  const QString toDesktop = "Varo opens in the desktop layout at its next start.";
  for (const auto& c :
       {Case{Layout::desktop, std::nullopt, false, ""},
        Case{Layout::desktop, "phone", true, toPhone}, Case{Layout::phone, "phone", true, ""},
        Case{Layout::phone, std::nullopt, false, toDesktop},
        Case{Layout::phone, "tablet", false, toDesktop}}) {
    auto prefs = std::make_shared<core::test::MemoryPrefs>();
    if (c.stored) {
      prefs->setString(kLayoutKey, *c.stored);
    }
    LayoutSetting setting(prefs, c.running);
    EXPECT_EQ(setting.phone(), c.phone) << c.stored.value_or("(none)").toStdString();
    EXPECT_EQ(setting.note(), c.note) << c.stored.value_or("(none)").toStdString();
  }
  // A choice is stored as the start reads it, and a start by the command line is not stored.
  auto prefs = std::make_shared<core::test::MemoryPrefs>();
  LayoutSetting setting(prefs, Layout::phone);
  EXPECT_FALSE(prefs->getString(kLayoutKey).has_value());
  int changes = 0;
  QObject::connect(&setting, &LayoutSetting::changed, [&] { ++changes; });
  setting.setPhone(true);
  EXPECT_EQ(prefs->getString(kLayoutKey), "phone");
  EXPECT_EQ(layoutFromArguments({"varo"}, prefs->getString(kLayoutKey)), Layout::phone);
  setting.setPhone(true);
  EXPECT_EQ(changes, 1);
  setting.setPhone(false);
  EXPECT_EQ(prefs->getString(kLayoutKey), "desktop");
  EXPECT_EQ(setting.note(), "Varo opens in the desktop layout at its next start.");
}

TEST(PhoneTexts, RecentConnectionSubtitleJoinsWithABar) {
  const QDateTime used(QDate(2026, 3, 5), QTime(9, 7));
  PhoneRules rules;
  EXPECT_EQ(rules.historySubtitle({{"lastConnectedAt", used}}), "Last used 2026-03-05 09:07");
  EXPECT_EQ(rules.historySubtitle({{"lastConnectedAt", used}, {"expiresAt", used.addDays(1)}}),
            "Last used 2026-03-05 09:07 | Pair URL expires 2026-03-06 09:07");
}

TEST(PhoneTexts, SettingsAndConnecting) {
  EXPECT_EQ(connectionRowSubtitle(""), "Not connected");
  EXPECT_EQ(connectionRowSubtitle("10.0.0.2:50051"), "10.0.0.2:50051");
  EXPECT_EQ(connectingText(""), "Connecting…");
  EXPECT_EQ(connectingText("10.0.0.2:50051"), "Connecting to 10.0.0.2:50051…");
}

TEST(PhonePreferences, TabAndOpenGroupsSurviveARestart) {
  auto prefs = std::make_shared<core::test::MemoryPrefs>();
  {
    PhonePreferences p(prefs);
    p.restore();
    EXPECT_EQ(p.tab(), 0);
    p.selectTab(1);
    p.toggleWorkspace("/b");
    p.toggleWorkspace("/a");
  }
  EXPECT_EQ(prefs->getString(kSessionsTabKey), "chats");
  PhonePreferences again(prefs);
  again.restore();
  EXPECT_EQ(again.tab(), 1);
  EXPECT_EQ(again.expanded(), (QStringList{"/a", "/b"}));
  // Selecting the shown tab again stores nothing.
  prefs->remove(kSessionsTabKey);
  again.selectTab(1);
  EXPECT_EQ(prefs->getString(kSessionsTabKey), std::nullopt);
}

struct Nav : ::testing::Test {
  Router router{Layout::phone};
  Nav() { router.setFacts({.connected = true, .scopeOpen = true, .bootstrapping = false}); }
};

TEST_F(Nav, PushPopAndGo) {
  PhoneNavigator nav(&router);
  nav.go("/sessions");
  nav.push("/settings");
  nav.push("/settings/general");
  EXPECT_EQ(nav.stack(), (QStringList{"/sessions", "/settings", "/settings/general"}));
  EXPECT_TRUE(nav.canPop());
  nav.pop();
  EXPECT_EQ(router.location(), "/settings");
  nav.go("/connect");
  EXPECT_EQ(nav.stack(), QStringList{"/connect"});
  EXPECT_FALSE(nav.canPop());
  nav.pop(); // nothing below
  EXPECT_EQ(router.location(), "/connect");
}

TEST_F(Nav, AGuardsRedirectLeavesOnePage) {
  PhoneNavigator nav(&router);
  nav.go("/sessions");
  nav.push("/settings");
  router.setFacts({.connected = false, .scopeOpen = false, .bootstrapping = false});
  EXPECT_EQ(nav.stack(), QStringList{"/connect"});
}

TEST(PhoneSessionGroups, ProjectsThenChatsWithRowTexts) {
  core::ProtoListModel<varo::session::v1::Session> sessions{[](const auto& s) { return s.id(); },
                                                            core::sessionRow};
  core::ProtoListModel<varo::workspace::v1::Workspace> workspaces{
      [](const auto& w) { return w.workspace_path(); }, core::workspaceRow};
  PhoneSessionGroups groups;
  groups.now = [] { return QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC); };
  groups.setSessions(&sessions);
  groups.setWorkspaces(&workspaces);
  EXPECT_EQ(groups.projects().size(), 0);
  EXPECT_EQ(groups.workspaceCount(), 0);

  varo::session::v1::Session chat;
  chat.set_id("c1");
  chat.set_agent_id("demo");
  varo::session::v1::Session inRepo;
  inRepo.set_id("s1");
  inRepo.set_title("Fix tests");
  inRepo.set_cwd("/x/repo-feature");
  inRepo.set_workspace_path("/x/repo");
  sessions.replace({chat, inRepo});
  varo::workspace::v1::Workspace repo;
  repo.set_workspace_path("/x/repo");
  repo.set_name("repo");
  workspaces.replace({repo});

  ASSERT_EQ(groups.projects().size(), 1);
  const auto project = groups.projects().first().toMap();
  EXPECT_EQ(project.value("key"), "/x/repo");
  const auto row = project.value("sessions").toList().first().toMap();
  EXPECT_EQ(row.value("title"), "Fix tests");
  EXPECT_EQ(row.value("subtitle"), "repo-feature");
  const auto chats = groups.chatSessions();
  ASSERT_EQ(chats.size(), 1);
  EXPECT_EQ(chats.first().toMap().value("title"), "Untitled session");
  EXPECT_EQ(chats.first().toMap().value("subtitle"), "demo");
}

} // namespace
} // namespace client::screens
