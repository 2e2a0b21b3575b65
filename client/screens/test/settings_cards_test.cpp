// The agents and terminal presets sections' rules: grid columns, what a card offers, which links
// open, the list pane's state, the preset preview and the edit dialog's parsing.
#include <limits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "client/core/list_rows.h"
#include "client/screens/agents_screen.h"
#include "client/screens/terminal_presets.h"

namespace client::screens {
namespace {

// The second column comes just above 376 and the third just above 688, which is 312 further on. At
// that step 2560 = 376 + 7 × 312 is the last width for eight columns, and 2561 would start a
// ninth, so it tests the upper limit. Zero, negative and NaN widths give one column; NaN needs its
// own case because it compares false with any bound.
TEST(CardGrid, ColumnsFollowTheWidthWithinOneToEight) {
  const struct {
    double width;
    int columns;
  } cases[] = {{0, 1},
               {-50, 1},
               {376, 1},
               {376.5, 2},
               {377, 2},
               {688, 2},
               {689, 3},
               {2560, 8},
               {2561, 8},
               {100000, 8},
               {std::numeric_limits<double>::quiet_NaN(), 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(cardGridColumns(c.width), c.columns) << c.width;
  }
}

// Width 700 holds three columns of (700 - 24) / 3 = 225.33 points.
TEST(CardGrid, EveryCardOfARowTakesItsTallestCardsHeight) {
  // Three columns have two gaps of 12 between them, hence the 24. A column starts every w + 12
  // points.
  const double w = (700.0 - 24) / 3;
  // A row starts below the tallest card of the row above plus the gap of 12. In the third case the
  // first row is 112 high, so the fourth card lies at 112 + 12 = 124 and the grid ends at 124 + 80
  // = 204. In one column each card is its own row: the tops are 0, 80 + 12 = 92 and 92 + 112 + 12
  // = 216, and the end is 312. No gap follows the last row.
  const struct {
    const char* what;
    double width;
    std::vector<double> natural;
    std::vector<CardGridCell> cells;
    double height;
  } cases[] = {
      {"no cards", 700, {}, {}, 0},
      {"one short row", 700, {80, 96}, {{0, 0, 96}, {w + 12, 0, 96}}, 96},
      {"a long card in the first row only",
       700,
       {80, 112, 80, 80},
       {{0, 0, 112}, {w + 12, 0, 112}, {2 * (w + 12), 0, 112}, {0, 124, 80}},
       204},
      {"one column: each card its own height",
       300,
       {80, 112, 96},
       {{0, 0, 80}, {0, 92, 112}, {0, 216, 96}},
       312},
      {"a height that is not a number counts as none",
       700,
       {std::numeric_limits<double>::quiet_NaN(), 70},
       {{0, 0, 70}, {w + 12, 0, 70}},
       70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto layout = cardGridLayout(c.width, c.natural);
    // The loop below indexes both lists with the same counter, so a difference in length has to
    // stop the test here.
    ASSERT_EQ(layout.cells.size(), c.cells.size());
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      // The column offsets come from a division by three and are compared with a tolerance. The
      // tops and heights are sums of whole numbers, which a double holds exactly.
      EXPECT_NEAR(layout.cells[i].x, c.cells[i].x, 1e-9) << i;
      EXPECT_EQ(layout.cells[i].y, c.cells[i].y) << i;
      EXPECT_EQ(layout.cells[i].height, c.cells[i].height) << i;
    }
    EXPECT_EQ(layout.height, c.height);
  }
  // A short last row keeps the share of a full one.
  EXPECT_NEAR(cardGridCellWidth(700), w, 1e-9);
  // A single column has no gap to subtract and takes the full width.
  EXPECT_EQ(cardGridCellWidth(300), 300);
}

// Seven cards in three columns fill two rows and start a third. No cards give no row, not one
// empty row.
TEST(CardGrid, RowsRoundUp) {
  EXPECT_EQ(cardGridRows(7, 3), 3);
  EXPECT_EQ(cardGridRows(6, 3), 2);
  EXPECT_EQ(cardGridRows(1, 8), 1);
  EXPECT_EQ(cardGridRows(0, 3), 0);
}

// Version 1.3.0 is the one on offer. Without an installed version the field stays unset, which is
// how an agent whose installed version is unknown is built.
Agent agent(bool installed, bool update, std::optional<std::string> installedVersion) {
  Agent a;
  a.set_id("demo");
  a.set_version("1.3.0");
  a.set_installed(installed);
  a.set_update_available(update);
  if (installedVersion) {
    a.set_installed_version(*installedVersion);
  }
  return a;
}

// The arrow needs an update, a known installed version and a difference between the two; otherwise
// the label is the offered version alone. Being busy replaces the action but leaves the label as
// it was, so "1.2.0 → 1.3.0" stays readable during the work.
TEST(AgentCard, VersionLabelAndActionFollowTheAgentsState) {
  const struct {
    const char* what;
    Agent agent;
    bool busy;
    QString version;
    AgentActionKind action;
  } cases[] = {
      {"not installed", agent(false, false, {}), false, "1.3.0", AgentActionKind::Install},
      {"installed", agent(true, false, "1.3.0"), false, "1.3.0", AgentActionKind::Uninstall},
      {"update known", agent(true, true, "1.2.0"), false, "1.2.0 → 1.3.0", AgentActionKind::Update},
      {"update, installed unknown", agent(true, true, {}), false, "1.3.0", AgentActionKind::Update},
      {"update, same version", agent(true, true, "1.3.0"), false, "1.3.0", AgentActionKind::Update},
      {"busy wins over update", agent(true, true, "1.2.0"), true, "1.2.0 → 1.3.0",
       AgentActionKind::Busy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentVersionLabel(c.agent), c.version) << c.what;
    EXPECT_EQ(agentCardAction(c.agent, c.busy).kind, c.action) << c.what;
  }
}

// Update and a first install both set the install flag; of these flags only the accent tells them
// apart. Uninstall is the one that clears the install flag and asks first.
TEST(AgentCard, OnlyUninstallAsksFirstAndUpdateUsesTheAccent) {
  const auto update = agentCardAction(agent(true, true, "1"), false);
  const auto uninstall = agentCardAction(agent(true, false, {}), false);
  const auto install = agentCardAction(agent(false, false, {}), false);
  EXPECT_TRUE(update.install && update.accent && !update.confirmFirst);
  EXPECT_TRUE(!uninstall.install && !uninstall.accent && uninstall.confirmFirst);
  EXPECT_TRUE(install.install && !install.accent && !install.confirmFirst);
  EXPECT_EQ(uninstall.icon, 0xE18E);
  EXPECT_EQ(uninstall.label, "Uninstall");
}

TEST(AgentCard, TitleFallsBackToIdAndLinksSkipEmptyUrls) {
  Agent a = agent(false, false, {});
  EXPECT_EQ(agentTitle(a), "demo");
  a.set_name("Demo Agent");
  EXPECT_EQ(agentTitle(a), "Demo Agent");
  EXPECT_TRUE(agentLinks(a).empty());
  // A field that is set but empty counts as no link, just like one never set.
  a.set_repository("");
  a.set_website("https://demo.test");
  auto links = agentLinks(a);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].label, "Website");
  a.set_repository("https://git.test/demo");
  links = agentLinks(a);
  // The repository comes first although the website was set earlier: the order is fixed by the
  // rule, not by the agent's data.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].label, "Repository");
  EXPECT_EQ(links[1].url, "https://demo.test");
}

TEST(AgentCard, OnlyWebLinksOpen) {
  const struct {
    QString text;
    bool opens;
  } cases[] = {
      {"https://example.org/agent", true},
      {"HTTP://example.org", true},
      {" https://example.org ", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ssh://example.org", false},
      {"mailto:a@example.org", false},
      {"example.org", false},
      {"http://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openableLink(c.text).has_value(), c.opens) << c.text.toStdString();
  }
}

// The map is what the view reads by key, so it must agree with the single rules tested above: the
// same title, version label, action and links.
TEST(AgentCard, ViewOfAnAgentCarriesTheRules) {
  Agent a = agent(true, true, "1.2.0");
  a.set_name("Demo");
  a.set_website("https://demo.test");
  const QVariantMap view = agentCardView(a, false);
  EXPECT_EQ(view["id"].toString(), "demo");
  EXPECT_EQ(view["title"].toString(), "Demo");
  EXPECT_EQ(view["version"].toString(), "1.2.0 → 1.3.0");
  EXPECT_EQ(view["action"].toString(), "update");
  EXPECT_TRUE(view["highlighted"].toBool());
  EXPECT_EQ(view["links"].toList().size(), 1);
  // A missing key also reads as an empty string, so this asks for no icon address and not for the
  // key to be there.
  EXPECT_EQ(view["iconUrl"].toString(), "");
  a.set_icon("https://cdn.example/demo.svg");
  EXPECT_EQ(agentCardView(a, false)["iconUrl"].toString(), "https://cdn.example/demo.svg");

  // With the installed version unknown, the map's label has no arrow either.
  EXPECT_EQ(agentCardView(agent(true, true, {}), false)["version"], "1.3.0");
  Agent plain = agent(false, false, {});
  EXPECT_EQ(agentCardView(plain, false)["version"].toString(), "1.3.0");
  // The same agent that could be installed shows the busy action once the flag is set.
  EXPECT_EQ(agentCardView(plain, true)["action"].toString(), "busy");
  // The opening call applies the web link rule itself and reports the refusal as false.
  EXPECT_FALSE(openRegistryLink("file:///etc/passwd"));
}

// Rows at hand win over everything: two rows stay visible while a load runs or after it failed.
// Without rows, loading comes before the error, so a retry hides the old failure, and "Empty" is
// left for a finished load with no error.
TEST(ListPane, ShowsTheFirstMatchingState) {
  const struct {
    bool loading, error;
    int count;
    ListPaneState state;
  } cases[] = {
      {true, false, 0, ListPaneState::Loading}, {true, true, 0, ListPaneState::Loading},
      {false, true, 0, ListPaneState::Error},   {false, false, 0, ListPaneState::Empty},
      {true, true, 2, ListPaneState::List},     {false, true, 1, ListPaneState::List},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listPaneState(c.loading, c.error, c.count), c.state)
        << c.loading << c.error << c.count;
  }
}

// The pairs may come in any order, since the environment is a protobuf map, which keeps none. A
// repeated name would keep the last value.
TerminalPreset preset(std::string command, std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env) {
  TerminalPreset p;
  p.set_id("p1");
  p.set_name("Shell");
  p.set_command(std::move(command));
  for (auto& a : args) {
    p.add_args(a);
  }
  for (auto& [k, v] : env) {
    (*p.mutable_env())[k] = v;
  }
  return p;
}

// The preview is the environment sorted by name, the command and the arguments, joined by blanks.
// The command is trimmed and left out when blank. An argument is quoted when it is empty or holds
// white space or a quote, so that each one stays visible as a single word. A quote inside closes
// the quoted part, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
TEST(PresetPreview, ListsEnvironmentCommandAndQuotedArguments) {
  const struct {
    TerminalPreset preset;
    QString preview;
  } cases[] = {
      {preset("", {}, {}), "$"},
      {preset("bash", {"-l"}, {}), "$ bash -l"},
      {preset("  ", {"-l"}, {{"FOO", "1"}}), "$ FOO=1 -l"},
      {preset(" vim ", {"My Notes.md", "-R"}, {}), "$ vim 'My Notes.md' -R"},
      {preset("echo", {"it's", ""}, {}), "$ echo 'it'\\''s' ''"},
      {preset("sh", {"a\tb"}, {{"B", "2"}, {"A", "1"}}), "$ A=1 B=2 sh 'a\tb'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalPresetCommandPreview(c.preset), c.preview) << c.preview.toStdString();
  }
}

TEST(PresetDialog, ArgumentAndEnvironmentLinesParse) {
  // Each line is one argument, trimmed at both ends, and blank lines are dropped.
  EXPECT_EQ(parseArgumentLines("  -l \n\n  --login  "), (std::vector<QString>{"-l", "--login"}));
  EXPECT_TRUE(parseArgumentLines("\n \n").empty());

  // A line splits at its first equals sign, so "A=b=c" gives the value "b=c". Lines with no sign
  // or no name are skipped, while "BAR=" is kept with an empty value. The second FOO replaces the
  // value of the first instead of adding an entry. The name is not trimmed, which is why "KEY "
  // keeps its blank.
  const EnvEntries env =
      parseEnvironmentLines("FOO=bar\nBAR=\n=x\nnovalue\nA=b=c\nFOO=baz\n  \nKEY =v");
  EXPECT_EQ(env, (EnvEntries{{"FOO", "baz"}, {"BAR", ""}, {"A", "b=c"}, {"KEY ", "v"}}));
}

// The draft holds arguments and environment as text, one entry a line, and parses them back for
// saving. "two words" has its own line, so it returns as one argument and not as two. The id
// travels along, so that saving changes the stored preset.
TEST(PresetDialog, DraftRoundTripsAndGatesSave) {
  const TerminalPreset stored = preset("zsh", {"-l", "two words"}, {{"A", "1"}, {"B", "x=y"}});
  PresetDraft d = PresetDraft::from(stored);
  EXPECT_EQ(d.title(), "Edit terminal preset");
  EXPECT_EQ(d.arguments, "-l\ntwo words");
  EXPECT_EQ(d.environment, "A=1\nB=x=y");
  const TerminalPreset again = d.preset();
  EXPECT_EQ(again.id(), "p1");
  EXPECT_EQ(again.name(), "Shell");
  EXPECT_EQ(again.command(), "zsh");
  EXPECT_EQ((std::vector<std::string>(again.args().begin(), again.args().end())),
            (std::vector<std::string>{"-l", "two words"}));
  // Copying into a sorted map makes the comparison independent of the order in which the protobuf
  // map is walked.
  EXPECT_EQ((std::map<std::string, std::string>(again.env().begin(), again.env().end())),
            (std::map<std::string, std::string>{{"A", "1"}, {"B", "x=y"}}));
  // The dialog's line is the preset preview with "[input]" added at its end.
  EXPECT_EQ(d.previewLine(), "$ A=1 B=x=y zsh -l 'two words' [input]");

  // No stored preset means a new one: the title changes and the id stays empty.
  PresetDraft fresh = PresetDraft::from(std::nullopt);
  EXPECT_EQ(fresh.title(), "Add terminal preset");
  EXPECT_FALSE(fresh.canSave(false));
  fresh.name = "   ";
  // A name of blanks counts as none, because the name is trimmed when the preset is built.
  EXPECT_FALSE(fresh.canSave(false));
  fresh.name = " Logs ";
  EXPECT_TRUE(fresh.canSave(false));
  // The flag blocks saving even when the name is good.
  EXPECT_FALSE(fresh.canSave(true));
  EXPECT_EQ(fresh.preset().id(), "");
  EXPECT_EQ(fresh.preset().name(), "Logs");
  EXPECT_EQ(fresh.previewLine(), "$ [input]");
  EXPECT_EQ(deletePresetText("Logs"), "Delete \"Logs\"? Existing terminal sessions keep running.");
}

// The view edits a plain map of fields and hands it back whole. The id is one of those fields, so
// the preset built from the edited map still has "p1".
TEST(PresetDialog, ViewFormsCarryTheDraft) {
  const TerminalPreset stored = preset("zsh", {"-l"}, {{"A", "1"}});
  const QVariantMap fields = presetDraftFields(stored);
  EXPECT_EQ(fields["arguments"].toString(), "-l");
  EXPECT_EQ(fields["environment"].toString(), "A=1");
  QVariantMap edited = fields;
  edited["arguments"] = "-l\nMy Dir";
  const QVariantMap view = presetDraftView(edited, false);
  EXPECT_EQ(view["preview"].toString(), "$ A=1 zsh -l 'My Dir' [input]");
  EXPECT_TRUE(view["canSave"].toBool());
  // If the variant held another type, this would give an empty preset instead of failing, and the
  // id check below would catch it.
  const TerminalPreset sent = view["preset"].value<core::ListedPreset>().preset;
  EXPECT_EQ(sent.id(), "p1");
  EXPECT_EQ(sent.args_size(), 2);
  EXPECT_EQ(sent.env().at("A"), "1");
  EXPECT_EQ(presetDraftFields(TerminalPreset{})["id"].toString(), "");
  // A preset without an id is treated as new, although a preset object was passed in.
  EXPECT_EQ(presetDraftView(presetDraftFields(TerminalPreset{}), false)["title"].toString(),
            "Add terminal preset");
}

} // namespace
} // namespace client::screens
