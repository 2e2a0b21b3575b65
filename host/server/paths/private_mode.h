// Taking away group and other access from the server's own files and folders that already exist
// with looser modes (new ones are made private from the start). A link is never followed: one
// placed where a file belongs is reported and left alone, and so is anything another user owns.
//
//   auto r = server::make_private(data_dir / "varo.db");
//   if (r && *r != server::PrivateMode::Private) LOG_WARN(..., server::describe(*r));
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace server {

enum class PrivateMode {
  Private,  // owner-only now: tightened, or it already was
  Missing,  // nothing there
  Link,     // a symbolic link: left alone, never followed
  NotOurs,  // owned by another user: left alone
  NotPlain, // neither a regular file nor a folder (a FIFO, a socket, a device): left alone
};

// Clears the group and other permission bits of `path` when it is our own regular file or
// folder, through a descriptor opened without following a link (open O_NOFOLLOW, fchmod).
// Fails only when it could not look at or change what is there.
[[nodiscard]] std::expected<PrivateMode, std::error_code>
make_private(const std::filesystem::path& path);

// Why an outcome other than Private left the mode as it was, for a warning.
[[nodiscard]] std::string_view describe(PrivateMode outcome);

} // namespace server
