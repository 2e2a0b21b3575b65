// The `serve` command from a bare process to an orderly exit: the single-instance lock and the
// listen address (run_with_options), then the start-up sequence (serve_with_connect_host): bind,
// store, the composition root with its services (server::Server), security, announce
// (server.json, ready line, banner), serve until SIGTERM, SIGINT or the parent's end, and stop in
// order (terminals, agents, then the gRPC server).
//
//   auto r = co_await server::startup::run_with_options(options);
#pragma once

#include "rt/task.h"
#include "server/error/error.h"
#include "server/security/security_state.h"
#include "server/startup/instance.h"
#include "server/startup/run_options.h"
#include "server/startup/status.h"
#include "util/unique_fd.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace server::startup {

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
// would refuse is found before the server announces itself: a Transport error with the TLS
// library's text.
[[nodiscard]] std::expected<void, ServerError>
check_tls_config(const security::TlsServerConfig& config);

// Lock, address check, connect host, start time, then serve_with_connect_host; the lock is
// released when that has returned.
rt::Task<std::expected<void, ServerError>> run_with_options(RunOptions options);

rt::Task<std::expected<void, ServerError>>
serve_with_connect_host(SocketAddress listen, std::string connect_host, ServeStatusOptions options);

} // namespace server::startup
