// `varo` as a person uses it: `varo-cli serve` in demo mode on loopback, the client started with
// its pairing URL on the command line, the link confirmed in the window, and the client on
// "/sessions" with a working connection; and the client that started its own server closing its
// window where no tray could bring it back. Runs on a real X server without a screen (xvfb-run),
// which has no tray.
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
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/desktop/test/client_home.h"
#include "client/desktop/test/e2e_support.h"
#include "client/desktop/test/feed_server.h"
#include "client/screens/test/terminal_text.h"
#include "test_support/temp_dir.h"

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
    ASSERT_EQ(pairThroughLink(first), "");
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

// The client's own server: the executable it starts is a stand-in that runs the real one in demo
// mode on a port the system picks (the bundled server's fixed port may be taken on this machine).
struct DesktopWithItsOwnServer : ::testing::Test {
  test_support::TempDir dir;
  const fs::path home = (test::useClientHome(dir.path()), dir.path());
  const fs::path data = home / "data" / "varo";

  void SetUp() override {
    const fs::path standIn = home / "varo-cli";
    writeServerStandIn(standIn, home / "serve.err", true);
    ::setenv("VARO_CLI", standIn.c_str(), 1);
    ::setenv("VARO_HOME", data.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VARO_CLI");
    ::unsetenv("VARO_HOME");
  }

  // The id the running server wrote into its status file; 0 while there is none.
  [[nodiscard]] qint64 serverPid() const {
    std::FILE* f = std::fopen((data / "server.json").c_str(), "r");
    if (f == nullptr) {
      return 0;
    }
    std::string text;
    char buffer[4096];
    for (size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
      text.append(buffer, n);
    }
    std::fclose(f);
    const auto status = nlohmann::json::parse(text, nullptr, false);
    return status.is_object() ? status.value("pid", qint64{0}) : 0;
  }
};

TEST_F(DesktopWithItsOwnServer, ClosingTheWindowWithoutATrayQuitsAndStopsTheServer) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "a bare X server has no tray";
  DesktopApp app({.arguments = {"varo"}});
  ASSERT_TRUE(app.start());
  ASSERT_NE(app.window(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return onTheSessions(app); }))
      << app.context().router()->location().toStdString() << " "
      << app.services().store().errorText().toStdString();
  const qint64 pid = serverPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);

  bool stuck = false;
  QTimer::singleShot(0, app.window(), [&] { app.window()->close(); });
  // Only a safety net: the close has to end the loop on its own.
  QTimer::singleShot(60s, [&] {
    stuck = true;
    QCoreApplication::exit(1);
  });
  const int code = app.exec();

  EXPECT_FALSE(stuck) << "closing the window left the application running";
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(app.window()->isVisible());
  EXPECT_FALSE(fs::exists(data / "server.json")) << "the server was not asked to stop";
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the server still runs";
}

// A pairing link that does not parse, given on the command line of a first start: the app still
// starts and connects to its own server, and the Connection page says why the link was refused,
// as it does for the same link handed to a running app (the own server's connect used to clear
// the reason just after it was set).
TEST_F(DesktopWithItsOwnServer, ABadLinkAtTheFirstStartSaysWhyOnceConnected) {
  DesktopApp app({.arguments = {"varo", "varo://pair?host=10.9.9.9&port=notaport&fingerprint=zz"}});
  ASSERT_TRUE(app.start());
  ASSERT_NE(app.window(), nullptr);
  auto& store = app.services().store();
  const auto said = [&] {
    auto* error = findIn(app.window(), "connectedError");
    return store.connected() && !store.bootstrapping() &&
           app.context().router()->location() == "/settings/connection" && error != nullptr &&
           error->property("text").toString() == "Pairing URL contains an invalid port.";
  };
  ASSERT_TRUE(pumpUntil(said)) << app.context().router()->location().toStdString() << " "
                               << store.errorText().toStdString();
  // And it stays there for the person to read.
  QTest::qWait(500);
  EXPECT_TRUE(said()) << store.errorText().toStdString();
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
  auto* chat = findIn(app.window(), "phoneChatView");
  ASSERT_NE(chat, nullptr);
  auto* transcript = chat->property("transcript").value<QObject*>();
  ASSERT_NE(transcript, nullptr);
  EXPECT_TRUE(pumpUntil([&] { return transcript->property("messageCount").toInt() >= 2; }))
      << transcript->property("messageCount").toInt();
  // The demo agent asks no permission; the phone page answers one in the view tests, over the
  // core's session state and a scripted service.

  // A terminal from the same sheet: back to the list, the Terminal segment, a shell preset.
  auto registry = app.services().scope()->registryService();
  ASSERT_TRUE(registry);
  varo::registry::v1::TerminalPreset shell;
  shell.set_name("Shell");
  ASSERT_TRUE(QCoro::waitFor((*registry)->saveTerminalPreset(shell)));
  app.context().nav()->pop();
  ASSERT_TRUE(pumpUntil([&] { return router.location() == "/sessions"; }));
  ASSERT_TRUE(pumpUntil([&] {
    auto* stack = findIn(app.window(), "phoneStack");
    return findIn(app.window(), "newSessionSheet") == nullptr && stack != nullptr &&
           !stack->property("busy").toBool();
  }));
  clickIn(app.window(), "navAction");
  ASSERT_TRUE(pumpUntil([&] { return findIn(app.window(), "segment-Terminal") != nullptr; }));
  clickIn(app.window(), "segment-Terminal");
  ASSERT_TRUE(pumpUntil([&] {
    auto* button = findIn(app.window(), "createButton");
    return button && button->property("label").toString() == "Open Terminal" &&
           button->property("enabled").toBool();
  })) << "no preset offered";
  clickIn(app.window(), "createButton");
  QQuickItem* view = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    view = findIn(app.window(), "terminalView");
    return view != nullptr && !screens::test::terminalText(view).trimmed().isEmpty();
  })) << router.location().toStdString();
  auto* paneHeader = findIn(app.window(), "terminalHeader");
  EXPECT_TRUE(paneHeader == nullptr || !paneHeader->isVisible()) << "one header: the page's";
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
  ASSERT_EQ(pairThroughLink(app), "");
  app.window()->resize(1200, 800);

  varo::registry::v1::TerminalPreset shell;
  shell.set_name("Shell");
  const auto created = newTerminalSession(app, shell);
  ASSERT_TRUE(created) << created.error();
  app.context().router()->go("/session/" + *created);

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

