/*
 * Keeps a second server from using the same data directory, and converts between socket addresses
 * and their text. try_acquire_server_lock takes an exclusive lock on a file and hands the open
 * descriptor to the caller inside ServerLock. parse_socket_address fills a SocketAddress from a
 * numeric host and a port, and the text methods read it back according to its family.
 */
#include "server/startup/instance.h"

#include "server/paths/paths.h"
#include "util/files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace server::startup {

std::expected<std::variant<ServerLock, HeldElsewhere>, ServerError> try_acquire_server_lock() {
  const auto dir = varo_dir();
  if (auto made = util::create_private_dirs(dir); !made) {
    return std::unexpected(ServerError::io(made.error(), "create " + dir.string()));
  }
  const auto path = dir / "server.lock";
  // The lock belongs to the open file, not to its existence, so a file left by an earlier run does
  // no harm. O_CLOEXEC keeps the descriptor out of programs started later, which could otherwise
  // hold the lock after the server ends.
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    // errno is saved first, since building the message could change it.
    const std::error_code error(errno, std::system_category());
    return std::unexpected(ServerError::io(error, "create " + path.string()));
  }
  int rc = 0;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    return ServerLock{std::move(fd)};
  }
  // Another holder is an expected outcome, not an error, so it is returned as a value.
  if (errno == EWOULDBLOCK) {
    return HeldElsewhere{};
  }
  const std::error_code error(errno, std::system_category());
  return std::unexpected(ServerError::io(error, "lock " + path.string()));
}

std::string SocketAddress::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  }
  return buf;
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::string SocketAddress::text() const {
  const std::string port_text = ":" + std::to_string(port());
  // IPv6 needs the brackets to set its own colons apart from the port, as in "[::1]:8080".
  return family() == AF_INET6 ? "[" + ip_text() + "]" + port_text : ip_text() + port_text;
}

std::expected<SocketAddress, std::string> parse_socket_address(const std::string& host,
                                                               std::uint16_t port) {
  SocketAddress out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    // A zone ("%eth0") is not an address literal inet_pton takes; refusing it is the safe side.
    if (::inet_pton(AF_INET6, inner.c_str(), &a->sin6_addr) == 1) {
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      out.length = sizeof(sockaddr_in6);
      return out;
    }
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    // inet_pton takes only the dotted quad (no "010", no "1.2.3"), as a socket-address literal.
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1) {
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      out.length = sizeof(sockaddr_in);
      return out;
    }
  }
  return std::unexpected(std::string("invalid socket address syntax: `") + host + ":" +
                         std::to_string(port) + "`");
}

} // namespace server::startup
