// `varo` as a person uses it: `varo-cli serve` in demo mode on loopback, the client started with
// its pairing URL on the command line, the link confirmed in the window, and the client on
// "/sessions" with a working connection. Runs on a real X server without a screen (xvfb-run).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/desktop/test/e2e_support.h"

namespace client::desktop {
namespace {

TEST_F(Desktop, APairingLinkConfirmedInTheWindowReachesTheSessions) {
  DesktopApp app({.arguments = {"varo", url}, .sidecarSupported = false});
  ASSERT_TRUE(app.start());
  ASSERT_NE(app.window(), nullptr);
  auto& router = *app.context().router();

  // Nothing connects before the user says so.
  ASSERT_TRUE(pumpUntil([&] { return findIn(app.window(), "linkConfirmButton") != nullptr; }));
  EXPECT_FALSE(app.services().store().connected());
  const auto link = core::PairingLink::parse(url);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(findIn(app.window(), "linkHost")->property("text").toString(), link->host);
  EXPECT_EQ(findIn(app.window(), "linkPort")->property("text").toString(),
            QString::number(link->port));
  ASSERT_TRUE(pumpUntil([&] { return router.location() == "/settings/connection"; }));

  confirmLink(app);

  ASSERT_TRUE(pumpUntil([&] { return onTheSessions(app); }))
      << router.location().toStdString() << " " << app.services().store().errorText().toStdString();
  EXPECT_TRUE(pumpUntil([&] { return findIn(app.window(), "sessionScreen") != nullptr; }));
  EXPECT_EQ(app.services().store().activeServer()->pairingUrl, url);
}

TEST_F(Desktop, TheNextStartRestoresTheLastConnection) {
  {
    DesktopApp first({.arguments = {"varo", url}, .sidecarSupported = false});
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(pumpUntil([&] { return findIn(first.window(), "linkConfirmButton") != nullptr; }));
    confirmLink(first);
    ASSERT_TRUE(pumpUntil([&] { return onTheSessions(first); }))
        << first.services().store().errorText().toStdString();
    // Remembered while the connection is fresh, not after a wait on a keyring that is not there.
    ASSERT_TRUE(pumpUntil([&] { return !first.services().store().history().empty(); }))
        << first.services().store().errorText().toStdString();
  }

  DesktopApp next({.arguments = {"varo"}, .sidecarSupported = false});
  ASSERT_TRUE(next.start());
  ASSERT_TRUE(pumpUntil([&] { return onTheSessions(next); }))
      << next.context().router()->location().toStdString() << " "
      << next.services().store().errorText().toStdString();
  ASSERT_TRUE(next.services().store().activeServer().has_value());
  EXPECT_EQ(next.services().store().activeServer()->pairingUrl, url);
  EXPECT_EQ(findIn(next.window(), "linkConfirmButton"), nullptr) << "no pairing asked again";
}

} // namespace
} // namespace client::desktop

int main(int argc, char** argv) {
  ::setenv("GRPC_POLL_STRATEGY", "poll", 0);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  // grpc's threads can hold the exit for seconds once everything is done.
  std::_Exit(code);
}
