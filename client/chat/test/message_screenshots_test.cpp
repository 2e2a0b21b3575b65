// Pictures of a long agent reply (headings, lists, a table, quotes, code in four languages) and
// a tool call in each status, light and dark, at a desktop and a phone width, under a real X
// server with Mesa; written to the build folder to be looked at.
#include <QCoreApplication>
#include <QDir>
#include <gtest/gtest.h>

#include "client/chat/test/harness.h"
#include "client/chat/test/message_fixture.h"
#include "client/kit/test/gui_app.h"

namespace client::chat::test {
namespace {

TEST(MessageScreenshots, LongReplyAndToolCallsInBothThemesAndSizes) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  struct Size {
    const char* name;
    QSize size;
    int parts_height;
  };
  for (const Size& size : {Size{"desktop", {1280, 1700}, 1700}, Size{"phone", {390, 2400}, 1200}}) {
    for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
      QuickHarness h(brightness, size.size);
      ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
      h.root()->setProperty("reply", long_reply_fixture());
      h.root()->setProperty("calls", tool_call_fixtures());
      h.settle();
      // Highlighting arrives from the highlighter's thread, as events.
      EXPECT_EQ(h.findAll("markdownCode").size(), 4);
      const auto pieces = h.findAll("markdownCodePiece");
      while (std::ranges::any_of(pieces,
                                 [](auto* b) { return b->property("highlightPending").toBool(); }))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      h.settle();
      const QImage shot = h.grab();
      ASSERT_FALSE(shot.isNull());
      const QString base =
          QStringLiteral("chat-message-%1-%2")
              .arg(size.name, brightness == kit::Brightness::dark ? "dark" : "light");
      // The phone's long page in two pictures, each of a screen's height or so.
      const int parts = size.size.height() / size.parts_height;
      for (int part = 0; part < parts; ++part) {
        const QString name =
            parts == 1 ? base + ".png" : base + QStringLiteral("-%1.png").arg(part + 1);
        EXPECT_TRUE(shot.copy(0, part * size.parts_height, shot.width(), size.parts_height)
                        .save(out.filePath(name)));
      }
      EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
    }
  }
}

} // namespace
} // namespace client::chat::test
