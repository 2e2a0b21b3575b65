// Reading what a child process wrote, for tests.
#pragma once

#include <unistd.h>

#include <string>

namespace test_support {

// Everything readable from `fd` until its writer closes it. The descriptor stays open.
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

} // namespace test_support
