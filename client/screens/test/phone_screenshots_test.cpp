// Pictures of the phone layout's pages at 390 x 844 (light and dark) and a few at 360 x 640,
// under a real X server with Mesa, into the build folder: the connect page, the session list's
// two tabs, the session page with its side panel, the settings pages, the agents and presets
// pages with their sheets. Each must load without a QML warning.
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QQuickItem>
#include <gtest/gtest.h>

#include "client/chat/test/message_fixture.h"
#include "client/chat/test/transcript_fixture.h"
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

namespace spb = varo::session::v1;

spb::Session phoneListed(const char* id) {
  const auto now = QDateTime::currentSecsSinceEpoch();
  const QString which = id;
  if (which == "s1") {
    return phoneSession("s1", "Fix the flaky reconnect test", "/home/me/src/varo",
                        "/home/me/src/varo-reconnect", now - 300);
  }
  if (which == "s2") {
    return phoneSession("s2", "Release notes", "/home/me/src/varo", "/home/me/src/varo",
                        now - 7200);
  }
  if (which == "c1") {
    return phoneSession("c1", "Plan the trip to Lisbon", "", "/home/me", now - 90000);
  }
  return phoneSession("c2", "", "", "/home/me", now - 20);
}

spb::PromptEvent chunk(bool fromAgent) {
  spb::PromptEvent e;
  auto* c = fromAgent ? e.mutable_agent_message_chunk() : e.mutable_user_message_chunk();
  c->mutable_content()->mutable_text()->set_text("Looking at it.");
  return e;
}

void listed(Screens& s) {
  s.connect();
  s.services.serve({phoneListed("s1"), phoneListed("s2"), phoneListed("c1"), phoneListed("c2")},
                   {project("/home/me/src/varo", "varo"), project("/home/me/src/site", "site")});
  // A turn runs on s1; one ended on c1 while nobody looked.
  s.services.loadSession(phoneListed("s1"));
  s.services.runTurn("s1", {chunk(false)});
  s.services.loadSession(phoneListed("c1"));
  spb::PromptEvent done;
  done.mutable_prompt_done();
  s.services.runTurn("c1", {chunk(true), done});
  s.context->nav()->go("/sessions");
  s.h.settle();
}

void askPermission(Screens& s) {
  spb::PromptEvent asking;
  auto* request = asking.mutable_permission_request();
  request->set_session_id("s2");
  request->set_permission_id("p1");
  request->mutable_tool_call()->set_title("Edit CHANGELOG.md");
  auto* allow = request->add_options();
  allow->set_option_id("o1");
  allow->set_name("Allow");
  allow->set_kind(spb::PERMISSION_OPTION_KIND_ALLOW_ONCE);
  auto* always = request->add_options();
  always->set_option_id("o2");
  always->set_name("Always allow");
  always->set_kind(spb::PERMISSION_OPTION_KIND_ALLOW_ALWAYS);
  s.services.runTurn("s2", {asking});
}

// The plan of the release notes: one step done, one under way, one to come.
spb::MessagePart releasePlan() {
  spb::MessagePart part;
  for (const auto& [text, status] :
       {std::pair{"Read the merged changes", spb::PLAN_ENTRY_STATUS_COMPLETED},
        std::pair{"Draft the notes", spb::PLAN_ENTRY_STATUS_IN_PROGRESS},
        std::pair{"Update CHANGELOG.md", spb::PLAN_ENTRY_STATUS_PENDING}}) {
    auto* entry = part.mutable_plan()->add_entries();
    entry->set_content(text);
    entry->set_status(status);
  }
  return part;
}

// Session s2 (with a permission request waiting while a turn runs when `asking`).
void openSession(Screens& s, bool asking) {
  s.services.sessionService->changes.autoReply = [](const QStringList& args) {
    std::vector<spb::SessionFileChange> changes;
    if (args.value(0) == "s2") {
      changes.emplace_back().set_path("CHANGELOG.md");
    }
    return std::optional<core::Result<std::vector<spb::SessionFileChange>>>(changes);
  };
  listed(s);
  // The session offers a model and modes (the composer's "Session settings"), and its history
  // holds a reply with a plan.
  spb::Session s2 = phoneListed("s2");
  auto* model = s2.add_config_options();
  model->set_id("model");
  model->set_name("Model");
  model->set_current_value("large");
  auto* large = model->add_options();
  large->set_value("large");
  large->set_name("Large model");
  auto* small = model->add_options();
  small->set_value("small");
  small->set_name("Small model");
  small->set_description("Faster, for routine edits");
  s2.mutable_modes()->set_current_mode_id("code");
  for (const auto& [id, name] : {std::pair{"ask", "Ask"}, std::pair{"code", "Code"}}) {
    auto* mode = s2.mutable_modes()->add_available_modes();
    mode->set_id(id);
    mode->set_name(name);
  }
  spb::Message question;
  question.set_message_id("m1");
  question.set_role(spb::MESSAGE_ROLE_USER);
  question.add_parts()->mutable_content()->mutable_text()->set_text(
      "Write the release notes for 0.4");
  spb::Message reply;
  reply.set_message_id("m2");
  reply.set_role(spb::MESSAGE_ROLE_AGENT);
  reply.add_parts()->mutable_content()->mutable_text()->set_text("Here is how I will go about it.");
  *reply.add_parts() = releasePlan();
  s.services.loadSession(s2, {question, reply});
  if (asking) {
    askPermission(s);
  }
  s.context->nav()->push("/session/s2");
  s.h.settle();
  s.showTranscript("phoneChatView");
}

