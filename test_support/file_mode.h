// The permission bits of a file or folder, for tests that check who may read what.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace test_support {

// The mode's permission bits (07777) of `path` itself, never of a link's target; 0 when it
// cannot be looked at.
inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 07777U;
}

} // namespace test_support
