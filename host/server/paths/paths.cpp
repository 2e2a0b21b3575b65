#include "server/paths/paths.h"

#include "util/files.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace server {
namespace {

// Raw bytes on purpose: a path need not be valid UTF-8.
const char* nonempty_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::filesystem::path home_dir() {
  if (const char* home = nonempty_env("HOME")) {
    return home;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return result->pw_dir;
  }
  return ".";
}

} // namespace

std::filesystem::path varo_dir() {
  if (const char* home = nonempty_env("VARO_HOME")) {
    return home;
  }
  const auto home = home_dir();
  // "." joined with ".varo" stays the plain relative path ".varo".
  return home == "." ? std::filesystem::path(".varo") : home / ".varo";
}

std::filesystem::path default_db_path() {
  return varo_dir() / "varo.db";
}

std::filesystem::path server_status_path() {
  return varo_dir() / "server.json";
}

std::filesystem::path registry_cache_path() {
  return varo_dir() / "registry" / "registry.json";
}

std::expected<std::filesystem::path, std::error_code> chats_dir() {
  const auto dir = varo_dir() / "chats";
  if (auto made = util::create_private_dirs(dir); !made) {
    return std::unexpected(made.error());
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return canonical;
}

} // namespace server
