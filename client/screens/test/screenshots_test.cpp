// Pictures of the desktop screens at desktop size, light and dark, under a real X server with
// Mesa, into the build folder (VARO_SCREENSHOT_DIR): the connecting shell, the confirmation of a
// pairing link, the connection settings connected and not, the agents grid, the terminal presets
// and the general settings. Each must show its theme's background and no QML warning.
#include <gtest/gtest.h>

#include "client/kit/test/gui_app.h"
#include "client/screens/test/scene_shots.h"

namespace client::screens::test {
namespace {

using std::chrono::milliseconds;

// Two links that differ in host and in whether they carry `expires`, so the disconnected page has
// more than one kind of remembered entry.
void remembered(Screens& s) {
  s.connection.remember(linkTo("10.0.0.7", 50051) + "&expires=1000");
  s.connection.remember(linkTo("studio.local", 50051));
}

TEST(Screenshots, DesktopScreensInBothThemes) {
  // The lambdas that capture by reference use this string while shootScenes() runs, so it has to
  // stay in the test's scope. The relay address is percent-encoded because it is itself a value
  // inside the link's query.
  const QString longUrl =
      linkTo("studio.local", 50051) + "&expires=1999999999&relay=wss%3A%2F%2Frelay.example.org";
  // The flags after a lambda are `dimmed` and `withUpdates`, in that order: a lone `true` marks a
  // scene with a dialog, `false, true` one with the update service and no dialog. shootScenes()
  // settles and advances the clock after each lambda, and builds new Screens per scene and theme,
  // so nothing carries over.
  const Scene scenes[] = {
      {"connecting", [](Screens& s) { s.h.clock().advance(milliseconds(1000)); }},
      {"link-confirm",
       [](Screens& s) {
         s.store.setBootstrapping(false);
         s.store.offerLink(linkTo("studio.local", 50051));
       },
       true},
      {"connection-disconnected",
       [](Screens& s) {
         remembered(s);
         s.store.setBootstrapping(false);
         s.store.setError("This pairing code has expired. Ask for a fresh code.");
       }},
      {"connection-connected",
       [&](Screens& s) {
         // The steps of Screens::connect() are written out because that helper takes no link, and
         // this picture needs `longUrl`.
         s.store.setBootstrapping(false);
         s.services.setOpen(true);
         s.connection.connect(longUrl);
         s.context->router()->go("/settings/connection");
         // The page has to be on screen and have started its device watch before feed->last() is
         // used, which takes the newest watch and needs one to exist.
         s.h.settle();
         // QDateTime reads this as local time, so the seconds vary with the machine's time zone
         // while the local reading stays 9:05.
         const auto paired = QDateTime(QDate(2026, 12, 1), QTime(9, 5)).toSecsSinceEpoch();
         // The last row has an empty name, to picture a device that has none.
         s.feed->last().onList({{"This computer", true, true, paired},
                                {"Pixel 8", false, true, paired},
                                {"", false, true, paired}});
       }},
      {"connection-connected-refused-link",
       [&](Screens& s) {
         s.store.setBootstrapping(false);
         s.services.setOpen(true);
         s.connection.connect(longUrl);
         // Port 70000 lies above 65535, the highest TCP port. The scene is not marked as dimmed,
         // so the corner must keep the plain background: no dialog may open for this link.
         s.store.offerLink("varo://pair?host=10.0.0.9&port=70000&fingerprint=ab&token=t");
         s.h.settle();
       }},
      {"agents",
       [](Screens& s) {
         s.connect();
         auto update = registryAgent("update", true);
         update.set_update_available(true);
         // registryAgent() sets version 1.0.0, so this entry has an installed version that differs
         // from the listed one.
         update.set_installed_version("0.9.2");
         update.set_repository("https://git.example.org/update");
         update.set_website("https://example.org");
         // A long description makes its row taller than the next.
         auto wordy = registryAgent("wordy", false);
         wordy.set_description(
             "Reads the whole project before it writes anything, keeps a plan of the work in "
             "the session, runs the tests after each change and explains every edit it made.");
         s.services.registryService.serveAgents({registryAgent("install", false),
                                                 registryAgent("installed", true), update,
                                                 registryAgent("busy", false), wordy});
         // The install of "busy" waits for the server's answer.
         s.services.registry.requestInstallAgent("busy");
         s.context->router()->go("/settings/agents");
       }},
      {"terminal-presets",
       [](Screens& s) {
         s.connect();
         varo::registry::v1::TerminalPreset a, b;
         a.set_id("a");
         a.set_name("Login shell");
         a.set_command("bash");
         a.add_args("-l");
         b.set_id("b");
         b.set_name("Follow the log");
         b.set_command("tail");
         b.add_args("-f");
         // A single argument with a space in it; joined plainly with the others it would read as
         // two.
         b.add_args("build output.log");
         (*b.mutable_env())["LANG"] = "C";
         s.services.registryService.servePresets({a, b});
         s.context->router()->go("/settings/terminal");
       }},
      {"general",
       [](Screens& s) {
         s.connect();
         s.context->router()->go("/settings/general");
       }},
      {"general-update-available",
       [](Screens& s) {
         s.connect();
         // The scripted updater never reports anything itself, so the event is handed in directly.
         // The scene's last flag puts the update service into the context; without it the screens
         // would have none to read.
         s.updates.onEvent(QVariantMap{{"type", "update-available"},
                                       {"version", "1.5.0"},
                                       {"url", "https://releases.example.org/varo/1.5.0"}});
         s.context->router()->go("/settings/general");
       },
       false, true},
      {"update-notice",
       [](Screens& s) {
         s.connect();
         s.context->router()->go("/settings/general");
         // The general page is brought up first, so the notice opens over it.
         s.h.settle();
         s.updates.inform("Varo 1.5.0 is available. No browser could open its page; open this "
                          "address yourself:",
                          "https://releases.example.org/varo/1.5.0/release-notes-and-downloads");
       },
       true, true},
      {"connection-no-host",
       [](Screens& s) {
         // Read through the `sidecarStarted` port: the page sees a server that the client started
         // itself.
         s.ownServer = true;
         s.store.setBootstrapping(false);
         s.services.setOpen(true);
         s.connection.scopes->holdOpens = false;
         (void)QCoro::waitFor(s.store.connect(
             *core::PairingLink::parse(linkTo("127.0.0.1", 50051)),
             "varo://pair?host=%3Cset+VARO_CONNECT_HOST%3E&port=50051&authority=varo"
             "&fingerprint=ab12&token=t1"));
         s.context->router()->go("/settings/connection");
       }},
  };
  // A failed ASSERT inside returns from shootScenes(), so the scenes after it are not taken.
  shootScenes(scenes);
}

} // namespace
} // namespace client::screens::test
