#include "server/server.h"

#include "acp/manager/connection_manager.h"
#include "log/log.h"
#include "server/demo/demo.h"
#include "server/devices/routes.h"
#include "server/pairing/routes.h"
#include "server/paths/paths.h"
#include "server/registry_service/registry_cache.h"
#include "server/registry_service/registry_server.h"
#include "server/registry_service/routes.h"
#include "server/registry_service/shared_index.h"
#include "server/session/routes.h"
#include "server/session/session_server.h"
#include "server/terminal_session/terminal_session.h"
#include "server/workspace/routes.h"
#include "server/workspace/workspace.h"
#include "util/try.h"

namespace server {

struct Server::Services {
  std::shared_ptr<acp::manager::ConnectionManager> connections;
  std::shared_ptr<terminal_session::TerminalSessionManager> terminals;
  std::shared_ptr<const registry_service::RegistryServer> registry;
  std::shared_ptr<const session::SessionServer> engine;
  std::shared_ptr<const workspace::WorkspaceServer> workspaces;
};

namespace {

constexpr const char* kTarget = "server";

// Terminal sessions cannot outlive the process that ran them; rows still marked running are
// left over from an earlier one.
rt::Task<void> sweep_terminal_sessions(const db::Db& db) {
  auto sweep = [](db::SyncDb& s) { return s.sweep_terminal_sessions(); };
  auto swept = co_await db.run(sweep);
  if (!swept) {
    LOG_WARN(kTarget, "failed to sweep terminal sessions",
             {{"error", logging::display(swept.error().to_string())}});
  } else if (*swept > 0) {
    LOG_INFO(kTarget, "marked orphaned terminal sessions as ended by restart", {{"swept", *swept}});
  }
}

// The registry index to start with: the demo one, the cached one or the empty one; outside demo
// mode a background sync keeps it fresh.
registry_service::SharedRegistryIndex load_registry(const rt::Executor& ex, bool demo,
                                                    registry_service::SharedFetchFailure failure) {
  ::registry::RegistryIndex index;
  if (demo) {
    LOG_INFO(kTarget, "demo mode enabled, using bundled demo registry");
    index = demo::registry_index();
  } else if (auto cached = registry_service::load_cached_registry()) {
    index = std::move(*cached);
  } else {
    LOG_INFO(kTarget, "starting with empty registry; syncing registry in background");
    index = registry_service::empty_registry_index();
  }
  LOG_INFO(
      kTarget, "registry loaded",
      {{"agents", static_cast<std::uint64_t>(index.agents.size())}, {"version", index.version}});
  auto shared = registry_service::make_shared_index(std::move(index));
  if (!demo) {
    registry_service::spawn_registry_sync(ex, shared, std::move(failure));
  }
  return shared;
}

std::shared_ptr<Server::Services> build_services(const rt::Executor& ex, const db::Db& db,
                                                 ServiceOptions options) {
  auto built = std::make_shared<Server::Services>();
  auto list_tx = session::session_list_events();
  built->terminals = terminal_session::TerminalSessionManager::create(ex, db, list_tx);
  auto fetch_failure = std::make_shared<registry_service::RegistryFetchFailure>();
  auto registry = load_registry(ex, options.demo, fetch_failure);
  built->connections = acp::manager::ConnectionManager::create();
  built->registry = std::make_shared<const registry_service::RegistryServer>(
      registry, built->connections, db,
      registry_service::RegistryServiceOptions{.fetch_failure = fetch_failure});
  session::SessionServerOptions engine_options;
  engine_options.demo_enabled = [demo = options.demo] { return demo; };
  engine_options.demo_agent =
      []() -> std::expected<::registry::install::InstalledAgent, std::string> {
    auto agent = demo::installed_agent();
    if (!agent)
      return std::unexpected(agent.error().message());
    return std::move(*agent);
  };
  built->engine = std::make_shared<const session::SessionServer>(
      built->connections, db, registry, built->terminals, list_tx, std::move(engine_options));
  built->workspaces = std::make_shared<const workspace::WorkspaceServer>(db);
  return built;
}

} // namespace

Server::Server(rt::Executor executor, db::Db db, security::SecurityState security,
               std::shared_ptr<Services> services)
    : executor_(std::move(executor)), db_(std::move(db)), security_(std::move(security)),
      tracker_(presence::ConnectionTracker::create()), pairing_(security_.pairing()),
      devices_(security_.pairing(), tracker_), services_(std::move(services)) {}

rt::Task<std::expected<Server, ServerError>> Server::prepare(ServerOptions options) {
  auto executor = co_await rt::this_executor;
  const auto db_path = default_db_path();
  LOG_INFO(kTarget, "initializing database", {{"path", logging::display(db_path)}});
  CO_TRY_ASSIGN(auto db, co_await db::Db::open(db_path, options.db));
  co_await sweep_terminal_sessions(db);
  std::shared_ptr<Services> services;
  if (options.services) {
    services = build_services(executor, db, *options.services);
  }
  if (options.after_store) {
    CO_TRY(co_await options.after_store(db, options.security));
  }

  auto prepare_security = [data_dir = varo_dir(),
                           security = std::move(options.security)]() mutable {
    return security::SecurityState::prepare(data_dir, std::move(security));
  };
  auto prepared = co_await rt::spawn_blocking(std::move(prepare_security));
  if (!prepared) {
    co_return std::unexpected(ServerError::security(prepared.error()));
  }
  co_return Server(std::move(executor), std::move(db), std::move(*prepared), std::move(services));
}

security::AuthInterceptor Server::auth() const {
  return security::AuthInterceptor(security_.pairing());
}

presence::PresenceLayer Server::presence() const {
  return presence::PresenceLayer(tracker_);
}

std::vector<proto::ServiceRoute> Server::routes() const {
  std::vector<proto::ServiceRoute> routes;
  routes.push_back(pairing::routes(std::make_shared<const pairing::PairingServer>(pairing_)));
  routes.push_back(devices::routes(std::make_shared<const devices::DeviceServer>(devices_)));
  if (services_) {
    routes.push_back(registry_service::routes(services_->registry));
    routes.push_back(session::routes(*services_->engine));
    routes.push_back(workspace::routes(services_->workspaces));
  }
  return routes;
}

void Server::kill_terminals() const {
  if (services_) {
    services_->terminals->kill_all();
  }
}

rt::Task<void> Server::disconnect_agents() const {
  if (services_) {
    co_await services_->connections->disconnect_all();
  }
}

} // namespace server
