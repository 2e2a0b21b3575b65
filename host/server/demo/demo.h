// Demo mode: a server that can be shown without network installs or the user's own projects.
// The registry holds one built-in agent (this executable run as `demo-agent`), there is exactly
// one workspace inside the data folder, and workspaces can be neither added nor removed.
//
//   if (server::demo::enabled()) index = server::demo::registry_index();
//   auto agent = server::demo::installed_agent();     // expected<InstalledAgent, error_code>
//   auto folder = server::demo::prepare_workspace();  // <data folder>/demo-workspace, canonical
//
// The switch is read from the environment at every call; nothing caches it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "registry/index.h"
#include "registry/installed_agent.h"

namespace server::demo {

inline constexpr std::string_view kAgentId = "varo-demo-agent";
inline constexpr std::string_view kAgentName = "Varo Demo Agent";
inline constexpr std::string_view kAgentVersion = "0.1.3";
inline constexpr std::string_view kAgentDescription =
    "Deterministic ACP demo agent for Varo review and onboarding.";
inline constexpr std::string_view kRegistryVersion = "demo";
inline constexpr std::string_view kRepositoryUrl = "https://github.com/varo-app/varo";
inline constexpr std::string_view kAuthor = "Varo";
inline constexpr std::string_view kWorkspaceFolder = "demo-workspace";
inline constexpr std::string_view kWorkspaceName = "Varo Demo Workspace";
inline constexpr std::string_view kAgentSubcommand = "demo-agent";

// VARO_DEMO read now.
[[nodiscard]] bool enabled();
// Whether a value of VARO_DEMO switches demo mode on: "1", "on", "yes" or "true" once blanks
// around it are gone and ASCII letters lower-cased; none (unset) and text that is not UTF-8
// are off.
[[nodiscard]] bool is_on(std::optional<std::string_view> value);

// The built-in index, built anew at each call.
[[nodiscard]] ::registry::RegistryIndex registry_index();
// This executable with the `demo-agent` argument; the error of finding our own path.
[[nodiscard]] std::expected<::registry::install::InstalledAgent, std::error_code> installed_agent();
// Creates <data folder>/demo-workspace (with missing parents) and answers its canonical path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> prepare_workspace();

} // namespace server::demo
