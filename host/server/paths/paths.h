// Where the server keeps its state: the per-user data folder and the named entries in it.
// Every function resolves the folder afresh from the environment; nothing is cached.
//
//   server::varo_dir()          // $VARO_HOME, else $HOME/.varo (home from the user database
//                               // when HOME is unset or empty), else ".varo"
//   server::default_db_path()   // <data folder>/varo.db
//
// Its names live in `server`, not `server::paths`, on purpose: the data folder is vocabulary that
// every server module shares, like ServerError beside it (error/).
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace server {

// VARO_HOME as given when set and non-empty (not expanded, not made absolute), else the home
// folder joined with ".varo". Never creates anything and never fails.
[[nodiscard]] std::filesystem::path varo_dir();

[[nodiscard]] std::filesystem::path default_db_path();
[[nodiscard]] std::filesystem::path server_status_path();
[[nodiscard]] std::filesystem::path registry_cache_path();

// The canonical absolute path of <data folder>/chats, created (mode 0700, with missing parents)
// when missing.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> chats_dir();

} // namespace server
