// File helpers the security files need beyond util/files.h.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace server::security::detail {

// Temporary file in the same folder, fsync, rename over `path`: a crash leaves either the old
// file or the new one. The new file gets the default mode (0666 before the umask); secrets go
// through util::write_private_file_atomic instead.
[[nodiscard]] std::expected<void, std::error_code>
write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// chmod 0600.
[[nodiscard]] std::expected<void, std::error_code>
set_owner_only(const std::filesystem::path& path);

} // namespace server::security::detail
