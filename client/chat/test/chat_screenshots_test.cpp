// Pictures of the chat view, light and dark, under a real X server with Mesa: an empty chat, a
// reply streaming in, a permission request over the composer's place, and the end of a long
// transcript. Written to the build folder to be looked at.
#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <gtest/gtest.h>

#include "client/chat/permission_requests.h"
#include "client/chat/transcript.h"

#include "client/chat/test/harness.h"
#include "client/chat/test/transcript_fixture.h"
#include "client/kit/test/gui_app.h"

namespace client::chat::test {
namespace {

// One picture's content. fill gets the models of a view that has already loaded, so the rows
// arrive as changes to a live list.
struct Scene {
  const char* name;
  std::function<void(TranscriptModel&, PermissionModel&)> fill;
};

// Ends with a user message so that a streamed reply can follow it. The reply between mixes a
// thought, finished tool calls, Markdown with a code block and a plan, so one picture shows each
// of these kinds of part.
std::vector<spb::Message> short_exchange() {
  auto reply = message(
      spb::MESSAGE_ROLE_AGENT,
      {thought_part("The store keys entries by session id."),
       tool_part("r1", spb::TOOL_KIND_READ, spb::TOOL_CALL_STATUS_COMPLETED,
                 "Read 'src/store.cpp'"),
       tool_part("x1", spb::TOOL_KIND_EXECUTE, spb::TOOL_CALL_STATUS_COMPLETED, "make check"),
       text_part("The store keeps **one** entry per session and drops stale ones on reconnect. "
                 "See [the design note](https://example.com/design).\n\n```cpp\nint pick(const "
                 "std::vector<int>& v) { return v.empty() ? -1 : v.back(); }\n```"),
       plan_part(2, 4)});
  return {user_message("How does the store pick the entry for a session?"), reply,
          user_message("Add a test for the reconnect case, please.")};
}

TEST(ChatScreenshots, EmptyStreamingPermissionAndLongTranscript) {
  const QDir out(QStringLiteral(VARO_SCREENSHOT_DIR));
  ASSERT_TRUE(out.mkpath("."));
  const Scene scenes[] = {
      {"empty", [](TranscriptModel&, PermissionModel&) {}},
      {"streaming",
       [](TranscriptModel& t, PermissionModel&) {
         t.setMessages(short_exchange());
         // The tool call is still in progress and the text stops in the middle of a sentence, so
         // the picture shows a reply that is cut off while it is being written.
         t.setStreaming(true,
                        {thought_part("A test that drops the connection."),
                         tool_part("e1", spb::TOOL_KIND_EDIT, spb::TOOL_CALL_STATUS_IN_PROGRESS,
                                   "Edit 'test/store_test.cpp'"),
                         text_part("I am adding `ReconnectKeepsOneEntry`, which")});
       }},
      {"permission",
       [](TranscriptModel& t, PermissionModel& p) {
         t.setMessages(short_exchange());
         t.setStreaming(true, {text_part("I need to clean the build folder first.")});
         using K = spb::PermissionOptionKind;
         p.setRequests({permission_request(
             "1", {option("o1", "Allow once", K::PERMISSION_OPTION_KIND_ALLOW_ONCE),
                   option("o2", "Always allow", K::PERMISSION_OPTION_KIND_ALLOW_ALWAYS),
                   option("o3", "Reject", K::PERMISSION_OPTION_KIND_REJECT_ONCE)})});
       }},
      {"long", [](TranscriptModel& t, PermissionModel&) { t.setMessages(long_transcript(400)); }},
  };
  for (const auto& scene : scenes) {
    for (auto brightness : {kit::Brightness::light, kit::Brightness::dark}) {
      // Each scene and brightness gets its own window and view, so no rows, scroll position or
      // theme carry over from the picture before.
      QuickHarness h(brightness, {1100, 900});
      ASSERT_NE(h.load(R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Rectangle {
    color: Theme.tokens.background
    VaroSessionChatView { objectName: "chat"; anchors.fill: parent }
}
)"),
                nullptr)
          << h.warnings().join('\n').toStdString();
      auto* chat = h.find("chat");
      // The view was loaded without a scope, and the test fills the models it exposes as
      // properties. The cast gives null for an object of another type, which the assertion below
      // catches before fill uses the pointers.
      auto* transcript =
          qobject_cast<TranscriptModel*>(chat->property("transcript").value<QObject*>());
      auto* permissions =
          qobject_cast<PermissionModel*>(chat->property("permissions").value<QObject*>());
      ASSERT_TRUE(transcript && permissions);
      scene.fill(*transcript, *permissions);
      auto* list = chat->property("messageList").value<QQuickItem*>();
      ASSERT_NE(list, nullptr);
      // The list needs rendered frames before it reports itself revealed. Sending UpdateRequest
      // straight to the window asks for one without waiting for the display, and settle() then
      // handles what the frame set off. The loop stops after 100 rounds at the latest.
      for (int i = 0; i < 100 && !list->property("revealed").toBool(); ++i) {
        QEvent frame(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(&h.window(), &frame);
        h.settle();
      }
      // Highlighting arrives from the highlighter's thread, as events.
      const auto pieces = h.findAll("markdownCodePiece");
      while (std::ranges::any_of(pieces,
                                 [](auto* b) { return b->property("highlightPending").toBool(); }))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      h.settle();
      const QImage shot = h.grab();
      ASSERT_FALSE(shot.isNull());
      // The name joins scene and brightness, as in chat-empty-light.png, so the four scenes give
      // eight files and a new run replaces the old ones.
      EXPECT_TRUE(shot.save(out.filePath(
          QStringLiteral("chat-%1-%2.png")
              .arg(scene.name, brightness == kit::Brightness::dark ? "dark" : "light"))));
      // Checked after the picture is saved, so a QML warning fails the test but still leaves the
      // image to look at.
      EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
    }
  }
}

} // namespace
} // namespace client::chat::test
