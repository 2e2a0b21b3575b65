// The error of every fallible operation of the agent protocol client: one of nine kinds with a
// fixed display text, and the display texts of the failures beneath it.
//
//   AcpError::timeout("agent initialize").to_string()  // "agent request timed out: agent
//   initialize" AcpError::protocol(rpc_error)                      // "ACP protocol error: <the
//   library's text>" AcpError::connection_failed("failed to establish
//   connection").caused_by(rpc_error) util::chain_of(e).report()   // "connection failed:
//   ...\n\nCaused by:\n    Internal error: ..."
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "acp/protocol/json_rpc.h"

namespace acp::error {

namespace detail {
template <class K, class V> inline constexpr bool is_alternative_v = false;
template <class K, class... Ts>
inline constexpr bool is_alternative_v<K, std::variant<Ts...>> = (std::same_as<K, Ts> || ...);
} // namespace detail

class AcpError {
public:
  // The nine kinds, in their fixed order.
  struct NotConnected {
    std::string agent_id;
    bool operator==(const NotConnected&) const = default;
  };
  struct SessionNotFound {
    std::string session_id;
    bool operator==(const SessionNotFound&) const = default;
  };
  struct ConnectionFailed {
    std::string message;
    bool operator==(const ConnectionFailed&) const = default;
  };
  struct Unsupported {
    std::string_view capability; // always a literal naming the ACP method or capability
    bool operator==(const Unsupported&) const = default;
  };
  struct ProcessExited {
    std::string message;
    bool operator==(const ProcessExited&) const = default;
  };
  struct Timeout {
    std::string_view what; // always a literal
    bool operator==(const Timeout&) const = default;
  };
  struct Protocol {
    protocol::RpcError error;
    bool operator==(const Protocol&) const = default;
  };
  struct PromptCancelled {
    bool operator==(const PromptCancelled&) const = default;
  };
  struct SessionChannelClosed {
    bool operator==(const SessionChannelClosed&) const = default;
  };
  using Kind =
      std::variant<NotConnected, SessionNotFound, ConnectionFailed, Unsupported, ProcessExited,
                   Timeout, Protocol, PromptCancelled, SessionChannelClosed>;

  AcpError(Kind kind) : kind_(std::move(kind)) {}
  // Asks only whether K is one of the kinds: asking whether a Kind can be made from a K makes
  // clang check this constraint again when K is an AcpError or an expected holding one.
  template <class K>
  requires detail::is_alternative_v<K, Kind> AcpError(K kind)
      : kind_(std::in_place_type<K>, std::move(kind)) {}
  // A library error always converts into the protocol kind.
  AcpError(protocol::RpcError e) : kind_(Protocol{std::move(e)}) {}

  static AcpError not_connected(std::string agent_id) { return NotConnected{std::move(agent_id)}; }
  static AcpError session_not_found(std::string id) { return SessionNotFound{std::move(id)}; }
  static AcpError connection_failed(std::string m) { return ConnectionFailed{std::move(m)}; }
  static AcpError unsupported(std::string_view capability) { return Unsupported{capability}; }
  static AcpError process_exited(std::string m) { return ProcessExited{std::move(m)}; }
  static AcpError timeout(std::string_view what) { return Timeout{what}; }
  static AcpError protocol(protocol::RpcError e) { return Protocol{std::move(e)}; }
  static AcpError prompt_cancelled() { return PromptCancelled{}; }
  static AcpError session_channel_closed() { return SessionChannelClosed{}; }

  [[nodiscard]] const Kind& kind() const { return kind_; }
  template <class K> [[nodiscard]] bool is() const { return std::holds_alternative<K>(kind_); }
  template <class K> [[nodiscard]] const K* get() const { return std::get_if<K>(&kind_); }

  // The fixed display text of this error alone; its causes are not part of it.
  [[nodiscard]] std::string to_string() const;
  // The display texts of the failures beneath this one, outermost first.
  [[nodiscard]] const std::vector<std::string>& causes() const { return causes_; }

  // This error with `cause` (and the causes beneath it) as what led to it.
  [[nodiscard]] AcpError caused_by(const AcpError& cause) &&;
  [[nodiscard]] AcpError caused_by(const protocol::RpcError& cause) &&;

  bool operator==(const AcpError&) const = default;

private:
  Kind kind_;
  std::vector<std::string> causes_;
};

template <class T> using AcpResult = std::expected<T, AcpError>;

} // namespace acp::error
