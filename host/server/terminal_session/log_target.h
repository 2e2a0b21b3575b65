// The log target this module's files write under.
#pragma once

#include <string_view>

namespace server::terminal_session {

inline constexpr std::string_view kTarget = "server::terminal_session";

} // namespace server::terminal_session
