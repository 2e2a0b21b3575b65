// The registry service: the agents of the shared registry index with their install state on this
// machine (List), refreshing the index (Sync), installing and removing one agent (Install,
// Uninstall), and the terminal presets (ListTerminalPresets, SaveTerminalPreset,
// DeleteTerminalPreset).
//
//   server::registry_service::RegistryServer registry(shared_index, manager, db);
//   auto agents = co_await registry.list({});          // the reply or a ServerError
//   auto done = co_await registry.install(request);    // runs on even if the caller goes away
//
// Installs, uninstalls and agent starts of one agent are ordered by the connection manager's
// per-agent lock; the index lock is never held across disk or network work.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "acp/manager/connection_manager.h"
#include "registry/fetch.h"
#include "registry/index.h"
#include "registry/install.h"
#include "rt/task.h"
#include "server/db/db.h"
#include "server/error/reply.h"
#include "server/registry_service/shared_index.h"
#include "varo/registry/v1/registry.pb.h"

namespace server::registry_service {

struct RegistryServiceOptions {
  // Where Sync fetches the public index from; the same setting start-up's refresh uses.
  ::registry::FetchSettings fetch;
  ::registry::install::InstallOptions install;
  // Shared with start-up's refresh, so that List names its failure; one of its own when none.
  SharedFetchFailure fetch_failure;
};

// The wire agent with its install state read now (from disk, except the demo agent in demo
// mode). Blocking.
[[nodiscard]] varo::registry::v1::Agent agent_to_proto(const ::registry::Agent& agent);
[[nodiscard]] varo::registry::v1::Distribution
distribution_to_proto(const ::registry::Distribution& distribution);
// The wire preset with whether its program is found on this server's PATH. Blocking.
[[nodiscard]] varo::registry::v1::TerminalPreset preset_to_proto(const db::TerminalPresetRow& row);
// Whether a command names a program this server cannot find: on its PATH for a bare name, at the
// path itself for one with a slash. The empty command starts the login shell, which is there.
[[nodiscard]] bool program_missing(std::string_view command);
// RFC 3339 with "+00:00" and as many fractional digits (0, 3, 6 or 9) as the time needs.
[[nodiscard]] std::string preset_time_text(std::chrono::system_clock::time_point tp);
// [A-Za-z_][A-Za-z0-9_]*: a name a shell accepts in a NAME=value assignment.
[[nodiscard]] bool is_shell_identifier(std::string_view name);

class RegistryServer {
public:
  RegistryServer(SharedRegistryIndex index,
                 std::shared_ptr<acp::manager::ConnectionManager> manager, db::Db db,
                 RegistryServiceOptions options = {});

  [[nodiscard]] Reply<varo::registry::v1::ListResponse>
  list(varo::registry::v1::ListRequest request) const;
  [[nodiscard]] Reply<varo::registry::v1::SyncResponse>
  sync(varo::registry::v1::SyncRequest request) const;
  [[nodiscard]] Reply<varo::registry::v1::InstallResponse>
  install(varo::registry::v1::InstallRequest request) const;
  [[nodiscard]] Reply<varo::registry::v1::UninstallResponse>
  uninstall(varo::registry::v1::UninstallRequest request) const;

  [[nodiscard]] Reply<varo::registry::v1::ListTerminalPresetsResponse>
  list_terminal_presets(varo::registry::v1::ListTerminalPresetsRequest request) const;
  [[nodiscard]] Reply<varo::registry::v1::SaveTerminalPresetResponse>
  save_terminal_preset(varo::registry::v1::SaveTerminalPresetRequest request) const;
  [[nodiscard]] Reply<varo::registry::v1::DeleteTerminalPresetResponse>
  delete_terminal_preset(varo::registry::v1::DeleteTerminalPresetRequest request) const;

  // A copy of the index entry; NotFound "agent `{}` not found in registry" for an unknown id.
  [[nodiscard]] Reply<::registry::Agent> find_agent(std::string agent_id) const;

  [[nodiscard]] const SharedRegistryIndex& index() const { return index_; }

private:
  SharedRegistryIndex index_;
  std::shared_ptr<acp::manager::ConnectionManager> manager_;
  db::Db db_;
  RegistryServiceOptions options_;
};

} // namespace server::registry_service
