/*
 * Answers registry and terminal preset requests by checking the input, doing the work and building
 * a protobuf reply. Agent requests go through the shared index: List copies it, Sync replaces it,
 * and Install and Uninstall look up one entry before they spawn a task that holds that agent's
 * lock. Preset requests go through the database, and the replies to listing and saving are built
 * from the rows it returns. Conversions to wire form run on the blocking pool and own their input,
 * so no index lock is held meanwhile. Failures come back as a ServerError: invalid argument, not
 * found or internal.
 */
#include "server/registry_service/registry_server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>
#include <map>

#include "log/log.h"
#include "rt/runtime.h"
#include "server/demo/demo.h"
#include "server/error/quote.h"
#include "server/error/reply.h"
#include "server/option_probe/option_probe.h"
#include "server/registry_service/registry_cache.h"
#include "util/ids.h"
#include "util/process.h"
#include "util/utf8.h"

namespace server::registry_service {

namespace {

namespace pb = varo::registry::v1;
using acp::manager::ConnectionManager;

constexpr std::string_view kTarget = "server::registry";

// What an install or uninstall task reports: success or its one error text.
using TaskOutcome = std::expected<void, std::string>;

// Takes a message type with add_agents, so List and Sync share it; the agents keep their order.
template <class Msg> void fill_agents(Msg& response, const std::vector<pb::Agent>& agents) {
  for (const auto& agent : agents)
    *response.add_agents() = agent;
}

// Every item on the wire, converted on the blocking pool: the conversions read the disk (an
// agent's install state, a preset's program), and an index's never runs under its lock.
template <class In, class Out>
rt::Task<std::vector<Out>> convert_all(std::vector<In> items, Out (*to_proto)(const In&)) {
  // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice.
  auto convert = [items = std::move(items), to_proto] {
    // One result for each item, in the same order: an empty input gives an empty vector, and a
    // single row gives exactly one element, which save_terminal_preset relies on when it calls
    // front().
    std::vector<Out> out;
    out.reserve(items.size());
    for (const auto& item : items)
      out.push_back(to_proto(item));
    return out;
  };
  co_return co_await rt::spawn_blocking(std::move(convert));
}

// The single-agent counterpart of convert_all. Install and Uninstall call it after their task has
// ended, so the install state it reads is the new one.
rt::Task<pb::Agent> convert_agent(::registry::Agent agent) {
  auto convert = [agent = std::move(agent)] { return agent_to_proto(agent); };
  co_return co_await rt::spawn_blocking(std::move(convert));
}

pb::PackageDistribution package_to_proto(const ::registry::PackageDistribution& p) {
  pb::PackageDistribution out;
  out.set_package(p.package);
  for (const auto& a : p.args)
    out.add_args(a);
  for (const auto& [k, v] : p.env)
    (*out.mutable_env())[k] = v;
  return out;
}

rt::Task<TaskOutcome> install_task(std::shared_ptr<ConnectionManager> manager,
                                   ::registry::Agent agent,
                                   ::registry::install::InstallOptions options) {
  // The guard is held until the task returns, so the disconnect and the install form one step for
  // others who take this agent's lock. The lock is a named local declared before the guard and
  // therefore outlives it.
  auto lock = manager->agent_lock(agent.id);
  auto guard = co_await lock->lock();
  // The demo agent takes its own way and returns before the disconnect and install_agent, so
  // neither runs for it.
  if (demo::enabled() && agent.id == demo::kAgentId) {
    auto demo_agent = demo::installed_agent();
    if (!demo_agent) {
      co_return std::unexpected(fmt::format("failed to prepare demo agent `{}`: {}", agent.id,
                                            demo_agent.error().message()));
    }
    co_return TaskOutcome{};
  }
  // An agent that was not connected has nothing to stop, so NotConnected counts as done. Another
  // error ends the task before install_agent runs.
  auto disconnected = co_await manager->disconnect(agent.id);
  if (!disconnected && !disconnected.error().is<acp::error::AcpError::NotConnected>()) {
    co_return std::unexpected(fmt::format("failed to disconnect agent `{}` before update: {}",
                                          agent.id, disconnected.error().to_string()));
  }
  // Copied because agent is moved into the install, while the error text still needs its id.
  const std::string id = agent.id;
  auto installed = co_await ::registry::install::install_agent(std::move(agent), options);
  if (!installed) {
    co_return std::unexpected(
        fmt::format("failed to install agent `{}`: {}", id, installed.error().to_string()));
  }
  co_return TaskOutcome{};
}

rt::Task<TaskOutcome> uninstall_task(std::shared_ptr<ConnectionManager> manager,
                                     std::string agent_id) {
  // The same lock as in install_task, so an install and an uninstall of one agent wait for each
  // other; the agent is disconnected before its removal for the same reason.
  auto lock = manager->agent_lock(agent_id);
  auto guard = co_await lock->lock();
  auto disconnected = co_await manager->disconnect(agent_id);
  if (!disconnected && !disconnected.error().is<acp::error::AcpError::NotConnected>()) {
    co_return std::unexpected(fmt::format("failed to disconnect agent `{}`: {}", agent_id,
                                          disconnected.error().to_string()));
  }
  auto removed = co_await ::registry::install::uninstall_agent(agent_id);
  if (!removed) {
    co_return std::unexpected(
        fmt::format("failed to uninstall agent `{}`: {}", agent_id, removed.error().to_string()));
  }
  co_return TaskOutcome{};
}

ServerError invalid(std::string message) {
  return ServerError::invalid_argument(std::move(message));
}

} // namespace

// ---- wire forms ----

pb::Distribution distribution_to_proto(const ::registry::Distribution& d) {
  pb::Distribution out;
  // Each platform key gets its own target message, filled locally and then moved into the map.
  for (const auto& [platform, target] : d.binary) {
    pb::BinaryTarget t;
    t.set_archive(target.archive);
    t.set_cmd(target.cmd);
    for (const auto& a : target.args)
      t.add_args(a);
    for (const auto& [k, v] : target.env)
      (*t.mutable_env())[k] = v;
    (*out.mutable_binary())[platform] = std::move(t);
  }
  // Calling a mutable accessor creates the submessage, so it is reached only when the index has
  // this kind of distribution; otherwise the field stays unset.
  if (d.npx)
    *out.mutable_npx() = package_to_proto(*d.npx);
  if (d.uvx)
    *out.mutable_uvx() = package_to_proto(*d.uvx);
  return out;
}

pb::Agent agent_to_proto(const ::registry::Agent& agent) {
  pb::Agent out;
  out.set_id(agent.id);
  out.set_name(agent.name);
  out.set_version(agent.version);
  out.set_description(agent.description);
  if (agent.repository)
    out.set_repository(*agent.repository);
  if (agent.website)
    out.set_website(*agent.website);
  for (const auto& a : agent.authors)
    out.add_authors(a);
  if (agent.license)
    out.set_license(*agent.license);
  if (agent.icon)
    out.set_icon(*agent.icon);
  *out.mutable_distribution() = distribution_to_proto(agent.distribution);
  // Reported as installed at the index's own version, so it never shows an update and the disk is
  // not asked.
  if (agent.id == demo::kAgentId && demo::enabled()) {
    out.set_installed(true);
    out.set_installed_version(agent.version);
    out.set_update_available(false);
    return out;
  }
  // With no resolved install, the three install fields keep their defaults: not installed, no
  // version, no update.
  if (auto resolved = ::registry::install::resolve_installed(agent)) {
    out.set_installed(true);
    // An agent can be installed without a known version; installed is then true and the version
    // stays unset.
    if (resolved->installed_version)
      out.set_installed_version(*resolved->installed_version);
    out.set_update_available(!resolved->up_to_date);
  }
  return out;
}

pb::TerminalPreset preset_to_proto(const db::TerminalPresetRow& row) {
  pb::TerminalPreset out;
  out.set_id(row.id);
  out.set_name(row.name);
  out.set_command(row.command);
  for (const auto& a : row.args)
    out.add_args(a);
  for (const auto& [k, v] : row.env)
    (*out.mutable_env())[k] = v;
  // Worked out at conversion time and not stored, so a program installed later is noticed at the
  // next listing.
  out.set_program_missing(program_missing(row.command));
  return out;
}

bool program_missing(std::string_view command) {
  // The whole trimmed command is taken as the program, since arguments are kept in a separate
  // field: " vim " is looked up as "vim", but "vim -n" as one name with a space in it.
  const std::string program(util::trim(command));
  if (program.empty())
    return false;
  auto found = util::find_program(program);
  // With an error code, is_regular_file returns false on a failed lookup instead of throwing. The
  // file check is needed beside access, because a directory can also carry the execute permission.
  std::error_code error;
  return !found || !std::filesystem::is_regular_file(*found, error) ||
         ::access(found->c_str(), X_OK) != 0;
}

std::string preset_time_text(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  // floor rounds towards the earlier second, also for times before 1970, so nanos stays between 0
  // and 999'999'999.
  const auto secs = floor<seconds>(tp);
  const auto nanos = duration_cast<nanoseconds>(tp - secs).count();
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  // The shortest of four forms that loses nothing. 0 adds no fraction, 250'000'000 gives ".250",
  // 250'000 gives ".000250" and 1'500 gives ".000001500". The tests must run from coarse to fine,
  // because a whole number of milliseconds also divides by 1'000.
  if (nanos % 1'000'000'000 == 0) {
  } else if (nanos % 1'000'000 == 0) {
    text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  return text + "+00:00";
}

bool is_shell_identifier(std::string_view name) {
  if (name.empty())
    return false;
  // Plain ASCII ranges, so the result does not depend on the locale.
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // The first character has the stricter rule: "_1" passes, "1A" does not.
  if (!alpha(name.front()))
    return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9'))
      return false;
  }
  return true;
}

// ---- the service ----

RegistryServer::RegistryServer(SharedRegistryIndex index,
                               std::shared_ptr<ConnectionManager> manager, db::Db db,
                               RegistryServiceOptions options)
    : index_(std::move(index)), manager_(std::move(manager)), db_(std::move(db)),
      options_(std::move(options)) {
  // list and sync dereference the pointer without a check, so it must not stay null.
  if (!options_.fetch_failure) {
    options_.fetch_failure = std::make_shared<RegistryFetchFailure>();
  }
}

Reply<::registry::Agent> RegistryServer::find_agent(std::string agent_id) const {
  {
    // The entry is copied while the view still holds the read lock, as a pointer into the index
    // would not outlive it. The inner scope ends the view before the error text is built.
    auto view = co_await index_->read();
    if (const auto* agent = view->find_agent(agent_id))
      co_return *agent;
  }
  co_return std::unexpected(ServerError::not_found(
      fmt::format("agent `{}` not found in registry", quote_part(agent_id))));
}

Reply<pb::ListResponse> RegistryServer::list(pb::ListRequest) const {
  auto index = co_await index_->snapshot();
  // Only the agents are moved out of the snapshot; its version is still read below.
  auto agents = co_await convert_all(std::move(index.agents), &agent_to_proto);
  pb::ListResponse response;
  fill_agents(response, agents);
  response.set_registry_version(index.version);
  // Sent beside the agents and not instead of them: after a failed refresh the list can still hold
  // entries loaded earlier.
  if (auto failure = options_.fetch_failure->get()) {
    response.set_fetch_error(std::move(*failure));
  }
  co_return response;
}

Reply<pb::SyncResponse> RegistryServer::sync(pb::SyncRequest) const {
  ::registry::RegistryIndex fresh;
  // Demo mode uses neither the network nor the cache file, and leaves the recorded fetch failure
  // as it is.
  if (demo::enabled()) {
    LOG_INFO(kTarget, "demo mode enabled, syncing bundled demo registry");
    fresh = demo::registry_index();
  } else {
    LOG_INFO(kTarget, "syncing registry from CDN");
    auto fetched = co_await ::registry::fetch_registry(options_.fetch);
    if (!fetched) {
      const std::string text = fetched.error().to_string();
      LOG_ERROR(kTarget, "failed to sync registry", {{"error", logging::display(text)}});
      // Recorded for later List calls as well as returned here. The shared index and the cache
      // file keep their earlier contents.
      options_.fetch_failure->set(text);
      co_return std::unexpected(ServerError::internal("failed to sync registry: " + text));
    }
    options_.fetch_failure->set(std::nullopt);
    fresh = std::move(*fetched);
    // The job borrows fresh, so it is awaited before fresh is moved further down. A failed write
    // is only logged and does not fail the sync.
    auto write = [&fresh] { write_registry_cache(fresh); };
    co_await rt::spawn_blocking(std::move(write));
  }
  // Copied, not moved, because the agents are still needed for the shared index.
  auto agents = co_await convert_all(fresh.agents, &agent_to_proto);
  pb::SyncResponse response;
  fill_agents(response, agents);
  response.set_registry_version(fresh.version);
  // Both are read before the move, for the log line after it.
  const auto count = fresh.agents.size();
  const std::string version = fresh.version;
  // The swap comes last, when the file write and the conversions are done, so the write lock is
  // taken for the replacement alone.
  co_await index_->replace(std::move(fresh));
  LOG_INFO(kTarget, "registry synced", {{"agents", count}, {"version", version}});
  co_return response;
}

Reply<pb::InstallResponse> RegistryServer::install(pb::InstallRequest request) const {
  const std::string agent_id = request.agent_id();
  if (agent_id.empty())
    co_return std::unexpected(invalid("agent_id is required"));
  LOG_INFO(kTarget, "installing agent", {{"agent_id", agent_id}});
  // Works on a copy of the entry, so a Sync that replaces the index meanwhile does not change what
  // is being installed.
  auto agent = co_await find_agent(agent_id);
  if (!agent)
    co_return std::unexpected(agent.error());
  auto ex = co_await rt::this_executor;
  // Spawned, so that a caller who goes away leaves the install to run to its end.
  auto task = rt::spawn(ex, install_task(manager_, *agent, options_.install));
  auto joined = co_await task.join();
  // Two layers of failure: the outer one means that the task itself did not finish, the inner one
  // carries the text that install_task returned.
  if (!joined) {
    co_return std::unexpected(
        ServerError::internal("install task failed: " + joined.error().to_string()));
  }
  if (!*joined) {
    LOG_ERROR(kTarget, "failed to install agent",
              {{"agent_id", agent_id}, {"error", logging::display(joined->error())}});
    co_return std::unexpected(ServerError::internal(joined->error()));
  }
  LOG_INFO(kTarget, "agent installed successfully", {{"agent_id", agent_id}});
  // The probe runs on its own and the reply does not wait for it. It gets a copy, since agent is
  // moved into the reply below.
  if (!(demo::enabled() && agent_id == demo::kAgentId))
    rt::spawn(ex, option_probe::probe_agent_option_schema(manager_, db_, *agent));
  pb::InstallResponse response;
  *response.mutable_agent() = co_await convert_agent(std::move(*agent));
  co_return response;
}

Reply<pb::UninstallResponse> RegistryServer::uninstall(pb::UninstallRequest request) const {
  const std::string agent_id = request.agent_id();
  if (agent_id.empty())
    co_return std::unexpected(invalid("agent_id is required"));
  LOG_INFO(kTarget, "uninstalling agent", {{"agent_id", agent_id}});
  // The entry is needed for the reply, so an id that is not in the index is refused here, before a
  // task is started.
  auto agent = co_await find_agent(agent_id);
  if (!agent)
    co_return std::unexpected(agent.error());
  auto ex = co_await rt::this_executor;
  // Spawned and joined as in install, with the same two layers of failure.
  auto task = rt::spawn(ex, uninstall_task(manager_, agent_id));
  auto joined = co_await task.join();
  if (!joined) {
    co_return std::unexpected(
        ServerError::internal("uninstall task failed: " + joined.error().to_string()));
  }
  if (!*joined) {
    LOG_ERROR(kTarget, "failed to uninstall agent",
              {{"agent_id", agent_id}, {"error", logging::display(joined->error())}});
    co_return std::unexpected(ServerError::internal(joined->error()));
  }
  LOG_INFO(kTarget, "agent uninstalled successfully", {{"agent_id", agent_id}});
  // Runs only after a successful removal. The agent is gone by then, so a failure here is a
  // warning and the request still succeeds.
  auto clear_option_data = [agent_id](db::SyncDb& s) {
    return s.delete_agent_option_data(agent_id);
  };
  auto cleared = co_await db_.run(std::move(clear_option_data));
  if (!cleared) {
    LOG_WARN(kTarget, "failed to delete agent option data",
             {{"agent_id", agent_id}, {"error", logging::display(cleared.error().to_string())}});
  }
  pb::UninstallResponse response;
  *response.mutable_agent() = co_await convert_agent(std::move(*agent));
  co_return response;
}

// ---- terminal presets ----

Reply<pb::ListTerminalPresetsResponse>
RegistryServer::list_terminal_presets(pb::ListTerminalPresetsRequest) const {
  auto rows = co_await db_.run([](db::SyncDb& s) { return s.list_terminal_presets(); });
  if (!rows)
    co_return std::unexpected(ServerError::internal(rows.error()));
  pb::ListTerminalPresetsResponse response;
  auto presets = co_await convert_all(std::move(*rows), &preset_to_proto);
  for (auto& preset : presets)
    *response.add_presets() = std::move(preset);
  co_return response;
}

Reply<pb::SaveTerminalPresetResponse>
RegistryServer::save_terminal_preset(pb::SaveTerminalPresetRequest request) const {
  if (!request.has_preset())
    co_return std::unexpected(invalid("preset is required"));
  const auto& preset = request.preset();
  db::TerminalPresetRow row;
  row.name = std::string(util::trim(preset.name()));
  if (row.name.empty())
    co_return std::unexpected(invalid("preset name is required"));
  // A blank id means a new preset and gets a fresh UUID; a given id is kept, so the caller can
  // name the row to save.
  row.id = std::string(util::trim(preset.id()));
  if (row.id.empty())
    row.id = util::uuid_v4();
  row.command = std::string(util::trim(preset.command()));
  for (const auto& arg : preset.args()) {
    // Arguments are trimmed and blank ones dropped: "-l", " " and " x" are stored as "-l" and "x".
    auto trimmed = util::trim(arg);
    if (!trimmed.empty())
      row.args.emplace_back(trimmed);
  }
  // By name, so the stored order (ascending) does not depend on the request's map order.
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : preset.env()) {
    // Entries with a blank name are skipped, while a name that is not an identifier refuses the
    // whole request before anything is stored. Names that are equal after trimming share one
    // entry. Values are kept as sent, spaces included.
    std::string trimmed(util::trim(name));
    if (trimmed.empty())
      continue;
    // Terminal sessions put these names into a shell line as NAME=value.
    if (!is_shell_identifier(trimmed)) {
      co_return std::unexpected(invalid(fmt::format(
          "preset environment name `{}` is not a valid shell variable name", quote_part(trimmed))));
    }
    env[trimmed] = value;
  }
  row.env.assign(env.begin(), env.end());
  row.created_at = preset_time_text(std::chrono::system_clock::now());
  auto save_row = [row](db::SyncDb& s) { return s.save_terminal_preset(row); };
  auto stored = co_await db_.run(std::move(save_row));
  if (!stored)
    co_return std::unexpected(ServerError::internal(stored.error()));
  LOG_INFO(kTarget, "terminal preset saved",
           {{"preset_id", stored->id}, {"name", logging::outside(stored->name)}});
  pb::SaveTerminalPresetResponse response;
  // The reply shows the row the database returned, not the request. It is wrapped in a vector of
  // one so that convert_all can check the program on the blocking pool.
  std::vector<db::TerminalPresetRow> saved;
  saved.push_back(std::move(*stored));
  auto converted = co_await convert_all(std::move(saved), &preset_to_proto);
  *response.mutable_preset() = std::move(converted.front());
  co_return response;
}

Reply<pb::DeleteTerminalPresetResponse>
RegistryServer::delete_terminal_preset(pb::DeleteTerminalPresetRequest request) const {
  const std::string id = request.preset_id();
  if (id.empty())
    co_return std::unexpected(invalid("preset_id is required"));
  auto delete_row = [id](db::SyncDb& s) { return s.delete_terminal_preset(id); };
  auto deleted = co_await db_.run(std::move(delete_row));
  if (!deleted)
    co_return std::unexpected(ServerError::internal(deleted.error()));
  // The query itself worked but deleted no row, so an unknown id is reported as not found and not
  // as an internal error.
  if (!*deleted) {
    co_return std::unexpected(
        ServerError::not_found(fmt::format("terminal preset `{}` not found", quote_part(id))));
  }
  LOG_INFO(kTarget, "terminal preset deleted", {{"preset_id", id}});
  co_return pb::DeleteTerminalPresetResponse{};
}

} // namespace server::registry_service
