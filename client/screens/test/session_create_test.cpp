// The session creation form against scripted services: what the first load chooses, the agent
// defaults that a late answer must not overwrite, the "!" escape, the worktree that is sent, and
// the order and failures of a create.
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "client/core/registry_state.h"
#include "client/core/session_groups.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/core/test/fake_session_service.h"
#include "client/core/test/qt_app.h"
#include "client/core/workspace_state.h"
#include "client/screens/session_create.h"
#include "client/screens/test/create_fixture.h"

namespace client::screens {
namespace {

using core::test::FakeSessionService;
using core::test::pumpUntil;
using test::agent;
using test::preset;
using test::project;
using test::worktree;
namespace rpb = varo::registry::v1;
namespace wpb = varo::workspace::v1;

// One option with two choices, `value` (current) and "other", and two modes, "ask" (current) and
// "code". Tests can thus pick something other than the default for both.
spb::GetNewSessionDefaultsResponse defaultsWith(const char* optionId, const char* value) {
  spb::GetNewSessionDefaultsResponse d;
  auto* o = d.add_config_options();
  o->set_id(optionId);
  o->set_name(optionId);
  o->set_current_value(value);
  o->add_options()->set_value(value);
  o->add_options()->set_value("other");
  d.mutable_modes()->set_current_mode_id("ask");
  d.mutable_modes()->add_available_modes()->set_id("ask");
  d.mutable_modes()->add_available_modes()->set_id("code");
  return d;
}
spb::Session made(const char* id) {
  spb::Session s;
  s.set_id(id);
  return s;
}

// The members' order matters: holders come after the services they refer to, and the two forms
// after the holders, so on destruction the forms go first and the services they point to are still
// there.
class SessionCreateTest : public ::testing::Test {
protected:
  // Empty listings that answer at once, so a test scripts only what it is about; a later serve
  // call replaces them.
  void SetUp() override {
    registryService.serveAgents({});
    registryService.servePresets({});
    workspaces.serveWorkspaces({});
    workspaces.serveWorktrees({});
  }
  // Runs while forms, holders and services still exist, since members are destroyed after
  // TearDown. Open calls are ended first, then the event loop delivers what that has posted to
  // receivers that are still alive.
  void TearDown() override {
    fake->finishAll();
    registryService.finishAll();
    workspaces.finishAll();
    pumpUntil([] { return true; });
    QCoreApplication::processEvents();
  }
  template <class Form> std::unique_ptr<Form> newForm() {
    // The form gets plain pointers into this fixture, so it must not outlive the test.
    return std::make_unique<Form>(SessionCreateForm::Services{.registry = &registry,
                                                              .workspaces = &workspaceState,
                                                              .sessions = &list,
                                                              .states = &store,
                                                              .service = fake.get()});
  }
  // Starts the page's form and waits for the listings; the defaults call stays open.
  SessionCreatePageForm& startForm(std::optional<QString> requested = std::nullopt) {
    // Assigning destroys the form of an earlier call, so a reference returned before must not be
    // used after this. The same holds for startSheet() and `sheet`.
    form = newForm<SessionCreatePageForm>();
    form->start(std::move(requested));
    // A chosen project is the sign that the first load is through: even without projects the path
    // gets a value, the empty text for Chats. EXPECT rather than ASSERT, since ASSERT needs a
    // function that returns void.
    EXPECT_TRUE(pumpUntil([&] { return form->projectPath().has_value(); }));
    QCoreApplication::processEvents();
    return *form;
  }

  // Shared because the store takes shared ownership; the list and the forms only refer to it.
  std::shared_ptr<FakeSessionService> fake = std::make_shared<FakeSessionService>();
  // No connection store: the reconnect generation never moves.
  core::SessionStateStore store{fake, nullptr};
  core::SessionListState list{*fake, &store, nullptr};
  core::test::FakeRegistryService registryService;
  core::RegistryState registry{registryService};
  core::test::FakeWorkspaceService workspaces;
  core::WorkspaceState workspaceState{workspaces};
  std::unique_ptr<SessionCreatePageForm> form;
  std::unique_ptr<SessionCreateSheetForm> sheet;

