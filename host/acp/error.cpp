#include "acp/error.h"

#include <fmt/format.h>

namespace acp::error {

std::string AcpError::to_string() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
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

} // namespace acp::error
