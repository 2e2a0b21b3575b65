// Routes, redirects and the connection guards of both layouts, and the router re-running them
// when the connection facts change.
#include <gtest/gtest.h>

#include "client/screens/router.h"

namespace client::screens {
namespace {

constexpr ConnectionFacts kOffline{.connected = false, .scopeOpen = false, .bootstrapping = false};
constexpr ConnectionFacts kWorking{.connected = true, .scopeOpen = true, .bootstrapping = false};
constexpr ConnectionFacts kScopeClosed{
    .connected = true, .scopeOpen = false, .bootstrapping = false};
constexpr ConnectionFacts kBooting{.connected = false, .scopeOpen = false, .bootstrapping = true};

struct Case {
  const char* name;
  Layout layout;
  ConnectionFacts facts;
  const char* from;
  const char* lands;
};

TEST(Router, ResolvesRedirectsAndGuards) {
  const Case cases[] = {
      {"desktop offline session", Layout::desktop, kOffline, "/session/abc",
       "/settings/connection"},
      {"desktop offline settings root", Layout::desktop, kOffline, "/settings",
       "/settings/general"},
      {"desktop offline agents stay", Layout::desktop, kOffline, "/settings/agents",
       "/settings/agents"},
      {"desktop scope closed counts as offline", Layout::desktop, kScopeClosed, "/sessions",
       "/settings/connection"},
      {"desktop booting stays", Layout::desktop, kBooting, "/sessions", "/sessions"},
      {"desktop working session", Layout::desktop, kWorking, "/session/abc", "/session/abc"},
      {"desktop working settings root", Layout::desktop, kWorking, "/settings",
       "/settings/general"},
      {"desktop unknown while working", Layout::desktop, kWorking, "/nowhere", "/nowhere"},
      {"desktop unknown while offline", Layout::desktop, kOffline, "/nowhere",
       "/settings/connection"},
      {"phone offline settings", Layout::phone, kOffline, "/settings", "/connect"},
      {"phone offline connect stays", Layout::phone, kOffline, "/connect", "/connect"},
      {"phone working connect stays", Layout::phone, kWorking, "/connect", "/connect"},
      {"phone booting stays", Layout::phone, kBooting, "/agents", "/agents"},
  };
  for (const auto& c : cases) {
    const RouteMatch m = resolve(c.layout, c.facts, QString::fromLatin1(c.from));
    EXPECT_EQ(m.location.toStdString(), c.lands) << c.name;
  }
}

TEST(Router, MatchesFramesPageKeysAndParameters) {
  const auto session = matchRoute(Layout::desktop, "/session/s%201");
  EXPECT_EQ(session.screen, "session");
  EXPECT_EQ(session.sessionId, QString("s 1"));
  EXPECT_EQ(session.pageKey(), "session-shell");
  // All three session routes share the shell's key, so the shell stays while moving between them.
  EXPECT_EQ(matchRoute(Layout::desktop, "/sessions").pageKey(), "session-shell");
  EXPECT_EQ(matchRoute(Layout::desktop, "/session/new").pageKey(), "session-shell");
  EXPECT_EQ(matchRoute(Layout::desktop, "/settings/terminal").pageKey(), "settings-shell");
  EXPECT_FALSE(matchRoute(Layout::desktop, "/sessions").sessionId.has_value());
  // The empty workspace of "New chat" is a value; without the key there is none.
  EXPECT_EQ(matchRoute(Layout::desktop, "/session/new?workspace=").workspace, QString(""));
  EXPECT_EQ(matchRoute(Layout::desktop, "/session/new?workspace=%2Fhome%2Fa").workspace,
            QString("/home/a"));
  EXPECT_FALSE(matchRoute(Layout::desktop, "/session/new").workspace.has_value());
  EXPECT_FALSE(matchRoute(Layout::desktop, "/session/").found());
  EXPECT_EQ(matchRoute(Layout::desktop, "/zzz").pageKey(), "not-found");
  EXPECT_EQ(initialLocation("/"), "/sessions");
  EXPECT_EQ(initialLocation(""), "/sessions");
  EXPECT_EQ(initialLocation("/settings/agents"), "/settings/agents");
}

TEST(Router, RerunsTheGuardWhenTheFactsChange) {
  Router router(Layout::desktop);
  int changes = 0;
  QObject::connect(&router, &Router::routeChanged, [&] { ++changes; });
  // Bootstrapping: the start location stays and shows the connecting shell.
  EXPECT_EQ(router.location(), "/sessions");
  router.setBootstrapping(false);
  EXPECT_EQ(router.location(), "/settings/connection");
  router.setFacts(kWorking);
  // The user is not sent back by the guard; the connection page leaves on its own.
  EXPECT_EQ(router.location(), "/settings/connection");
  router.go("/session/x");
  EXPECT_EQ(router.sessionId(), "x");
  // The connection is lost for good: from anywhere outside the settings to the connection page.
  router.setFacts(kOffline);
  EXPECT_EQ(router.location(), "/settings/connection");
  router.go("/settings/agents");
  router.setFacts(kScopeClosed);
  EXPECT_EQ(router.location(), "/settings/agents");
  EXPECT_EQ(changes, 4);
}

} // namespace
} // namespace client::screens
