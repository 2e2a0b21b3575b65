// Pictures of a chat whose agent ran a command in a terminal: the tool call shows the live
// output (colours included) and the failed exit under it, light and dark, at desktop size.
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QQuickItem>
#include <gtest/gtest.h>

#include "client/chat/test/chat_fixture.h"
#include "client/chat/test/terminal_events.h"
#include "client/chat/test/transcript_fixture.h"
#include "client/kit/test/gui_app.h"

namespace client::chat::test {
namespace {

TEST(ChatScreenshots, AToolCallWithItsLiveTerminal) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
    QuickHarness h(brightness, {1280, 800});
    auto reply = message(
        spb::MESSAGE_ROLE_AGENT,
        {text_part("I will run the test suite to see what fails."),
         terminal_tool_part("x1", "term-1", spb::TOOL_CALL_STATUS_IN_PROGRESS, "make check")});
    ChatFixture chat(1, {user_message("Why does the writer test fail?"), reply}, true);
    auto& fake = chat.fake;
    h.settle();
    ASSERT_NE(loadChatView(h, chat.scope), nullptr) << h.warnings().join('\n').toStdString();
    h.settle();
    ASSERT_EQ(fake->terminalStreams.size(), 1u);
    auto& terminal = fake->terminalStreams[0].stream;
    terminal.push(delta("$ make check\r\n\x1b[32mPASS\x1b[0m parser (12 tests)\r\n"
                        "\x1b[32mPASS\x1b[0m reader (31 tests)\r\n"
                        "\x1b[31mFAIL\x1b[0m writer: expected 3, got 4\r\n"
                        "make: *** [check] Error 2\r\n"));
    terminal.push(exitEvent(2));
    h.settle();
    h.clock().advance(std::chrono::milliseconds(0));
    h.settle();
    // The transcript shows once it has settled at its end, a few frames on.
    auto* list = h.root()
                     ->findChild<QQuickItem*>("sessionChatView")
                     ->property("messageList")
                     .value<QQuickItem*>();
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 100 && !list->property("revealed").toBool(); ++i) {
      QEvent frame(QEvent::UpdateRequest);
      QCoreApplication::sendEvent(&h.window(), &frame);
      h.settle();
    }
    const QImage shot = h.grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(
        shot.save(out.filePath(QStringLiteral("chat-terminal-%1.png")
                                   .arg(brightness == kit::Brightness::dark ? "dark" : "light"))));
    EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
    fake->finishAll();
    h.settle();
  }
}

} // namespace
} // namespace client::chat::test
