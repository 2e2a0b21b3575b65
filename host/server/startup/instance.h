// One server per data folder: an exclusive advisory lock on server.lock, held by an open
// descriptor for the whole run (closing it, or the process ending, releases it). The file is
// never written or removed.
//
//   auto lock = server::startup::try_acquire_server_lock();
//   if (!lock) return lock.error();                        // Io
//   if (std::holds_alternative<server::startup::HeldElsewhere>(*lock)) ...
//   auto& held = std::get<server::startup::ServerLock>(*lock);      // keep it alive while serving
#pragma once

#include "server/error/error.h"
#include "util/unique_fd.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace server::startup {

struct ServerLock {
  util::UniqueFd fd;
};
struct HeldElsewhere {};

// Creates the data folder (and parents, owner-only), opens server.lock close-on-exec and takes
// the lock without waiting. Only "would block" means another process holds it.
[[nodiscard]] std::expected<std::variant<ServerLock, HeldElsewhere>, ServerError>
try_acquire_server_lock();

// A parsed listen address: an IP literal and a port, no name resolution.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  [[nodiscard]] int family() const { return storage.ss_family; }
  // The IP in its usual text form, without brackets ("0.0.0.0", "::").
  [[nodiscard]] std::string ip_text() const;
  [[nodiscard]] std::uint16_t port() const;
  // "127.0.0.1:50051", "[::1]:50051".
  [[nodiscard]] std::string text() const;
};

// "host:port" as the command line gives it: an IPv4 address, or an IPv6 address in square
// brackets, then the port. The error is the parser's message.
[[nodiscard]] std::expected<SocketAddress, std::string>
parse_socket_address(const std::string& host, std::uint16_t port);

} // namespace server::startup
