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
#include "client/screens/test/terminal_text.h"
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

// One key event per character, as a keyboard sends them.
void typeInto(QWindow* window, const char* text) {
  for (const char* c = text; *c != 0; ++c) {
    QTest::keyClick(window, *c);
  }
}

TEST_F(Desktop, ATerminalSessionTakesKeysAndFollowsTheWindowsSize) {
  DesktopApp app({.arguments = {"varo", url}, .sidecarSupported = false});
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(pumpUntil([&] { return findIn(app.window(), "linkConfirmButton") != nullptr; }));
  confirmLink(app);
  ASSERT_TRUE(pumpUntil([&] { return onTheSessions(app); }))
      << app.context().router()->location().toStdString() << " "
      << app.services().store().errorText().toStdString();
  app.window()->resize(1200, 800);

  auto registry = app.services().scope()->registryService();
  ASSERT_TRUE(registry);
  varo::registry::v1::TerminalPreset shell;
  shell.set_name("Shell");
  auto preset = QCoro::waitFor((*registry)->saveTerminalPreset(shell));
  ASSERT_TRUE(preset) << preset.error().to_string();
  auto* list = app.services().sessionListObject();
  auto created = QCoro::waitFor(
      list->createTerminalSession(QString::fromStdString(preset->id()), {}, {}, std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
  app.context().router()->go("/session/" + QString::fromStdString(created->id()));

  QQuickItem* view = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    view = findIn(app.window(), "terminalView");
    return view != nullptr && view->hasActiveFocus() &&
           !screens::test::terminalText(view).trimmed().isEmpty();
  })) << "no prompt in the terminal";

  // Typed as keys into the window, echoed by the shell, drawn in the view's grid.
  typeInto(app.window(), "echo varo-$((6*7))");
  QTest::keyClick(app.window(), Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return screens::test::terminalText(view).contains("\nvaro-42"); }))
      << screens::test::terminalText(view).toStdString();

  // A smaller window gives a smaller grid, and the shell's terminal follows it.
  const int wideCols = view->property("columns").toInt();
  app.window()->resize(900, 600);
  ASSERT_TRUE(pumpUntil([&] { return view->property("columns").toInt() < wideCols; }));
  const QString size = QStringLiteral("%1 %2")
                           .arg(view->property("rows").toInt())
                           .arg(view->property("columns").toInt());
  // The resize reaches the server after the binding's debounce: ask until the answer follows.
  bool followed = false;
  for (int attempt = 0; attempt < 10 && !followed; ++attempt) {
    typeInto(app.window(), "stty size");
    QTest::keyClick(app.window(), Qt::Key_Return);
    followed =
        pumpUntil([&] { return screens::test::terminalText(view).contains("\n" + size); }, 2s);
  }
  EXPECT_TRUE(followed) << "wanted " << size.toStdString() << " in:\n"
                        << screens::test::terminalText(view).toStdString();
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
