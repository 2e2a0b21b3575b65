#include "server/security/detail/files.h"

#include "log/log.h"
#include "server/paths/private_mode.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server::security::detail {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

} // namespace

std::expected<void, std::error_code> set_owner_only(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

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
