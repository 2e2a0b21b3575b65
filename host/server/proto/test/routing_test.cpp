// Routing over the wire: every method path reaches its operation with its kind, the token check
// comes before the method lookup, and paths that name nothing get 12 with no message.
#include <grpcpp/client_context.h>

#include "server/proto/frame.h"
#include "server/proto/test/fixture.h"
#include "test_support/eventually.h"

namespace server::proto::test {
namespace {

struct Row {
  const char* path;
  Kind kind;
  const char* operation; // recorded by the stand-in
};

const Row kSession[] = {
    {"/varo.session.v1.SessionService/ListAuthMethods", Kind::Unary, "list_auth_methods"},
    {"/varo.session.v1.SessionService/Authenticate", Kind::Unary, "authenticate"},
    {"/varo.session.v1.SessionService/CreateSession", Kind::Unary, "create_session"},
    {"/varo.session.v1.SessionService/GetNewSessionDefaults", Kind::Unary,
     "get_new_session_defaults"},
    {"/varo.session.v1.SessionService/OpenSession", Kind::Unary, "open_session"},
    {"/varo.session.v1.SessionService/GetSessionChanges", Kind::Unary, "get_session_changes"},
    {"/varo.session.v1.SessionService/ListSessions", Kind::Unary, "list_sessions"},
    {"/varo.session.v1.SessionService/DeleteSession", Kind::Unary, "delete_session"},
    {"/varo.session.v1.SessionService/SendPrompt", Kind::ServerStreaming, "send_prompt"},
    {"/varo.session.v1.SessionService/AttachPrompt", Kind::ServerStreaming, "attach_prompt"},
    {"/varo.session.v1.SessionService/CancelPrompt", Kind::Unary, "cancel_prompt"},
    {"/varo.session.v1.SessionService/SubscribeSession", Kind::ServerStreaming,
     "subscribe_session"},
    {"/varo.session.v1.SessionService/SubscribeSessionList", Kind::ServerStreaming,
     "subscribe_session_list"},
    {"/varo.session.v1.SessionService/RespondPermission", Kind::Unary, "respond_permission"},
    {"/varo.session.v1.SessionService/SetConfigOption", Kind::Unary, "set_config_option"},
    {"/varo.session.v1.SessionService/SetMode", Kind::Unary, "set_mode"},
    {"/varo.session.v1.SessionService/StreamTerminal", Kind::ServerStreaming, "stream_terminal"},
    {"/varo.session.v1.SessionService/CreateTerminalSession", Kind::Unary,
     "create_terminal_session"},
    {"/varo.session.v1.SessionService/AttachTerminal", Kind::Bidi, "attach_terminal"},
    {"/varo.session.v1.SessionService/RestartTerminal", Kind::Unary, "restart_terminal"},
    {"/varo.session.v1.SessionService/KillTerminal", Kind::Unary, "kill_terminal"},
};

const Row kRegistry[] = {
    {"/varo.registry.v1.RegistryService/List", Kind::Unary, "list"},
    {"/varo.registry.v1.RegistryService/Sync", Kind::Unary, "sync"},
    {"/varo.registry.v1.RegistryService/Install", Kind::Unary, "install"},
    {"/varo.registry.v1.RegistryService/Uninstall", Kind::Unary, "uninstall"},
    {"/varo.registry.v1.RegistryService/ListTerminalPresets", Kind::Unary, "list_terminal_presets"},
    {"/varo.registry.v1.RegistryService/SaveTerminalPreset", Kind::Unary, "save_terminal_preset"},
    {"/varo.registry.v1.RegistryService/DeleteTerminalPreset", Kind::Unary,
     "delete_terminal_preset"},
};

const Row kWorkspace[] = {
    {"/varo.workspace.v1.WorkspaceService/ListWorkspaces", Kind::Unary, "list_workspaces"},
    {"/varo.workspace.v1.WorkspaceService/ListWorktrees", Kind::Unary, "list_worktrees"},
    {"/varo.workspace.v1.WorkspaceService/AddWorkspace", Kind::Unary, "add_workspace"},
    {"/varo.workspace.v1.WorkspaceService/RemoveWorkspace", Kind::Unary, "remove_workspace"},
};

using GrpcRouting = GrpcLayerTest;

// Each kind answers in its own shape: one reply, the stand-in's two stream items, or the
// greeting and the echo of a bidirectional call.
void expect_reply_of_kind(const Row& row, const RawReply& reply) {
  switch (row.kind) {
  case Kind::Unary:
    EXPECT_EQ(reply.messages.size(), 1U) << row.path;
    break;
  case Kind::ServerStreaming:
    EXPECT_EQ(reply.messages.size(), 2U) << row.path;
    break;
  case Kind::Bidi: {
    ASSERT_EQ(reply.messages.size(), 2U) << row.path;
    varo::session::v1::TerminalEvent first, second;
    ASSERT_TRUE(first.ParseFromString(reply.messages[0]));
    ASSERT_TRUE(second.ParseFromString(reply.messages[1]));
    EXPECT_EQ(first.delta(), "hello");
    EXPECT_EQ(second.delta(), "echo:in");
    break;
  }
  }
}

TEST_F(GrpcRouting, EveryMethodPathReachesItsOperationWithItsKind) {
  struct Table {
    const Row* begin;
    const Row* end;
    Recorder* recorder;
  };
  const Table tables[] = {{std::begin(kSession), std::end(kSession), session_.get()},
                          {std::begin(kRegistry), std::end(kRegistry), registry_.get()},
                          {std::begin(kWorkspace), std::end(kWorkspace), workspace_.get()}};
  varo::session::v1::TerminalClientEvent input;
  input.set_input("in");
  std::size_t reached = 0;
  for (const auto& t : tables) {
    for (const Row* row = t.begin; row != t.end; ++row) {
      const auto before = t.recorder->calls().size();
      const std::vector<std::string> request = {row->kind == Kind::Bidi ? input.SerializeAsString()
                                                                        : std::string()};
      auto reply = raw_call(channel_, row->path, request, bearer());
      const bool expected_ok = std::string_view(row->operation) != "add_workspace";
      EXPECT_EQ(reply.status.ok(), expected_ok)
          << row->path << ": " << reply.status.error_code() << " " << reply.status.error_message();
      auto calls = t.recorder->calls();
      ASSERT_EQ(calls.size(), before + 1) << row->path;
      EXPECT_EQ(calls.back(), row->operation);
      if (expected_ok) {
        expect_reply_of_kind(*row, reply);
      } else {
        // An operation's own status passes through unchanged.
        EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(reply.status.error_message(), "adding workspaces is disabled in demo mode");
      }
      ++reached;
    }
  }
  EXPECT_EQ(reached, 32U);

  // The device and pairing services are the real ones.
  auto list = raw_call(channel_, "/varo.pairing.v1.DeviceService/ListDevices", {""}, bearer());
  ASSERT_TRUE(list.status.ok()) << list.status.error_message();
  ASSERT_EQ(list.messages.size(), 1U);
  varo::pairing::v1::ListDevicesResponse devices;
  ASSERT_TRUE(devices.ParseFromString(list.messages[0]));
  ASSERT_EQ(devices.devices_size(), 1);
  EXPECT_TRUE(devices.devices(0).current()); // the metadata reached the operation

  auto pair = raw_call(channel_, "/varo.pairing.v1.PairingService/Pair", {""}, std::nullopt);
  EXPECT_EQ(pair.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(pair.status.error_message(), "pairing_token is required");

  // WatchDevices streams: the first list comes at once, and the call stays open.
  auto stub = varo::pairing::v1::DeviceService::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", bearer());
  auto watch = stub->WatchDevices(&ctx, {});
  varo::pairing::v1::ListDevicesResponse first;
  ASSERT_TRUE(watch->Read(&first));
  EXPECT_EQ(first.devices_size(), 1);
  ctx.TryCancel();
  while (watch->Read(&first)) {
  }
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(GrpcRouting, TokenCheckComesBeforeTheMethodAndPairingNeedsNone) {
  const std::string lower_case = "bearer " + token_;
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> authorization;
    grpc::StatusCode code;
    std::string message;
  };
  const std::string missing = "missing or invalid device token";
  const Case cases[] = {
      {"unknown method, token", "/varo.session.v1.SessionService/Nope", bearer(),
       grpc::StatusCode::UNIMPLEMENTED, ""},
      {"unknown method, no token", "/varo.session.v1.SessionService/Nope", std::nullopt,
       grpc::StatusCode::UNAUTHENTICATED, missing},
      {"unknown registry method, no token", "/varo.registry.v1.RegistryService/Nope", std::nullopt,
       grpc::StatusCode::UNAUTHENTICATED, missing},
      {"unknown device method, token", "/varo.pairing.v1.DeviceService/Nope", bearer(),
       grpc::StatusCode::UNIMPLEMENTED, ""},
      {"unknown pairing method, no token", "/varo.pairing.v1.PairingService/Nope", std::nullopt,
       grpc::StatusCode::UNIMPLEMENTED, ""},
      {"unknown service, token", "/varo.other.v1.Other/List", bearer(),
       grpc::StatusCode::UNIMPLEMENTED, ""},
      {"unknown service, no token", "/varo.other.v1.Other/List", std::nullopt,
       grpc::StatusCode::UNIMPLEMENTED, ""},
      {"lower-case scheme", "/varo.registry.v1.RegistryService/List", lower_case,
       grpc::StatusCode::UNAUTHENTICATED, missing},
      {"device list without token", "/varo.pairing.v1.DeviceService/ListDevices", std::nullopt,
       grpc::StatusCode::UNAUTHENTICATED, missing},
      {"method name in lower case", "/varo.session.v1.SessionService/setMode", bearer(),
       grpc::StatusCode::UNIMPLEMENTED, ""},
      {"slash appended", "/varo.session.v1.SessionService/SetMode/", bearer(),
       grpc::StatusCode::UNIMPLEMENTED, ""},
      {"service prefix alone", "/varo.session.v1.SessionService/", bearer(),
       grpc::StatusCode::UNIMPLEMENTED, ""},
      {"service prefix alone, no token", "/varo.session.v1.SessionService/", std::nullopt,
       grpc::StatusCode::UNAUTHENTICATED, missing},
      {"pairing without token", "/varo.pairing.v1.PairingService/Pair", std::nullopt,
       grpc::StatusCode::INVALID_ARGUMENT, "pairing_token is required"},
  };
  for (const auto& c : cases) {
    auto reply = raw_call(channel_, c.path, {""}, c.authorization);
    EXPECT_EQ(reply.status.error_code(), c.code) << c.name << ": " << reply.status.error_message();
    EXPECT_EQ(reply.status.error_message(), c.message) << c.name;
    EXPECT_TRUE(reply.messages.empty()) << c.name;
  }
  // None of the refused or unknown calls reached a stand-in.
  EXPECT_TRUE(session_->calls().empty());
  EXPECT_TRUE(registry_->calls().empty());
}

} // namespace
} // namespace server::proto::test