// The window's "Updates" group over the shell's updater and a feed on loopback that fails: the
// start-up check's failure shows under "Check for updates", and the button asks the feed again.
TEST(UpdatesInTheWindow, TheStartUpChecksFailureIsShownAndTheButtonChecksAgain) {
  test_support::TempDir dir;
  test::useClientHome(dir.path());
  FeedServer feed("500 Internal Server Error", "{}");
  DesktopApp app({.arguments = {"varo"}, .sidecarSupported = false, .updateFeed = feed.url()});
  ASSERT_TRUE(app.start());
  ASSERT_NE(app.window(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !app.services().store().bootstrapping(); }));
  app.context().router()->go("/settings/general");
  ASSERT_TRUE(pumpUntil([&] {
    auto* failure = findIn(app.window(), "updateFailure");
    return failure != nullptr && failure->isVisible();
  })) << app.context().router()->location().toStdString();
  EXPECT_TRUE(findIn(app.window(), "updateFailure")
                  ->property("text")
                  .toString()
                  .startsWith("Update check failed: "));
  const int before = feed.requests;
  clickIn(app.window(), "checkForUpdatesButton");
  EXPECT_TRUE(pumpUntil([&] { return feed.requests > before; }));
}

// A feed on loopback naming a newer version, on a machine where no browser opens pages: the
// start-up check's find shows in the "Updates" group, reached with clicks; the person's own check
// shows the page's address in the kit's dialog, which a click closes.
TEST(UpdatesInTheWindow, ANewerVersionIsShownAndAPageNoBrowserOpenedIsGivenAsItsAddress) {
  test_support::TempDir dir;
  test::useClientHome(dir.path());
  const QString page = "https://releases.example.invalid/varo/99.0";
  FeedServer feed("200 OK",
                  R"({"version":"99.0","url":"https://releases.example.invalid/varo/99.0"})");
  QList<QUrl> opened;
  DesktopApp app({.arguments = {"varo"},
                  .sidecarSupported = false,
                  .updateFeed = feed.url(),
                  .openUrl = [&](const QUrl& url) {
                    opened << url;
                    return false;
                  }});
  ASSERT_TRUE(app.start());
  ASSERT_NE(app.window(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !app.services().store().bootstrapping(); }));
  // Without a server the window keeps to the settings; "General" is one click away.
  ASSERT_TRUE(pumpUntil([&] { return findIn(app.window(), "settingsNav-General") != nullptr; }));
  click(app.window(), findIn(app.window(), "settingsNav-General"));
  ASSERT_TRUE(pumpUntil([&] {
    auto* row = findIn(app.window(), "updateAvailable");
    return row != nullptr && row->isVisible();
  })) << app.context().router()->location().toStdString();
  auto* row = findIn(app.window(), "updateAvailable");
  EXPECT_EQ(row->property("title").toString(), "Varo 99.0 is available");
  EXPECT_EQ(row->property("subtitle").toString(), page);
  EXPECT_TRUE(opened.isEmpty()) << "a background check opens nothing";

  click(app.window(), findIn(app.window(), "checkForUpdatesButton"));
  ASSERT_TRUE(pumpUntil([&] { return findIn(app.window(), "updateNoticeDialog") != nullptr; }));
  EXPECT_EQ(opened, QList<QUrl>{QUrl(page)});
  ASSERT_TRUE(pumpUntil([&] {
    auto* address = findIn(app.window(), "updateNoticeAddress");
    return address != nullptr && address->isVisible() && address->height() > 0;
  }));
  EXPECT_EQ(findIn(app.window(), "updateNoticeAddress")->property("text").toString(), page);
  EXPECT_TRUE(findIn(app.window(), "updateNoticeText")
                  ->property("text")
                  .toString()
                  .startsWith("Varo 99.0 is available. No browser could open its page"));
  click(app.window(), findIn(app.window(), "updateNoticeOk"));
  EXPECT_TRUE(pumpUntil([&] { return findIn(app.window(), "updateNoticeDialog") == nullptr; }));
  EXPECT_EQ(app.updates()->notice(), "");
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
