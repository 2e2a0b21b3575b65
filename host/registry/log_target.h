// The log target this module's files write under.
#pragma once

#include <string_view>

namespace registry::install {

inline constexpr std::string_view kTarget = "registry::install";

} // namespace registry::install
