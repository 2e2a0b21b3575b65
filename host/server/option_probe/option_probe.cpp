/*
 * Fills an agent's row of the option cache from what a session reports. The probe connects the
 * agent, opens a session, hands its info to update_agent_caches_from_info and then deletes the
 * session. That function turns options and modes into their stored form and writes them in one
 * database job. A step that fails is logged, and the tasks return no result, so a caller cannot
 * tell whether the row was written.
 */
#include "server/option_probe/option_probe.h"

#include <filesystem>

#include "log/log.h"
#include "registry/install.h"
#include "server/convert/stored.h"
#include "util/utf8.h"

namespace server::option_probe {

namespace {

// The probe belongs to the session engine's work, and logs under its target.
constexpr std::string_view kTarget = "server::session";

// Only the copy on disk: the probe runs after the install that started it, and an Uninstall that
// came in between must not be undone by installing the agent again.
acp::manager::Resolver installed_copy_of(::registry::Agent agent) {
  // A coroutine lambda reads its captures through the closure object, so the resolver must outlive
  // the task it returns.
  return [agent = std::move(agent)]()
             -> rt::Task<std::expected<::registry::install::InstalledAgent, acp::error::AcpError>> {
    auto installed = ::registry::install::resolve_installed(agent);
    if (!installed) {
      co_return std::unexpected(
          acp::error::AcpError::connection_failed("agent `" + agent.id + "` is not installed"));
    }
    co_return std::move(installed->agent);
  };
}

std::string temp_folder_text() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  // The overload with an error code does not throw; on failure the path comes back empty and is
  // replaced here.
  if (ec)
    tmp = "/tmp";
  return util::utf8_lossy(tmp.native());
}

} // namespace

// db is a reference and source a view, and both are used around a co_await, so the caller must
// keep them alive until the task ends. The parameters taken by value belong to the task.
rt::Task<void> update_agent_caches_from_info(const db::Db& db, std::string agent_id,
                                             acp::session::SessionInfo info,
                                             std::string_view source,
                                             std::optional<std::string> agent_version) {
  auto options = convert::serialize_config_options_for_storage(info.config_options);
  if (!options) {
    LOG_WARN(kTarget, "failed to serialize config options for agent cache",
             {{"agent_id", agent_id},
              {"source", source},
              {"error", logging::display(options.error().to_string())}});
    // Without options nothing is written, so the row keeps what it had.
    co_return;
  }
  // Stays empty both when the session has no modes and when they fail to serialize; the options
  // are stored either way.
  std::optional<std::string> modes;
  if (info.modes) {
    auto written = convert::serialize_modes_for_storage(*info.modes);
    if (written) {
      modes = std::move(*written);
    } else {
      LOG_WARN(kTarget, "failed to serialize modes for agent cache",
               {{"agent_id", agent_id},
                {"source", source},
                {"error", logging::display(written.error().to_string())}});
    }
  }
  // agent_id is copied, not moved, because the warning after the write still needs it.
  auto upsert = [agent_id, options = std::move(*options), agent_version = std::move(agent_version),
                 modes = std::move(modes)](db::SyncDb& s) {
    return s.upsert_agent_option_cache(agent_id, options, agent_version, modes);
  };
  auto stored = co_await db.run(std::move(upsert));
  if (!stored) {
    LOG_WARN(kTarget, "failed to refresh agent option cache",
             {{"agent_id", agent_id},
              {"source", source},
              {"error", logging::display(stored.error().to_string())}});
  }
}

rt::Task<void> probe_agent_option_schema(std::shared_ptr<acp::manager::ConnectionManager> manager,
                                         db::Db db, ::registry::Agent agent) {
  // Both are copied before the agent is moved into the resolver below; reading them afterwards
  // would find moved-from strings.
  const std::string agent_id = agent.id;
  const std::string version = agent.version;
  // Arguments are named, not temporaries of the co_await: g++ 12 destroys those twice.
  auto resolver = installed_copy_of(std::move(agent));
  auto connected = co_await manager->ensure_connected(agent_id, std::move(resolver));
  if (!connected) {
    LOG_WARN(kTarget, "option probe: failed to connect agent",
             {{"agent_id", agent_id}, {"error", logging::display(connected.error().to_string())}});
    co_return;
  }
  std::string cwd = temp_folder_text();
  std::vector<std::string> no_more_folders;
  auto session =
      co_await manager->create_session(agent_id, std::move(cwd), std::move(no_more_folders));
  if (!session) {
    LOG_WARN(kTarget, "option probe: failed to create probe session",
             {{"agent_id", agent_id}, {"error", logging::display(session.error().to_string())}});
    co_return;
  }
  auto info = session->info();
  std::optional<std::string> agent_version = version;
  co_await update_agent_caches_from_info(db, agent_id, std::move(info), kSourceLabel,
                                         std::move(agent_version));
  // Reached even when the cache write failed, since that is only logged, so a store failure does
  // not leave the probe session open.
  auto discarded = co_await manager->delete_session(session->session_id());
  if (!discarded) {
    LOG_DEBUG(kTarget, "option probe: failed to discard probe session",
              {{"agent_id", agent_id}, {"error", logging::display(discarded.error().to_string())}});
  }
  LOG_INFO(kTarget, "option probe: agent option cache seeded", {{"agent_id", agent_id}});
}

} // namespace server::option_probe
