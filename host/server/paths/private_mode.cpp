#include "server/paths/private_mode.h"

#include "util/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace server {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// O_NONBLOCK: opening a FIFO must not wait for a writer before it is found not to be a file.
constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

} // namespace

std::expected<PrivateMode, std::error_code> make_private(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | kFlags);
  if (fd < 0 && errno == EACCES) {
    // Our own file without read permission can still be opened for writing.
    fd = ::open(path.c_str(), O_WRONLY | kFlags);
  }
  if (fd < 0) {
    switch (errno) {
    case ENOENT:
      return PrivateMode::Missing;
    case ELOOP:
      return PrivateMode::Link;
    case ENXIO: // a socket, or a FIFO without a reader
      return PrivateMode::NotPlain;
    default:
      return std::unexpected(last_error());
    }
  }
  const util::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(last_error());
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return PrivateMode::NotPlain;
  }
  if (st.st_uid != ::geteuid()) {
    return PrivateMode::NotOurs;
  }
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) != 0 && ::fchmod(fd, mode & ~mode_t{077}) != 0) {
    return std::unexpected(last_error());
  }
  return PrivateMode::Private;
}

std::string_view describe(PrivateMode outcome) {
  switch (outcome) {
  case PrivateMode::Private:
    return "private";
  case PrivateMode::Missing:
    return "it does not exist";
  case PrivateMode::Link:
    return "it is a symbolic link, which is never followed";
  case PrivateMode::NotOurs:
    return "it belongs to another user";
  case PrivateMode::NotPlain:
    return "it is neither a regular file nor a folder";
  }
  return "unknown";
}

} // namespace server
