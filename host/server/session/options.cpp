// Modes, configuration options, new-session defaults and authentication methods.
#include <map>

#include <fmt/format.h>

#include "log/log.h"
#include "server/convert/proto.h"
#include "server/convert/stored.h"
#include "server/error/quote.h"
#include "server/session/detail.h"

namespace server::session {

// The first option with a matching id decides the answer. If it is not a select the result is
// empty and the search does not go on, so an empty result means either an unknown id or an option
// of another kind.
std::optional<std::string>
find_select_config_current_value(const std::vector<acp::protocol::SessionConfigOption>& options,
                                 std::string_view config_id) {
  for (const auto& option : options) {
    if (option.id != config_id)
      continue;
    if (const auto* select = std::get_if<acp::protocol::SessionConfigSelect>(&option.kind))
      return select->current_value;
    return std::nullopt;
  }
  return std::nullopt;
}

// Puts a serialization failure into the server's own error type, so callers can return it as it
// is.
std::expected<std::string, ServerError>
serialize_session_config_options(const std::vector<acp::protocol::SessionConfigOption>& options) {
  auto text = convert::serialize_config_options_for_storage(options);
  if (!text)
    return std::unexpected(ServerError::internal("failed to serialize session config options: " +
                                                 text.error().to_string()));
  return std::move(*text);
}

// Checks the request, sends the mode through the session's connection, then answers with the modes
// the live session holds afterwards and not with an echo of the requested id.
Reply<pb::SetModeResponse> SessionServer::set_mode(pb::SetModeRequest request) const {
  const auto& id = request.session_id();
  if (id.empty())
    co_return std::unexpected(ServerError::invalid_argument("session_id is required"));
  if (request.mode_id().empty())
    co_return std::unexpected(ServerError::invalid_argument("mode_id is required"));
  acp::manager::ConnectionPtr connection;
  {
    // Only the connection is needed; the session handle is let go at once.
    auto entry = co_await connections_->session_entry(id);
    if (!entry)
      co_return std::unexpected(ServerError::failed_precondition(
          "failed to set mode: " + quote_part(entry.error().to_string())));
    connection = std::move(entry->first);
  }
  auto set = co_await connection->set_mode(id, request.mode_id());
  if (!set)
    co_return std::unexpected(ServerError::failed_precondition(
        "failed to set mode: " + quote_part(set.error().to_string())));
  // Looked up anew because the session may have gone away while the agent was handling the change.
  // The call then ends in not found although the agent accepted the mode.
  auto live = co_await connections_->get_session(id);
  if (!live)
    co_return std::unexpected(
        ServerError::not_found("session `" + quote_part(id) + "` not found or not connected"));
  pb::SetModeResponse reply;
  // A session without mode information still gives a successful reply, with modes left unset.
  if (auto modes = live->info().modes)
    *reply.mutable_modes() = convert::session_mode_state_to_proto(*modes);
  co_return reply;
}

// Changes the option on the agent first and saves the value as the user's default for that agent
// second, so a value the agent refused is not stored.
Reply<pb::SetConfigOptionResponse>
SessionServer::set_config_option(pb::SetConfigOptionRequest request) const {
  const auto& id = request.session_id();
  if (id.empty())
    co_return std::unexpected(ServerError::invalid_argument("session_id is required"));
  auto options = co_await connections_->set_config_option(id, request.config_id(), request.value());
  if (!options)
    co_return std::unexpected(ServerError::internal("failed to set config option: " +
                                                    quote_part(options.error().to_string())));
  // The live session supplies the agent id under which the default is stored. If it has gone by
  // now the default is not saved, but the request still succeeds.
  if (auto live = co_await connections_->get_session(id)) {
    auto agent_id = live->agent_id();
    auto save_user_default = [agent_id, config_id = request.config_id(),
                              value = request.value()](db::SyncDb& s) {
      return s.set_agent_user_default(agent_id, config_id, value);
    };
    auto stored = co_await db_.run(std::move(save_user_default));
    // A failed save is logged and not returned: the agent already uses the new value, and an error
    // would tell the client that the change did not happen.
    if (!stored)
      LOG_WARN(kTarget, "failed to persist agent user default",
               {{"agent_id", logging::display(agent_id)},
                {"config_id", logging::outside(request.config_id())},
                {"error", stored.error().to_string()}});
  }
  pb::SetConfigOptionResponse reply;
  // Sends back every option the call returned and not just the one that was set, so the client can
  // replace its whole list.
  for (const auto& option : *options)
    *reply.add_config_options() = convert::session_config_option_to_proto(option);
  co_return reply;
}

// Builds the defaults from the database without connecting to the agent: cached options come
// first, then the user's saved values are laid over them, then the commands cached for the
// workspace are added. A failed read of any of these fails the request, while an absent entry just
// leaves its part of the reply empty.
Reply<pb::GetNewSessionDefaultsResponse>
SessionServer::get_new_session_defaults(pb::GetNewSessionDefaultsRequest request) const {
  const auto& agent_id = request.agent_id();
  if (agent_id.empty())
    co_return std::unexpected(ServerError::invalid_argument("agent_id is required"));
  pb::GetNewSessionDefaultsResponse reply;

  auto read_option_cache = [agent_id](db::SyncDb& s) { return s.get_agent_option_cache(agent_id); };
  auto cache = co_await db_.run(std::move(read_option_cache));
  if (!cache)
    co_return std::unexpected(ServerError::internal(cache.error()));
  std::vector<convert::StoredConfigOption> options;
  // With no cache entry, options stays empty, and the saved defaults below then have nothing to
  // apply to.
  if (*cache) {
    options = convert::stored_session_config_options((*cache)->config_options_json);
    if (auto modes = convert::stored_modes_to_proto((*cache)->modes_json))
      *reply.mutable_modes() = std::move(*modes);
    if (auto at = convert::stored_time_to_proto((*cache)->updated_at))
      *reply.mutable_options_updated_at() = *at;
  }

  auto read_user_defaults = [agent_id](db::SyncDb& s) {
    return s.get_agent_user_defaults(agent_id);
  };
  auto defaults = co_await db_.run(std::move(read_user_defaults));
  if (!defaults)
    co_return std::unexpected(ServerError::internal(defaults.error()));
  // Keyed by option id, so each cached option finds its saved value with one lookup. Saved values
  // for options the cache does not list are ignored.
  std::map<std::string, std::string> chosen(defaults->begin(), defaults->end());
  for (auto& option : options) {
    auto it = chosen.find(option.id);
    if (it == chosen.end())
      continue;
    // A saved value counts only while the option still offers it. With "fast" saved and the
    // choices "slow" and "deep" in the cache, nothing matches and the cached current value stays;
    // with "deep" saved, it becomes the current value.
    for (const auto& choice : option.options) {
      if (choice.value == it->second) {
        option.current_value = it->second;
        break;
      }
    }
  }

  // Commands are cached for a pair of agent and workspace, so without a path there is nothing to
  // look up and the list stays empty.
  if (!request.workspace_path().empty()) {
    auto read_command_cache = [agent_id, ws = request.workspace_path()](db::SyncDb& s) {
      return s.get_workspace_command_cache(agent_id, ws);
    };
    auto commands = co_await db_.run(std::move(read_command_cache));
    if (!commands)
      co_return std::unexpected(ServerError::internal(commands.error()));
    if (*commands)
      for (auto& command : convert::stored_commands_to_proto(**commands))
        *reply.add_available_commands() = std::move(command);
  }
  // Converted last, so that the reply carries the values the user's defaults have just changed.
  for (const auto& option : options)
    *reply.add_config_options() = convert::stored_config_option_to_proto(option);
  co_return reply;
}

// The methods are read from the agent's live connection and not from the database, so asking for
// them may first have to connect the agent.
Reply<pb::ListAuthMethodsResponse>
SessionServer::list_auth_methods(pb::ListAuthMethodsRequest request) const {
  const auto& agent_id = request.agent_id();
  if (agent_id.empty())
    co_return std::unexpected(ServerError::invalid_argument("agent_id is required"));
  auto connected = co_await ensure_connected(agent_id);
  if (!connected)
    co_return std::unexpected(connected.error());
  // Fetched separately after connecting, since ensure_connected hands back no connection. If the
  // connection has dropped in between, this gives an error instead of a null connection.
  auto connection = acp::manager::ConnectionManager::require_connection(
      connections_->live_connection(agent_id), agent_id);
  if (!connection)
    co_return std::unexpected(
        ServerError::internal("failed to list auth methods: " + connection.error().to_string()));
  pb::ListAuthMethodsResponse reply;
  for (const auto& method : (*connection)->auth_methods)
    *reply.add_auth_methods() = convert::auth_method_to_proto(method);
  co_return reply;
}

} // namespace server::session
