// Pictures of a long agent reply (headings, lists, a table, quotes, code in four languages) and
// a tool call in each status, light and dark, under a real X server with Mesa; written to the
// build folder to be looked at.
#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <gtest/gtest.h>

#include "client/kit/test/gui_app.h"
#include "client/kit/test/harness.h"
#include "client/kit/test/message_fixture.h"

namespace client::kit::test {
namespace {

TEST(MessageScreenshots, LongReplyAndToolCallsInBothThemes) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  for (auto brightness : {Brightness::light, Brightness::dark}) {
    QuickHarness h(brightness, {1280, 1500});
    ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
    h.root()->setProperty("reply", long_reply_fixture());
    h.root()->setProperty("calls", tool_call_fixtures());
    // Highlighting arrives from the highlighter's thread.
    const QString before = h.grab().isNull() ? QString() : QString();
    for (int i = 0; i < 400; ++i) {
      QThread::msleep(10);
      QCoreApplication::processEvents();
    }
    h.settle();
    const QImage shot = h.grab();
    const QString name =
        QStringLiteral("kit-message-%1.png").arg(brightness == Brightness::dark ? "dark" : "light");
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(out.filePath(name)));
    EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
    (void)before;
  }
}

} // namespace
} // namespace client::kit::test
