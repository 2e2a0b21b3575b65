// The assembled chat view over a real session state whose service is the core's scripted fake:
// a permission request arriving mid-turn is answered from its callout, and the other one
// dismissed, each reaching the service with the right outcome; a tool call's terminal streams
// its output into the transcript; every view of the chat loads ahead without errors.
#include <algorithm>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QWheelEvent>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include "client/chat/permission_requests.h"
#include "client/chat/transcript.h"

#include "client/chat/test/chat_fixture.h"
#include "client/chat/test/harness.h"
#include "client/chat/test/terminal_events.h"
#include "client/chat/test/transcript_fixture.h"
#include "client/kit/test/gui_app.h"
#include "client/termview/terminal_view.h"

namespace client::chat::test {
namespace {

TEST(ChatView, PermissionRequestsAreAnsweredAndDismissedFromTheirCallouts) {
  QuickHarness h(kit::Brightness::light, {1100, 800});
  ChatFixture chat;
  auto& fake = chat.fake;
  auto& scope = chat.scope;
  h.settle();
  ASSERT_NE(loadChatView(h, scope), nullptr) << h.warnings().join('\n').toStdString();
  EXPECT_NE(h.find("emptyMessageState"), nullptr);
  EXPECT_TRUE(h.find("emptyMessageState")->isVisible());

  scope.setText("clean up");
  scope.requestSend();
  h.settle();
  ASSERT_EQ(fake->sends.size(), 1u);
  using K = spb::PermissionOptionKind;
  for (const char* id : {"41", "42"}) {
    spb::PromptEvent event;
    *event.mutable_permission_request() =
        permission_request(id, {option("yes", "Allow once", K::PERMISSION_OPTION_KIND_ALLOW_ONCE),
                                option("no", "Reject", K::PERMISSION_OPTION_KIND_REJECT_ONCE)});
    fake->sends[0].stream.push(event);
  }
  for (int i = 0; i < 50 && h.findAll("permissionInline").size() < 2; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // Columns place their children when a frame is polished: render one before pointing at them.
  QEvent frame(QEvent::UpdateRequest);
  QCoreApplication::sendEvent(&h.window(), &frame);
  h.settle();
  auto callouts = h.findAll("permissionInline");
  ASSERT_EQ(callouts.size(), 2);
  EXPECT_EQ(h.findAll("permissionToolCall").size(), 2);

  // "Allow once" on the first.
  auto buttons = h.findAll("permissionButton");
  ASSERT_EQ(buttons.size(), 4);
  EXPECT_EQ(buttons[0]->property("label").toString(), "Allow once");
  h.click(buttons[0]);
  h.settle();
  ASSERT_EQ(fake->permissionAnswers.calls.size(), 1u);
  EXPECT_EQ(fake->permissionAnswers.calls[0].args, (QStringList{"s1", "41", "yes"}));
  fake->permissionAnswers.calls[0].reply(std::monostate{});
  h.settle();
  ASSERT_EQ(h.findAll("permissionInline").size(), 1);

  // The close button of the one left sends the cancelled outcome.
  QCoreApplication::sendEvent(&h.window(), &frame);
  h.settle();
  h.click(h.find("permissionDismiss"));
  h.settle();
  ASSERT_EQ(fake->permissionAnswers.calls.size(), 2u);
  EXPECT_EQ(fake->permissionAnswers.calls[1].args, (QStringList{"s1", "42", "<cancelled>"}));
  fake->permissionAnswers.calls[1].reply(std::monostate{});
  h.settle();
  EXPECT_TRUE(h.findAll("permissionInline").isEmpty());
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
  fake->finishAll();
  h.settle();
}

// The chat scope hands its terminal streams down the transcript to the tool call's block, which
// opens this session's terminal once and shows what arrives; without them the call says the
// output is unavailable.
// The composer under a session with messages asks for a follow-up; a new session keeps the
// composer's own invitation.
TEST(ChatView, TheComposersPlaceholderFollowsTheHistory) {
  struct Case {
    bool history;
    const char* hint;
  };
  for (const Case& c : {Case{false, "Ask Varo anything"}, Case{true, "Ask a follow-up"}}) {
    QuickHarness h(kit::Brightness::light, {1100, 800});
    std::vector<spb::Message> messages;
    if (c.history) {
      messages.push_back(message(spb::MESSAGE_ROLE_USER, {text_part("Hello")}, "m1"));
    }
    ChatFixture chat(1, messages);
    ASSERT_NE(loadChatView(h, chat.scope), nullptr) << h.warnings().join('\n').toStdString();
    h.settle();
    auto* hint = h.find("composerHint");
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->property("text").toString(), c.hint);
    EXPECT_TRUE(hint->isVisible());
  }
}

TEST(ChatView, AToolCallShowsItsTerminalLiveThroughTheScopesStreams) {
  for (const bool withStreams : {true, false}) {
    QuickHarness h(kit::Brightness::light, {1100, 800});
    ChatFixture chat(1,
                     {message(spb::MESSAGE_ROLE_AGENT,
                              {terminal_tool_part("call-1", "term-7",
                                                  spb::TOOL_CALL_STATUS_IN_PROGRESS, "Run tests")},
                              "m1")},
                     withStreams);
    auto& fake = chat.fake;
    h.settle();
    ASSERT_NE(loadChatView(h, chat.scope), nullptr) << h.warnings().join('\n').toStdString();
    h.settle();
    const auto unavailableShown = [&] {
      for (auto* item : h.findAll(""))
        if (item->isVisible() && item->property("text").toString() == "Terminal output unavailable")
          return true;
      return false;
    };
    if (!withStreams) {
      EXPECT_TRUE(fake->terminalStreams.empty());
      EXPECT_TRUE(unavailableShown());
      EXPECT_TRUE(h.findAll("terminalBlockView").isEmpty());
      fake->finishAll();
      h.settle();
      continue;
    }
    ASSERT_EQ(fake->terminalStreams.size(), 1u);
    EXPECT_EQ(fake->terminalStreams[0].args, (QStringList{"s1", "term-7"}));
    fake->terminalStreams[0].stream.push(delta("$ make check\r\nall 12 passed\r\n"));
    h.settle();
    h.clock().advance(std::chrono::milliseconds(0));
    h.settle();
    const auto views = h.findAll("terminalBlockView");
    ASSERT_EQ(views.size(), 1);
    EXPECT_TRUE(views[0]->isVisible());
    auto* view = qobject_cast<termview::TerminalView*>(views[0]);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->controller(), nullptr);
    EXPECT_EQ(screenText(*view->controller()), "$ make check\nall 12 passed");
    EXPECT_FALSE(unavailableShown());
    EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
    fake->finishAll();
    h.settle();
  }
}

// A turn streamed as an agent sends it: text, tool calls that start and then finish with output,
// a command whose terminal output grows, more text and the end; on the phone and the desktop the
// transcript lays every change out without a QML warning (a binding loop among them).
TEST(ChatView, AStreamedTurnWithToolCallsLaysOutWithoutWarnings) {
  const auto chunk = [](const char* text) {
    spb::PromptEvent e;
    e.mutable_agent_message_chunk()->mutable_content()->mutable_text()->set_text(text);
    return e;
  };
  const auto call = [](const char* id, spb::ToolKind kind, const char* title) {
    spb::PromptEvent e;
    *e.mutable_tool_call() =
        tool_part(id, kind, spb::TOOL_CALL_STATUS_IN_PROGRESS, title).tool_call();
    return e;
  };
  const auto done = [](const char* id, const char* output) {
    spb::PromptEvent e;
    auto* update = e.mutable_tool_call_update();
    update->set_tool_call_id(id);
    update->set_status(spb::TOOL_CALL_STATUS_COMPLETED);
    update->add_content()->mutable_content_block()->mutable_text()->set_text(output);
    return e;
  };
  const auto command = [](const char* id, const char* terminal) {
    spb::PromptEvent e;
    *e.mutable_tool_call() =
        terminal_tool_part(id, terminal, spb::TOOL_CALL_STATUS_IN_PROGRESS, "Run tests")
            .tool_call();
    return e;
  };
  for (const bool phone : {true, false}) {
    SCOPED_TRACE(phone ? "phone" : "desktop");
    QuickHarness h(kit::Brightness::light, phone ? QSize{390, 844} : QSize{1100, 800});
    ChatFixture chat(1, {user_message("tidy the parser", "m0"), agent_message("Sure.", "m1")},
                     true);
    auto& fake = chat.fake;
    ASSERT_NE(loadChatView(h, chat.scope, phone), nullptr) << h.warnings().join('\n').toStdString();
    h.settle();
    chat.scope.setText("now the tests");
    chat.scope.requestSend();
    h.settle();
    ASSERT_EQ(fake->sends.size(), 1u);
    const std::vector<spb::PromptEvent> turn = {
        chunk("Let me look at the parser first. "),
        call("c1", spb::TOOL_KIND_READ, "Read src/parser.cpp"),
        chunk("It reads one token too many. "),
        done("c1", "int parse(Tokens& t) {\n  return next(t);\n}\n"),
        call("c2", spb::TOOL_KIND_EDIT, "Edit src/parser.cpp"),
        done("c2", "1 line changed"),
        command("c3", "term-1"),
        chunk("Now the tests run; "),
        chunk("they should pass."),
        done("c3", "all 12 passed"),
    };
    // The frame a change asks for, as the window would draw it.
    const auto drawn = [&] {
      QEvent frame(QEvent::UpdateRequest);
      QCoreApplication::sendEvent(&h.window(), &frame);
      h.settle();
    };
    for (const auto& event : turn) {
      fake->sends[0].stream.push(event);
      QCoreApplication::processEvents();
      drawn();
      // The command's output grows a line at a time while it runs.
      if (!fake->terminalStreams.empty() && event.has_agent_message_chunk()) {
        for (int line = 0; line < 6; ++line) {
          fake->terminalStreams[0].stream.push(delta("test " + std::to_string(line) + " ok\r\n"));
          QCoreApplication::processEvents();
          drawn();
        }
      }
    }
    spb::PromptEvent end;
    end.mutable_prompt_done()->set_stop_reason(spb::STOP_REASON_END_TURN);
    fake->sends[0].stream.push(end);
    h.settle();
    EXPECT_EQ(h.findAll("toolCallBlock").size(), 3) << h.warnings().join('\n').toStdString();
    EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
    fake->finishAll();
    h.settle();
  }
}

// The transcript scrolls between the page's header and the composer: nothing of it is drawn over
// the header above the view, nor below the composer where the view's own background shows.
TEST(ChatView, TheTranscriptStaysBetweenTheHeaderAndTheComposer) {
  std::vector<spb::Message> messages;
  for (int i = 0; i < 60; ++i)
    messages.push_back(user_message(std::string(300, 'w') + " " + std::to_string(i)));
  QuickHarness h(kit::Brightness::light, {1000, 700});
  ChatFixture chat(1, messages);
  h.settle();
  h.expose("chatScope", &chat.scope);
  ASSERT_NE(h.load(R"(
import QtQuick
import Varo.Kit
import Varo.Chat
Rectangle {
    color: Theme.tokens.background
    Rectangle { objectName: "header"; width: parent.width; height: 60; color: "#ff0000" }
    VaroSessionChatView { y: 60; width: parent.width; height: parent.height - 60; scope: chatScope }
}
)"),
            nullptr)
      << h.warnings().join('\n').toStdString();
  auto* list = h.find("messageList");
  auto* composer = h.find("composerSlot");
  ASSERT_TRUE(list && composer);
  for (int i = 0; i < 200 && !list->property("opacity").toDouble(); ++i) {
    QEvent frame(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&h.window(), &frame);
    h.settle();
  }
  const QColor background = h.grab().pixelColor(2, h.window().height() - 2);
  // Several offsets, so that some row lies across the strip below the composer.
  for (int offset = 0; offset < 6; ++offset) {
    list->setProperty("contentY", list->property("contentY").toDouble() - 200 - 7 * offset);
    h.settle();
    const QImage shot = h.grab();
    int header_overdrawn = 0;
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < shot.width(); x += 3)
        header_overdrawn += shot.pixelColor(x, y) != QColor(0xff, 0, 0);
    EXPECT_EQ(header_overdrawn, 0) << offset;
    const QRectF slot =
        composer->mapRectToScene(QRectF(0, 0, composer->width(), composer->height()));
    int under_composer = 0;
    for (int y = static_cast<int>(slot.bottom()) + 1; y < shot.height(); ++y)
      for (int x = static_cast<int>(slot.left()); x < slot.right(); x += 3)
        under_composer += shot.pixelColor(x, y) != background;
    EXPECT_EQ(under_composer, 0) << offset;
  }
}

