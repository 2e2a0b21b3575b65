// File helpers the security files need beyond util/files.h.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace server::security::detail {

enum class FileMode { Default, OwnerOnly };

// Temporary file in the same folder, fsync, rename over `path`: a crash leaves either the old
// file or the new one. Default mode is 0666 before the umask; OwnerOnly is 0600 from creation.
[[nodiscard]] std::expected<void, std::error_code>
write_file_atomic(const std::filesystem::path& path, std::string_view contents, FileMode mode);

// chmod 0600.
[[nodiscard]] std::expected<void, std::error_code>
set_owner_only(const std::filesystem::path& path);

} // namespace server::security::detail
