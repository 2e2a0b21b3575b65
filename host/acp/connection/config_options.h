// Rules of session options that need no agent: whether a select option offers a value, how the
// option list reads after a value was set, what a session keeps of the lists an agent offers, and
// how a failed restore (resume/load) is reported.
//
//   if (!config_select_contains_value(select.options, "fast")) return Unsupported;
//   auto list = session_config_options_after_set(known, returned, "model", "fast");
//   info.config_options = bounded_config_options(std::move(update.config_options));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/error.h"
#include "acp/protocol/schema.h"

namespace acp::connection {

// True when some option (of the plain list, or of any group) has exactly this value id.
[[nodiscard]] bool config_select_contains_value(const protocol::SessionConfigSelectOptions& options,
                                                std::string_view value_id);

// The option list after `option_id` was set to `value_id`, given what we knew and what the agent
// answered: nothing returned keeps what we knew; a list at least as long replaces it; a shorter
// one is merged in by id (new ids appended). The chosen value is then applied to the first
// select option with that id.
[[nodiscard]] std::vector<protocol::SessionConfigOption>
session_config_options_after_set(const std::vector<protocol::SessionConfigOption>& known,
                                 const std::vector<protocol::SessionConfigOption>& returned,
                                 std::string_view option_id, std::string_view value_id);

// What a session keeps of an agent's lists, by the bounds of acp/session/bounds.h: the first
// options, choices, modes and commands up to their counts, without the elements whose identifier
// is too long, with names and descriptions cut.
[[nodiscard]] std::vector<protocol::SessionConfigOption>
bounded_config_options(std::vector<protocol::SessionConfigOption> options);
[[nodiscard]] std::optional<protocol::SessionModeState>
bounded_modes(std::optional<protocol::SessionModeState> modes);
[[nodiscard]] std::vector<protocol::AvailableCommand>
bounded_commands(std::vector<protocol::AvailableCommand> commands);

// An agent's "Resource not found" (-32002) answer to resume or load means the session is gone:
// SessionNotFound with the session id, caused by the agent's own error. Any other error stays a
// protocol error.
[[nodiscard]] error::AcpError map_restore_protocol_error(const std::string& session_id,
                                                         protocol::RpcError error);

} // namespace acp::connection
