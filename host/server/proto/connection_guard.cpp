/*
 * Limits how many connections are open and how long one may stay without authenticating. Both
 * classes identify a connection by a key of peer address and port, which joins the descriptor seen
 * at accept to the peer string seen in a call. AuthenticatedPeers is shared between threads and
 * locks its state; ConnectionGuard has no lock, so its methods must not run concurrently. The
 * guard closes nothing itself: admit and expired return the descriptors to shut down.
 */
#include "server/proto/connection_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include "util/env.h"

namespace server::proto {

namespace {

// Gives "address|port", the same form as peer_key. An IPv4 peer on an IPv6 socket is written as
// plain IPv4, so it matches the key of an "ipv4:" peer string. Other address families give an
// empty key.
std::string key_of(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    port = ntohs(v6->sin6_port);
  } else {
    return {};
  }
  return std::string(text) + "|" + std::to_string(port);
}

// Returns 0 when the descriptor is closed or is not an IP socket, which does not match a bound
// listener's port.
std::uint16_t local_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  return 0;
}

std::string peer_of(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {};
  }
  return key_of(addr);
}

} // namespace

std::size_t max_connections_setting() {
  if (auto text = util::env_nonempty("VARO_MAX_CONNECTIONS")) {
    std::size_t value = 0;
    const auto* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // The whole text must be a number above zero: "12x" stops before the end, "-1" does not parse
    // and a value too large for size_t sets ec, so each of these falls back to the default.
    if (ec == std::errc() && ptr == end && value > 0) {
      return value;
    }
  }
  return kDefaultMaxConnections;
}

std::string peer_key(std::string_view peer) {
  std::string_view rest;
  if (peer.starts_with("ipv4:")) {
    rest = peer.substr(5);
  } else if (peer.starts_with("ipv6:")) {
    rest = peer.substr(5);
  } else {
    return {};
  }
  // The last colon is the one before the port, since an IPv6 address has colons of its own.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return {};
  }
  auto address = rest.substr(0, colon);
  const auto port = rest.substr(colon + 1);
  if (address.starts_with('[') && address.ends_with(']')) {
    address = address.substr(1, address.size() - 2);
  }
  // grpc writes a scope as "%25" and the scope itself, the escaped form of "%".
  if (auto scope = address.find('%'); scope != std::string_view::npos) {
    // key_of writes no scope, so keeping it here would stop the two keys from matching.
    address = address.substr(0, scope);
  }
  return std::string(address) + "|" + std::string(port);
}

std::string peer_address(std::string_view grpc_peer) {
  const auto key = peer_key(grpc_peer);
  if (key.empty()) {
    return std::string(grpc_peer);
  }
  const auto address = key.substr(0, key.find('|'));
  in6_addr v6{};
  // IPv4 text does not parse as IPv6, so such an address is returned here unchanged.
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
    return address;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  // Clears the lower 8 of the 16 bytes, so addresses that differ only in that half give the same
  // result.
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), std::uint8_t{0});
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

void AuthenticatedPeers::add(std::string_view grpc_peer) {
  auto key = peer_key(grpc_peer);
  if (key.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  keys_.insert(std::move(key));
}

bool AuthenticatedPeers::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(key);
}

void AuthenticatedPeers::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  keys_.erase(key);
  // Both records must go: a later connection can reuse the address and port, and would inherit the
  // old one's standing or its used-up calls.
  stranger_calls_of_.erase(key);
}

bool AuthenticatedPeers::admit_stranger_call(std::string_view grpc_peer) {
  auto key = peer_key(grpc_peer);
  if (key.empty()) {
    return true;
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (keys_.contains(key)) {
      return true;
    }
    auto& calls = stranger_calls_of_[key];
    // With stranger_calls_ at 2, calls 1 and 2 pass, call 3 is refused and picks up the hook, and
    // call 4 is refused without it.
    if (++calls <= stranger_calls_) {
      return true;
    }
    if (calls == stranger_calls_ + 1) {
      hook = on_marked_;
    }
  }
  // The hook runs after the mutex is released, so it may call back into this object without
  // deadlocking.
  if (hook) {
    hook();
  }
  return false;
}

