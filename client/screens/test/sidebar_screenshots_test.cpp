// Pictures of the session sidebar with three projects (two open, a chat, an ended terminal), the
// terminal preset editor, and an agent card whose action failed, light and dark.
#include <QMetaObject>

#include "client/kit/test/gui_app.h"
#include "client/screens/test/scene_shots.h"

namespace client::screens::test {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

void threeProjects(Screens& s) {
  auto shell = listedSession("t1", "/home/ada/varo", "npm run dev", minutes(40));
  shell.set_kind(varo::session::v1::SESSION_KIND_TERMINAL);
  shell.mutable_terminal_exit();
  s.services.serve({listedSession("a1", "/home/ada/varo", "Fix the pairing retry loop", minutes(3)),
                    listedSession("a2", "/home/ada/varo", "Sidebar grouping by project", hours(5)),
                    shell, listedSession("b1", "/home/ada/notes", "", days(2)),
                    listedSession("b2", "/home/ada/notes", "Summarise the meeting notes", days(45)),
                    listedSession("c1", "/srv/api", "Rate limiter review", days(400)),
                    listedSession("q1", "", "How do I undo a git rebase?", minutes(12)),
                    listedSession("q2", "", "Explain this stack trace", days(3))},
                   {project("/home/ada/varo", "varo"), project("/home/ada/notes", ""),
                    project("/srv/api", "api")});
  s.prefs->setString("varo.sidebar.expanded_workspaces", R"(["/home/ada/notes","/home/ada/varo"])");
}

TEST(Screenshots, SidebarPresetEditorAndAFailedAgentCard) {
  const Scene scenes[] = {
      {"sidebar-three-projects",
       [](Screens& s) {
         threeProjects(s);
         s.connect();
         s.context->router()->go("/sessions");
       }},
      {"terminal-preset-editor",
       [](Screens& s) {
         s.connect();
         varo::registry::v1::TerminalPreset p;
         p.set_id("p");
         p.set_name("Follow the log");
         p.set_command("tail");
         p.add_args("-f");
         p.add_args("build output.log");
         (*p.mutable_env())["LANG"] = "C";
         s.services.registryService.servePresets({p});
         s.context->router()->go("/settings/terminal");
         s.h.settle();
         // The cards come with the section's own load, after its list was made.
         s.h.layOut();
         s.h.hover(s.h.find("presetCard"));
         s.h.click(s.h.find("presetEdit"));
       },
       true},
      {"agent-card-error",
       [](Screens& s) {
         s.connect();
         s.services.registryService.serveAgents(
             {registryAgent("failed", false), registryAgent("installed", true)});
         s.context->router()->go("/settings/agents");
         s.h.settle();
         s.h.layOut();
         QMetaObject::invokeMethod(s.h.find("agentListPane"), "setCardError",
                                   Q_ARG(QVariant, QStringLiteral("failed")),
                                   Q_ARG(QVariant, QStringLiteral("npm exited with code 1: "
                                                                  "package not found")));
       }},
  };
  shootScenes(scenes);
}

} // namespace
} // namespace client::screens::test
