// Rules of session options that need no agent: whether a select option offers a value, how the
// option list reads after a value was set, and how a failed restore (resume/load) is reported.
//
//   if (!config_select_contains_value(select.options, "fast")) return Unsupported;
//   auto list = session_config_options_after_set(known, returned, "model", "fast");
#pragma once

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

// An agent's "Resource not found" (-32002) answer to resume or load means the session is gone:
// SessionNotFound with the session id, caused by the agent's own error. Any other error stays a
// protocol error.
[[nodiscard]] error::AcpError map_restore_protocol_error(const std::string& session_id,
                                                         protocol::RpcError error);

} // namespace acp::connection
