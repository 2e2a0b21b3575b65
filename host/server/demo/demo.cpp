/*
 * Decides from the environment whether demo mode is on and builds its fixed parts: a one-agent
 * registry index, the matching installed-agent record and a workspace folder. Index and record use
 * the same kAgentId, which ties the listed agent to the installed one. Filesystem failures come
 * back as error codes rather than exceptions.
 */
#include "server/demo/demo.h"

#include <string>

#include "server/paths/paths.h"
#include "util/env.h"
#include "util/utf8.h"

namespace server::demo {

bool is_on(std::optional<std::string_view> value) {
  if (!value || !util::is_valid_utf8(*value))
    return false;
  std::string word(util::trim(*value));
  // Folding by hand keeps the result independent of the locale: " TRUE \t" is trimmed to "TRUE"
  // and becomes "true".
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool enabled() {
  auto value = util::env_var("VARO_DEMO");
  return is_on(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

::registry::RegistryIndex registry_index() {
  ::registry::Agent agent;
  agent.id = kAgentId;
  agent.name = kAgentName;
  agent.version = kAgentVersion;
  agent.description = kAgentDescription;
  agent.repository = std::string(kRepositoryUrl);
  agent.authors = {std::string(kAuthor)};
  agent.license = "MIT";
  return ::registry::RegistryIndex{.version = std::string(kRegistryVersion), .agents = {agent}};
}

std::expected<::registry::install::InstalledAgent, std::error_code> installed_agent() {
  std::error_code ec;
  // On Linux this link names the running binary, whatever argv[0] or the working directory say.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(ec);
  ::registry::install::InstalledAgent agent;
  agent.agent_id = kAgentId;
  agent.command = util::utf8_lossy(self.native());
  agent.args = {std::string(kAgentSubcommand)};
  return agent;
}

std::expected<std::filesystem::path, std::error_code> prepare_workspace() {
  const auto folder = varo_dir() / kWorkspaceFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return std::unexpected(ec);
  // canonical needs a path that exists, so the folder is created first; one that is already there
  // is no error.
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec)
    return std::unexpected(ec);
  return canonical;
}

} // namespace server::demo
