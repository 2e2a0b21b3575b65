// The five services as the gRPC layer sees them: one abstract interface per service, one
// operation per method in the order of the service definitions. The layer decodes the request,
// calls the operation and sends what it answers; the implementations never see the wire.
//
// Shapes shared with the session engine: a unary operation answers `Unary<Reply>` (the reply or a
// status); a server-streaming operation answers `Streaming<Item>`: a status when it fails before
// its stream starts, otherwise a receiver of items, each a message or a status that ends the call
// (the queue ending means OK). A bidirectional operation gets the client's messages as an
// `rt::Receiver` that ends with the client's input. When the call goes away, the layer drops the
// stream's receiver, so whoever feeds it sees its sends fail and must stop.
//
//   class Engine final : public server::proto::SessionService { ... };
//   server::proto::Services services{.session = std::make_shared<Engine>(...), ...};
#pragma once

#include <expected>
#include <memory>

#include <grpcpp/support/status.h>

#include "rt/channel.h"
#include "rt/task.h"
#include "server/devices/device_server.h"
#include "server/pairing/pairing_server.h"
#include "varo/pairing/v1/pairing.pb.h"
#include "varo/registry/v1/registry.pb.h"
#include "varo/session/v1/session.pb.h"
#include "varo/workspace/v1/workspace.pb.h"

namespace server::proto {

template <class T> using Reply = std::expected<T, grpc::Status>;
template <class T> using Unary = rt::Task<Reply<T>>;
template <class T> using ItemStream = rt::Receiver<std::expected<T, grpc::Status>>;
template <class T> using Streaming = rt::Task<Reply<ItemStream<T>>>;

namespace sv = varo::session::v1;
namespace rg = varo::registry::v1;
namespace ws = varo::workspace::v1;

class SessionService {
public:
  virtual ~SessionService() = default;
  virtual Unary<sv::ListAuthMethodsResponse> list_auth_methods(sv::ListAuthMethodsRequest r) = 0;
  virtual Unary<sv::AuthenticateResponse> authenticate(sv::AuthenticateRequest r) = 0;
  virtual Unary<sv::CreateSessionResponse> create_session(sv::CreateSessionRequest r) = 0;
  virtual Unary<sv::GetNewSessionDefaultsResponse>
  get_new_session_defaults(sv::GetNewSessionDefaultsRequest r) = 0;
  virtual Unary<sv::OpenSessionResponse> open_session(sv::OpenSessionRequest r) = 0;
  virtual Unary<sv::GetSessionChangesResponse>
  get_session_changes(sv::GetSessionChangesRequest r) = 0;
  virtual Unary<sv::ListSessionsResponse> list_sessions(sv::ListSessionsRequest r) = 0;
  virtual Unary<sv::DeleteSessionResponse> delete_session(sv::DeleteSessionRequest r) = 0;
  virtual Streaming<sv::PromptEvent> send_prompt(sv::SendPromptRequest r) = 0;
  virtual Streaming<sv::PromptEvent> attach_prompt(sv::AttachPromptRequest r) = 0;
  virtual Unary<sv::CancelPromptResponse> cancel_prompt(sv::CancelPromptRequest r) = 0;
  virtual Streaming<sv::SessionEvent> subscribe_session(sv::SubscribeSessionRequest r) = 0;
  virtual Streaming<sv::SessionListEvent>
  subscribe_session_list(sv::SubscribeSessionListRequest r) = 0;
  virtual Unary<sv::RespondPermissionResponse>
  respond_permission(sv::RespondPermissionRequest r) = 0;
  virtual Unary<sv::SetConfigOptionResponse> set_config_option(sv::SetConfigOptionRequest r) = 0;
  virtual Unary<sv::SetModeResponse> set_mode(sv::SetModeRequest r) = 0;
  virtual Streaming<sv::TerminalEvent> stream_terminal(sv::StreamTerminalRequest r) = 0;
  virtual Unary<sv::CreateTerminalSessionResponse>
  create_terminal_session(sv::CreateTerminalSessionRequest r) = 0;
  virtual Streaming<sv::TerminalEvent>
  attach_terminal(rt::Receiver<sv::TerminalClientEvent> input) = 0;
  virtual Unary<sv::RestartTerminalResponse> restart_terminal(sv::RestartTerminalRequest r) = 0;
  virtual Unary<sv::KillTerminalResponse> kill_terminal(sv::KillTerminalRequest r) = 0;
};

class RegistryService {
public:
  virtual ~RegistryService() = default;
  virtual Unary<rg::ListResponse> list(rg::ListRequest r) = 0;
  virtual Unary<rg::SyncResponse> sync(rg::SyncRequest r) = 0;
  virtual Unary<rg::InstallResponse> install(rg::InstallRequest r) = 0;
  virtual Unary<rg::UninstallResponse> uninstall(rg::UninstallRequest r) = 0;
  virtual Unary<rg::ListTerminalPresetsResponse>
  list_terminal_presets(rg::ListTerminalPresetsRequest r) = 0;
  virtual Unary<rg::SaveTerminalPresetResponse>
  save_terminal_preset(rg::SaveTerminalPresetRequest r) = 0;
  virtual Unary<rg::DeleteTerminalPresetResponse>
  delete_terminal_preset(rg::DeleteTerminalPresetRequest r) = 0;
};

class WorkspaceService {
public:
  virtual ~WorkspaceService() = default;
  virtual Unary<ws::ListWorkspacesResponse> list_workspaces(ws::ListWorkspacesRequest r) = 0;
  virtual Unary<ws::ListWorktreesResponse> list_worktrees(ws::ListWorktreesRequest r) = 0;
  virtual Unary<ws::AddWorkspaceResponse> add_workspace(ws::AddWorkspaceRequest r) = 0;
  virtual Unary<ws::RemoveWorkspaceResponse> remove_workspace(ws::RemoveWorkspaceRequest r) = 0;
};

// What the layer serves; every implementation is shared by all calls at once, so it must be safe
// to call from any thread.
struct Services {
  std::shared_ptr<SessionService> session;
  std::shared_ptr<RegistryService> registry;
  std::shared_ptr<WorkspaceService> workspace;
  // The device and pairing services are the security module's own objects.
  std::shared_ptr<const devices::DeviceServer> devices;
  std::shared_ptr<const pairing::PairingServer> pairing;
};

} // namespace server::proto
