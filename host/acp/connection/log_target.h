// The log target this module's files write under.
#pragma once

#include <string_view>

namespace acp::connection {

inline constexpr std::string_view kTarget = "acp::connection";

} // namespace acp::connection
