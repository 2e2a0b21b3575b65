// File helpers the security files need beyond util/files.h.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace server::security::detail {

// chmod 0600.
[[nodiscard]] std::expected<void, std::error_code>
set_owner_only(const std::filesystem::path& path);

} // namespace server::security::detail
