// The served binary over the wire: a client pinned to the fingerprint of the pairing URL pairs,
// then drives the demo agent through the session service with its device token.
#include "served.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <grpcpp/support/channel_arguments.h>

#include "varo/pairing/v1/pairing.grpc.pb.h"
#include "varo/session/v1/session.grpc.pb.h"
#include "varo/workspace/v1/workspace.grpc.pb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

namespace pp = varo::pairing::v1;
namespace sv = varo::session::v1;
namespace wv = varo::workspace::v1;

using cli::test::context;
using cli::test::query_value;
using cli::test::text_of;

// A served demo agent that answers word by word, a paired device and one demo session.
struct DemoSession {
  explicit DemoSession(const fs::path& root, const std::string& chunk_delay_ms)
      : server(root, {.env = {{"VARO_DEMO_CHUNK_DELAY_MS", chunk_delay_ms}}}), token(server.pair()),
        sessions(sv::SessionService::NewStub(server.channel())) {
    sv::CreateSessionRequest create;
    create.set_agent_id("varo-demo-agent");
    sv::CreateSessionResponse created;
    auto status = sessions->CreateSession(context(token).get(), create, &created);
    EXPECT_TRUE(status.ok()) << status.error_message();
    id = created.session().id();
  }

  cli::test::Served server;
  std::string token;
  std::unique_ptr<sv::SessionService::Stub> sessions;
  std::string id;
};

sv::SendPromptRequest text_prompt(const std::string& session_id, const std::string& text) {
  sv::SendPromptRequest prompt;
  prompt.set_session_id(session_id);
  prompt.add_prompt()->mutable_text()->set_text(text);
  return prompt;
}

std::string words(int n, const std::string& stem) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += (i ? " " : "") + stem + std::to_string(i);
  return out;
}

// Every event of one SendPrompt call, and how the call ended.
struct Read {
  std::vector<sv::PromptEvent> events;
  grpc::Status status;

  [[nodiscard]] std::string agent_text() const {
    std::string text;
    for (const auto& e : events)
      if (e.has_agent_message_chunk())
        text += e.agent_message_chunk().content().text().text();
    return text;
  }
};

Read read_all(grpc::ClientReader<sv::PromptEvent>& stream) {
  Read read;
  sv::PromptEvent event;
  while (stream.Read(&event))
    read.events.push_back(event);
  read.status = stream.Finish();
  return read;
}

