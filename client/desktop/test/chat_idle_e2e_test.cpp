// An open chat at rest in the whole application against `varo-cli serve` in demo mode, as a person
// gets there: "New Agent", a prompt typed and sent, the demo agent's reply; then nobody touches the
// window and it draws nothing, in the desktop and the phone layout.
#include <chrono>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "client/desktop/test/e2e_support.h"

namespace client::desktop {
namespace {

// The frames `window` starts within `span` (each one animates, polishes and lays out first).
int framesStartedWithin(QQuickWindow* window, std::chrono::milliseconds span) {
  int frames = 0;
  const auto counting =
      QObject::connect(window, &QQuickWindow::afterAnimating, [&frames] { ++frames; });
  QTest::qWait(static_cast<int>(span.count()));
  QObject::disconnect(counting);
  return frames;
}

// Once the frames of the reply's arrival came to rest, none follows for a second. A window that
// never rests never has a quiet fifth of a second.
void expectDrawsNothing(QQuickWindow* window) {
  bool quiet = false;
  for (int i = 0; i < 50 && !quiet; ++i)
    quiet = framesStartedWithin(window, std::chrono::milliseconds(200)) == 0;
  EXPECT_TRUE(quiet) << "the window never stops drawing";
  EXPECT_EQ(framesStartedWithin(window, std::chrono::seconds(1)), 0);
}

// A suite of its own, run in a process of its own.
struct ChatAtRest : Desktop {};

TEST_F(ChatAtRest, ASettledDesktopChatDrawsNothing) {
  DesktopApp app({.arguments = {"varo", url}, .sidecarSupported = false});
  ASSERT_TRUE(app.start());
  auto* window = app.window();
  window->setPosition(40, 60);
  ASSERT_EQ(pairThroughLink(app), "");
  ASSERT_EQ(chatWithTheDemoAgent(app), "");

  expectDrawsNothing(window);
}

// The phone layout: the pairing URL pasted, a chat started from the compose button's sheet.
TEST_F(ChatAtRest, ASettledPhoneChatDrawsNothing) {
  DesktopApp app({.arguments = {"varo", "--layout", "phone"}, .sidecarSupported = false});
  ASSERT_TRUE(app.start());
  auto* window = app.window();
  window->setPosition(40, 60);
  ASSERT_EQ(pairThePhoneAndOpenNewAgent(app, url), "");
  keysInto(window, kit::test::find_item(findIn(window, "promptField"), "phoneTextInput"),
           "tiny chat");
  click(window, findIn(window, "createButton"));
  // The reply in and the turn over (the streaming row counts only while the turn runs).
  ASSERT_TRUE(pumpUntil([&] {
    return messagesShownIn(window, "phoneChatView") >= 2 && !runningIn(window, "phoneChatView");
  })) << app.context().router()->location().toStdString();

  expectDrawsNothing(window);
}

} // namespace
} // namespace client::desktop
