#include "server/security/detail/files.h"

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

} // namespace server::security::detail
