// The chat view against the served binary in demo mode: a session created on the server, a
// prompt sent from the view's scope, and the demo agent's reply read from the view's transcript.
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

} // namespace
} // namespace client::chat::test
