// The served binary over the wire: a client pinned to the fingerprint of the pairing URL pairs,
// then drives the demo agent through the session service with its device token.
#include "cli/test/demo_server.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "varo/session/v1/session.grpc.pb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

namespace sv = varo::session::v1;

using cli::test::DemoServer;

std::unique_ptr<grpc::ClientContext> context(const std::string& token = {}) {
  return cli::test::call_context(token);
}

TEST(ServeGrpcE2e, PinnedClientPairsAndTalksToTheDemoAgent) {
  test_support::TempDir tmp{"varo-serve-grpc"};
  DemoServer server(VARO_CLI_PATH, fs::canonical(tmp.path()));
  ASSERT_TRUE(server.ready().is_object());
  ASSERT_TRUE(server.ready().value("demo", false));
  auto channel = server.channel();
  auto sessions = sv::SessionService::NewStub(channel);

  // Without a token the guarded service refuses.
  sv::ListSessionsResponse listed;
  EXPECT_EQ(sessions->ListSessions(context().get(), {}, &listed).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  auto [token, status] = cli::test::pair(channel, server.ready(), "e2e");
  ASSERT_TRUE(status.ok()) << status.error_message();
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

} // namespace
