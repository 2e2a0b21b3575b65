// The root: the router follows the store's flags, the history records what the router settles
// on, outside links are shown one at a time and where a confirmed link leaves the user, and the
// start-up steps of each platform.
#include <gtest/gtest.h>

#include "client/kit/test/gui_app.h"
#include "client/screens/app_root.h"
#include "client/screens/test/screens_fake.h"

namespace client::screens {
namespace {

using test::FakeServices;
using test::FakeStore;

struct Fixture {
  FakeStore store;
  FakeServices services;
  AppRoot root{Layout::desktop, &store, &services};

  void connect() {
    services.setOpen(true);
    store.set("connected", true);
  }
};

TEST(AppRoot, FollowsTheStoresFlagsAndRecordsSessionLocations) {
  Fixture f;
  EXPECT_EQ(f.root.history()->entries(), QStringList{"/sessions"});
  EXPECT_EQ(f.root.router()->location(), "/sessions");
  f.store.set("bootstrapping", false);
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
  f.store.set("bootstrapping", false);
  EXPECT_TRUE(f.root.pendingLink().isEmpty());
  f.store.offer(1, "10.0.0.2", 50051);
  f.store.offer(2, "10.0.0.3", 50051);
  EXPECT_TRUE(f.store.calls.isEmpty()); // nothing connects by itself
  EXPECT_EQ(f.root.pendingLink()["host"], "10.0.0.2");
  // Only the link shown can be confirmed.
  f.root.confirmLink(2);
  EXPECT_TRUE(f.store.calls.isEmpty());
  f.root.confirmLink(1);
  EXPECT_EQ(f.store.calls, QStringList{"confirmPendingLink 1"});
  // The second waits until the first has finished connecting.
  EXPECT_TRUE(f.root.pendingLink().isEmpty());
  f.root.confirmLink(2);
  EXPECT_EQ(f.store.calls.size(), 1);
  f.store.finish("connect", false); // another operation's end changes nothing
  EXPECT_TRUE(f.root.pendingLink().isEmpty());
  f.connect();
  f.store.finish("confirmPendingLink", true);
  EXPECT_EQ(f.root.router()->location(), "/sessions");
  EXPECT_EQ(f.root.pendingLink()["host"], "10.0.0.3");
  // A failed one lands on the connection page, where the store's error shows.
  f.root.confirmLink(2);
  f.services.setOpen(false);
  f.store.finish("confirmPendingLink", false);
  EXPECT_EQ(f.root.router()->location(), "/settings/connection");
  f.store.offer(3, "10.0.0.4", 1);
  f.root.dismissLink(3);
  EXPECT_TRUE(f.root.pendingLink().isEmpty());
  EXPECT_EQ(f.store.calls, (QStringList{"confirmPendingLink 1", "confirmPendingLink 2"}));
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
