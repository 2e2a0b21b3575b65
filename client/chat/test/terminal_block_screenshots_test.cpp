// Pictures of a tool call whose terminal ran a failing test run, light and dark.
#include <QDir>
#include <gtest/gtest.h>

#include "client/chat/terminal_block.h"
#include "client/chat/test/harness.h"
#include "client/chat/test/terminal_call_fixture.h"
#include "client/chat/test/terminal_events.h"

namespace client::chat::test {
namespace {

TEST(MessageScreenshots, ToolCallWithALiveTerminal) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
    QuickHarness h(brightness, {720, 360});
    ASSERT_NE(h.load(terminal_call_qml().toUtf8()), nullptr)
        << h.warnings().join('\n').toStdString();
    FedTerminalScope fed;
    h.root()->setProperty("scope", QVariant::fromValue(&fed.scope));
    h.settle();
    fed.stream.push(delta("$ make check\r\n\x1b[32mPASS\x1b[0m parser (12 tests)\r\n"
                          "\x1b[31mFAIL\x1b[0m writer: expected 3, got 4\r\n"
                          "make: *** [check] Error 2\r\n"));
    fed.stream.push(exitEvent(2));
    h.settle();
    h.clock().advance(std::chrono::milliseconds(0));
    h.settle();
    const QImage shot = h.grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(
        shot.save(out.filePath(QStringLiteral("chat-terminal-block-%1.png")
                                   .arg(brightness == kit::Brightness::dark ? "dark" : "light"))));
    EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
  }
}

} // namespace
} // namespace client::chat::test
