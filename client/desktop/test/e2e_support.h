// What the end-to-end tests of `varo` share: the served binary in demo mode over a home of the
// test's own, waiting on the real event loop, finding items, and confirming the pairing link.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest/quicktest.h>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "client/core/test/demo_server.h"
#include "client/desktop/desktop_app.h"
#include "client/desktop/test/client_home.h"
#include "client/kit/test/harness.h"
#include "test_support/temp_dir.h"

namespace client::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pairing link names this machine; the system resolver keeps nothing past exit.
const bool kSystemResolver = (::setenv("GRPC_DNS_RESOLVER", "native", 0), true);

using core::test::DemoServer;

inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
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

inline QQuickItem* findIn(QQuickWindow* window, const char* name) {
  return window ? kit::test::find_item(window->contentItem(), QString::fromLatin1(name)) : nullptr;
}

// The visible items of that name.
inline QList<QQuickItem*> allIn(QQuickWindow* window, const char* name) {
  QList<QQuickItem*> found;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (item->objectName() == QLatin1String(name) && item->isVisible()) {
      found << item;
    }
    for (auto* child : item->childItems()) {
      walk(child);
    }
  };
  walk(window->contentItem());
  return found;
}

// A person's click: on the laid-out frame (a list places its rows when the window next
// polishes), with the pointer moved there first.
inline void click(QQuickWindow* window, QQuickItem* item, Qt::MouseButton button = Qt::LeftButton) {
  ASSERT_NE(item, nullptr);
  if (QQuickTest::qIsPolishScheduled(window)) {
    QQuickTest::qWaitForPolish(window);
  }
  const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  QTest::mouseMove(window, centre);
  QTest::mouseClick(window, button, {}, centre);
}

inline bool onTheSessions(DesktopApp& app) {
  return app.services().store().connected() && app.services().hasOpenConnectionScope() &&
         app.context().router()->location() == "/sessions";
}

inline void confirmLink(DesktopApp& app) {
  auto* confirm = findIn(app.window(), "linkConfirmButton");
  ASSERT_NE(confirm, nullptr);
  const QPointF centre = confirm->mapToScene(QPointF(confirm->width() / 2, confirm->height() / 2));
  QTest::mouseClick(app.window(), Qt::LeftButton, {}, centre.toPoint());
}

// An app started with a pairing link: the person confirms the link once it is asked, and the app
// reaches the sessions. Empty when it did; else what went wrong.
inline std::string pairThroughLink(DesktopApp& app) {
  if (!pumpUntil([&] { return findIn(app.window(), "linkConfirmButton") != nullptr; }))
    return "no pairing prompt";
  confirmLink(app);
  if (!pumpUntil([&] { return onTheSessions(app); }))
    return "not on the sessions at " + app.context().router()->location().toStdString() + ": " +
           app.services().store().errorText().toStdString();
  return {};
}

// In the phone layout, as a person starts: the pairing link pasted (one change of the field's
// text) and Connect tapped. Empty once on the sessions; else what went wrong.
inline std::string pairThePhone(DesktopApp& app, const QString& url) {
  auto* window = app.window();
  if (!pumpUntil([&] {
        auto* button = findIn(window, "connectButton");
        return button && button->width() > 0;
      }))
    return "no Connect button";
  kit::test::find_item(findIn(window, "pairingUrlField"), "phoneTextInput")
      ->setProperty("text", url);
  click(window, findIn(window, "connectButton"));
  if (!pumpUntil([&] { return onTheSessions(app); }))
    return "not on the sessions: " + app.services().store().errorText().toStdString();
  return {};
}

// The same, then the sessions' tab and its compose button; returns once the New Agent page
// offers an installed agent. Empty when it did; else what went wrong.
inline std::string pairThePhoneAndOpenNewAgent(DesktopApp& app, const QString& url) {
  if (auto paired = pairThePhone(app, url); !paired.empty())
    return paired;
  auto* window = app.window();
  if (!pumpUntil([&] { return findIn(window, "navAction") != nullptr; }))
    return "no compose button";
  click(window, findIn(window, "navItem1"));
  click(window, findIn(window, "navAction"));
  if (!pumpUntil([&] {
        auto* button = findIn(window, "createButton");
        return button && button->property("enabled").toBool();
      }))
    return "no installed agent offered";
  return {};
}

// Keys as a keyboard sends them, into the item under a click.
inline void keysInto(QQuickWindow* window, QQuickItem* field, const char* text) {
  click(window, field);
  for (const char* c = text; *c != 0; ++c)
    QTest::keyClick(window, *c);
}

// The transcript's messages shown by the chat view of that name; -1 while there is none.
inline int messagesShownIn(QQuickWindow* window, const char* view) {
  auto* chat = findIn(window, view);
  auto* transcript = chat ? chat->property("transcript").value<QObject*>() : nullptr;
  return transcript ? transcript->property("messageCount").toInt() : -1;
}

