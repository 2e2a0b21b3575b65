// Pictures of the desktop session creation page, light and dark: an agent with its options and
// a prompt, a terminal preset, and a failed create; written to the build folder.
#include <QDir>
#include <gtest/gtest.h>

#include "client/core/registry_state.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/core/test/fake_session_service.h"
#include "client/core/workspace_state.h"
#include "client/kit/test/gui_app.h"
#include "client/kit/test/harness.h"
#include "client/screens/screens.h"
#include "client/screens/session_create.h"
#include "client/screens/test/create_fixture.h"

namespace client::screens {
namespace {

spb::GetNewSessionDefaultsResponse agentDefaults() {
  spb::GetNewSessionDefaultsResponse d;
  auto add = [&](const char* id, const char* name, const char* current,
                 std::initializer_list<std::pair<const char*, const char*>> choices) {
    auto* o = d.add_config_options();
    o->set_id(id);
    o->set_name(name);
    o->set_current_value(current);
    for (const auto& [value, label] : choices) {
      auto* c = o->add_options();
      c->set_value(value);
      c->set_name(label);
    }
  };
  add("model", "Model", "large", {{"large", "Large model"}, {"small", "Small model"}});
  add("effort", "Reasoning effort", "high", {{"low", "Low"}, {"high", "High"}});
  d.mutable_modes()->set_current_mode_id("code");
  auto* m = d.mutable_modes()->add_available_modes();
  m->set_id("code");
  m->set_name("Code");
  m = d.mutable_modes()->add_available_modes();
  m->set_id("ask");
  m->set_name("Ask");
  return d;
}

TEST(CreateScreenshots, AgentTerminalAndAFailedCreate) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  enum class Scene { Agent, Terminal, Failed };
  for (Scene scene : {Scene::Agent, Scene::Terminal, Scene::Failed}) {
    for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
      auto fake = std::make_shared<core::test::FakeSessionService>();
      fake->defaults.autoReply = [](const QStringList&) {
        return std::optional<core::Result<spb::GetNewSessionDefaultsResponse>>(agentDefaults());
      };
      // No connection store: the reconnect generation never moves.
      core::SessionStateStore store{fake, nullptr};
      core::SessionListState list{*fake, &store, nullptr};
      core::test::FakeRegistryService registryService;
      registryService.serveAgents({test::agent("claude")});
      // The terminal scene's preset names a program the server did not find.
      auto tests = test::preset("Tests", "npm test");
      tests.set_program_missing(true);
      registryService.servePresets({test::preset("Shell", ""), tests});
      core::RegistryState registry{registryService};
      core::test::FakeWorkspaceService workspacesService;
      workspacesService.serveWorkspaces(
          {test::project("/home/me/varo"), test::project("/home/me/site")});
      workspacesService.serveWorktrees(
          {test::worktree("/home/me/varo", true), test::worktree("/home/me/varo-wt/parser")});
      core::WorkspaceState workspaces{workspacesService};
      SessionCreatePageForm form({.registry = &registry,
                                  .workspaces = &workspaces,
                                  .sessions = &list,
                                  .states = &store,
                                  .service = fake.get()});

      kit::test::QuickHarness h(brightness, {1180, 720});
      register_screens(h.engine(), nullptr);
      h.expose("createForm", &form);
      ASSERT_TRUE(h.load("import Varo.Screens\nDesktopSessionCreatePage { form: createForm }"))
          << h.warnings().join('\n').toStdString();
      form.start(std::nullopt);
      for (int i = 0; i < 20 && !form.controls()->count(); ++i) {
        h.settle();
      }
      const char* name = "agent";
      if (scene == Scene::Agent) {
        form.setPromptText("Make the parser stream its blocks instead of building a tree");
      } else if (scene == Scene::Terminal) {
        name = "terminal";
        form.setPromptText("!");
        form.selectPreset("Tests");
      } else {
        name = "failed";
        form.setPromptText("Fix the flaky test");
        form.requestCreate();
        fake->creates.last().fail(14, "Server connection lost. Please reconnect.");
      }
      h.settle();
      const QString file =
          QStringLiteral("screens-session-create-%1-%2.png")
              .arg(QLatin1String(name), brightness == kit::Brightness::dark ? "dark" : "light");
      EXPECT_TRUE(h.grab().save(out.filePath(file)));
      EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
      fake->finishAll();
    }
  }
}

} // namespace
} // namespace client::screens
