// The log target this module's files write under.
#pragma once

#include <string_view>

namespace server::proto {

inline constexpr std::string_view kTarget = "server::proto";

} // namespace server::proto