bool AuthenticatedPeers::marked(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = stranger_calls_of_.find(key);
  return it != stranger_calls_of_.end() && it->second > stranger_calls_;
}

void AuthenticatedPeers::on_marked(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_marked_ = std::move(hook);
}

ConnectionGuard::ConnectionGuard(ConnectionLimits limits, std::shared_ptr<AuthenticatedPeers> peers,
                                 std::uint16_t listener_port, Clock clock)
    : limits_(limits), peers_(std::move(peers)), listener_port_(listener_port),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

bool ConnectionGuard::still_open(const Open& open) const {
  // Only this thread accepts on the listener, so a socket on the listener's port with the same
  // peer is the connection we accepted.
  return local_port(open.fd) == listener_port_ && peer_of(open.fd) == open.key;
}

void ConnectionGuard::forget(std::size_t index) {
  peers_->forget(open_[index].key);
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(index));
}

void ConnectionGuard::refresh_authenticated() {
  for (auto& open : open_) {
    if (!open.authenticated && peers_->contains(open.key)) {
      open.authenticated = true;
    }
  }
}

void ConnectionGuard::drop_closed() {
  // Runs backwards because forget shifts the later elements down, and those have already been
  // checked.
  for (std::size_t i = open_.size(); i-- > 0;) {
    if (!still_open(open_[i])) {
      forget(i);
    }
  }
}

ConnectionGuard::Admission ConnectionGuard::admit(int fd) {
  Admission out;
  // A number grpc has closed can come back from accept: the old connection is gone.
  std::erase_if(open_, [&](const Open& o) {
    if (o.fd != fd) {
      return false;
    }
    peers_->forget(o.key);
    return true;
  });
  Open fresh{.fd = fd, .key = peer_of(fd), .accepted = clock_()};
  // An earlier connection from the same address and port may have left records, and the new one
  // has to start without them.
  peers_->forget(fresh.key);
  // Entries whose connection has ended are cleared out before a live one is sacrificed. This costs
  // system calls for each entry, so it waits until the table is full.
  if (open_.size() >= limits_.max_connections) {
    drop_closed();
  }
  if (open_.size() >= limits_.max_connections) {
    // Brings the flags up to date first, so that a peer which has just authenticated is not
    // picked.
    refresh_authenticated();
    // New entries go to the back, so the first unauthenticated one is also the oldest.
    auto oldest =
        std::find_if(open_.begin(), open_.end(), [](const Open& o) { return !o.authenticated; });
    if (oldest == open_.end()) {
      out.admitted = false;
      return out;
    }
    out.shut_down.push_back(oldest->fd);
    forget(static_cast<std::size_t>(oldest - open_.begin()));
  }
  open_.push_back(std::move(fresh));
  return out;
}

std::vector<int> ConnectionGuard::expired() {
  refresh_authenticated();
  const auto now = clock_();
  std::vector<int> out;
  for (std::size_t i = 0; i < open_.size();) {
    const auto& open = open_[i];
    // An entry stays if it is authenticated, or if it is before its deadline and not marked. A
    // marked peer is therefore dropped at once, and a deadline reached exactly counts as passed.
    if (open.authenticated ||
        (now < open.accepted + limits_.handshake_deadline && !peers_->marked(open.key))) {
      ++i;
      continue;
    }
    // The number may by now belong to another socket or file, so it is handed out only if it is
    // still this connection.
    if (still_open(open)) {
      out.push_back(open.fd);
    }
    // The erase moves the next entry to index i, so i stays as it is.
    forget(i);
  }
  return out;
}

std::optional<std::chrono::milliseconds> ConnectionGuard::until_next_deadline() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& open : open_) {
    if (!open.authenticated) {
      const auto at = open.accepted + limits_.handshake_deadline;
      next = next ? std::min(*next, at) : at;
    }
  }
  if (!next) {
    return std::nullopt;
  }
  // Rounded up so that a wait does not end early: 0.4 ms left gives 1 ms, where rounding down
  // would give 0. An overdue deadline is negative and becomes 0 below.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - clock_());
  return std::max(left, std::chrono::milliseconds(0));
}

} // namespace server::proto
