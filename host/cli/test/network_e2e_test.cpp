// The served binary against clients that push: texts longer than a status message can carry,
// and a flood of connections that never speak.
#include "served.h"
#include "test_support/eventually.h"
#include "test_support/raw_socket.h"
#include "test_support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "varo/pairing/v1/pairing.grpc.pb.h"
#include "varo/registry/v1/registry.grpc.pb.h"
#include "varo/session/v1/session.grpc.pb.h"
#include "varo/workspace/v1/workspace.grpc.pb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

namespace pp = varo::pairing::v1;
namespace rg = varo::registry::v1;
namespace sv = varo::session::v1;
namespace ws = varo::workspace::v1;

using cli::test::context;
using test_support::closed_by_peer;
using test_support::connect_loopback;
using test_support::eventually;

// A 100 kB id makes a status message too large for the reply's trailers unless the answer
// quotes only the start of it; the client would then wait out its deadline.
TEST(NetworkE2e, AnswersQuoteOnlyTheStartOfALongClientText) {
  test_support::TempDir tmp{"varo-net-quote"};
  cli::test::Served server(fs::canonical(tmp.path()));
  ASSERT_TRUE(server.ready().is_object());
  const auto token = server.pair();
  ASSERT_FALSE(token.empty());
  auto channel = server.channel();
  auto sessions = sv::SessionService::NewStub(channel);
  auto registry = rg::RegistryService::NewStub(channel);
  auto workspaces = ws::WorkspaceService::NewStub(channel);
  const std::string huge(100'000, 'x');

  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext*)> call;
  };
  const Case cases[] = {
      {"OpenSession",
       [&](grpc::ClientContext* ctx) {
         sv::OpenSessionRequest r;
         r.set_session_id(huge);
         sv::OpenSessionResponse out;
         return sessions->OpenSession(ctx, r, &out);
       }},
      {"SetMode",
       [&](grpc::ClientContext* ctx) {
         sv::SetModeRequest r;
         r.set_session_id(huge);
         r.set_mode_id("default");
         sv::SetModeResponse out;
         return sessions->SetMode(ctx, r, &out);
       }},
      {"SetConfigOption",
       [&](grpc::ClientContext* ctx) {
         sv::SetConfigOptionRequest r;
         r.set_session_id(huge);
         r.set_config_id("model");
         r.set_value("fast");
         sv::SetConfigOptionResponse out;
         return sessions->SetConfigOption(ctx, r, &out);
       }},
      {"CancelPrompt",
       [&](grpc::ClientContext* ctx) {
         sv::CancelPromptRequest r;
         r.set_session_id(huge);
         sv::CancelPromptResponse out;
         return sessions->CancelPrompt(ctx, r, &out);
       }},
      {"GetSessionChanges",
       [&](grpc::ClientContext* ctx) {
         sv::GetSessionChangesRequest r;
         r.set_session_id(huge);
         sv::GetSessionChangesResponse out;
         return sessions->GetSessionChanges(ctx, r, &out);
       }},
      {"ListAuthMethods",
       [&](grpc::ClientContext* ctx) {
         sv::ListAuthMethodsRequest r;
         r.set_agent_id(huge);
         sv::ListAuthMethodsResponse out;
         return sessions->ListAuthMethods(ctx, r, &out);
       }},
      {"KillTerminal",
       [&](grpc::ClientContext* ctx) {
         sv::KillTerminalRequest r;
         r.set_session_id(huge);
         sv::KillTerminalResponse out;
         return sessions->KillTerminal(ctx, r, &out);
       }},
      {"DeleteTerminalPreset",
       [&](grpc::ClientContext* ctx) {
         rg::DeleteTerminalPresetRequest r;
         r.set_preset_id(huge);
         rg::DeleteTerminalPresetResponse out;
         return registry->DeleteTerminalPreset(ctx, r, &out);
       }},
      {"ListWorktrees",
       [&](grpc::ClientContext* ctx) {
         ws::ListWorktreesRequest r;
         r.set_workspace_path("/" + huge);
         ws::ListWorktreesResponse out;
         return workspaces->ListWorktrees(ctx, r, &out);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context(token, 20s);
    const auto status = c.call(ctx.get());
    EXPECT_NE(status.error_code(), grpc::StatusCode::OK);
    EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_LT(status.error_message().size(), 512U);
    // The start of the text, cut where the quote ends (an agent's error text that repeats the
    // id is quoted as a whole, so less of the id may show).
    EXPECT_NE(status.error_message().find(std::string(200, 'x') + "..."), std::string::npos)
        << status.error_message().substr(0, 300);
  }
}

// The cap on open connections is a setting; connections that never speak make room for those
// that do, and a paired client keeps its stream.
TEST(NetworkE2e, AFloodOfSilentConnectionsLeavesPairedClientsServed) {
  constexpr int kCap = 16;
  test_support::TempDir tmp{"varo-net-flood"};
  cli::test::Served server(fs::canonical(tmp.path()),
                           {.env = {{"VARO_MAX_CONNECTIONS", std::to_string(kCap)}}});
  ASSERT_TRUE(server.ready().is_object());
  const int port = server.ready().value("port", 0);
  const auto token = server.pair();
  ASSERT_FALSE(token.empty());
  auto channel = server.channel();
  auto devices = pp::DeviceService::NewStub(channel);
  auto watch_ctx = context(token);
  auto watch = devices->WatchDevices(watch_ctx.get(), {});
  pp::ListDevicesResponse list;
  ASSERT_TRUE(watch->Read(&list));

  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  // All but the cap's worth are closed by the server long before any handshake deadline.
  EXPECT_TRUE(eventually([&] {
    int closed = 0;
    for (int fd : flood) {
      closed += closed_by_peer(fd) ? 1 : 0;
    }
    return closed >= 300 - kCap;
  }));

  auto sessions = sv::SessionService::NewStub(server.channel());
  sv::ListSessionsResponse listed;
  auto status = sessions->ListSessions(context(token).get(), {}, &listed);
  EXPECT_TRUE(status.ok()) << status.error_message();
  // A second device coming online reaches the stream that was open all along.
  const auto second = server.pair("second");
  status = sessions->ListSessions(context(second).get(), {}, &listed);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(watch->Read(&list)) << "the paired client's stream was cut";

  for (int fd : flood) {
    ::close(fd);
  }
  watch_ctx->TryCancel();
  while (watch->Read(&list)) {
  }
  (void)watch->Finish();
}

} // namespace
