// What this module's log lines share: their target and the text of a system error.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace server::startup {

inline constexpr std::string_view kTarget = "server";

inline std::string errno_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

} // namespace server::startup
