// The `serve` command from a bare process to an orderly exit: the single-instance lock and the
// listen address (run_with_options), then the start-up sequence (serve_with_connect_host): bind,
// store, shared objects, security, announce (server.json, ready line, banner), serve until
// SIGTERM, SIGINT or the parent's end, and stop in order.
//
//   server::ServeHooks hooks = server::unwired_hooks();   // the parts not built in yet
//   hooks.start_grpc = my_grpc_starter;                   // ...plug in what exists
//   auto r = co_await server::run_with_options(options, std::move(hooks));
//
// The parts that other modules provide come in through ServeHooks, each called at its place in
// the sequence.
#pragma once

#include "rt/task.h"
#include "server/db/db.h"
#include "server/error/error.h"
#include "server/security/security_state.h"
#include "server/server.h"
#include "server/startup/instance.h"
#include "server/startup/status.h"
#include "util/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace server {

struct RunOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 50051;
  std::optional<std::string> connect_host;
  bool ready_json = false;
  std::string started_by = "cli";
  std::optional<std::uint32_t> parent_pid;
};

struct ServeStatusOptions {
  std::string started_by;
  std::optional<std::uint32_t> parent_pid;
  std::uint64_t started_at = 0;
  bool ready_json = false;
};

// The listening socket: bound with address reuse, backlog 128, close-on-exec; `local` is the
// address actually bound (the port the system chose for port 0).
struct BoundListener {
  util::UniqueFd fd;
  SocketAddress local;
};

[[nodiscard]] std::expected<BoundListener, ServerError> bind_listener(const SocketAddress& address);

// Loads the certificate and key into a TLS server context, so that a configuration the transport
// would refuse is found before the server announces itself. The error is the TLS library's.
[[nodiscard]] std::expected<void, std::string>
check_tls_config(const security::TlsServerConfig& config);

// A running gRPC server. Destroying it discards the serving loop.
class Serving {
public:
  virtual ~Serving() = default;
  // Completes only when serving ends by itself: success, or the transport's error text. The
  // wait may be cancelled (the shutdown trigger won); the server stays, idle, until destroyed.
  virtual rt::Task<std::expected<void, std::string>> wait() = 0;
};

// What the start-up sequence needs from the modules it wires together.
struct ServeHooks {
  // Demo mode (VARO_DEMO); asked once per run.
  std::function<bool()> demo_enabled;
  // On the open, swept store: the session-list broadcast and the terminal-session manager, the
  // registry index (the demo one, the cached one or the empty one, announced with its log lines,
  // and outside demo mode the background sync started), the agent connection manager and the
  // registry and session services.
  std::function<rt::Task<std::expected<void, ServerError>>(const db::Db& db, bool demo)>
      build_services;
  // Builds the gRPC server with the five services over `tls` on `listener` (the presence layer
  // outermost, the authenticator before every service but pairing) and starts it. A refused TLS
  // configuration is a Transport error.
  std::function<std::expected<std::unique_ptr<Serving>, ServerError>(
      BoundListener listener, const security::TlsServerConfig& tls, Server& root)>
      start_grpc;
  // Stop step: kills every terminal session, synchronously.
  std::function<void()> kill_terminals;
  // Stop step: disconnects every agent; abandoned after `disconnect_limit`.
  std::function<rt::Task<void>()> disconnect_agents;
  std::chrono::milliseconds disconnect_limit{3000};
  // How long a --ready-json start waits for a starting server to write server.json.
  std::chrono::milliseconds existing_status_wait{3000};
};

// Hooks for the parts not yet built into this binary: no demo mode, nothing built beside the
// store and security, and a "server" that keeps the bound listener (connections wait in its
// backlog) and warns that no service answers. Stop steps do nothing.
[[nodiscard]] ServeHooks unwired_hooks();

// Lock, address check, connect host, start time, then serve_with_connect_host; the lock is
// released when that has returned.
rt::Task<std::expected<void, ServerError>> run_with_options(RunOptions options, ServeHooks hooks);

rt::Task<std::expected<void, ServerError>> serve_with_connect_host(SocketAddress listen,
                                                                   std::string connect_host,
                                                                   ServeStatusOptions options,
                                                                   ServeHooks hooks);

} // namespace server