  // The phone's sheet, started on `project`; waits for the agent and preset choices.
  SessionCreateSheetForm& startSheet(std::optional<QString> project) {
    sheet = newForm<SessionCreateSheetForm>();
    sheet->start(std::move(project));
    // Watches the loading flags of the holders instead of the form, because the sheet can be given
    // a project that is not in any listing.
    EXPECT_TRUE(pumpUntil([&] {
      return !registry.loading() && !registry.presetsLoading() && !workspaceState.loading();
    }));
    QCoreApplication::processEvents();
    return *sheet;
  }
};

TEST_F(SessionCreateTest, TheFirstLoadChoosesTheAgentPresetAndProject) {
  // `requested` tells two cases apart: nullopt is a route without a project, the empty text is a
  // route that asks for Chats.
  struct Case {
    const char* name;
    std::vector<wpb::Workspace> projects;
    std::optional<QString> requested;
    QString chosen;
    QString placeholder;
  };
  const Case cases[] = {
      {"no route: the first project",
       {project("/a"), project("/b")},
       std::nullopt,
       "/a",
       "Project"},
      {"the route's project", {project("/a"), project("/b")}, "/b", "/b", "Project"},
      {"an unknown project: the first", {project("/a"), project("/b")}, "/zz", "/a", "Project"},
      {"an empty route value: Chats", {project("/a")}, "", "", "Project"},
      {"no projects: Chats", {}, std::nullopt, "", "Add a project"},
  };
  // "off" is listed first but not installed, so choosing "claude" below shows that uninstalled
  // agents are passed over.
  registryService.serveAgents({agent("off", false), agent("claude"), agent("other")});
  registryService.servePresets({preset("shell", ""), preset("htop", "htop")});
  for (const Case& c : cases) {
    workspaces.serveWorkspaces(c.projects);
    auto& f = startForm(c.requested);
    EXPECT_EQ(f.projectPath(), c.chosen) << c.name;
    EXPECT_EQ(f.projectPlaceholder(), c.placeholder) << c.name;
    // The choice is also visible outside the form, through core's creationWorkspacePath(), and has
    // to match it in each case.
    EXPECT_EQ(core::creationWorkspacePath().value(), c.chosen) << c.name;
    EXPECT_EQ(f.agentId(), "claude");
    EXPECT_EQ(f.presetId(), "shell");
    // The last item is always Chats.
    EXPECT_EQ(f.projectItems().last().toMap().value("label"), "Chats");
  }
}

TEST_F(SessionCreateTest, WithNoAgentInstalledNothingCanBeStarted) {
  registryService.serveAgents({agent("a", false)});
  auto& f = startForm();
  EXPECT_FALSE(f.agentId().has_value());
  EXPECT_EQ(f.agentPlaceholder(), "No agents installed");
  // With a prompt in place, only the missing agent can still hold the send back.
  f.setPromptText("hello");
  EXPECT_FALSE(f.canSend());
  // Defaults belong to an agent, so without one they must not be asked for.
  EXPECT_TRUE(fake->defaults.calls.empty());
}

TEST_F(SessionCreateTest, ALateDefaultsAnswerForAnAgentNoLongerChosenIsDropped) {
  registryService.serveAgents({agent("a"), agent("b")});
  workspaces.serveWorkspaces({project("/p")});
  auto& f = startForm();
  ASSERT_TRUE(pumpUntil([&] { return fake->defaults.size() == 1; }));
  // The arguments are the agent and the project path.
  EXPECT_EQ(fake->defaults.at(0).args, (QStringList{"a", "/p"}));
  f.selectAgent("b");
  // Checked without pumping: selecting an agent asks for its defaults within the call itself.
  ASSERT_EQ(fake->defaults.size(), 2u);
  // Answered in reverse order: "b", the agent now chosen, first, then the older call for "a". If
  // the form took whatever came last, it would end with "a-model".
  fake->defaults.at(1).reply(defaultsWith("model", "b-model"));
  fake->defaults.at(0).reply(defaultsWith("model", "a-model"));
  ASSERT_TRUE(f.defaults().has_value());
  EXPECT_EQ(f.effectiveConfigOptions().at(0).current_value(), "b-model");
  // The controls show the new agent's option and its modes.
  ASSERT_EQ(f.controls()->count(), 2);
  // defaultsWith() gives its choices a value and no display name, so the label is empty and
  // selectedValue is what identifies the choice.
  EXPECT_EQ(f.controls()->controls()[0].valueLabel, "");
  EXPECT_EQ(f.controls()->controls()[0].selectedValue, "b-model");

  // A project change keeps the defaults.
  f.selectWorkspace("");
  // Still the two calls from before: switching to Chats does not ask a third time.
  EXPECT_EQ(fake->defaults.size(), 2u);
}

// Takes the preset by value and returns the changed copy, so it can wrap preset() inside the
// tables below.
rpb::TerminalPreset missingProgram(rpb::TerminalPreset p) {
  p.set_program_missing(true);
  return p;
}

// The page's first choice, its "!" and the phone sheet's first choice all start a terminal on a
// preset whose program the server found: the seeded presets name programs rarely installed.
TEST_F(SessionCreateTest, ATerminalStartsOnAPresetWhoseProgramIsThere) {
  struct Case {
    const char* name;
    std::vector<rpb::TerminalPreset> presets;
    QString chosen;
  };
  // The first preset in list order that is not marked missing wins, and a blank command counts as
  // present: two missing ones before "shell" give "shell", while "htop" before a blank "sh" gives
  // "htop". With none present, the first is taken anyway.
  const Case cases[] = {
      {"missing programs before the shell",
       {missingProgram(preset("claude", "claude")), missingProgram(preset("codex", "codex")),
        preset("shell", "")},
       "shell"},
      {"the first program found",
       {missingProgram(preset("claude", "claude")), preset("htop", "htop"), preset("shell", "")},
       "htop"},
      {"a blank command after a found program",
       {preset("htop", "htop"), preset("sh", "  ")},
       "htop"},
      {"none found: the first",
       {missingProgram(preset("claude", "claude")), missingProgram(preset("codex", "codex"))},
       "claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registryService.servePresets(c.presets);
    auto& first = startForm();
    EXPECT_EQ(first.presetIdText(), c.chosen);
    first.setTerminalMode(true);
    // "claude" is chosen only where it is marked missing as well, so that is the one case that
    // must warn.
    EXPECT_EQ(first.presetWarning().isEmpty(), c.chosen != "claude");
    // This replaces the page form, so `first` is no longer valid from here on.
    auto& typed = startForm();
    // An unlisted preset is selected beforehand so that "!" has to choose one itself; keeping the
    // current one would fail below.
    typed.selectPreset("other");
    typed.setTerminalMode(false);
    typed.setPromptText("!");
    EXPECT_TRUE(typed.terminalMode());
    EXPECT_EQ(typed.presetIdText(), c.chosen);
    // The "!" is used up by the switch and does not stay as prompt text.
    EXPECT_EQ(typed.promptText(), "");
    EXPECT_EQ(startSheet(std::nullopt).presetIdText(), c.chosen);
  }
}

TEST_F(SessionCreateTest, OnlyALoneBangSwitchesToATerminal) {
  struct Case {
    const char* name;
    std::vector<rpb::TerminalPreset> presets;
    QString typed;
  };
  // The whole text has to be exactly "!", so a space before it or a letter after it leaves it an
  // ordinary prompt. Without presets there is no terminal to start, and the "!" stays as typed.
  const Case cases[] = {
      {"a space before", {preset("sh", "")}, " !"},
      {"more after", {preset("sh", "")}, "!x"},
      {"no presets", {}, "!"},
  };
  for (const Case& c : cases) {
    registryService.servePresets(c.presets);
    auto& f = startForm();
    f.setPromptText(c.typed);
    EXPECT_FALSE(f.terminalMode()) << c.name;
    EXPECT_EQ(f.promptText(), c.typed) << c.name;
  }
}

// The select shows the first listed worktree while none is picked, yet a create then sends the
// project's own folder: for a project registered at a subfolder of a repository, the listed
// worktrees are the repository's, and the session must not start at its root.
TEST_F(SessionCreateTest, OnlyAPickedWorktreeIsSentElseTheProjectsFolder) {
  registryService.serveAgents({agent("a")});
  workspaces.serveWorkspaces({project("/repo/app")});
  // The main worktree is listed second, so the one shown first differs both from it and from the
  // project's folder.
  workspaces.serveWorktrees({worktree("/repo-wt/feature"), worktree("/repo", true)});
  auto& f = startForm();
  ASSERT_TRUE(pumpUntil([&] { return f.showsWorktrees(); }));
  // The worktrees are asked for with the project's own path, not the repository's root.
  EXPECT_EQ(workspaces.worktreesAsked(), QStringList{"/repo/app"});
  EXPECT_EQ(f.shownWorktreePath(), "/repo-wt/feature");
  EXPECT_EQ(f.worktreePathToSend(), "/repo/app");
  EXPECT_EQ(f.worktreeItems().at(1).toMap().value("label"), "main");

  f.selectWorktree("/repo-wt/feature");
  EXPECT_EQ(f.worktreePathToSend(), "/repo-wt/feature");

  // Once picked, the main worktree is sent as "/repo" and no longer replaced by the project's
  // folder "/repo/app".
  f.selectWorktree("/repo");
  EXPECT_EQ(f.worktreePathToSend(), "/repo");

  // Chats: no worktree select and no worktree sent.
  f.selectWorkspace("");
  EXPECT_FALSE(f.showsWorktrees());
  EXPECT_EQ(f.worktreePathToSend(), "");

  f.setPromptText("go");
  f.requestCreate();
  ASSERT_TRUE(pumpUntil([&] { return fake->creates.size() == 1; }));
  // The arguments are agent, project and worktree, followed by the picked options, which mid(0, 3)
  // leaves out of the comparison.
  EXPECT_EQ(fake->creates.at(0).args.mid(0, 3), (QStringList{"a", "", ""}));
}

// A binding wakes only for a property whose value changed, not for every change of the form.
TEST_F(SessionCreateTest, EachPropertyNotifiesOnlyWhenItsValueChanges) {
  registryService.serveAgents({agent("a")});
  registryService.servePresets({preset("sh", ""), preset("t", "npm test")});
  workspaces.serveWorkspaces({project("/repo")});
  workspaces.serveWorktrees({worktree("/repo-wt/feature"), worktree("/repo", true)});
  auto& f = startForm();
  ASSERT_TRUE(pumpUntil([&] { return f.showsWorktrees(); }));
  // The spies are attached after the first load, so the notifications of loading are not in the
  // counts.
  QSignalSpy worktree(&f, &SessionCreateForm::shownWorktreePathChanged);
  QSignalSpy worktreeItems(&f, &SessionCreateForm::worktreeItemsChanged);
  QSignalSpy agentItems(&f, &SessionCreateForm::agentItemsChanged);
  QSignalSpy prompt(&f, &SessionCreateForm::promptTextChanged);
  QSignalSpy canSend(&f, &SessionCreateForm::canSendChanged);
  QSignalSpy leading(&f, &SessionCreatePageForm::leadingLabelChanged);
  QSignalSpy loading(&f, &SessionCreatePageForm::loadingChanged);

  // The shown worktree goes from "/repo-wt/feature" to "/repo" once; the second, equal selection
  // must stay silent.
  f.selectWorktree("/repo");
  f.selectWorktree("/repo");
  EXPECT_EQ(worktree.count(), 1);
  EXPECT_EQ(worktreeItems.count(), 0);

  // Two different texts give two prompt notifications, but canSend turns from false to true only
  // with the first.
  f.setPromptText("go");
  f.setPromptText("go on");
  EXPECT_EQ(prompt.count(), 2);
  EXPECT_EQ(canSend.count(), 1);

  // The leading label changes twice: to "$" for the blank command of "sh", then to "$ npm test".
  // canSend was already true and stays so, hence its count of one.
  f.setTerminalMode(true);
  f.selectPreset("t");
  EXPECT_EQ(f.leadingLabel(), "$ npm test");
  EXPECT_EQ(leading.count(), 2);
  EXPECT_EQ(canSend.count(), 1);

  // A listing that answers with what is shown wakes nothing, not even the loading state.
  auto reload = registry.loadAgents();
  ASSERT_TRUE(pumpUntil([&] { return !registry.loading(); }));
  // The same agent came back, so the items compare equal and no signal is due.
  EXPECT_EQ(agentItems.count(), 0);
  EXPECT_EQ(loading.count(), 0);
}

// A preset whose program the server did not find is named before it starts, on both forms;
// the warning follows the chosen preset, the mode and the server's name.
TEST_F(SessionCreateTest, APresetWhoseProgramIsMissingIsNamedBeforeItStarts) {
  // The spaces around the command must not reach the warning, which names plain "claude".
  auto missing = preset("claude", "  claude ");
  missing.set_program_missing(true);
  registryService.serveAgents({agent("a")});
  registryService.servePresets({preset("sh", ""), missing, preset("top", "top")});
  workspaces.serveWorkspaces({project("/repo")});
  // Page and sheet are held by separate members, so starting the sheet leaves the page's form
  // alive and both pointers stay valid.
  std::vector<SessionCreateForm*> forms{&startForm(), &startSheet(QString("/repo"))};
  for (SessionCreateForm* f : forms) {
    SCOPED_TRACE(f->metaObject()->className());
    QSignalSpy warning(f, &SessionCreateForm::presetWarningChanged);
    f->selectPreset("claude");
    EXPECT_EQ(f->presetWarning(), ""); // agent mode
    f->setTerminalMode(true);
    EXPECT_EQ(f->presetWarning(), "claude is not installed on this server.");
    f->setHostName("studio.local");
    EXPECT_EQ(f->presetWarning(), "claude is not installed on studio.local.");
    // Starting stays possible: the user may know better than the server's PATH.
    EXPECT_TRUE(f->canSubmit());
    for (const char* other : {"top", "sh"}) {
      f->selectPreset(other);
      EXPECT_EQ(f->presetWarning(), "") << other;
    }
    // Three changes: the warning appears with terminal mode, its host name changes, and selecting
    // "top" clears it. Going on to "sh" leaves it empty, and selecting "claude" in agent mode had
    // not changed it.
    EXPECT_EQ(warning.count(), 3);
  }
}

TEST_F(SessionCreateTest, ACreateWithAModeAndAPromptCallsCreateThenModeThenPrompt) {
  registryService.serveAgents({agent("a")});
  workspaces.serveWorkspaces({project("/p")});
  auto& f = startForm();
  // The choices below are made from the defaults, so their call has to be open and answered first.
  ASSERT_TRUE(pumpUntil([&] { return fake->defaults.size() == 1; }));
  fake->defaults.at(0).reply(defaultsWith("model", "big"));
  f.controls()->choose("config-mode", "code");
  f.pickConfigValue("model", "other");
  QString createdId;
  QObject::connect(&f, &SessionCreateForm::created, [&](const QString& id) { createdId = id; });
  f.setPromptText("  fix it  ");
  f.requestCreate();
  EXPECT_TRUE(f.busy());
  f.requestCreate(); // ignored while busy
  ASSERT_EQ(fake->creates.size(), 1u);
  // The project's folder stands in the worktree's place, since no worktree was picked, and the
  // option goes along with the picked "other" instead of the default "big".
  EXPECT_EQ(fake->creates.at(0).args, (QStringList{"a", "/p", "/p", "model=other"}));
  // Setting the mode needs the id of the new session, so it must not be called before the create
  // is answered.
  EXPECT_TRUE(fake->modes.calls.empty());
  fake->creates.at(0).reply(made("new1"));
  ASSERT_EQ(fake->modes.size(), 1u);
  EXPECT_EQ(fake->modes.at(0).args, (QStringList{"new1", "code"}));
  EXPECT_TRUE(fake->sends.empty());
  // A mode that could not be set does not hold the prompt back: the message is sent all the same,
  // and the create still counts as done.
  fake->modes.at(0).fail(13); // swallowed
  ASSERT_EQ(fake->sentPrompts.size(), 1u);
  // The spaces around the prompt are trimmed in what is sent, while the form's own text keeps
  // them.
  EXPECT_EQ(fake->sentPrompts[0].at(0).text().text(), "fix it");
  ASSERT_TRUE(pumpUntil([&] { return !createdId.isEmpty(); }));
  EXPECT_EQ(createdId, "new1");
  EXPECT_FALSE(f.busy());
  // The text stays; the page is left by the navigation.
  EXPECT_EQ(f.promptText(), "  fix it  ");
}

TEST_F(SessionCreateTest, AFailedCreateKeepsEverythingAndTheNextOneClearsTheMessage) {
  registryService.serveAgents({agent("a")});
  registryService.servePresets({preset("sh", "")});
  workspaces.serveWorkspaces({project("/p")});
  auto& f = startForm();
  bool navigated = false;
  QObject::connect(&f, &SessionCreateForm::created, [&] { navigated = true; });
  f.setPromptText("hello");
  f.requestCreate();
  // The message of the failed call is what the form shows as its error; the prompt stays for
  // another try.
  fake->creates.at(0).fail(14, "Server connection lost. Please reconnect.");
  ASSERT_TRUE(pumpUntil([&] { return !f.busy(); }));
  EXPECT_EQ(f.errorText(), "Server connection lost. Please reconnect.");
  EXPECT_EQ(f.promptText(), "hello");
  EXPECT_FALSE(navigated);

  // A terminal needs no prompt; the new attempt clears the old message first.
  f.setTerminalMode(true);
  f.setPromptText("");
  EXPECT_TRUE(f.canSend());
  EXPECT_EQ(f.leadingLabel(), "$");
  EXPECT_EQ(f.sendLabel(), "Open terminal");
  f.requestCreate();
  // Read before the new call is answered, so it is the start of the attempt that clears the
  // message, not its success.
  EXPECT_EQ(f.errorText(), "");
  ASSERT_EQ(fake->terminalCreates.size(), 1u);
  // A terminal is created from project, folder and preset id; no agent is involved.
  EXPECT_EQ(fake->terminalCreates.at(0).args, (QStringList{"/p", "/p", "sh"}));
  fake->terminalCreates.at(0).reply(made("t1"));
  ASSERT_TRUE(pumpUntil([&] { return navigated; }));
}

// The phone sheet's form: the rules where it differs from the page's.
TEST_F(SessionCreateTest, TheSheetStartsWithTheGivenProjectOrTheFirstOne) {
  // `chosen` is the path the form works with, `fieldValue` what its project field can show. They
  // differ for "/zz": the path is kept and its worktrees are asked for, but no listed item matches
  // it.
  struct Case {
    const char* name;
    std::optional<QString> project;
    std::optional<QString> chosen;
    QVariant fieldValue; // null: the field shows no value
    bool canCreate;
    QStringList worktreesAsked;
  };
  const Case cases[] = {
      {"none: the first project, as on the desktop", std::nullopt, "/a", "/a", true, {"/a"}},
      {"the empty text: Chats", QString(), QString(), QString(), true, {}},
      {"a listed project", "/b", "/b", "/b", true, {"/b"}},
      {"an unlisted project: chosen, not shown", "/zz", "/zz", QVariant(), true, {"/zz"}},
  };
  registryService.serveAgents({agent("off", false), agent("claude")});
  registryService.servePresets({preset("htop", "htop"), preset("sh", "")});
  workspaces.serveWorkspaces({project("/a"), project("/b")});
  for (const Case& c : cases) {
    // The scripted service is shared by the cases, so the calls of the previous one are removed
    // before counting.
    workspaces.worktreeLists.calls.clear();
    auto& f = startSheet(c.project);
    ASSERT_TRUE(pumpUntil([&] { return f.agentId().has_value(); })) << c.name;
    EXPECT_EQ(f.projectPath(), c.chosen) << c.name;
    EXPECT_EQ(f.projectFieldValue(), c.fieldValue) << c.name;
    // An empty prompt does not hold an agent session back.
    EXPECT_EQ(f.canSend(), c.canCreate) << c.name;
    EXPECT_EQ(workspaces.worktreesAsked(), c.worktreesAsked) << c.name;
    EXPECT_EQ(f.agentId(), "claude") << c.name;
    // The sheet takes the first listed preset here, "htop", as its program is not marked missing.
    EXPECT_EQ(f.presetId(), "htop") << c.name;
    EXPECT_EQ(f.currentSheetTexts().agentLabel, "Agent") << c.name;
  }
  // The defaults are asked for the first agent, with the project as it stands.
  ASSERT_TRUE(pumpUntil([&] { return fake->defaults.size() > 0; }));
  // The newest call comes from the last case, whose project is "/zz".
  EXPECT_EQ(fake->defaults.last().args, (QStringList{"claude", "/zz"}));
}

TEST_F(SessionCreateTest, TheSheetHasNoBangShortcutAndKeepsItsChoicesOpenWhileBusy) {
  registryService.serveAgents({agent("a"), agent("b")});
  registryService.servePresets({preset("sh", ""), preset("gone", "x")});
  workspaces.serveWorkspaces({project("/p")});
  auto& f = startSheet(QString("/p"));
  f.setPromptText("!");
  EXPECT_FALSE(f.terminalMode());
  EXPECT_EQ(f.promptText(), "!");

  // A preset that is no longer listed shows as no value, but still counts as chosen.
  f.setTerminalMode(true);
  // Unlike "vanished", the preset with the id "gone" is in the served list.
  f.selectPreset("vanished");
  EXPECT_EQ(f.presetFieldValue(), QVariant());
  EXPECT_TRUE(f.canSend());
  f.selectPreset("sh");
  EXPECT_EQ(f.presetFieldValue(), QVariant("sh"));

  f.setTerminalMode(false);
  // A prompt of spaces only has nothing to send, yet the session may still be created.
  f.setPromptText("  ");
  f.requestCreate();
  ASSERT_TRUE(f.busy());
  // The create took its values when it was requested: choosing "b" and another preset now changes
  // the form, while the call already made still carries "a".
  f.selectAgent("b");
  EXPECT_EQ(f.agentId(), "b");
  f.selectPreset("gone");
  EXPECT_EQ(f.presetId(), "gone");
  EXPECT_EQ(f.currentSheetTexts().action, "Starting");
  EXPECT_FALSE(f.canSend());
  ASSERT_EQ(fake->creates.size(), 1u);
  EXPECT_EQ(fake->creates.at(0).args.mid(0, 3), (QStringList{"a", "/p", "/p"}));
  fake->creates.at(0).reply(made("s1"));
  ASSERT_TRUE(pumpUntil([&] { return !f.busy(); }));
  // No prompt, no first message.
  EXPECT_TRUE(fake->sentPrompts.empty());
}

TEST_F(SessionCreateTest, TheSheetReportsEachListingInItsOwnField) {
  registryService.serveAgents({});
  registryService.servePresets({});
  workspaces.serveWorkspaces({});
  auto& f = startSheet(std::nullopt);
  EXPECT_FALSE(f.agentsLoading());
  EXPECT_EQ(f.agentsError(), "");
  // The empty listings have loaded without an error, so the label itself has to say that there is
  // nothing to choose from.
  EXPECT_EQ(f.currentSheetTexts().agentLabel, "Agent (none installed)");
  EXPECT_EQ(f.currentSheetTexts().manageAgents, "Install an agent");
  EXPECT_EQ(f.currentSheetTexts().presetLabel, "Preset (none)");
  EXPECT_FALSE(f.agentId().has_value());
  EXPECT_FALSE(f.presetId().has_value());
  // Compares against a value, so an unset project would fail too: Chats is chosen, not merely
  // nothing.
  EXPECT_EQ(f.projectPath(), QString()) << "without projects, a chat";
  // The page's error line is not the sheet's: a listing failure stays in its own field.
  EXPECT_EQ(f.createErrorText(), "");
}

TEST(SessionCreateLabels, TheSheetsTextsFollowTheModeAndState) {
  struct Case {
    bool terminal;
    bool busy;
    QString command;
    QString promptLabel;
    QString promptHint;
    QString action;
  };
  // The command shows up in the label, "$ npm test", and also changes the hint: with a command the
  // text is an optional prompt, without one it is the optional command itself. `busy` changes only
  // the action.
  for (const Case& c :
       {Case{false, false, "", "Prompt", "Sent as the first message (optional)", "Start Session"},
        Case{false, true, "", "Prompt", "Sent as the first message (optional)", "Starting"},
        Case{true, false, "", "$", "Command (optional)", "Open Terminal"},
        Case{true, true, "npm test", "$ npm test", "Prompt (optional)", "Opening"}}) {
    const auto t = sheetTexts(c.terminal, c.busy, true, true, c.command);
    EXPECT_EQ(t.promptLabel, c.promptLabel);
    EXPECT_EQ(t.promptHint, c.promptHint);
    EXPECT_EQ(t.action, c.action);
    EXPECT_EQ(t.manageAgents, "Manage agents");
  }
  struct Tree {
    std::optional<std::string> branch;
    bool main;
    const char* path;
    QString label;
  };
  // A branch gives the label, with " (main)" added for the main worktree. An unset and an empty
  // branch both fall back to the folder's name, without that addition: "/r-wt/detached/" gives
  // "detached", "/r" gives "r".
  for (const Tree& c :
       {Tree{"feature/x", false, "/r-wt/x", "feature/x"}, Tree{"main", true, "/r", "main (main)"},
        Tree{"", false, "/r-wt/detached/", "detached"}, Tree{std::nullopt, true, "/r", "r"}}) {
    wpb::Worktree w = worktree(c.path, c.main);
    if (c.branch) {
      w.set_branch(*c.branch);
    }
    EXPECT_EQ(sheetWorktreeLabel(w), c.label) << c.path;
  }
}

TEST(SessionCreateLabels, BasenamesAndBranchLabels) {
  EXPECT_EQ(pathBasename("/home/me/repo/"), "repo");
  EXPECT_EQ(pathBasename("C:\\work\\app"), "app");
  // Nothing is left once the slashes are taken off, so the path is returned as it is rather than
  // as an empty name.
  EXPECT_EQ(pathBasename("///"), "///");
  struct Case {
    std::optional<std::string> branch;
    std::string commit;
    QString label;
  };
  // The branch comes first, then the commit cut to seven characters, then "detached": "0123456789"
  // becomes "0123456", while the shorter "abc" stays whole. An empty branch counts as none.
  for (const Case& c : {Case{"feature/x", "abc", "feature/x"}, Case{"", "0123456789", "0123456"},
                        Case{std::nullopt, "abc", "abc"}, Case{std::nullopt, "", "detached"}}) {
    wpb::Worktree w;
    if (c.branch) {
      w.set_branch(*c.branch);
    }
    w.set_commit(c.commit);
    EXPECT_EQ(worktreeBranchLabel(w), c.label);
  }
}

} // namespace
} // namespace client::screens
