/*
 * Builds the paths of the server's state by joining fixed names to one data folder. Only the chats
 * folder is touched on disk.
 */
#include "server/paths/paths.h"

#include "util/env.h"
#include "util/files.h"

namespace server {
std::filesystem::path varo_dir() {
  // Without a home folder the data folder is ".varo" in the working folder.
  return util::data_dir().value_or(".varo");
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
  // canonical needs an existing path, so it has to follow the creation. It resolves links and
  // makes a relative data folder absolute.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return canonical;
}

} // namespace server
