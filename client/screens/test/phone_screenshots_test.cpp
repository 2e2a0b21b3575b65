// Pictures of the phone layout's pages at 390 x 844 (light and dark) and a few at 360 x 640,
// under a real X server with Mesa, into the build folder: the connect page, the session list's
// two tabs, the session page with its side panel, the settings pages, the agents and presets
// pages with their sheets. Each must load without a QML warning.
#include <QDir>
#include <gtest/gtest.h>

#include "client/kit/test/gui_app.h"
#include "client/screens/test/phone_sheet_fixture.h"
#include "client/screens/test/screens_fixture.h"

namespace client::screens::test {
namespace {

using std::chrono::milliseconds;

struct PhoneScene {
  const char* name;
  std::function<void(Screens&)> prepare;
};

void listed(Screens& s) {
  s.connect();
  const auto now = QDateTime::currentSecsSinceEpoch();
  s.services.serve(
      {phoneSession("s1", "Fix the flaky reconnect test", "/home/me/src/varo",
                    "/home/me/src/varo-reconnect", now - 300),
       phoneSession("s2", "Release notes", "/home/me/src/varo", "/home/me/src/varo", now - 7200),
       phoneSession("c1", "Plan the trip to Lisbon", "", "/home/me", now - 90000),
       phoneSession("c2", "", "", "/home/me", now - 20)},
      {phoneWorkspace("/home/me/src/varo", "varo"), phoneWorkspace("/home/me/src/site", "site")});
  auto* running = static_cast<FakeSessionState*>(s.services.scriptedSessionStates.getSession("s1"));
  running->set("activityStatus", 1);
  auto* unread = static_cast<FakeSessionState*>(s.services.scriptedSessionStates.getSession("c1"));
  unread->set("unread", true);
  s.context->nav()->go("/sessions");
  s.h.settle();
}

void openSession(Screens& s) {
  listed(s);
  auto* state = static_cast<FakeSessionState*>(s.services.scriptedSessionStates.getSession("s2"));
  state->set("session", QVariantMap{{"id", "s2"},
                                    {"agentId", "demo"},
                                    {"title", "Release notes"},
                                    {"cwd", "/home/me/src/varo"}});
  state->set("hasSession", true);
  state->set("fileChanges", QVariantList{QVariantMap{{"path", "CHANGELOG.md"}}});
  state->set("pendingPermissions",
             QVariantList{QVariantMap{
                 {"permissionId", "p1"},
                 {"toolCall", QVariantMap{{"title", "Edit CHANGELOG.md"}}},
                 {"options",
                  QVariantList{QVariantMap{{"optionId", "o1"},
                                           {"name", "Allow"},
                                           {"kind", "PERMISSION_OPTION_KIND_ALLOW_ONCE"}},
                               QVariantMap{{"optionId", "o2"},
                                           {"name", "Always allow"},
                                           {"kind", "PERMISSION_OPTION_KIND_ALLOW_ALWAYS"}}}}}});
  s.context->nav()->push("/session/s2");
  s.h.settle();
}

void presets(Screens& s) {
  s.connect();
  varo::registry::v1::TerminalPreset a;
  a.set_id("a");
  a.set_name("Follow the log");
  a.set_command("tail");
  a.add_args("-f");
  a.add_args("build output.log");
  s.services.registry.presets.replace({a});
  s.context->nav()->go("/terminal-presets");
  s.h.settle();
}

void agents(Screens& s) {
  s.connect();
  auto update = registryAgent("update", true);
  update.set_update_available(true);
  update.set_installed_version("0.9.2");
  s.services.registry.agents.replace({registryAgent("install", false),
                                      registryAgent("installed", true), update,
                                      registryAgent("busy", false)});
  s.services.registry.busyAgentIds = {"busy"};
  s.context->nav()->go("/agents");
  s.h.settle();
}

void click(Screens& s, const char* name) {
  s.h.click(s.h.find(name));
  s.h.settle();
}

const PhoneScene kScenes[] = {
    {"connect",
     [](Screens& s) {
       s.connection.remember(linkTo("studio.local", 50051) + "&expires=1999999999");
       s.store.setBootstrapping(false);
       s.store.setError("Pairing URL is required.");
     }},
    {"connect-connected",
     [](Screens& s) {
       s.connect();
       s.context->nav()->go("/settings");
       s.context->nav()->push("/connect");
     }},
    {"sessions-connecting", [](Screens&) {}},
    {"sessions-projects",
     [](Screens& s) {
       listed(s);
       click(s, "projectHeader-varo");
     }},
    {"sessions-chats",
     [](Screens& s) {
       listed(s);
       click(s, "navItem1");
     }},
    {"session-delete",
     [](Screens& s) {
       listed(s);
       click(s, "navItem1");
       QMetaObject::invokeMethod(s.h.find("sessionTile-c1"), "confirm");
     }},
    {"session", openSession},
    {"session-details",
     [](Screens& s) {
       openSession(s);
       click(s, "detailsButton");
     }},
    {"new-session",
     [](Screens& s) {
       listed(s);
       click(s, "navAction");
     }},
    {"settings",
     [](Screens& s) {
       s.connect();
       s.context->nav()->go("/sessions");
       s.context->nav()->push("/settings");
     }},
    {"settings-general",
     [](Screens& s) {
       s.connect();
       s.context->nav()->go("/settings");
       s.context->nav()->push("/settings/general");
     }},
    {"agents", agents},
    {"agent-sheet",
     [](Screens& s) {
       agents(s);
       click(s, "agentRow-update");
     }},
    {"presets", presets},
    {"preset-sheet",
     [](Screens& s) {
       presets(s);
       click(s, "presetRow-a");
     }},
};

void shoot(const QDir& out, const PhoneScene& scene, kit::Brightness brightness, QSize size) {
  Screens s(brightness, Layout::phone, size);
  ASSERT_NE(s.root, nullptr) << s.h.warnings().join('\n').toStdString();
  scene.prepare(s);
  s.h.settle();
  s.h.clock().advance(milliseconds(1000));
  s.h.settle();
  const QImage shot = s.h.grab().convertToFormat(QImage::Format_ARGB32);
  const QString name = QStringLiteral("screens-%1-phone%2-%3.png")
                           .arg(scene.name, size.width() == 390 ? "" : "-small",
                                brightness == kit::Brightness::dark ? "dark" : "light");
  ASSERT_FALSE(shot.isNull()) << name.toStdString();
  EXPECT_TRUE(shot.save(out.filePath(name))) << name.toStdString();
  EXPECT_EQ(shot.size(), size);
  EXPECT_TRUE(s.h.warnings().isEmpty())
      << name.toStdString() << ": " << s.h.warnings().join('\n').toStdString();
}

TEST(Screenshots, PhoneScreensInBothThemes) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
    for (const auto& scene : kScenes) {
      shoot(out, scene, brightness, {390, 844});
    }
  }
  for (const auto& scene : kScenes) {
    shoot(out, scene, kit::Brightness::light, {360, 640});
  }
}

