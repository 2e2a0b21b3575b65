/*
 * Closes the old descriptor before taking over another, with -1 marking an owner that holds none.
 */
#include "util/unique_fd.h"

#include <unistd.h>

namespace util {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor it should keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

} // namespace util