// The person's wheel is what stops the following: turned toward older messages over the
// transcript, it stops; the list's own moves (tested on the scope) do not.
TEST(ChatView, AWheelTowardOlderMessagesStopsFollowing) {
  std::vector<spb::Message> messages;
  for (int i = 0; i < 40; ++i)
    messages.push_back(user_message("Question " + std::to_string(i)));
  QuickHarness h(kit::Brightness::light, {1000, 700});
  ChatFixture chat(1, messages);
  h.settle();
  ASSERT_NE(loadChatView(h, chat.scope), nullptr) << h.warnings().join('\n').toStdString();
  auto* list = h.find("messageList");
  ASSERT_NE(list, nullptr);
  for (int i = 0; i < 200 && !list->property("opacity").toDouble(); ++i) {
    QEvent frame(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&h.window(), &frame);
    h.settle();
  }
  ASSERT_TRUE(chat.scope.followingLatest());
  const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 3));
  QWheelEvent wheel(at, h.window().mapToGlobal(at), {}, QPoint(0, 240), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&h.window(), &wheel);
  // The wheel flicks: wait for the list to move (the limit is a safety net).
  EXPECT_TRUE(QTest::qWaitFor([&] { return !chat.scope.followingLatest(); }, 10000));
}

// The frames `window` starts within `span` (each one polishes and lays out, whatever it draws).
int framesWithin(QQuickWindow& window, std::chrono::milliseconds span) {
  int frames = 0;
  const auto counting =
      QObject::connect(&window, &QQuickWindow::afterAnimating, [&frames] { ++frames; });
  QTest::qWait(static_cast<int>(span.count()));
  QObject::disconnect(counting);
  return frames;
}

