// The relay client's settings and the small rules it applies to what it reads: the relay URL
// from the environment, WebSocket URLs, connection ids and the back-off between attempts.
//
//   auto base = base_url_from(util::env_var("VARO_RELAY_URL"));  // " wss://r.example// " ->
//                                                                // "wss://r.example"
//   auto url = parse_ws_url(*base + "/v1/host");   // {tls, host, port, target "/v1/host"}
//   valid_conn_id("c-1")                            // true; "../x" false
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rt/task.h"
#include "server/relay_client/error.h"

namespace server::relay_client {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The context the host signs in front of the relay's nonce; the relay service checks it.
inline constexpr std::string_view kSigningLabel = "varo-relay-host-auth-v1";
static_assert(kSigningLabel.size() == 23);

// Largest control message accepted from the relay; a larger one ends the control connection.
inline constexpr std::size_t kMaxControlMessage = 1 << 20;
// Largest data message accepted from the relay on a tunnelled connection.
inline constexpr std::size_t kMaxDataMessage = 16 << 20;
// The bridge reads the server's side in chunks of at most this size, one message each.
inline constexpr std::size_t kBridgeChunk = 65536;

// Time limits, limits and sources of time and chance; tests shorten or replace them.
struct Options {
  Duration first_delay = std::chrono::seconds(1);
  Duration max_delay = std::chrono::seconds(60);
  // A control connection that lived this long resets the delay to first_delay.
  Duration stable_after = std::chrono::seconds(30);
  // Established control connection: the longest wait for the next frame, pings included.
  Duration frame_limit = std::chrono::seconds(90);
  // Opening a WebSocket and, on the control connection, the handshake up to HostReady; also the
  // wait for the relay's answer to our close frame.
  Duration handshake_limit = std::chrono::seconds(30);
  std::size_t max_data_connections = 64;

  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  // For the jitter; empty: secure_random_u32.
  std::function<std::uint32_t()> random;
  // The back-off sleep; empty: rt::sleep.
  std::function<rt::Task<void>(Duration)> sleep;
};

// The relay's base URL from the variable's value: trimmed of white space, then of every trailing
// "/"; none when that leaves nothing.
[[nodiscard]] std::optional<std::string> base_url_from(const std::optional<std::string>& value);

struct WsUrl {
  bool tls = false;
  std::string host; // without the brackets of an IPv6 literal
  std::string port;
  std::string target; // path and query, at least "/"
  bool operator==(const WsUrl&) const = default;
};

// ws:// or wss:// (either case) with a host and an optional numeric port; nothing else.
[[nodiscard]] std::expected<WsUrl, RelayError> parse_ws_url(std::string_view url);

// A conn_id that may go into an accept URL: 1 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
[[nodiscard]] bool valid_conn_id(std::string_view conn_id);

// `delay` times 0.8 + 0.4 * r / (2^32 - 1).
[[nodiscard]] Duration jittered(Duration delay, std::uint32_t r);

// A fresh number from the operating system's secure random source.
[[nodiscard]] std::uint32_t secure_random_u32();

} // namespace server::relay_client