// A transcript in its phone forms: a question, a reply with a closed thought, a link, a plan and
// a picture, a second exchange whose thought is opened, and a reply that has not begun.
void transcript(Screens& s) {
  listed(s);
  using chat::test::message;
  using chat::test::text_part;
  using chat::test::thought_part;
  const auto question = chat::test::user_message("What changed in 0.4?", "m1");
  const auto reply = message(
      spb::MESSAGE_ROLE_AGENT,
      {thought_part("Reading the changelog first."),
       text_part("Three things, listed in [the release page](https://example.com/releases/0.4):"),
       releasePlan(),
       chat::test::image_part(
           chat::test::png_fixture({480, 200}, QColor(0x3d, 0x7e, 0xa6)).toStdString())},
      "m2");
  const auto again =
      chat::test::user_message("Shorter, please: one line each, for the phone.", "m3");
  // A closed tool call, whose chevron shows with no pointer to rest on it.
  auto edit = chat::test::tool_part("t1", spb::TOOL_KIND_EDIT, spb::TOOL_CALL_STATUS_COMPLETED,
                                    "Edit CHANGELOG.md");
  auto* diff = edit.mutable_tool_call()->add_content()->mutable_diff();
  diff->set_path("CHANGELOG.md");
  diff->set_old_text("# 0.4\n- Reconnect\n- Themes\n- Faster lists\n");
  diff->set_new_text("# 0.4\n- Reconnect after sleep\n- Themes\n");
  const auto shorter =
      message(spb::MESSAGE_ROLE_AGENT,
              {thought_part("Keep the **reconnect** fix first; it is what users asked about."),
               edit, text_part("Done.")},
              "m4");
  s.services.loadSession(phoneListed("s2"), {question, reply, again, shorter});
  s.context->nav()->push("/session/s2");
  s.h.settle();
  s.showTranscript("phoneChatView");
  const auto headers = s.h.findAll("thoughtHeader");
  if (!headers.isEmpty()) {
    s.h.click(headers.last());
  }
  s.services.runTurn("s2", {chunk(false)});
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
  s.services.registryService.servePresets({a});
  s.context->nav()->go("/terminal-presets");
  s.h.settle();
  // The rows come with the page's own load, after the list was made: they are laid out next.
  s.h.layOut();
}

void agents(Screens& s) {
  s.connect();
  auto update = registryAgent("update", true);
  update.set_update_available(true);
  update.set_installed_version("0.9.2");
  s.services.registryService.serveAgents({registryAgent("install", false),
                                          registryAgent("installed", true), update,
                                          registryAgent("busy", false)});
  // The install of "busy" waits for the server's answer.
  s.services.registry.requestInstallAgent("busy");
  s.context->nav()->go("/agents");
  s.h.settle();
  s.h.layOut();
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
    {"connect-connected-refused-link",
     [](Screens& s) {
       s.connect();
       s.store.offerLink("varo://pair?host=10.0.0.9&port=70000&fingerprint=ab&token=t");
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
    {"session", [](Screens& s) { openSession(s, true); }},
    {"session-transcript", transcript},
    {"session-details",
     [](Screens& s) {
       openSession(s, true);
       click(s, "detailsButton");
     }},
    {"session-settings",
     [](Screens& s) {
       openSession(s, false);
       click(s, "sessionSettings");
     }},
    {"session-settings-choices",
     [](Screens& s) {
       openSession(s, false);
       click(s, "sessionSettings");
       for (auto* tile : s.h.findAll("sessionControlTile")) {
         if (tile->property("title").toString() == "Mode") {
           s.h.click(tile);
           s.h.settle();
         }
       }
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
      core.registryService.serveAgents({test::agent("claude")});
      auto tests = test::preset("Tests", "npm");
      tests.set_program_missing(true);
      core.registryService.servePresets({tests});
      core.workspacesService.serveWorkspaces({test::project("/home/me/src/varo")});
      auto main = test::worktree("/home/me/src/varo", true);
      main.set_branch("main");
      auto feature = test::worktree("/home/me/src/varo-wt/parser");
      feature.set_branch("parser-streaming");
      core.workspacesService.serveWorktrees({main, feature});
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
      core.form.setHostName("studio.local");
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
