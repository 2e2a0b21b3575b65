// The served binary over the wire: a client pinned to the fingerprint of the pairing URL pairs,
// then drives the demo agent through the session service with its device token.
#include "served.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
