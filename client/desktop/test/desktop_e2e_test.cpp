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

// A home of its own: preferences, the credentials file and the link socket stay in it.
void useHome(const fs::path& home) {
  const fs::path runtime = home / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // No keyring on this bus: the client keeps its credentials in its own private file.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
}

bool onTheSessions(DesktopApp& app) {
  return app.services().store().connected() && app.services().hasOpenConnectionScope() &&
         app.context().router()->location() == "/sessions";
}

void confirmLink(DesktopApp& app) {
  auto* confirm = findIn(app.window(), "linkConfirmButton");
  ASSERT_NE(confirm, nullptr);
  const QPointF centre = confirm->mapToScene(QPointF(confirm->width() / 2, confirm->height() / 2));
  QTest::mouseClick(app.window(), Qt::LeftButton, {}, centre.toPoint());
}

// The served binary in demo mode over a home of its own.
struct Desktop : ::testing::Test {
  test_support::TempDir dir;
  const fs::path home = (useHome(dir.path()), dir.path());
  DemoServer server{home};
  const QString url = server.pairingUrl();

  void SetUp() override {
    ASSERT_TRUE(url.startsWith("varo://pair?")) << "the server did not start";
  }
};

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

void clickIn(QQuickWindow* window, const char* name) {
  auto* item = findIn(window, name);
  ASSERT_NE(item, nullptr) << name;
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
}

void typeIn(QQuickWindow* window, const char* field, const QString& text) {
  auto* input = kit::test::find_item(findIn(window, field), QStringLiteral("phoneTextInput"));
  ASSERT_NE(input, nullptr) << field;
  input->setProperty("text", text);
}

// The phone layout on the same server: paste the pairing URL, start a demo session from the
// compose button and send it a prompt.
TEST_F(Desktop, ThePhoneLayoutConnectsStartsASessionAndPrompts) {
  DesktopApp app({.arguments = {"varo", "--layout", "phone"}, .sidecarSupported = false});
  ASSERT_TRUE(app.start());
  ASSERT_NE(app.window(), nullptr);
  EXPECT_TRUE(app.context().phone());
  auto& router = *app.context().router();
  // Laid out in the phone-sized window (the window's first resize comes through the event loop).
  ASSERT_TRUE(pumpUntil([&] {
    auto* button = findIn(app.window(), "connectButton");
    return button && button->width() > 0;
  })) << router.location().toStdString();

  typeIn(app.window(), "pairingUrlField", url);
  clickIn(app.window(), "connectButton");
  ASSERT_TRUE(pumpUntil([&] { return onTheSessions(app); }))
      << router.location().toStdString() << " " << app.services().store().errorText().toStdString()
      << " connecting " << app.services().store().connecting() << " connected "
      << app.services().store().connected() << " scope " << app.services().hasOpenConnectionScope();
  ASSERT_TRUE(pumpUntil([&] { return findIn(app.window(), "navAction") != nullptr; }));

  // A chat with the demo agent: the sheet picks the first installed agent.
  clickIn(app.window(), "navItem1");
  clickIn(app.window(), "navAction");
  ASSERT_TRUE(pumpUntil([&] {
    auto* button = findIn(app.window(), "createButton");
    return button && button->property("enabled").toBool();
  })) << "no installed agent offered";
  typeIn(app.window(), "promptField", "hello from the phone");
  clickIn(app.window(), "createButton");
  ASSERT_TRUE(pumpUntil([&] { return router.screen() == "session"; }))
      << router.location().toStdString();
  ASSERT_TRUE(pumpUntil([&] { return findIn(app.window(), "phoneSessionPage") != nullptr; }));
  // The prompt went as the first message and the demo agent answered it.
  auto* transcript = findIn(app.window(), "transcript");
  ASSERT_NE(transcript, nullptr);
  EXPECT_TRUE(pumpUntil([&] { return transcript->property("count").toInt() >= 2; }))
      << transcript->property("count").toInt();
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
