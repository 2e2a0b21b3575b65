// The engine's one way to a live agent connection.
#include <fmt/format.h>

#include "log/log.h"
#include "server/error/quote.h"
#include "server/session/detail.h"

namespace server::session {

namespace {
// The id that takes the demo branch below when the demo is enabled; otherwise it is looked up in
// the registry like any other id.
constexpr std::string_view kDemoAgentId = "varo-demo-agent";
}

// Returns success at once for an agent that already has a live connection, so callers can await
// this before each use. Otherwise it gets a resolver, from the demo agent or from the registry
// entry, and hands it to `connections_`. Only an id the registry does not hold gives not_found; a
// failed preparation or connection gives an internal error.
Reply<void> SessionServer::ensure_connected(std::string agent_id) const {
  if (connections_->live_connection(agent_id))
    co_return std::expected<void, ServerError>{};
  LOG_INFO(kTarget, "agent not connected, auto-installing",
           {{"agent_id", logging::display(agent_id)}});

  if (options_->demo_enabled() && agent_id == kDemoAgentId) {
    auto demo = options_->demo_agent();
    if (!demo) {
      LOG_ERROR(kTarget, "failed to prepare demo agent",
                {{"agent_id", logging::display(agent_id)}, {"error", demo.error()}});
      co_return std::unexpected(ServerError::internal(fmt::format(
          "failed to prepare demo agent `{}`: {}", quote_part(agent_id), demo.error())));
    }
    // The resolver owns the prepared agent and hands out a copy, so it does not depend on `demo`.
    // The coroutine reads `agent` through the lambda object, which therefore has to outlive the
    // task it returns.
    acp::manager::Resolver resolver = [agent = std::move(*demo)]()
        -> rt::Task<std::expected<registry::install::InstalledAgent, acp::error::AcpError>> {
      co_return agent;
    };
    auto connected = co_await connections_->ensure_connected(agent_id, std::move(resolver));
    if (!connected) {
      auto text = connected.error().to_string();
      LOG_ERROR(kTarget, "failed to connect to demo agent",
                {{"agent_id", logging::display(agent_id)}, {"error", text}});
      co_return std::unexpected(ServerError::internal(
          fmt::format("failed to connect to demo agent `{}`: {}", quote_part(agent_id), text)));
    }
    LOG_INFO(kTarget, "demo agent connected", {{"agent_id", logging::display(agent_id)}});
    co_return std::expected<void, ServerError>{};
  }

  // The entry is copied out so that the index can be let go at the end of the block. Connecting
  // may take long and must not hold on to the registry meanwhile.
  std::optional<registry::Agent> entry;
  {
    auto index = co_await registry_->read();
    if (const auto* found = index->find_agent(agent_id)) {
      entry = *found;
    } else {
      LOG_WARN(kTarget, "agent not found in registry",
               {{"agent_id", logging::display(agent_id)},
                {"registry_version", index->version},
                {"registry_agents", index->agents.size()}});
    }
  }
  if (!entry)
    co_return std::unexpected(ServerError::not_found(
        fmt::format("agent `{}` not found in registry", quote_part(agent_id))));

  auto resolver = options_->resolver(*entry);
  auto connected = co_await connections_->ensure_connected(agent_id, std::move(resolver));
  if (!connected) {
    auto text = connected.error().to_string();
    LOG_ERROR(kTarget, "failed to connect to agent",
              {{"agent_id", logging::display(agent_id)}, {"error", text}});
    co_return std::unexpected(ServerError::internal(
        fmt::format("failed to connect to agent `{}`: {}", quote_part(agent_id), text)));
  }
  LOG_INFO(kTarget, "agent connected", {{"agent_id", logging::display(agent_id)}});
  co_return std::expected<void, ServerError>{};
}

} // namespace server::session
