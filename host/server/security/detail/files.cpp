/*
 * Passes an I/O failure on to the caller, but treats a path that was left alone as success with a
 * warning, and a missing one as silent success.
 */
#include "server/security/detail/files.h"

#include "log/log.h"
#include "server/paths/private_mode.h"

namespace server::security::detail {

std::expected<void, SecurityError> keep_private(const std::filesystem::path& path) {
  auto made = make_private(path);
  if (!made) {
    return std::unexpected(SecurityError::io(made.error()));
  }
  if (*made != PrivateMode::Private && *made != PrivateMode::Missing) {
    LOG_WARN("server::security", "left the mode of a security file as it is",
             {{"path", logging::display(path)}, {"reason", describe(*made)}});
  }
  return {};
}

} // namespace server::security::detail
