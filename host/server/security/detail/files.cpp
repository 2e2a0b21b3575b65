#include "server/security/detail/files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/encoding.h"
#include "util/files.h"
#include "util/ids.h"

namespace server::security::detail {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

} // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view contents) {
  auto tmp = path;
  tmp += ".tmp-" + util::hex_lower(util::random_bytes(6));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  if (auto written = util::write_all(fd, contents); !written) {
    return fail(written.error());
  }
  if (::fsync(fd) != 0) {
    return fail(last_error());
  }
  if (::close(fd) != 0) {
    const auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::error_code> set_owner_only(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

} // namespace server::security::detail
