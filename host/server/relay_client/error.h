// The relay client's error: what ended a key load, a control connection or a data connection.
// Nothing outside the relay client sees one; they end up as log fields.
//
//   RelayError::protocol("expected ready, got HostReady(HostReady)").to_string()
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace server::relay_client {

class RelayError {
public:
  enum class Kind {
    Config,   // the relay URL cannot be used
    Key,      // the relay key cannot be loaded or created
    Io,       // a socket, TLS or WebSocket operation failed
    Protocol, // the relay sent something out of order or undecodable
    TimedOut, // the relay did not finish a step in time
  };

  static RelayError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static RelayError key(std::string text) { return {Kind::Key, std::move(text)}; }
  static RelayError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static RelayError timed_out(std::string text) { return {Kind::TimedOut, std::move(text)}; }
  // "{what}: {detail}", the detail being the failed operation's own message.
  static RelayError io(const std::string& what, const std::string& detail) {
    return {Kind::Io, what + ": " + detail};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& to_string() const { return text_; }
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }

private:
  RelayError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

} // namespace server::relay_client
