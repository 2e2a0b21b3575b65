// The log target this module's files write under.
#pragma once

#include <string_view>

namespace server::security {

inline constexpr std::string_view kTarget = "server::security";

} // namespace server::security