// Once the window's frames came to rest (the opening's, the highlighting's as it arrives), none
// follows for a second. A view that never rests never has a quiet tenth of a second.
void expectAtRest(QuickHarness& h) {
  EXPECT_TRUE(QTest::qWaitFor([&] {
    const auto pieces = h.findAll("markdownCodePiece");
    return std::ranges::none_of(pieces,
                                [](auto* p) { return p->property("highlightPending").toBool(); });
  }));
  bool quiet = false;
  for (int i = 0; i < 50 && !quiet; ++i)
    quiet = framesWithin(h.window(), std::chrono::milliseconds(100)) == 0;
  EXPECT_TRUE(quiet);
  EXPECT_EQ(framesWithin(h.window(), std::chrono::seconds(1)), 0);
  EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
}

// A reply whose code block runs to `lines` lines.
spb::Message longCodeReply(int lines) {
  std::string code = "Here it is:\n\n```cpp\n";
  for (int i = 0; i < lines; ++i)
    code += "int value_" + std::to_string(i) + " = pick(entries, " + std::to_string(i) + ");\n";
  code += "```\n";
  return agent_message(code, "code");
}

// A chat at rest draws nothing: once it opened at its end, its code coloured and its rows built,
// no frame follows for as long as nobody touches it, in either layout.
TEST(ChatView, ASettledChatRendersNoFrames) {
  struct Case {
    const char* name;
    std::function<std::vector<spb::Message>()> messages;
  };
  const Case cases[] = {
      {"empty", [] { return std::vector<spb::Message>{}; }},
      {"two messages",
       [] {
         return std::vector<spb::Message>{user_message("tiny chat", "m0"),
                                          agent_message("tiny chat", "m1")};
       }},
      {"120 messages", [] { return long_transcript(120); }},
      {"long code block",
       [] {
         return std::vector<spb::Message>{user_message("the whole file", "m0"),
                                          longCodeReply(3000)};
       }},
  };
  for (const bool phone : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (phone ? ", phone" : ", desktop"));
      QuickHarness h(kit::Brightness::light, phone ? QSize{390, 844} : QSize{1100, 800});
      h.window().setPosition(40, 60);
      ChatFixture chat(1, c.messages());
      ASSERT_NE(loadChatView(h, chat.scope, phone), nullptr)
          << h.warnings().join('\n').toStdString();
      auto* list = h.find("messageList");
      ASSERT_NE(list, nullptr);
      ASSERT_TRUE(QTest::qWaitFor([&] { return list->property("opacity").toDouble() == 1; }))
          << "the list opened at its end";
      expectAtRest(h);
      // At rest at its end: the last message ends just above the composer (the phone's: the
      // list's bottom).
      const int count = list->property("count").toInt();
      if (count == 0)
        continue;
      QQuickItem* last = nullptr;
      QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, last),
                                Q_ARG(int, count - 1));
      ASSERT_NE(last, nullptr) << "the last message is not built";
      auto* composer = h.find("composerSlot");
      const double edge = composer && composer->isVisible()
                              ? composer->mapToScene(QPointF(0, 0)).y()
                              : list->mapToScene(QPointF(0, list->height())).y();
      const double end = last->mapToScene(QPointF(0, last->height())).y();
      EXPECT_LE(end, edge + 0.5);
      // A chat shorter than the view starts at its top instead.
      const bool fits = list->property("contentHeight").toDouble() +
                            list->property("topMargin").toDouble() +
                            list->property("bottomMargin").toDouble() <=
                        list->height();
      if (!fits) {
        EXPECT_GT(end, edge - 80);
      }
    }
  }
  // A chat given no room (a pane folded away) has no end to open at: it waits, drawing nothing.
  QuickHarness h(kit::Brightness::light, {1100, 800});
  h.window().setPosition(40, 60);
  ChatFixture chat(1, long_transcript(4));
  h.expose("chatScope", &chat.scope);
  ASSERT_NE(h.load(R"(
import QtQuick
import Varo.Chat
Item {
    VaroSessionChatView { objectName: "folded"; width: parent.width; height: 0; scope: chatScope }
}
)"),
            nullptr)
      << h.warnings().join('\n').toStdString();
  expectAtRest(h);
  // Given room again, it opens at its end.
  h.find("folded")->setHeight(600);
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return h.find("messageList")->property("opacity").toDouble() == 1; }));
}

