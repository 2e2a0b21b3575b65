#include "server/paths/paths.h"

#include "util/env.h"
#include "util/files.h"

#include <cstdlib>

namespace server {
namespace {

// Raw bytes on purpose: a path need not be valid UTF-8.
const char* nonempty_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

} // namespace

std::filesystem::path varo_dir() {
  if (const char* home = nonempty_env("VARO_HOME")) {
    return home;
  }
  const auto home = util::home_dir().value_or(".");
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
