// Against the served binary in demo mode: a session made by the creation form, then a prompt
// sent through the chat scope, whose transcript ends with the demo agent's exact reply.
#include <chrono>
#include <filesystem>

#include <QPointer>
#include <gtest/gtest.h>

#include "client/chat/chat_scope.h"
#include "client/chat/transcript.h"
#include "client/core/connection_scope.h"
#include "client/core/test/demo_server.h"
#include "client/core/test/qt_app.h"
#include "client/screens/session_create.h"
#include "test_support/temp_dir.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}

namespace client::screens {
namespace {

namespace fs = std::filesystem;
using core::test::demoReply;
using core::test::DemoServer;
using core::test::pumpUntil;

// The pairing link names this machine by its host name; the system resolver keeps nothing of
// that lookup past exit. A finished test drops its channel while grpc still winds down: OpenSSL's
// objects of the hand-shake are then reported by the leak checker, as for the core's served tests.
const bool kSystemResolver = (::setenv("GRPC_DNS_RESOLVER", "native", 0), true);

std::string lastAgentText(const core::SessionState& state) {
  for (auto it = state.messages().rbegin(); it != state.messages().rend(); ++it) {
    if (it->role() != spb::MESSAGE_ROLE_AGENT) {
      continue;
    }
    std::string text;
    for (const auto& part : it->parts()) {
      if (part.has_content() && part.content().has_text()) {
        text += part.content().text().text();
      }
    }
    return text;
  }
  return {};
}

TEST(ChatEndToEnd, CreateFromTheFormThenPromptThroughTheChat) {
  test_support::TempDir tmp{"varo-chat-e2e"};
  DemoServer server(fs::canonical(tmp.path()));
  ASSERT_TRUE(server.ready());
  auto app = core::test::connectToDemo(server);
  ASSERT_TRUE(app);

  SessionCreatePageForm form;
  form.setAppServices(app.get());
  QString created;
  QObject::connect(&form, &SessionCreateForm::created, [&](const QString& id) { created = id; });
  form.begin(QVariant());
  ASSERT_TRUE(pumpUntil([&] { return form.projectPath().has_value(); }));
  ASSERT_EQ(form.agentId(), QStringLiteral("varo-demo-agent"));
  QCoro::waitFor(form.create());
  ASSERT_FALSE(created.isEmpty()) << form.errorText().toStdString();

  auto* states = *app->scope()->sessionStateStore();
  auto* sessions = *app->scope()->sessionListState();
  chat::SessionChatScope chat;
  chat.setStore(states);
  chat.setSessionList(sessions);
  chat.setSessionId(created);
  ASSERT_TRUE(pumpUntil([&] { return chat.composerEnabled(); }))
      << chat.sessionState()->errorText().toStdString();
  chat::TranscriptModel transcript;
  transcript.setSession(chat.sessionState());
  const QString prompt = QStringLiteral("Tell me about the parser");
  chat.setText(QStringLiteral("  ") + prompt + QStringLiteral("\n"));
  QCoro::waitFor(chat.send());
  EXPECT_EQ(chat.text(), "");
  QPointer<core::SessionState> state = chat.sessionState();
  ASSERT_TRUE(pumpUntil([&] {
    return !state->isRunning() && !state->messages().empty() &&
           state->messages().back().role() == spb::MESSAGE_ROLE_AGENT;
  }));
  EXPECT_EQ(lastAgentText(*state), demoReply(prompt.toStdString()));
  // The list the chat shows holds the stored messages and no reply still streaming.
  EXPECT_EQ(transcript.rowCount(), static_cast<int>(state->messages().size()));
  EXPECT_FALSE(transcript.streaming());
}

} // namespace
} // namespace client::screens