// Whether every message the list shows has something drawn in the part of it in sight: pixels
// other than the page's background and its bubble's colour. The messages without are named.
QStringList blankMessagesInSight(QuickHarness& h, QQuickItem* list, double bottom) {
  const QImage shot = h.grab();
  const QColor page = shot.pixelColor(2, 2);
  const QRectF view = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()))
                          .intersected(QRectF(0, 0, shot.width(), bottom));
  QStringList blank;
  // A message's surface: its copy action below, shown on hover only, is left out.
  for (const char* name : {"userBubble", "agentSurface"}) {
    for (QQuickItem* message : h.findAll(name)) {
      if (!message->isVisible())
        continue;
      const QRect seen = message->mapRectToScene(QRectF(0, 0, message->width(), message->height()))
                             .intersected(view)
                             .adjusted(0, 0, -1, -1)
                             .toAlignedRect()
                             .intersected(shot.rect());
      // A slice thinner than the gap between two blocks may hold no text.
      if (seen.height() < 40)
        continue;
      const QColor fill =
          qstrcmp(name, "userBubble") == 0 ? message->property("color").value<QColor>() : page;
      const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                   std::abs(a.blue() - b.blue()) <
               24;
      };
      int ink = 0;
      for (int y = seen.top(); y <= seen.bottom() && ink == 0; ++y)
        for (int x = seen.left(); x <= seen.right(); x += 2) {
          const QColor c = shot.pixelColor(x, y);
          if (!near(c, page) && !near(c, fill)) {
            ++ink;
            break;
          }
        }
      if (ink == 0)
        blank << QStringLiteral("%1 at %2").arg(name).arg(seen.top());
    }
  }
  return blank;
}

