// A home of its own for a desktop client started by a test or a benchmark: preferences, the
// credentials file and the link socket stay in it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace client::desktop::test {

inline void useClientHome(const std::filesystem::path& home) {
  const auto runtime = home / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // No keyring on this bus: the client keeps its credentials in its own private file.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
}

} // namespace client::desktop::test
