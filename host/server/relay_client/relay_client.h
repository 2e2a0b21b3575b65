// The relay client: lets a phone outside the local network reach this server through a relay
// service while TLS stays end to end. The host keeps a control WebSocket to the relay, proves
// its identity with its Ed25519 relay key, and for every IncomingConn opens one more WebSocket
// that it bridges byte for byte to its own gRPC port on the loopback address.
//
//   // at start-up, after the listener is bound; VARO_RELAY_URL unset: nothing runs
//   std::optional<RelayPairInfo> relay = server::relay_client::maybe_start(ex, port);
//
// Every failure is logged and contained: a relay that misbehaves costs one attempt and a
// back-off sleep (1 s doubling to 60 s, with jitter), never the server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "rt/task.h"
#include "server/relay_client/config.h"
#include "server/relay_client/error.h"
#include "server/relay_client/identity.h"
#include "server/relay_client/relay_pair_info.h"
#include "server/relay_client/websocket.h"
#include "varo/relay/v1/relay.pb.h"

namespace server::relay_client {

// Counts the data connections alive at once, across the control connections of one loop.
class DataConnectionLimit : public std::enable_shared_from_this<DataConnectionLimit> {
public:
  // Releases its place when destroyed.
  class Permit {
  public:
    explicit Permit(std::shared_ptr<DataConnectionLimit> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit() {
      if (owner_)
        owner_->in_use_.fetch_sub(1);
    }

  private:
    std::shared_ptr<DataConnectionLimit> owner_;
  };

  explicit DataConnectionLimit(std::size_t max) : max_(max) {}

  [[nodiscard]] std::optional<Permit> try_acquire();
  [[nodiscard]] std::size_t in_use() const { return in_use_.load(); }
  [[nodiscard]] std::size_t max() const { return max_; }

private:
  std::size_t max_;
  std::atomic<std::size_t> in_use_{0};
};

// Reads VARO_RELAY_URL, loads or creates `relay_key` in the data folder and starts the control
// loop on `ex`. None, with one warning, when the URL is not ws:// or wss:// or the key cannot be
// loaded or created; none, silently, when no URL is set.
[[nodiscard]] std::optional<RelayPairInfo> maybe_start(const rt::Executor& ex, std::uint16_t port,
                                                       Options options = {});

// Logs the start and runs control_loop on `ex` in the background (its handle is dropped).
RelayPairInfo spawn_with_key(const rt::Executor& ex, std::string base_url, std::uint16_t port,
                             SigningKey key, Options options = {});

// Reconnects for the server's life; ends only when cancelled.
rt::Task<void> control_loop(std::string base_url, std::uint16_t port, SigningKey key,
                            Options options);

// One control connection: handshake, then frames until the relay closes, fails or goes silent.
// Each valid IncomingConn within `limit` starts data_connection as a task of its own.
rt::Task<std::expected<void, RelayError>>
control_connection(std::string base_url, std::uint16_t port, SigningKey key, Options options,
                   std::shared_ptr<DataConnectionLimit> limit);

// The next control message during the handshake; pings and pongs are skipped.
rt::Task<std::expected<varo::relay::v1::ControlMessage, RelayError>>
expect_control(std::shared_ptr<WebSocket> ws);

// The control message one frame read during the handshake carries: a binary frame holding a
// strictly decoded message with its kind set, anything else a protocol error.
[[nodiscard]] std::expected<varo::relay::v1::ControlMessage, RelayError>
read_handshake_frame(const WsFrame& frame);

} // namespace server::relay_client
