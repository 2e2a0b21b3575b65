// Private files and folders: secrets and transcripts are never readable by other local users,
// not even for a moment, and a crash never leaves a half-written file in place.
//
//   if (auto r = util::write_private_file_atomic(dir / "pairing.json", json); !r) { ... r.error()
//   ... }
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace util {

// Who may read a file written by write_file_atomic.
enum class FileAccess {
  OwnerOnly, // mode 0600 from creation: not even a moment in which others can read it
  Default,   // mode 0666 before the process's umask
};

// Writes `contents` to a temporary file in the same folder, syncs it, renames it over `path` and
// syncs the folder. On failure `path` is untouched and no temporary file is left behind.
[[nodiscard]] std::expected<void, std::error_code>
write_file_atomic(const std::filesystem::path& path, std::string_view contents, FileAccess access);

// write_file_atomic for secrets and transcripts: FileAccess::OwnerOnly.
[[nodiscard]] std::expected<void, std::error_code>
write_private_file_atomic(const std::filesystem::path& path, std::string_view contents);

// Creates `path` and any missing parents with mode 0700 (before the umask); folders that already
// exist are left as they are.
[[nodiscard]] std::expected<void, std::error_code>
create_private_dirs(const std::filesystem::path& path);

[[nodiscard]] std::expected<std::string, std::error_code>
read_file(const std::filesystem::path& path);

// Writes all of `data` to `fd`, continuing after short writes and interrupted calls.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view data);

} // namespace util