// The list grows or is replaced under an open chat at its end: every message in sight is drawn
// once the window has drawn its frames, not just the newest one. Pictures sent from the composer
// arrive at the end (their message learning its stored id as the server echoes it); a history
// read again after the server restarted replaces every row.
TEST(ChatView, RowsInSightAreDrawnAfterTheListGrowsOrIsReplaced) {
  enum class Change { picturesSent, historyReplaced };
  for (const bool phone : {false, true}) {
    for (const Change change : {Change::picturesSent, Change::historyReplaced}) {
      SCOPED_TRACE(std::string(change == Change::picturesSent ? "pictures" : "history") +
                   (phone ? ", phone" : ", desktop"));
      QuickHarness h(kit::Brightness::light, phone ? QSize{390, 844} : QSize{1100, 800});
      h.window().setPosition(40, 60);
      ChatFixture chat(1, long_transcript(change == Change::picturesSent ? 85 : 123));
      ASSERT_NE(loadChatView(h, chat.scope, phone), nullptr)
          << h.warnings().join('\n').toStdString();
      auto* list = h.find("messageList");
      ASSERT_NE(list, nullptr);
      ASSERT_TRUE(QTest::qWaitFor([&] { return list->property("opacity").toDouble() == 1; }));
      h.settle();
      if (change == Change::picturesSent) {
        chat.attach({pictureAttachment("a.png", Qt::darkCyan),
                     pictureAttachment("b.png", Qt::darkMagenta),
                     pictureAttachment("c.png", Qt::darkYellow)});
        chat.scope.requestSend();
        h.settle();
        ASSERT_EQ(chat.fake->sends.size(), 1u);
        spb::PromptEvent echo;
        echo.mutable_user_message_chunk()->set_message_id("stored-prompt");
        *echo.mutable_user_message_chunk()->mutable_content() =
            chat.scope.sessionState()->messages().back().parts(0).content();
        chat.fake->sends[0].stream.push(echo);
        ASSERT_TRUE(QTest::qWaitFor([&] {
          h.settle();
          const auto images = h.findAll("messageImage");
          return images.size() >= 3 &&
                 std::ranges::all_of(images, [](QQuickItem* i) { return i->height() > 0; });
        }));
      } else {
        auto* model = qobject_cast<TranscriptModel*>(
            h.find("sessionChatView")->property("transcript").value<QObject*>());
        ASSERT_NE(model, nullptr);
        auto history = long_transcript(123);
        for (auto& m : history)
          m.set_message_id("reloaded-" + m.message_id());
        model->setMessages(history);
      }
      h.settle();
      auto* composer = h.find("composerSlot");
      const double bottom = composer && composer->isVisible()
                                ? composer->mapToScene(QPointF(0, 0)).y()
                                : h.window().height();
      EXPECT_EQ(blankMessagesInSight(h, list, bottom).join(", ").toStdString(), "");
      EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
      chat.fake->finishAll();
      h.settle();
    }
  }
}

// Loading ahead covers the views a transcript picks by file as it meets its parts and blocks,
// and every one of them loads: a view that no longer compiled would show only when a reply first
// needed it.
TEST(ChatView, EveryViewLoadsAheadWithoutErrors) {
  QuickHarness h;
  QObject owner;
  const auto views = preload_views(h.engine(), owner);
  QStringList files;
  for (auto* view : views)
    files << view->url().fileName();
  for (const char* picked : {"VaroMarkdownCode.qml", "VaroMarkdownTable.qml",
                             "VaroToolCallBlock.qml", "VaroMobileThoughtBlock.qml"})
    EXPECT_TRUE(files.contains(QLatin1String(picked))) << picked;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return std::none_of(views.begin(), views.end(), [](auto* v) { return v->isLoading(); });
      },
      30000));
  for (auto* view : views)
    EXPECT_TRUE(view->isReady()) << view->url().toString().toStdString() << ": "
                                 << view->errorString().toStdString();
}

} // namespace
} // namespace client::chat::test
