// The gRPC server of the five services on a listener that we bind ourselves, so that binding
// happens at its place in start-up (port 0 picks a free port, a busy port is an error, the port
// is never shared) and grpc only gets the accepted connections, over TLS with the server's
// identity.
//
//   auto listener = server::proto::Listener::bind("0.0.0.0", 50051);   // before anything else
//   ...
//   auto grpc = server::proto::GrpcServer::start(std::move(*listener), {
//       .tls = root.security().tls_config(), .auth = root.auth(), .presence = root.presence(),
//       .executor = root.executor(), .routes = root.routes()});
//   ...
//   (*grpc)->shutdown(std::chrono::seconds(1));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.h"
#include "server/error/error.h"
#include "server/presence/presence.h"
#include "server/proto/connection_guard.h"
#include "server/proto/frame.h"
#include "server/security/auth.h"
#include "server/security/security_state.h"
#include "util/unique_fd.h"

namespace grpc {
class Server;
namespace experimental {
class ExternalConnectionAcceptor;
}
} // namespace grpc

namespace server::proto {

class Frame;

// A bound, listening TCP socket (no SO_REUSEPORT).
class Listener {
public:
  // `host` is a numeric IPv4 or IPv6 address. A host that is not one is an invalid address; a
  // port in use is an I/O error.
  [[nodiscard]] static std::expected<Listener, ServerError> bind(const std::string& host,
                                                                 std::uint16_t port);
  // Takes over a socket bound and listening already (start-up binds before anything else).
  [[nodiscard]] static Listener adopt(util::UniqueFd fd, std::uint16_t port) {
    return Listener(fd.release(), port);
  }

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int fd() const { return fd_; }

private:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct GrpcServerOptions {
  security::TlsServerConfig tls;
  security::AuthInterceptor auth;
  presence::PresenceLayer presence;
  rt::Executor executor; // where operations and reply streams run
  // The services served, each with its methods (the pairing service unguarded); a path under no
  // service's name is UNIMPLEMENTED.
  std::vector<ServiceRoute> routes;
  // Clients ping every 20 s, with or without calls; pings closer together than this count as
  // abuse.
  std::chrono::milliseconds min_ping_interval{10'000};
  // A connection that has carried no authenticated call by the handshake deadline is closed,
  // and at most `max_connections` are open at once (see ConnectionGuard).
  ConnectionLimits limits{.max_connections = max_connections_setting()};
  // A connection without a call for this long is closed; its client reconnects when it needs.
  std::chrono::milliseconds idle_timeout{300'000};
  // Streams one connection may have open at once (advertised in HTTP/2 settings; the transport
  // refuses streams beyond it): a client holds a handful.
  int max_concurrent_streams = 100;
  // Calls without a valid device token one connection may open before it is closed.
  std::size_t stranger_calls = kStrangerCallsPerConnection;
  // A call without a device token that has not sent its whole request by then is ended.
  std::chrono::milliseconds unauthenticated_request_deadline = kUnauthenticatedRequestDeadline;
  // Such a call whose request has been on its way in this long may be ended to make room for
  // another from its address.
  std::chrono::milliseconds unauthenticated_request_grace = kUnauthenticatedRequestGrace;
  // The request bytes such calls may have on their way in at once, from all addresses.
  std::size_t unauthenticated_request_bytes = kUnauthenticatedRequestBytes;
  // Such calls' messages that may be decoded at once, in all and from one address.
  std::size_t unauthenticated_decodes = kUnauthenticatedDecodes;
  std::size_t unauthenticated_decodes_per_address = kUnauthenticatedDecodesPerAddress;
  // How long after such a call ends the memory freed since is handed back to the system.
  std::chrono::milliseconds freed_memory_return_period = kFreedMemoryReturnPeriod;
};

class GrpcServer {
public:
  [[nodiscard]] static std::expected<std::unique_ptr<GrpcServer>, ServerError>
  start(Listener listener, GrpcServerOptions options);

  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;
  // Shuts down with no grace if shutdown() was not called.
  ~GrpcServer();

  [[nodiscard]] std::uint16_t port() const { return listener_.port(); }

  // Stops accepting connections, lets open calls run for up to `grace`, then cancels the rest
  // and waits for them to finish. Idempotent.
  void shutdown(std::chrono::milliseconds grace);

private:
  GrpcServer(Listener listener, std::unique_ptr<Frame> frame, ConnectionGuard guard,
             std::shared_ptr<AuthenticatedPeers> peers);
  void accept_loop();
  void accept_one();

  Listener listener_;
  std::unique_ptr<Frame> frame_;
  ConnectionGuard guard_; // touched by the accepting thread only
  std::shared_ptr<AuthenticatedPeers> peers_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
  int wake_fd_ = -1;
  std::thread acceptor_thread_;
  std::atomic<bool> stopped_{false};
};

} // namespace server::proto