TEST(ServeGrpcE2e, PinnedClientPairsAndTalksToTheDemoAgent) {
  test_support::TempDir tmp{"varo-serve-grpc"};
  cli::test::Served server(fs::canonical(tmp.path()));
  ASSERT_TRUE(server.ready().is_object());
  ASSERT_TRUE(server.ready().value("demo", false));
  auto channel = server.channel();
  auto pairing = pp::PairingService::NewStub(channel);
  auto sessions = sv::SessionService::NewStub(channel);

  // Without a token the guarded service refuses.
  sv::ListSessionsResponse listed;
  EXPECT_EQ(sessions->ListSessions(context().get(), {}, &listed).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  pp::PairRequest pair;
  pair.set_pairing_token(query_value(server.ready().value("pairing_url", ""), "token"));
  pair.set_device_name("e2e");
  pp::PairResponse paired;
  auto status = pairing->Pair(context().get(), pair, &paired);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const auto token = paired.device_token();
  ASSERT_FALSE(token.empty());

  status = sessions->ListSessions(context(token).get(), {}, &listed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(listed.sessions_size(), 0);

  sv::CreateSessionRequest create;
  create.set_agent_id("varo-demo-agent");
  sv::CreateSessionResponse created;
  status = sessions->CreateSession(context(token).get(), create, &created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const auto id = created.session().id();
  ASSERT_FALSE(id.empty());

  sv::SendPromptRequest prompt;
  prompt.set_session_id(id);
  prompt.add_prompt()->mutable_text()->set_text("hello");
  auto ctx = context(token);
  auto stream = sessions->SendPrompt(ctx.get(), prompt);
  sv::PromptEvent event;
  int events = 0;
  bool done = false;
  while (stream->Read(&event)) {
    ++events;
    done = event.has_prompt_done();
  }
  status = stream->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_GT(events, 1);
  EXPECT_TRUE(done) << "the last event ends the turn";

  status = sessions->ListSessions(context(token).get(), {}, &listed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(listed.sessions_size(), 1);
  EXPECT_EQ(listed.sessions(0).id(), id);
}

// Client A stops reading its prompt's stream while the agent answers far more than the stream
// holds; client B watches the session. A's reply is stored although A reads nothing, and B's
// prompt is then taken while A still reads nothing. A's stream carries A's turn alone, in full
// and in order, and the history reads question, answer, question, answer.
TEST(ServeGrpcE2e, AStalledReaderHoldsNeitherItsTurnNorASecondClient) {
  test_support::TempDir tmp{"varo-serve-slow-reader"};
  DemoSession demo(fs::canonical(tmp.path()), "1");
  ASSERT_FALSE(demo.id.empty());
  // A's own connection, with a small receive window so that a reader that pauses holds the
  // server back at once.
  grpc::ChannelArguments slow;
  slow.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  slow.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
  auto a_sessions = sv::SessionService::NewStub(demo.server.channel(slow));

  sv::SubscribeSessionRequest subscribe;
  subscribe.set_session_id(demo.id);
  auto watch_ctx = context(demo.token);
  auto watch = demo.sessions->SubscribeSession(watch_ctx.get(), subscribe);

  const std::string question = words(1500, "w");
  auto a_ctx = context(demo.token);
  auto a = a_sessions->SendPrompt(a_ctx.get(), text_prompt(demo.id, question));
  sv::SessionEvent seen;
  bool answered = false;
  while (!answered && watch->Read(&seen))
    answered = seen.has_turn_done();
  ASSERT_TRUE(answered);
  watch_ctx->TryCancel();
  (void)watch->Finish();

  sv::OpenSessionRequest open;
  open.set_session_id(demo.id);
  const auto stored_messages = [&] {
    sv::OpenSessionResponse opened;
    auto status = demo.sessions->OpenSession(context(demo.token).get(), open, &opened);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return opened.messages_size();
  };
  ASSERT_TRUE(test_support::eventually([&] { return stored_messages() == 2; }));

  auto b_ctx = context(demo.token);
  auto b = demo.sessions->SendPrompt(b_ctx.get(), text_prompt(demo.id, "second"));
  auto b_read = read_all(*b);
  ASSERT_TRUE(b_read.status.ok()) << b_read.status.error_message();
  ASSERT_FALSE(b_read.events.empty());
  ASSERT_TRUE(b_read.events.back().has_prompt_done());

  auto a_read = read_all(*a);
  ASSERT_TRUE(a_read.status.ok()) << a_read.status.error_message();
  ASSERT_FALSE(a_read.events.empty());
  ASSERT_TRUE(a_read.events.back().has_prompt_done());
  // The chunks A had not taken when the server read on come together, numbered by the last.
  for (std::size_t i = 1; i < a_read.events.size(); ++i)
    EXPECT_GT(a_read.events[i].seq(), a_read.events[i - 1].seq()) << i;
  const auto a_id = a_read.events.back().prompt_done().message_id();
  std::string a_question;
  for (const auto& e : a_read.events)
    if (e.has_user_message_chunk())
      a_question += e.user_message_chunk().content().text().text();
  EXPECT_EQ(a_question, question);
  const std::string a_answer = a_read.agent_text();
  EXPECT_NE(a_answer.find(question), std::string::npos);
  EXPECT_EQ(a_answer.find("second"), std::string::npos);

  sv::OpenSessionResponse opened;
  auto status = demo.sessions->OpenSession(context(demo.token).get(), open, &opened);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(opened.messages_size(), 4);
  EXPECT_EQ(text_of(opened.messages(0)), question);
  EXPECT_EQ(opened.messages(1).message_id(), a_id);
  EXPECT_EQ(text_of(opened.messages(1)), a_answer);
  EXPECT_EQ(text_of(opened.messages(2)), "second");
  EXPECT_EQ(opened.messages(3).message_id(), b_read.events.back().prompt_done().message_id());
  EXPECT_EQ(text_of(opened.messages(3)), b_read.agent_text());
}

// Deleting a session while its agent is answering: the turn ends cancelled at once, the session's
// event stream ends with OK, and the server logs no failure for the reply it cannot store.
TEST(ServeGrpcE2e, DeletingASessionDuringATurnCancelsIt) {
  test_support::TempDir tmp{"varo-serve-delete-turn"};
  DemoSession demo(fs::canonical(tmp.path()), "50");
  ASSERT_FALSE(demo.id.empty());
  const std::string question = words(400, "w"); // 20 s of answer at 50 ms a word

  auto turn_ctx = context(demo.token);
  auto turn = demo.sessions->SendPrompt(turn_ctx.get(), text_prompt(demo.id, question));
  sv::PromptEvent event;
  bool answering = false;
  while (!answering && turn->Read(&event))
    answering = event.has_agent_message_chunk();
  ASSERT_TRUE(answering);

  sv::SubscribeSessionRequest subscribe;
  subscribe.set_session_id(demo.id);
  auto watch_ctx = context(demo.token);
  auto watch = demo.sessions->SubscribeSession(watch_ctx.get(), subscribe);
  // The watch must be in place before the delete, or it is refused as a session already gone.
  sv::SessionEvent seen;
  ASSERT_TRUE(watch->Read(&seen));

  sv::DeleteSessionRequest del;
  del.set_session_id(demo.id);
  sv::DeleteSessionResponse deleted;
  auto status = demo.sessions->DeleteSession(context(demo.token).get(), del, &deleted);
  ASSERT_TRUE(status.ok()) << status.error_message();

  auto rest = read_all(*turn);
  ASSERT_TRUE(rest.status.ok()) << rest.status.error_message();
  ASSERT_FALSE(rest.events.empty());
  ASSERT_TRUE(rest.events.back().has_prompt_done());
  EXPECT_EQ(rest.events.back().prompt_done().stop_reason(), sv::STOP_REASON_CANCELLED);

  while (watch->Read(&seen)) {
  }
  status = watch->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();

  demo.server.stop(SIGTERM);
  const auto log = cli::test::slurp(tmp.path() / "serve.err");
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// The one workspace a demo server lists is where a session of the demo agent can work.
TEST(ServeGrpcE2e, ADemoSessionWorksInTheListedDemoWorkspace) {
  test_support::TempDir tmp{"varo-serve-demo-ws"};
  cli::test::Served server(fs::canonical(tmp.path()));
  ASSERT_TRUE(server.ready().is_object());
  const auto token = server.pair();
  ASSERT_FALSE(token.empty());
  auto channel = server.channel();
  auto workspaces = wv::WorkspaceService::NewStub(channel);
  auto sessions = sv::SessionService::NewStub(channel);

  wv::ListWorkspacesResponse listed;
  auto status = workspaces->ListWorkspaces(context(token).get(), {}, &listed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(listed.workspaces_size(), 1);
  const auto folder = listed.workspaces(0).workspace_path();
  EXPECT_EQ(folder, fs::canonical(server.data() / "demo-workspace").string());

  sv::CreateSessionRequest create;
  create.set_agent_id("varo-demo-agent");
  create.set_workspace_path(folder);
  create.set_worktree_path(folder);
  sv::CreateSessionResponse created;
  status = sessions->CreateSession(context(token).get(), create, &created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(created.session().workspace_path(), folder);
  EXPECT_EQ(created.session().cwd(), folder);
}

} // namespace
