// File helpers the security files need beyond util/files.h.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "server/security/error.h"

namespace server::security::detail {

// Takes group and other access away from an existing file or folder of ours (see
// server::make_private), never through a link: one that is a link, or not ours, is left as it
// is with a warning.
[[nodiscard]] std::expected<void, SecurityError> keep_private(const std::filesystem::path& path);

} // namespace server::security::detail