// Whether the session of the chat view of that name still runs a turn.
inline bool runningIn(QQuickWindow* window, const char* view) {
  auto* chat = findIn(window, view);
  auto* state = chat ? chat->property("sessionState").value<QObject*>() : nullptr;
  return state == nullptr || state->property("isRunning").toBool();
}

// In the desktop layout, as a person starts a chat: "New Agent", the demo agent picked, a prompt
// typed and sent; returns once the reply is in and the turn is over. Empty when it did; else
// what went wrong.
inline std::string chatWithTheDemoAgent(DesktopApp& app) {
  auto* window = app.window();
  if (!pumpUntil([&] { return findIn(window, "sidebarNewAgent") != nullptr; }))
    return "no New Agent in the sidebar";
  click(window, findIn(window, "sidebarNewAgent"));
  if (!pumpUntil([&] {
        auto* composer = findIn(window, "sessionCreateComposer");
        return composer != nullptr && composer->isVisible() && composer->width() > 0 &&
               findIn(window, "agentSelect") != nullptr &&
               findIn(window, "agentSelect")->property("value").toString() == "varo-demo-agent";
      }))
    return "no demo agent picked";
  keysInto(window, kit::test::find_item(findIn(window, "sessionCreateComposer"), "composerInput"),
           "tiny chat");
  if (!pumpUntil([&] {
        auto* send = findIn(window, "sessionCreateSend");
        return send != nullptr && send->property("canSend").toBool();
      }))
    return "the prompt cannot be sent";
  click(window, findIn(window, "sessionCreateSend"));
  // The reply in and the turn over (the streaming row counts only while the turn runs).
  if (!pumpUntil([&] {
        return messagesShownIn(window, "chatView") >= 2 && !runningIn(window, "chatView");
      }))
    return "no reply at " + app.context().router()->location().toStdString();
  return {};
}

// A terminal session running `preset`, saved first, on the server the app is paired with: its
// id, else what went wrong.
inline std::expected<QString, std::string>
newTerminalSession(DesktopApp& app, const varo::registry::v1::TerminalPreset& preset) {
  auto registry = app.services().scope()->registryService();
  if (!registry)
    return std::unexpected("no registry service");
  auto saved = QCoro::waitFor((*registry)->saveTerminalPreset(preset));
  if (!saved)
    return std::unexpected("preset: " + saved.error().to_string());
  auto created = QCoro::waitFor(app.services().sessionListObject()->createTerminalSession(
      QString::fromStdString(saved->id()), {}, {}, std::nullopt));
  if (!created)
    return std::unexpected("session: " + created.error().to_string());
  return QString::fromStdString(created->id());
}

// A stand-in for the server the client starts: the real one on a port the system picks (the
// bundled server's fixed port may be taken on this machine), its errors appended to `errors`,
// in demo mode when `demo` (else as the environment says).
inline void writeServerStandIn(const fs::path& path, const fs::path& errors, bool demo) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The parent's id comes last on the command line.
  std::fprintf(f,
               "#!/bin/sh\nfor a; do parent=$a; done\n"
               "%sNO_COLOR=1 SHELL=/bin/sh exec '%s' serve --host 127.0.0.1 --port 0 "
               "--ready-json --started-by desktop --parent-pid \"$parent\" 2>>'%s'\n",
               demo ? "VARO_DEMO=1 " : "", VARO_CLI_PATH, errors.c_str());
  std::fclose(f);
  ::chmod(path.c_str(), 0700);
}

// What the benchmarks that drive `varo` start with: the served binary in demo mode over a
// temporary home, and the app paired with it through its link, its window at `width` x `height`.
struct PairedApp {
  // `chunkDelayMs`: the demo agent's pause between the words of its reply (see DemoServer).
  explicit PairedApp(int chunkDelayMs = 0) : server{home, 0, chunkDelayMs} {}

  test_support::TempDir dir;
  const fs::path home = (test::useClientHome(dir.path()), dir.path());
  DemoServer server;
  std::unique_ptr<DesktopApp> app;

  // Empty when the app is paired; else what went wrong.
  std::string start(int width, int height) {
    const QString url = server.pairingUrl();
    if (!url.startsWith("varo://pair?"))
      return "the server did not start";
    app = std::make_unique<DesktopApp>(
        Options{.arguments = {"varo", url}, .sidecarSupported = false});
    if (!app->start())
      return "the app did not start";
    if (auto failed = pairThroughLink(*app); !failed.empty())
      return failed;
    app->window()->resize(width, height);
    return {};
  }
};

// The served binary in demo mode over a home of its own.
struct Desktop : ::testing::Test {
  test_support::TempDir dir;
  const fs::path home = (test::useClientHome(dir.path()), dir.path());
  DemoServer server{home};
  const QString url = server.pairingUrl();

  void SetUp() override {
    ASSERT_TRUE(url.startsWith("varo://pair?")) << "the server did not start";
  }
};

} // namespace
} // namespace client::desktop
