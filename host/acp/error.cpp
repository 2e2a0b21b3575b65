/*
 * Turns error kinds into their display text and flattens chained errors into a list of such texts,
 * so a cause is kept as words and not as an object.
 */
#include "acp/error.h"

#include <fmt/format.h>

#include "util/error.h"

namespace acp::error {

static_assert(util::Error<AcpError>);

std::string AcpError::to_string() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        // Branches are chosen at compile time, so the last else covers SessionChannelClosed; a new
        // kind needs its own branch above it or it would take that text.
        if constexpr (std::is_same_v<K, NotConnected>)
          return fmt::format("agent not connected: {}", k.agent_id);
        else if constexpr (std::is_same_v<K, SessionNotFound>)
          return fmt::format("session not found: {}", k.session_id);
        else if constexpr (std::is_same_v<K, ConnectionFailed>)
          return fmt::format("connection failed: {}", k.message);
        else if constexpr (std::is_same_v<K, Unsupported>)
          return fmt::format("agent does not support capability: {}", k.capability);
        else if constexpr (std::is_same_v<K, ProcessExited>)
          return fmt::format("agent process exited: {}", k.message);
        else if constexpr (std::is_same_v<K, Timeout>)
          return fmt::format("agent request timed out: {}", k.what);
        else if constexpr (std::is_same_v<K, Protocol>)
          return fmt::format("ACP protocol error: {}", k.error.to_string());
        else if constexpr (std::is_same_v<K, PromptCancelled>)
          return "prompt cancelled";
        else
          return "session channel closed";
      },
      kind_);
}

AcpError AcpError::caused_by(const AcpError& cause) && {
  // The cause's own text goes in before its causes to keep the list outermost first: a cause B
  // with causes [C] adds B, then C.
  causes_.push_back(cause.to_string());
  causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
  return std::move(*this);
}

AcpError AcpError::caused_by(const protocol::RpcError& cause) && {
  causes_.push_back(cause.to_string());
  return std::move(*this);
}

} // namespace acp::error
