// Seeds an agent's row of the option cache right after it was installed, so that the new-session
// form can offer the agent's configuration options and modes before any session of it exists:
// start the agent, open one throw-away session in the temporary folder, copy its options and
// modes into the cache, close the session again. The agent's connection stays open for the
// sessions that follow.
//
//   rt::spawn(ex, server::option_probe::probe_agent_option_schema(manager, db, entry));
//
// Runs detached after a successful install; it reports nothing to anyone but the log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/manager/connection_manager.h"
#include "acp/session/types.h"
#include "registry/index.h"
#include "rt/task.h"
#include "server/db/db.h"

namespace server::option_probe {

inline constexpr std::string_view kSourceLabel = "install_probe";

// Connects the agent as it is installed (never installing it: an agent no longer on disk, say
// uninstalled meanwhile, ends the probe), opens and discards one session, and stores what that
// session reported. Failures are only logged.
rt::Task<void> probe_agent_option_schema(std::shared_ptr<acp::manager::ConnectionManager> manager,
                                         db::Db db, ::registry::Agent agent);

// Replaces the agent's cached options with the snapshot's, stores its mode state when it has one
// and records `agent_version` when given; failures are logged with `source`.
// The session engine's snapshots (a new session, a watcher that lagged) refresh the cache the same
// way.
rt::Task<void> update_agent_caches_from_info(const db::Db& db, std::string agent_id,
                                             acp::session::SessionInfo info,
                                             std::string_view source,
                                             std::optional<std::string> agent_version);

} // namespace server::option_probe