// The creation sheet filled in by the shared form: an agent with its options, a project with
// two worktrees, a prompt; and the terminal side with a preset's command.
TEST(Screenshots, PhoneCreationSheetInBothThemes) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  for (const bool terminal : {false, true}) {
    for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
      SheetCore core;
      core.registryService.agents = {test::agent("claude")};
      core.registryService.presets = {test::preset("Tests", "npm test")};
      core.workspacesService.workspaces = {test::project("/home/me/src/varo")};
      auto main = test::worktree("/home/me/src/varo", true);
      main.set_branch("main");
      auto feature = test::worktree("/home/me/src/varo-wt/parser");
      feature.set_branch("parser-streaming");
      core.workspacesService.worktrees = {main, feature};
      core.fake->defaults.autoReply = [](const QStringList&) {
        spb::GetNewSessionDefaultsResponse d;
        auto* o = d.add_config_options();
        o->set_id("model");
        o->set_name("Model");
        o->set_current_value("large");
        auto* c = o->add_options();
        c->set_value("large");
        c->set_name("Large model");
        d.mutable_modes()->set_current_mode_id("code");
        auto* m = d.mutable_modes()->add_available_modes();
        m->set_id("code");
        m->set_name("Code");
        return std::optional<core::Result<spb::GetNewSessionDefaultsResponse>>(d);
      };
      Screens s(brightness, Layout::phone, {390, 844});
      listed(s);
      auto opener = openSheet(s.h, core.form, "'/home/me/src/varo'");
      ASSERT_NE(opener, nullptr) << s.h.warnings().join('\n').toStdString();
      if (terminal) {
        core.form.setTerminalMode(true);
      } else {
        core.form.setPromptText("Make the parser stream its blocks");
      }
      s.h.clock().advance(milliseconds(1000));
      s.h.settle();
      const QString name = QStringLiteral("screens-new-session-%1-phone-%2.png")
                               .arg(terminal ? "terminal" : "agent",
                                    brightness == kit::Brightness::dark ? "dark" : "light");
      EXPECT_TRUE(s.h.grab().save(out.filePath(name))) << name.toStdString();
      EXPECT_TRUE(s.h.warnings().isEmpty())
          << name.toStdString() << ": " << s.h.warnings().join('\n').toStdString();
      opener.reset();
    }
  }
}

} // namespace
} // namespace client::screens::test
