// A relay for the tests, on loopback: accepts the host's control WebSocket at /v1/host and
// data WebSockets at /v1/accept/{conn_id}, each data connection bridged to a "phone" socket the
// test holds. With auto_handshake it answers HostHello with a Challenge, verifies HostAuth
// against the hello's public key and the signing label, and sends HostReady; without, the test
// plays the relay's part frame by frame.
//
//   TestRelay relay;                                  // ws://127.0.0.1:{port}
//   ... start the host against relay.base_url() ...
//   relay.wait_ready(1);
//   relay.host(0)->send_incoming("c1");
//   server::relay_client::test::Peer phone = *relay.phone("c1");
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sockets.h"

namespace server::relay_client::test {

// A frame the relay received from the host.
struct Frame {
  enum class Kind { Binary, Text, Close, End };
  Kind kind = Kind::End;
  std::string payload;
};

struct RelayOptions {
  bool auto_handshake = true;
  std::string nonce = "relay-nonce";
};

// One control connection from the host.
class HostConn {
public:
  struct Impl;
  explicit HostConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next frame from the host, in arrival order; none when none came within the patience.
  std::optional<Frame> recv(std::chrono::milliseconds patience = 20s);

  void send_binary(std::string bytes);
  void send_text(std::string text);
  void send_incoming(const std::string& conn_id);
  void ping();
  // Close frame with this code and reason.
  void close(std::uint16_t code = 1000, std::string reason = {});
  // Drops the TCP connection without a close frame.
  void drop();

private:
  std::shared_ptr<Impl> impl_;
};

class TestRelay {
public:
  explicit TestRelay(RelayOptions options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  [[nodiscard]] std::string base_url() const;

  // The i-th control connection (0 first), waiting for it to arrive.
  std::shared_ptr<HostConn> host(std::size_t i, std::chrono::milliseconds patience = 20s);

  struct Hello {
    std::string host_id;
    std::string pubkey;
  };
  [[nodiscard]] std::vector<Hello> hellos() const;
  // Handshakes that ended with a verified HostAuth and HostReady sent.
  [[nodiscard]] std::size_t ready_count() const;
  [[nodiscard]] std::size_t auth_failures() const;
  bool wait_ready(std::size_t n, std::chrono::milliseconds patience = 20s) const;

  // Request targets in arrival order, control and data alike.
  [[nodiscard]] std::vector<std::string> targets() const;
  // conn_ids of accepted data connections in arrival order.
  [[nodiscard]] std::vector<std::string> accepted() const;
  // The phone's end of the data connection for `conn_id`, taken once.
  std::optional<Peer> phone(const std::string& conn_id, std::chrono::milliseconds patience = 20s);
  // Drops the data connection's TCP connection without a close frame.
  void drop_data(const std::string& conn_id);

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace server::relay_client::test
