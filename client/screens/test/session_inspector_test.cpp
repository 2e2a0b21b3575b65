/*
 * Builds small session messages by hand and compares the display data made from them with literal
 * values. File changes pass through two stages: buildSessionChangeSummaries shortens paths and
 * counts lines, then buildSessionChangeListData turns such summaries into items, labels and
 * totals. Each stage is tested on its own literals, so a failure points to one stage. The tests
 * share no state, only the two helpers that fill in messages.
 */
#include <gtest/gtest.h>

#include "client/screens/session_inspector.h"

namespace client::screens {
namespace {

namespace spb = varo::session::v1;

spb::Session session(const char* agent, const char* workspace, const char* cwd) {
  spb::Session s;
  s.set_agent_id(agent);
  s.set_workspace_path(workspace);
  s.set_cwd(cwd);
  return s;
}

// std::nullopt skips the setter, while "" calls it with an empty text, so a test can tell a
// missing side of a change from an empty one.
spb::SessionFileChange change(const char* path, spb::SessionFileChangeKind kind,
                              std::optional<const char*> oldText,
                              std::optional<const char*> newText, bool discontinuous = false) {
  spb::SessionFileChange c;
  c.set_path(path);
  c.set_kind(kind);
  if (oldText) {
    c.set_old_text(*oldText);
  }
  if (newText) {
    c.set_new_text(*newText);
  }
  c.set_discontinuous(discontinuous);
  return c;
}

TEST(DetailSections, SessionWorkspaceAndConfiguration) {
  // Without a session there is not even a Session section, although an activity is given.
  EXPECT_TRUE(buildSessionDetailSections(std::nullopt, Activity::Idle).empty());

  auto s = session("demo", "/w/repo", "/w/repo/.worktrees/feat-x");
  // The current mode is only an id; the row shows the name of the available mode with that id, so
  // "plan" becomes "Plan".
  s.mutable_modes()->set_current_mode_id("plan");
  auto* mode = s.mutable_modes()->add_available_modes();
  mode->set_id("plan");
  mode->set_name("Plan");
  auto* option = s.add_config_options();
  option->set_name("Model");
  option->set_current_value("m2");
  // The option's value is matched against its choices in the same way: "m2" is shown as "Model
  // Two".
  auto* choice = option->add_options();
  choice->set_value("m2");
  choice->set_name("Model Two");
  // This option has no choices to look up, so its raw value "high" is shown.
  auto* raw = s.add_config_options();
  raw->set_name("Effort");
  raw->set_current_value("high");

  // The comparison is exact, so section order, row order and the flag on the last two Workspace
  // rows all count. "repo" is the last part of the workspace path, and "feat-x" is what follows
  // .worktrees/ in the working directory.
  const std::vector<DetailSection> want = {
      {"Session", {{"Agent", "demo"}, {"Status", "Waiting for permission"}}},
      {"Workspace",
       {{"Project", "repo"},
        {"Branch", "feat-x", true},
        {"Worktree", "/w/repo/.worktrees/feat-x", true}}},
      {"Configuration", {{"Mode", "Plan"}, {"Model", "Model Two"}, {"Effort", "high"}}},
  };
  EXPECT_EQ(buildSessionDetailSections(s, Activity::WaitingPermission), want);
}

TEST(DetailSections, EmptySectionsAreLeftOut) {
  struct Case {
    const char* name;
    spb::Session session;
    std::vector<QString> titles;
  };
  auto noRows = session("demo", "", "/tmp");
  // Modes are present but name no current mode, and there are no options.
  noRows.mutable_modes()->add_available_modes()->set_id("ask");
  // A working directory alone, such as /tmp, gives no Workspace section; a workspace path is
  // needed for that.
  const Case cases[] = {
      {"plain chat", session("demo", "", "/tmp"), {"Session"}},
      {"modes without a current one", noRows, {"Session"}},
      {"project at its root", session("demo", "/w/repo", "/w/repo"), {"Session", "Workspace"}},
  };
  for (const auto& c : cases) {
    std::vector<QString> titles;
    for (const auto& section : buildSessionDetailSections(c.session, Activity::Idle)) {
      titles.push_back(section.title);
    }
    EXPECT_EQ(titles, c.titles) << c.name;
  }
  // With the working directory at the project root there is no Branch row, but the Worktree row
  // stays and shows the root itself.
  const auto root =
      buildSessionDetailSections(session("demo", "/w/repo", "/w/repo"), Activity::Idle);
  EXPECT_EQ(root[1].rows,
            (std::vector<DetailRow>{{"Project", "repo"}, {"Worktree", "/w/repo", true}}));
}

TEST(ChangeSummaries, PathsKindsAndLineCounts) {
  // Going from 1,2,3 to 1,x,3,y replaces one line and appends another, which gives 2 added and 1
  // removed. The final newline does not count as a further line, so "a\nb\n" is 2 lines.
  const std::vector<spb::SessionFileChange> changes = {
      change("/w/repo/src/lib/a.txt", spb::SESSION_FILE_CHANGE_KIND_MODIFIED, "1\n2\n3\n",
             "1\nx\n3\ny\n"),
      change("/w/repo/new.txt", spb::SESSION_FILE_CHANGE_KIND_ADDED, std::nullopt, "a\nb\n"),
      change("/elsewhere/gone.txt", spb::SESSION_FILE_CHANGE_KIND_DELETED, "z\n", std::nullopt,
             true),
      change("/w/repo/odd", spb::SESSION_FILE_CHANGE_KIND_UNSPECIFIED, "", ""),
  };
  // A path outside the workspace stays absolute, and an unspecified kind is reported as modified.
  const std::vector<ChangeSummary> want = {
      {"src/lib/a.txt", ChangeKind::modified, false, 2, 1},
      {"new.txt", ChangeKind::added, false, 2, 0},
      {"/elsewhere/gone.txt", ChangeKind::deleted, true, 0, 1},
      {"odd", ChangeKind::modified, false, 0, 0},
  };
  EXPECT_EQ(buildSessionChangeSummaries(changes, "/w/repo"), want);
  // A trailing slash on the workspace makes no difference, while an empty workspace leaves the
  // path whole.
  EXPECT_EQ(buildSessionChangeSummaries(changes, "/w/repo/")[0].path, "src/lib/a.txt");
  EXPECT_EQ(buildSessionChangeSummaries(changes, "")[0].path, "/w/repo/src/lib/a.txt");
}

TEST(ChangeList, CountsItemsAndAnnouncement) {
  const std::vector<ChangeSummary> one = {{"a.txt", ChangeKind::added, false, 3, 0}};
  const auto single = buildSessionChangeListData(one);
  EXPECT_EQ(single.count, "1");
  EXPECT_EQ(single.label, "file changed");
  ASSERT_EQ(single.items.size(), 1u);
  EXPECT_EQ(single.items[0].name, "a.txt");
  EXPECT_EQ(single.items[0].directory, std::nullopt);
  EXPECT_EQ(single.items[0].badge, "A");

  // The announcement sums over all items: 10+0+2 gives +12 and 3+1+0 gives -4.
  const std::vector<ChangeSummary> three = {
      {"src/lib/a.txt", ChangeKind::modified, false, 10, 3},
      {"b.txt", ChangeKind::deleted, true, 0, 1},
      {"/c.txt", ChangeKind::added, false, 2, 0},
  };
  const auto data = buildSessionChangeListData(three);
  EXPECT_EQ(data.label, "files changed");
  EXPECT_EQ(summaryAnnouncement(data), "3 files changed, +12 added, -4 removed");
  EXPECT_EQ(data.items[0].name, "a.txt");
  EXPECT_EQ(data.items[0].directory, "src/lib");
  EXPECT_EQ(data.items[0].badgeLabel, "Modified");
  EXPECT_EQ(data.items[0].tone, SummaryTone::activity);
  EXPECT_EQ(data.items[0].metrics,
            (std::vector<SummaryMetric>{{"+10", "added", SummaryTone::positive},
                                        {"-3", "removed", SummaryTone::negative}}));
  // The warning comes from the summary's discontinuous flag, which is true for b.txt.
  EXPECT_EQ(data.items[1].warning, "Version history changed");
  EXPECT_EQ(data.items[1].badge, "D");
  EXPECT_EQ(data.items[2].name, "c.txt");
  // A file directly under / has no directory, just like a bare file name; the result is not an
  // empty string.
  EXPECT_EQ(data.items[2].directory, std::nullopt);
  // Only a count of one takes the singular label, so an empty list reads "files changed".
  EXPECT_EQ(buildSessionChangeListData({}).label, "files changed");
}

TEST(SessionHeader, TitleTooltipAndOpenPath) {
  // The title falls back in steps: the session's own title, then the agent id, then "Chat".
  auto s = session("demo", "", "");
  EXPECT_EQ(sessionDetailTitle(s), "demo");
  s.set_title("Fix the build");
  EXPECT_EQ(sessionDetailTitle(s), "Fix the build");
  EXPECT_EQ(sessionDetailTitle(session("", "", "")), "Chat");

  // Connecting wins over both names; after that the display name is preferred to the id, and with
  // neither there is no tooltip.
  EXPECT_EQ(avatarTooltip(true, "Demo", "demo"), "Connecting to agent…");
  EXPECT_EQ(avatarTooltip(false, "Demo", "demo"), "Demo");
  EXPECT_EQ(avatarTooltip(false, "", "demo"), "demo");
  EXPECT_EQ(avatarTooltip(false, "", ""), std::nullopt);

  // The working directory is preferred and the workspace is the fallback, but without a workspace
  // there is no path to open, even if a working directory such as /tmp is set.
  EXPECT_EQ(openPathOf("/w/repo", "/w/repo"), "/w/repo");
  EXPECT_EQ(openPathOf("/w/repo", "/w/repo/.worktrees/x"), "/w/repo/.worktrees/x");
  EXPECT_EQ(openPathOf("/w/repo", ""), "/w/repo");
  EXPECT_EQ(openPathOf("", "/tmp"), std::nullopt);
}

} // namespace
} // namespace client::screens
