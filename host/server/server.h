#pragma once
// The server's composition root: what `serve` builds once at start and every service shares. It
// owns the executor the server's tasks run on, the store, the security state (TLS identity,
// pairing state with the device tokens) and the presence tracker, builds the services on them
// (the agent connections, terminal sessions, registry index, session engine and workspaces) and
// hands out every service's routes; a new service is added here and nowhere else.
//
//   auto root = co_await server::Server::prepare({.security = {.connect_host = host,
//                                                              .port = bound_port},
//                                                 .services = server::ServiceOptions{}});
//   if (!root) co_return std::unexpected(root.error());
//   auto grpc = server::proto::GrpcServer::start(std::move(listener), {..., .routes =
//                                                                      root->routes()});
//   ...
//   root->kill_terminals();                 // the stop steps, before the server goes
//   co_await root->disconnect_agents();

#include "rt/runtime.h"
#include "server/db/db.h"
#include "server/devices/device_server.h"
#include "server/error/error.h"
#include "server/pairing/pairing_server.h"
#include "server/presence/presence.h"
#include "server/proto/frame.h"
#include "server/security/auth.h"
#include "server/security/security_state.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace server {

struct ServiceOptions {
  // Demo mode: the bundled demo registry, never fetched, and the demo agent.
  bool demo = false;
};

struct ServerOptions {
  security::PrepareOptions security;
  db::DbOptions db;
  // The registry, session and workspace services with what they run on, built on the open store;
  // without them only the pairing and device services are served.
  std::optional<ServiceOptions> services;
  // Runs once the store is open and swept, before the security state is prepared: start-up
  // builds what needs the store there, and may fill in the security options (the relay's
  // pairing info). Its failure ends prepare() with that error.
  std::function<rt::Task<std::expected<void, ServerError>>(const db::Db&,
                                                           security::PrepareOptions&)>
      after_store;
};

class Server {
public:
  // In the data folder (server::varo_dir()): logs "initializing database", opens varo.db, marks
  // terminal sessions an earlier process left running as ended by restart (a failure there is
  // only a warning), builds the services when asked to, runs `after_store`, then prepares the TLS
  // identity and the pairing state. File work runs on the blocking pool; the server's tasks run on
  // the awaiting task's executor.
  [[nodiscard]] static rt::Task<std::expected<Server, ServerError>> prepare(ServerOptions options);

  [[nodiscard]] const rt::Executor& executor() const { return executor_; }
  [[nodiscard]] const db::Db& db() const { return db_; }
  [[nodiscard]] const security::SecurityState& security() const { return security_; }
  [[nodiscard]] const std::shared_ptr<presence::ConnectionTracker>& tracker() const {
    return tracker_;
  }

  // The services and the layers around them, all sharing the state above.
  [[nodiscard]] const pairing::PairingServer& pairing() const { return pairing_; }
  [[nodiscard]] const devices::DeviceServer& devices() const { return devices_; }
  // One per guarded service; every copy checks against the one pairing state.
  [[nodiscard]] security::AuthInterceptor auth() const;
  [[nodiscard]] presence::PresenceLayer presence() const;

  // What the gRPC server serves, in registration order: pairing (unguarded), devices, and with
  // the services built registry, session and workspace.
  [[nodiscard]] std::vector<proto::ServiceRoute> routes() const;

  // Stop steps. Kills every terminal session, synchronously.
  void kill_terminals() const;
  // Disconnects every agent.
  [[nodiscard]] rt::Task<void> disconnect_agents() const;

  struct Services;

private:
  Server(rt::Executor executor, db::Db db, security::SecurityState security,
         std::shared_ptr<Services> services);

  rt::Executor executor_;
  db::Db db_;
  security::SecurityState security_;
  std::shared_ptr<presence::ConnectionTracker> tracker_;
  pairing::PairingServer pairing_;
  devices::DeviceServer devices_;
  std::shared_ptr<Services> services_; // none when not asked for
};

} // namespace server
