// The markdown and tool-call views on a window under the offscreen platform.
#include <QThread>
#include <gtest/gtest.h>

#include "client/kit/test/gui_app.h"
#include "client/kit/test/harness.h"
#include "client/kit/test/message_fixture.h"

namespace client::kit::test {
namespace {

TEST(MessageView, GrowingReplyKeepsTheViewsOfUnchangedBlocks) {
  QuickHarness h(Brightness::light, {800, 1200});
  ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
  QString reply = "# Title\n\nFirst paragraph.\n\n- a\n- b\n\nThe last";
  h.root()->setProperty("reply", reply);
  h.settle();
  const auto before = h.findAll("markdownParagraph");
  ASSERT_EQ(before.size(), 4); // first, two list items, last
  const auto heading = h.find("markdownHeading");
  for (const char* word : {" words", " keep", " coming"}) {
    reply += word;
    h.root()->setProperty("reply", reply);
    h.settle();
  }
  const auto after = h.findAll("markdownParagraph");
  ASSERT_EQ(after.size(), 4);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_EQ(h.find("markdownHeading"), heading);
  EXPECT_TRUE(after[3]->property("text").toString().contains("coming"));
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

TEST(MessageView, LongFixtureLoadsWithoutWarnings) {
  QuickHarness h(Brightness::dark, {1280, 1600});
  ASSERT_NE(h.load(message_page_qml()), nullptr) << h.warnings().join('\n').toStdString();
  h.root()->setProperty("reply", long_reply_fixture());
  h.root()->setProperty("calls", tool_call_fixtures());
  h.settle();
  EXPECT_EQ(h.findAll("markdownCode").size(), 4);
  EXPECT_EQ(h.findAll("markdownTable").size(), 1);
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

} // namespace
} // namespace client::kit::test
