// The WebSocket transport under the relay client, kept behind this small interface so that the
// one translation unit holding the WebSocket and TLS library is compiled once and nothing else
// pulls it in.
//
//   auto ws = co_await open_websocket(url, Clock::now() + 30s, kMaxControlMessage);
//   co_await (*ws)->send_binary(bytes);
//   auto frame = co_await (*ws)->read();   // Binary, Text or Close; nullopt at end of stream
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "rt/task.h"
#include "server/relay_client/config.h"
#include "server/relay_client/error.h"

namespace server::relay_client {

struct WsFrame {
  enum class Kind { Binary, Text, Close };
  Kind kind = Kind::Binary;
  std::string payload; // Close: the reason
  std::uint16_t close_code = 0;
};

// Readable form for error texts: Text("hi"), Close(1000, "bye").
[[nodiscard]] std::string frame_text(const WsFrame& frame);

// One client WebSocket, used by one task at a time. Pings are answered by the transport itself.
class WebSocket {
public:
  virtual ~WebSocket() = default;

  // Closes the connection at `deadline`, whatever is pending then; pending and later operations
  // fail with a TimedOut error. A non-zero `grace` moves the deadline to now + grace whenever a
  // frame arrives, pings and pongs included. Clock::time_point::max(): no deadline.
  virtual void set_deadline(Clock::time_point deadline, Duration grace = Duration::zero()) = 0;

  // The next data or close frame; nullopt when the stream ended without a close frame.
  virtual rt::Task<std::expected<std::optional<WsFrame>, RelayError>> read() = 0;

  virtual rt::Task<std::expected<void, RelayError>> send_binary(std::string bytes) = 0;

  // Sends a close frame and waits for the peer's answer (bounded by the deadline).
  virtual rt::Task<void> close() = 0;
};

// TCP connect, TLS for wss (peer verified against the system's roots and the URL's host name) and
// the WebSocket upgrade, all before `deadline`. The deadline stays set on the result.
[[nodiscard]] rt::Task<std::expected<std::shared_ptr<WebSocket>, RelayError>>
open_websocket(std::string url, Clock::time_point deadline, std::size_t max_message);

// One tunnelled connection: a WebSocket to `{base_url}/v1/accept/{conn_id}` bridged to
// 127.0.0.1:`port`, both directions at once, until either side ends. Logs one debug line when
// it cannot open both ends, nothing otherwise.
rt::Task<void> data_connection(std::string base_url, std::string conn_id, std::uint16_t port,
                               Options options);

} // namespace server::relay_client
