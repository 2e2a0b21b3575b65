// The chat view against the served binary in demo mode: a session created on the server, a
// prompt sent from the view's scope, and the demo agent's reply read from the view's transcript.
#include <optional>

#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "client/chat/chat_scope.h"
#include "client/chat/transcript.h"
#include "client/core/connection_scope.h"
#include "client/core/test/demo_server.h"
#include "test_support/temp_dir.h"

#include "client/chat/test/chat_fixture.h"
#include "client/chat/test/harness.h"
#include "client/kit/test/gui_app.h"

namespace client::chat::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool kSystemResolver = (::setenv("GRPC_DNS_RESOLVER", "native", 0), true);

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds patience = 60s) {
  QEventLoop loop;
  QTimer tick;
  tick.start(2);
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (done())
      loop.quit();
  });
  QTimer::singleShot(patience, &loop, &QEventLoop::quit);
  if (!done())
    loop.exec();
  return done();
}

TEST(ChatEndToEnd, APromptFromTheChatViewGetsTheDemoAgentsExactReply) {
  test_support::TempDir tmp{"varo-chat-e2e"};
  core::test::DemoServer server(fs::canonical(tmp.path()), 0, 5);
  ASSERT_TRUE(server.ready());
  auto app = core::test::connectToDemo(server);
  ASSERT_TRUE(app);
  auto created = core::test::createDemoSession(*app);
  ASSERT_TRUE(created);
  const auto id = QString::fromStdString(created->id());

  {
    QuickHarness h(kit::Brightness::light, {1100, 800});
    SessionChatScope scope;
    scope.setStore(app->sessionStatesObject());
    scope.setSessionList(app->sessionListObject());
    scope.setSessionId(id);
    ASSERT_TRUE(scope.sessionState());
    scope.sessionState()->setSession(*created);
    ASSERT_NE(loadChatView(h, scope), nullptr) << h.warnings().join('\n').toStdString();
    auto* model = qobject_cast<TranscriptModel*>(
        h.find("sessionChatView")->property("transcript").value<QObject*>());
    ASSERT_NE(model, nullptr);
    scope.setText(QStringLiteral("  write a haiku  "));
    ASSERT_TRUE(pump_until([&] { return scope.canSend(); }))
        << scope.sessionState()->errorText().toStdString();
    scope.requestSend();
    ASSERT_TRUE(pump_until([&] { return model->streaming(); })) << "the reply starts streaming";
    ASSERT_TRUE(pump_until([&] { return !model->streaming() && model->messageCount() == 2; }))
        << model->messageCount() << " " << scope.sessionState()->errorText().toStdString();

    const QString reply = QString::fromStdString(core::test::demoReply("write a haiku"));
    EXPECT_EQ(model->index(0).data(TranscriptModel::RoleRole).toString(), "user");
    EXPECT_EQ(model->index(0).data(TranscriptModel::CopyTextRole).toString(), "write a haiku");
    EXPECT_EQ(model->index(1).data(TranscriptModel::RoleRole).toString(), "agent");
    EXPECT_EQ(model->index(1).data(TranscriptModel::CopyTextRole).toString(), reply);
    EXPECT_TRUE(scope.text().isEmpty()) << "the composer was cleared";
    h.settle();
    // The list's rows, not the items it keeps for reuse.
    auto* list = h.find("messageList");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->property("count").toInt(), 2);
    QQuickItem* last = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, last), Q_ARG(int, 1));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->objectName(), "agentMessage");
    EXPECT_FALSE(last->property("streaming").toBool());
  }
  app.reset();
}

// At the end of a short chat, a long prompt whose reply streams in word by word: the view
// follows the reply as it grows and, once the turn ended, shows its last line just above the
// composer (the phone's: above the list's own bottom), with the following still on.
TEST(ChatEndToEnd, ALongStreamedReplyIsFollowedToItsLastLine) {
  test_support::TempDir tmp{"varo-chat-follow"};
  core::test::DemoServer server(fs::canonical(tmp.path()), 0, 2);
  ASSERT_TRUE(server.ready());
  auto app = core::test::connectToDemo(server);
  ASSERT_TRUE(app);
  std::string prompt;
  for (int i = 0; i < 400; ++i)
    prompt +=
        (i ? " " : "") + std::string(i % 7 == 0 ? "considerably" : "word") + std::to_string(i);
  for (const bool phone : {false, true}) {
    SCOPED_TRACE(phone ? "phone" : "desktop");
    auto created = core::test::createDemoSession(*app);
    ASSERT_TRUE(created);
    QuickHarness h(kit::Brightness::light, phone ? QSize{390, 844} : QSize{1100, 800});
    h.window().setPosition(30, 50);
    SessionChatScope scope;
    scope.setStore(app->sessionStatesObject());
    scope.setSessionList(app->sessionListObject());
    scope.setSessionId(QString::fromStdString(created->id()));
    ASSERT_TRUE(scope.sessionState());
    scope.sessionState()->setSession(*created);
    ASSERT_NE(loadChatView(h, scope, phone), nullptr) << h.warnings().join('\n').toStdString();
    auto* model = qobject_cast<TranscriptModel*>(
        h.find("sessionChatView")->property("transcript").value<QObject*>());
    ASSERT_NE(model, nullptr);
    const auto ask = [&](const std::string& text, int messages) {
      scope.setText(QString::fromStdString(text));
      ASSERT_TRUE(pump_until([&] { return scope.canSend(); }));
      scope.requestSend();
      ASSERT_TRUE(pump_until([&] { return model->streaming(); }));
      ASSERT_TRUE(pump_until([&] {
        return !model->streaming() && model->messageCount() == messages;
      })) << scope.sessionState()->errorText().toStdString();
    };
    ask("hello", 2);
    ask(prompt, 4);
    auto* list = h.find("messageList");
    ASSERT_NE(list, nullptr);
    // Where the view's bottom edge is: the composer's top, or the list's bottom on the phone.
    const auto bottomEdge = [&] {
      if (auto* composer = h.find("composerSlot"); composer && composer->isVisible())
        return composer->mapToScene(QPointF(0, 0)).y();
      return list->mapToScene(QPointF(0, list->height())).y();
    };
    const auto lastBottom = [&]() -> std::optional<double> {
      QQuickItem* last = nullptr;
      QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, last),
                                Q_ARG(int, 3));
      if (!last || last->objectName() != "agentMessage")
        return std::nullopt;
      return last->mapToScene(QPointF(0, last->height())).y();
    };
    const auto lastLineInSight = [&] {
      const auto bottom = lastBottom();
      return bottom && *bottom <= bottomEdge() + 0.5 && *bottom > bottomEdge() - 80;
    };
    EXPECT_TRUE(pump_until(lastLineInSight, 5s))
        << "the reply ends at " << lastBottom().value_or(-1) << ", the view at " << bottomEdge()
        << " (contentY " << list->property("contentY").toDouble() << ", originY "
        << list->property("originY").toDouble() << ", contentHeight "
        << list->property("contentHeight").toDouble() << ")";
    EXPECT_TRUE(scope.followingLatest());
    EXPECT_TRUE(h.warnings().isEmpty()) << h.warnings().join('\n').toStdString();
  }
  app.reset();
}

} // namespace
} // namespace client::chat::test
