// The session sidebar's rules: ages, markers, the footer label, the dialogs' texts and the
// remembered open groups and sections.
#include <gtest/gtest.h>

#include "client/core/session_groups.h"
#include "client/core/test/memory_stores.h"
#include "client/screens/session_sidebar.h"

namespace client::screens {
namespace {

using client::core::test::MemoryPrefs;
using std::chrono::seconds;
using std::chrono::system_clock;

// Ages are built in whole seconds, the unit both of the clock value and of the update times below.
constexpr std::int64_t kMinute = 60, kHour = 3600, kDay = 86400;

// The cases sit on both sides of each change of unit. A month counts as 30 days: 359 days are 11
// whole months. At 360 days the text is already "1y", not "12mo", although 360 / 365 has no whole
// year in it. From 365 days on, whole years of 365 days count: 400 gives "1y" and 730 gives "2y".
TEST(SessionAge, CountsInTheLargestWholeUnit) {
  const system_clock::time_point now{seconds(1'000'000'000)};
  const struct {
    std::int64_t ago;
    const char* text;
  } cases[] = {
      {-500, "now"},
      {0, "now"},
      {59, "now"},
      {60, "1m"},
      {59 * kMinute + 59, "59m"},
      {61 * kMinute, "1h"},
      {23 * kHour + 59 * kMinute, "23h"},
      {kDay, "1d"},
      {29 * kDay, "29d"},
      {30 * kDay, "1mo"},
      {45 * kDay, "1mo"},
      {359 * kDay, "11mo"},
      {360 * kDay, "1y"},
      {364 * kDay + kDay - 1, "1y"},
      {365 * kDay, "1y"},
      {400 * kDay, "1y"},
      {730 * kDay, "2y"},
  };
  // The age is taken off a fixed time, so -500 stands for an update 500 seconds ahead of the
  // clock. It must read "now", not a negative age.
  for (const auto& c : cases) {
    EXPECT_EQ(ageText(1'000'000'000 - c.ago, now), c.text) << c.ago;
  }
}

// The update is set to 9,940 s plus 999,999,999 ns, so a little over 59 seconds have really
// passed, which would read "now". The expected "1m" shows that only the whole seconds are
// compared.
TEST(SessionAge, NeedsAnUpdateTimeAndIgnoresNanoseconds) {
  const system_clock::time_point now{seconds(10'000)};
  Session s;
  // With no update time there is no age, rather than one counted from the epoch.
  EXPECT_EQ(sessionAge(s, now), std::nullopt);
  s.mutable_updated_at()->set_seconds(10'000 - 60);
  s.mutable_updated_at()->set_nanos(999'999'999);
  EXPECT_EQ(sessionAge(s, now), "1m");
  EXPECT_EQ(sessionTitle(s), "Untitled session");
}

// An activity other than Idle hides the unread mark: an unread session that runs shows "Running".
// "Unread" appears only on an idle session, and an idle one that was read has no marker.
TEST(SessionMarker, AgentSessionsShowActivityThenUnread) {
  using A = Activity;
  const struct {
    bool unread;
    A activity;
    std::optional<QString> label;
    MarkerTone tone;
  } cases[] = {
      {false, A::Idle, std::nullopt, {}},
      {true, A::Idle, "Unread", MarkerTone::Accent},
      {true, A::Running, "Running", MarkerTone::Activity},
      {false, A::WaitingPermission, "Needs approval", MarkerTone::Tertiary},
      {true, A::Failed, "Failed", MarkerTone::Error},
  };
  for (const auto& c : cases) {
    const auto m = agentSessionMarker(c.unread, c.activity);
    // Both sides must agree on having a marker before the label is read through the optional, so
    // this one is an assertion that ends the test.
    ASSERT_EQ(m.has_value(), c.label.has_value()) << static_cast<int>(c.activity);
    if (m) {
      EXPECT_EQ(m->label, *c.label);
      EXPECT_EQ(m->tone, c.tone);
      EXPECT_EQ(m->pulses, c.activity == A::Running);
    }
  }
}

// What ends a terminal session here is the presence of its exit message. Asking for the mutable
// message is enough to set it, even with no field filled in.
TEST(SessionMarker, TerminalSessionsMarkTheirEnd) {
  Session s;
  s.set_kind(varo::session::v1::SESSION_KIND_TERMINAL);
  EXPECT_EQ(terminalSessionMarker(s), std::nullopt);
  EXPECT_TRUE(canKillSession(s));
  s.mutable_terminal_exit();
  EXPECT_EQ(terminalSessionMarker(s)->label, "Process ended");
  EXPECT_FALSE(canKillSession(s));
  // A session whose kind was never set cannot be killed, though it has no exit message either.
  Session agent;
  EXPECT_FALSE(canKillSession(agent));
}

// The local flag wins over the name. For a remote server a name of blanks counts as none and gives
// the plain "Server".
TEST(SidebarFooter, NamesTheServer) {
  EXPECT_EQ(serverStatusLabel(true, "ignored"), "Local server · Connected");
  EXPECT_EQ(serverStatusLabel(false, "build-box"), "build-box · Connected");
  EXPECT_EQ(serverStatusLabel(false, "  "), "Server · Connected");
}

TEST(SidebarDialogs, TextsNameWhatGoes) {
  Session s;
  s.set_title("Fix login");
  EXPECT_EQ(deleteSessionText(s),
            "Delete “Fix login”? This permanently removes the session and its history.");
  const QString base = "Remove “api” from Varo? The folder on disk is not touched.";
  // With no sessions the text ends after the base. Any higher count adds a second sentence.
  EXPECT_EQ(removeProjectText("api", 0), base);
  EXPECT_EQ(removeProjectText("api", 1),
            base + " Its 1 session are hidden until you add the folder again.");
  EXPECT_EQ(removeProjectText("api", 3),
            base + " Its 3 sessions are hidden until you add the folder again.");
}

varo::workspace::v1::Workspace workspace(const char* path) {
  varo::workspace::v1::Workspace w;
  w.set_workspace_path(path);
  return w;
}

// Both expansions share one store, so the second one restores what the first one wrote. Sections
// start open when nothing is stored, while folders start closed.
TEST(SidebarExpansionTest, TogglesAreStoredSortedAndRestored) {
  auto prefs = std::make_shared<MemoryPrefs>();
  SidebarExpansion e(prefs);
  e.restore();
  EXPECT_TRUE(e.projectsExpanded());
  EXPECT_TRUE(e.chatsExpanded());
  e.toggleWorkspace("/src/b");
  e.toggleWorkspace("/src/a");
  // Toggled twice, the folder is closed again and must be missing from the stored list.
  e.toggleWorkspace("/src/c");
  e.toggleWorkspace("/src/c");
  e.toggleChatsSection();
  EXPECT_EQ(prefs->values[SidebarExpansion::kWorkspacesKey], R"(["/src/a","/src/b"])");
  EXPECT_EQ(prefs->values[SidebarExpansion::kChatsKey], "false");

  // A toggle made before the stored values arrive stays.
  SidebarExpansion later(prefs);
  later.toggleWorkspace("/src/z");
  later.restore();
  // Restoring joins the stored a and b with the early z instead of replacing either side.
  EXPECT_EQ(later.expanded(), (std::set<QString>{"/src/a", "/src/b", "/src/z"}));
  EXPECT_FALSE(later.chatsExpanded());
  EXPECT_TRUE(later.projectsExpanded());
  // The early toggle must not leave z alone in the store, which would lose a and b at the next
  // start.
  EXPECT_EQ(prefs->values[SidebarExpansion::kWorkspacesKey], R"(["/src/a","/src/b","/src/z"])");
}

// The folders passed in are those that a load found. The unknown key is removed from memory and
// from the store, and a folder that is merely new does not become open.
TEST(SidebarExpansionTest, KeysOfRemovedFoldersAreDroppedAfterALoad) {
  auto prefs = std::make_shared<MemoryPrefs>();
  prefs->values[SidebarExpansion::kWorkspacesKey] = R"(["/gone","/src/a"])";
  SidebarExpansion e(prefs);
  e.restore();
  e.dropMissing({workspace("/src/a"), workspace("/src/new")});
  EXPECT_EQ(e.expanded(), (std::set<QString>{"/src/a"}));
  EXPECT_EQ(prefs->values[SidebarExpansion::kWorkspacesKey], R"(["/src/a"])");
}

// Three projects and the chats make four groups, even though "/src/c" has no session. Only an
// empty path makes a chat: the session in "/elsewhere" matches no project and is in none of the
// groups, so the chats hold one session, not two.
TEST(SidebarGroups, ProjectsInListOrderThenChats) {
  std::vector<Session> sessions(4);
  sessions[0].set_workspace_path("/src/b");
  sessions[1].set_workspace_path("");
  sessions[2].set_workspace_path("/elsewhere");
  sessions[3].set_workspace_path("/src/a");
  const auto groups = core::buildSessionGroups(
      sessions, {workspace("/src/b"), workspace("/src/a"), workspace("/src/c")});
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].title, "b");
  EXPECT_EQ(groups[1].sessions.size(), 1u);
  EXPECT_TRUE(groups[2].sessions.empty());
  EXPECT_EQ(groups[3].title, "Chats");
  EXPECT_EQ(groups[3].sessions.size(), 1u);
}

} // namespace
} // namespace client::screens
