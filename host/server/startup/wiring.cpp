/*
 * Connects the server's startup hooks to the real services. The hooks share one Built object:
 * build_services fills it with the agent connections, the terminal manager and the session,
 * registry and workspace adapters, start_grpc copies the services and adds the two that need the
 * running server, and the two stop hooks act on the connections and terminals. Building must
 * therefore finish before gRPC starts, while the stop hooks also cope with a build that never ran.
 * Incoming calls pass through the adapters, which hand each request on to an engine unchanged.
 */
#include "server/startup/wiring.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "acp/manager/connection_manager.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "server/demo/demo.h"
#include "server/proto/grpc_server.h"
#include "server/proto/services.h"
#include "server/registry_service/registry_cache.h"
#include "server/registry_service/registry_server.h"
#include "server/registry_service/shared_index.h"
#include "server/session/session_server.h"
#include "server/terminal_session/terminal_session.h"
#include "server/workspace/workspace.h"

namespace server {
namespace {

constexpr std::string_view kTarget = "server";

namespace sv = varo::session::v1;
namespace rg = varo::registry::v1;
namespace ws = varo::workspace::v1;
template <class R> using Unary = proto::Unary<R>;
template <class M> using Streaming = proto::Streaming<M>;

// Fits the session engine to the interface the gRPC layer calls. Requests arrive by value and are
// moved on, so nothing is copied here, and results and errors pass back as the engine gives them.
// A new call in the interface needs a matching forwarder here.
class SessionAdapter final : public proto::SessionService {
public:
  explicit SessionAdapter(session::SessionServer engine) : s_(std::move(engine)) {}
  Unary<sv::ListAuthMethodsResponse> list_auth_methods(sv::ListAuthMethodsRequest r) override {
    return s_.list_auth_methods(std::move(r));
  }
  Unary<sv::AuthenticateResponse> authenticate(sv::AuthenticateRequest r) override {
    return s_.authenticate(std::move(r));
  }
  Unary<sv::CreateSessionResponse> create_session(sv::CreateSessionRequest r) override {
    return s_.create_session(std::move(r));
  }
  Unary<sv::GetNewSessionDefaultsResponse>
  get_new_session_defaults(sv::GetNewSessionDefaultsRequest r) override {
    return s_.get_new_session_defaults(std::move(r));
  }
  Unary<sv::OpenSessionResponse> open_session(sv::OpenSessionRequest r) override {
    return s_.open_session(std::move(r));
  }
  Unary<sv::GetSessionChangesResponse>
  get_session_changes(sv::GetSessionChangesRequest r) override {
    return s_.get_session_changes(std::move(r));
  }
  Unary<sv::ListSessionsResponse> list_sessions(sv::ListSessionsRequest r) override {
    return s_.list_sessions(std::move(r));
  }
  Unary<sv::DeleteSessionResponse> delete_session(sv::DeleteSessionRequest r) override {
    return s_.delete_session(std::move(r));
  }
  Streaming<sv::PromptEvent> send_prompt(sv::SendPromptRequest r) override {
    return s_.send_prompt(std::move(r));
  }
  Streaming<sv::PromptEvent> attach_prompt(sv::AttachPromptRequest r) override {
    return s_.attach_prompt(std::move(r));
  }
  Unary<sv::CancelPromptResponse> cancel_prompt(sv::CancelPromptRequest r) override {
    return s_.cancel_prompt(std::move(r));
  }
  Streaming<sv::SessionEvent> subscribe_session(sv::SubscribeSessionRequest r) override {
    return s_.subscribe_session(std::move(r));
  }
  Streaming<sv::SessionListEvent>
  subscribe_session_list(sv::SubscribeSessionListRequest r) override {
    return s_.subscribe_session_list(std::move(r));
  }
  Unary<sv::RespondPermissionResponse> respond_permission(sv::RespondPermissionRequest r) override {
    return s_.respond_permission(std::move(r));
  }
  Unary<sv::SetConfigOptionResponse> set_config_option(sv::SetConfigOptionRequest r) override {
    return s_.set_config_option(std::move(r));
  }
  Unary<sv::SetModeResponse> set_mode(sv::SetModeRequest r) override {
    return s_.set_mode(std::move(r));
  }
  Streaming<sv::TerminalEvent> stream_terminal(sv::StreamTerminalRequest r) override {
    return s_.stream_terminal(std::move(r));
  }
  Unary<sv::CreateTerminalSessionResponse>
  create_terminal_session(sv::CreateTerminalSessionRequest r) override {
    return s_.create_terminal_session(std::move(r));
  }
  // Unlike the other calls, this one takes a stream of client events instead of a single request,
  // so data flows both ways for as long as the terminal is attached.
  Streaming<sv::TerminalEvent>
  attach_terminal(rt::Receiver<sv::TerminalClientEvent> input) override {
    return s_.attach_terminal(std::move(input));
  }
  Unary<sv::RestartTerminalResponse> restart_terminal(sv::RestartTerminalRequest r) override {
    return s_.restart_terminal(std::move(r));
  }
  Unary<sv::KillTerminalResponse> kill_terminal(sv::KillTerminalRequest r) override {
    return s_.kill_terminal(std::move(r));
  }

private:
  session::SessionServer s_;
};

// The same kind of forwarding for the agent registry and the terminal presets, both answered by
// one server object.
class RegistryAdapter final : public proto::RegistryService {
public:
  explicit RegistryAdapter(registry_service::RegistryServer server) : s_(std::move(server)) {}
  Unary<rg::ListResponse> list(rg::ListRequest r) override { return s_.list(std::move(r)); }
  Unary<rg::SyncResponse> sync(rg::SyncRequest r) override { return s_.sync(std::move(r)); }
  Unary<rg::InstallResponse> install(rg::InstallRequest r) override {
    return s_.install(std::move(r));
  }
  Unary<rg::UninstallResponse> uninstall(rg::UninstallRequest r) override {
    return s_.uninstall(std::move(r));
  }
  Unary<rg::ListTerminalPresetsResponse>
  list_terminal_presets(rg::ListTerminalPresetsRequest r) override {
    return s_.list_terminal_presets(std::move(r));
  }
  Unary<rg::SaveTerminalPresetResponse>
  save_terminal_preset(rg::SaveTerminalPresetRequest r) override {
    return s_.save_terminal_preset(std::move(r));
  }
  Unary<rg::DeleteTerminalPresetResponse>
  delete_terminal_preset(rg::DeleteTerminalPresetRequest r) override {
    return s_.delete_terminal_preset(std::move(r));
  }

private:
  registry_service::RegistryServer s_;
};

// Forwards the workspace and worktree calls; the server it owns is built from the database alone.
class WorkspaceAdapter final : public proto::WorkspaceService {
public:
  explicit WorkspaceAdapter(workspace::WorkspaceServer server) : s_(std::move(server)) {}
  Unary<ws::ListWorkspacesResponse> list_workspaces(ws::ListWorkspacesRequest r) override {
    return s_.list_workspaces(std::move(r));
  }
  Unary<ws::ListWorktreesResponse> list_worktrees(ws::ListWorktreesRequest r) override {
    return s_.list_worktrees(std::move(r));
  }
  Unary<ws::AddWorkspaceResponse> add_workspace(ws::AddWorkspaceRequest r) override {
    return s_.add_workspace(std::move(r));
  }
  Unary<ws::RemoveWorkspaceResponse> remove_workspace(ws::RemoveWorkspaceRequest r) override {
    return s_.remove_workspace(std::move(r));
  }

private:
  workspace::WorkspaceServer s_;
};

// Serves until the process stops it; grpc ends nothing by itself.
class GrpcServing final : public Serving {
public:
  explicit GrpcServing(std::unique_ptr<proto::GrpcServer> server) : server_(std::move(server)) {}
  // Shutdown happens when the owner drops this object, with 500 ms passed as the time limit.
  ~GrpcServing() override { server_->shutdown(std::chrono::milliseconds(500)); }
  rt::Task<std::expected<void, std::string>> wait() override {
    // A timer set to the latest possible time point never expires in practice, so the wait lasts
    // until it is cancelled. With use_awaitable a cancelled wait throws, so the co_return below is
    // there for the return type and is not the usual way out.
    boost::asio::steady_timer forever(co_await rt::this_executor,
                                      boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return std::expected<void, std::string>{};
  }

private:
  std::unique_ptr<proto::GrpcServer> server_;
};

// What build_services makes and start_grpc and the stop steps use.
struct Built {
  // Null until build_services has reached the connection step; the stop hook checks for that.
  std::shared_ptr<acp::manager::ConnectionManager> connections;
  std::shared_ptr<terminal_session::TerminalSessionManager> terminals;
  // Holds session, registry and workspace after the build. Devices and pairing are added to a copy
  // in start_grpc, because they come from the running server.
  proto::Services services;
};

// The shared pointer is taken by value, so the coroutine keeps Built alive by itself. The database
// is only a reference and must outlive the task.
rt::Task<std::expected<void, ServerError>> build_services(std::shared_ptr<Built> built,
                                                          const db::Db& db, bool demo) {
  auto ex = co_await rt::this_executor;
  auto list_tx = session::session_list_events();
  // The terminal manager and the session engine below are given the same event channel, so changes
  // from either side reach subscribers of the session list.
  built->terminals = terminal_session::TerminalSessionManager::create(ex, db, list_tx);

  ::registry::RegistryIndex index;
  // Demo mode comes first and never looks at the cache. Otherwise a cached registry is used if one
  // loads, and an empty one if not, so startup does not wait for the network.
  if (demo) {
    LOG_INFO(kTarget, "demo mode enabled, using bundled demo registry");
    index = demo::registry_index();
  } else if (auto cached = registry_service::load_cached_registry()) {
    index = std::move(*cached);
  } else {
    LOG_INFO(kTarget, "starting with empty registry; syncing registry in background");
    index = registry_service::empty_registry_index();
  }
  // Must come before the index is moved into shared ownership, since the moved-from object no
  // longer holds the agents or the version.
  LOG_INFO(
      kTarget, "registry loaded",
      {{"agents", static_cast<std::uint64_t>(index.agents.size())}, {"version", index.version}});
  // The background sync, the registry server and the session engine all get this one shared index,
  // so a synced registry becomes visible to both services.
  auto shared = registry_service::make_shared_index(std::move(index));
  // Skipped in demo mode, where a sync would replace the bundled registry. A cached index is
  // synced as well, not just an empty one.
  if (!demo)
    registry_service::spawn_registry_sync(ex, shared);

  built->connections = acp::manager::ConnectionManager::create();
  registry_service::RegistryServer registry(shared, built->connections, db);
  session::SessionServerOptions options;
  // Captures the flag by value, because the engine keeps this function after the coroutine and its
  // parameters are gone.
  options.demo_enabled = [demo] { return demo; };
  // The engine expects errors as plain text, so the demo error is reduced to its message.
  options.demo_agent = []() -> std::expected<::registry::install::InstalledAgent, std::string> {
    auto agent = demo::installed_agent();
    if (!agent)
      return std::unexpected(agent.error().message());
    return std::move(*agent);
  };
  session::SessionServer engine(built->connections, db, shared, built->terminals, list_tx,
                                std::move(options));
  // The engine is moved into the adapter, which owns it from here on; the local variable must not
  // be used again.
  built->services.session = std::make_shared<SessionAdapter>(std::move(engine));
  built->services.registry = std::make_shared<RegistryAdapter>(std::move(registry));
  built->services.workspace = std::make_shared<WorkspaceAdapter>(workspace::WorkspaceServer(db));
  co_return std::expected<void, ServerError>{};
}

} // namespace

ServeHooks wired_hooks() {
  // Each hook that needs it holds its own shared pointer, so Built lives as long as the last of
  // those hooks, in whatever order they are dropped.
  auto built = std::make_shared<Built>();
  ServeHooks hooks;
  hooks.demo_enabled = [] { return demo::enabled(); };
  // Returns the task of a plain function instead of being a coroutine itself, so the running task
  // depends on its own copy of the pointer and not on this lambda.
  hooks.build_services = [built](const db::Db& db, bool demo) {
    return build_services(built, db, demo);
  };
  hooks.start_grpc = [built](BoundListener listener, const security::TlsServerConfig& tls,
                             Server& root) -> std::expected<std::unique_ptr<Serving>, ServerError> {
    // A copy, so the additions below do not change Built. The adapters are shared pointers, so
    // both copies refer to the same engines.
    auto services = built->services;
    services.devices = std::make_shared<const devices::DeviceServer>(root.devices());
    services.pairing = std::make_shared<const pairing::PairingServer>(root.pairing());
    // Takes over the socket that is already bound instead of binding again. Only the descriptor is
    // moved out of the listener, so reading the port in the same call is fine.
    auto adopted = proto::Listener::adopt(std::move(listener.fd), listener.local.port());
    auto server = proto::GrpcServer::start(std::move(adopted), {.tls = tls,
                                                                .auth = root.auth(),
                                                                .presence = root.presence(),
                                                                .executor = root.executor(),
                                                                .services = std::move(services)});
    // A failed start is passed to the caller with its own error, and no Serving object exists that
    // would need stopping.
    if (!server)
      return std::unexpected(server.error());
    return std::make_unique<GrpcServing>(std::move(*server));
  };
  hooks.kill_terminals = [built] {
    // Null when the server stops before build_services has created the terminal manager; there is
    // nothing to kill then.
    if (built->terminals)
      built->terminals->kill_all();
  };
  // This lambda is itself a coroutine, and its capture lives in the lambda object, not in the
  // coroutine frame. The hook must therefore stay alive until the returned task has finished.
  hooks.disconnect_agents = [built]() -> rt::Task<void> {
    if (built->connections)
      co_await built->connections->disconnect_all();
  };
  return hooks;
}

} // namespace server
