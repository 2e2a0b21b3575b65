// What a stranger can hold of the server's connections. Every accepted connection is tracked
// until it has carried an authenticated call (a call that passed the device-token check); one
// that has not by the handshake deadline is shut down, and when the open connections reach the
// cap the oldest never-authenticated one makes room (or, when every one is authenticated, the
// newcomer is refused). One that has opened more than its share of calls without a device token
// (streams opened and reset at once cost the server each time) is shut down as well.
// Authenticated connections are left alone: grpc's idle limit ends those that carry no call.
//
//   auto peers = std::make_shared<server::proto::AuthenticatedPeers>();
//   server::proto::ConnectionGuard guard({.handshake_deadline = 10s, .max_connections = 512},
//                                        peers, listener_port);
//   auto admitted = guard.admit(fd);           // on the accepting thread only
//   for (int victim : admitted.shut_down) ::shutdown(victim, SHUT_RDWR);
//   ...
//   peers->add(ctx->peer());                   // the frame, once a call passed the check
//   if (!peers->admit_stranger_call(ctx->peer())) refuse();  // any other call
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace server::proto {

inline constexpr std::chrono::milliseconds kHandshakeDeadline{10'000};
inline constexpr std::size_t kDefaultMaxConnections = 512;
// Calls without a device token one connection may open before it is closed: pairing takes one.
inline constexpr std::size_t kStrangerCallsPerConnection = 32;

// The cap on open connections: VARO_MAX_CONNECTIONS when it holds a positive number, else
// kDefaultMaxConnections.
[[nodiscard]] std::size_t max_connections_setting();

struct ConnectionLimits {
  std::chrono::milliseconds handshake_deadline = kHandshakeDeadline;
  std::size_t max_connections = kDefaultMaxConnections;
};

// One connection's peer as "address|port" (IPv4-mapped IPv6 addresses as IPv4, without an IPv6
// scope), from grpc's peer text ("ipv4:127.0.0.1:5555", "ipv6:[::1]:5555"); empty when the text
// names no IP peer.
[[nodiscard]] std::string peer_key(std::string_view grpc_peer);

// Where a connection comes from, for a share that every connection from there draws on: the IP
// address of its peer, an IPv6 address as its /64 network ("2001:db8:1:2::/64"), which one
// holder usually has whole; grpc's peer text itself when it names no IP peer.
[[nodiscard]] std::string peer_address(std::string_view grpc_peer);

// The peers of connections that have carried an authenticated call, and the count of calls
// without one on the others. Shared by the frame (which adds and counts) and the connection guard
// (which reads and forgets).
class AuthenticatedPeers {
public:
  explicit AuthenticatedPeers(std::size_t stranger_calls = kStrangerCallsPerConnection)
      : stranger_calls_(stranger_calls) {}

  void add(std::string_view grpc_peer);
  [[nodiscard]] bool contains(const std::string& key) const;
  void forget(const std::string& key);

  // Counts a call that carries no valid device token; false once its connection has opened
  // more than its share, which marks the connection for closing and calls the marked hook.
  [[nodiscard]] bool admit_stranger_call(std::string_view grpc_peer);
  [[nodiscard]] bool marked(const std::string& key) const;
  // Called, on the calling thread, when a connection is marked.
  void on_marked(std::function<void()> hook);

private:
  const std::size_t stranger_calls_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> keys_;
  std::map<std::string, std::size_t, std::less<>> stranger_calls_of_;
  std::function<void()> on_marked_;
};

class ConnectionGuard {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ConnectionGuard(ConnectionLimits limits, std::shared_ptr<AuthenticatedPeers> peers,
                  std::uint16_t listener_port, Clock clock = {});

  struct Admission {
    bool admitted = true;       // false: the new connection must be closed, not served
    std::vector<int> shut_down; // connections to shut down to make room
  };
  // A connection just accepted on the listener.
  [[nodiscard]] Admission admit(int fd);

  // The connections past their deadline that never carried an authenticated call, and those
  // marked for opening too many calls without one; each is forgotten as it is returned.
  [[nodiscard]] std::vector<int> expired();

  // How long until the next deadline passes; nullopt when no connection waits for one.
  [[nodiscard]] std::optional<std::chrono::milliseconds> until_next_deadline() const;

  [[nodiscard]] std::size_t tracked() const { return open_.size(); }

private:
  struct Open {
    int fd;
    std::string key;
    std::chrono::steady_clock::time_point accepted;
    bool authenticated = false;
  };

  // Whether `fd` still is the connection accepted as `open` (grpc closes connections without
  // telling us, and the number may since name another file).
  [[nodiscard]] bool still_open(const Open& open) const;
  void refresh_authenticated();
  void drop_closed();
  void forget(std::size_t index);

  ConnectionLimits limits_;
  std::shared_ptr<AuthenticatedPeers> peers_;
  std::uint16_t listener_port_;
  Clock clock_;
  std::vector<Open> open_; // oldest first
};

} // namespace server::proto
