// The root: the router follows the store's flags, the history records what the router settles
// on, outside links are shown one at a time and where a confirmed link leaves the user, and the
// start-up steps of each platform.
#include <gtest/gtest.h>

#include "client/core/test/scripted_scopes.h"
#include "client/kit/test/gui_app.h"
#include "client/screens/app_root.h"
#include "client/screens/test/screens_fake.h"

namespace client::screens {
namespace {

using core::test::ScriptedStore;
using test::FakeServices;

QString linkTo(const char* host) {
  return QStringLiteral("varo://pair?host=%1&port=50051&authority=varo&fingerprint=ab12&token=t1")
      .arg(host);
}

struct Fixture {
  Fixture() { connection.scopes->holdOpens = true; }
  ScriptedStore connection;
  core::ConnectionStore& store = connection.store;
  FakeServices services;
  AppRoot root{Layout::desktop, &store, &services};

  void connect() {
    services.setOpen(true);
    connection.connect();
  }
  // Answers the open the root started, then lets the store finish.
  void answerOpen(bool ok) {
    const auto& open = connection.scopes->opens.last();
    if (ok) {
      open.reply(QStringLiteral("device-token"));
    } else {
      open.fail(14, QStringLiteral("unreachable"));
    }
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
    }
  }
};

TEST(AppRoot, FollowsTheStoresFlagsAndRecordsSessionLocations) {
  Fixture f;
  EXPECT_EQ(f.root.history()->entries(), QStringList{"/sessions"});
  EXPECT_EQ(f.root.router()->location(), "/sessions");
  f.store.setBootstrapping(false);
  EXPECT_EQ(f.root.router()->location(), "/settings/connection");
  EXPECT_FALSE(f.root.mayLeaveSettings());
  f.connect();
  EXPECT_TRUE(f.root.mayLeaveSettings());
  f.root.router()->go("/session/a");
  f.root.router()->go("/session/b");
  f.root.router()->go("/settings/general");
  EXPECT_EQ(f.root.history()->entries(), (QStringList{"/sessions", "/session/a", "/session/b"}));
  f.root.leaveSettings();
  EXPECT_EQ(f.root.router()->location(), "/session/b");
  f.root.back();
  EXPECT_EQ(f.root.router()->location(), "/session/a");
  f.root.forward();
  EXPECT_EQ(f.root.router()->location(), "/session/b");
  EXPECT_FALSE(f.root.history()->canGoForward());
  // The scope closes while the flag still says connected: not a working connection.
  f.services.setOpen(false);
  EXPECT_EQ(f.root.router()->location(), "/settings/connection");
  f.root.leaveSettings();
  EXPECT_EQ(f.root.router()->location(), "/settings/connection");
}

TEST(AppRoot, OutsideLinksWaitForTheUserOneAtATime) {
  Fixture f;
  f.store.setBootstrapping(false);
  EXPECT_TRUE(f.root.pendingLink().isEmpty());
  f.store.offerLink(linkTo("10.0.0.2"));
  f.store.offerLink(linkTo("10.0.0.3"));
  EXPECT_TRUE(f.connection.opens().isEmpty()); // nothing connects by itself
  EXPECT_EQ(f.root.pendingLink()["host"], "10.0.0.2");
  // Only the link shown can be confirmed.
  f.root.confirmLink(2);
  EXPECT_TRUE(f.connection.opens().isEmpty());
  f.root.confirmLink(1);
  EXPECT_EQ(f.connection.opens(), QStringList{"10.0.0.2:50051"});
  // The second waits until the first has finished connecting.
  EXPECT_TRUE(f.root.pendingLink().isEmpty());
  f.root.confirmLink(2);
  EXPECT_EQ(f.connection.opens().size(), 1);
  emit f.store.connectFinished(false, {}); // another operation's end changes nothing
  EXPECT_TRUE(f.root.pendingLink().isEmpty());
  f.services.setOpen(true);
  f.answerOpen(true);
  EXPECT_EQ(f.root.router()->location(), "/sessions");
  EXPECT_EQ(f.root.pendingLink()["host"], "10.0.0.3");
  // A failed one lands on the connection page, where the store's error shows.
  f.root.confirmLink(2);
  f.services.setOpen(false);
  f.answerOpen(false);
  EXPECT_EQ(f.root.router()->location(), "/settings/connection");
  EXPECT_FALSE(f.store.errorText().isEmpty());
  f.store.offerLink(linkTo("10.0.0.4"));
  f.root.dismissLink(3);
  EXPECT_TRUE(f.root.pendingLink().isEmpty());
  EXPECT_EQ(f.connection.opens(), (QStringList{"10.0.0.2:50051", "10.0.0.3:50051"}));
}

TEST(Startup, TheMacWindowUtilityRunsOnlyOnMacOS) {
  const auto onLinux = startupSteps(Platform::linuxDesktop);
  const auto mac = startupSteps(Platform::macOS);
  EXPECT_EQ(std::count(onLinux.begin(), onLinux.end(), StartupStep::macWindowUtility), 0);
  EXPECT_EQ(std::count(mac.begin(), mac.end(), StartupStep::macWindowUtility), 1);
  EXPECT_EQ(mac[1], StartupStep::macWindowUtility);
  EXPECT_EQ(onLinux.front(), StartupStep::toolkit);
  EXPECT_EQ(onLinux.back(), StartupStep::run);
  EXPECT_FALSE(syncsNativeWindowAppearance(Platform::linuxDesktop));
  EXPECT_TRUE(syncsNativeWindowAppearance(Platform::macOS));
}

} // namespace
} // namespace client::screens
