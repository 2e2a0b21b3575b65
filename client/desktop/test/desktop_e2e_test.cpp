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

#include "client/core/test/demo_server.h"
#include "client/desktop/desktop_app.h"
#include "client/kit/test/harness.h"
#include "test_support/temp_dir.h"

namespace client::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pairing link names this machine; the system resolver keeps nothing past exit.
const bool kSystemResolver = (::setenv("GRPC_DNS_RESOLVER", "native", 0), true);

using core::test::DemoServer;

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  return true;
}

QQuickItem* findIn(QQuickWindow* window, const char* name) {
  return window ? kit::test::find_item(window->contentItem(), QString::fromLatin1(name)) : nullptr;
}

TEST(Desktop, APairingLinkConfirmedInTheWindowReachesTheSessions) {
  test_support::TempDir dir;
  // A home of its own: preferences, the credentials file and the link socket stay in it.
  const fs::path home = dir.path();
  const fs::path runtime = home / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // No keyring on this bus: the client keeps its credentials in its own private file.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);

  DemoServer server(home);
  const QString url = server.pairingUrl();
  ASSERT_TRUE(url.startsWith("varo://pair?")) << "the server did not start";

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

  auto* confirm = findIn(app.window(), "linkConfirmButton");
  const QPointF centre = confirm->mapToScene(QPointF(confirm->width() / 2, confirm->height() / 2));
  QTest::mouseClick(app.window(), Qt::LeftButton, {}, centre.toPoint());

  ASSERT_TRUE(pumpUntil([&] {
    return app.services().store().connected() && app.services().hasOpenConnectionScope() &&
           router.location() == "/sessions";
  })) << router.location().toStdString()
      << " " << app.services().store().errorText().toStdString();
  EXPECT_TRUE(pumpUntil([&] { return findIn(app.window(), "sessionScreen") != nullptr; }));
  EXPECT_EQ(app.services().store().activeServer()->pairingUrl, url);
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
