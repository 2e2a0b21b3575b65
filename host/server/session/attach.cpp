// Making a stored agent session live again: connect, resume or else load, restore the stored
// option values, start the metadata watcher.
#include <chrono>

#include <fmt/format.h>

#include "log/log.h"
#include "server/convert/stored.h"
#include "server/error/quote.h"
#include "server/session/detail.h"

namespace server::session {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The agent's own words for a session it does not know, as the protocol layer kept them.
std::string agent_error_text(const acp::error::AcpError& error) {
  std::string out;
  for (const auto& cause : error.causes()) {
    if (!out.empty())
      out += ": ";
    out += cause;
  }
  return out.empty() ? error.to_string() : out;
}

} // namespace

rt::Task<std::expected<acp::connection::Session, AttachAgentSessionError>>
SessionServer::attach_agent_session(db::SessionRow row) const {
  if (auto live = co_await connections_->get_session(row.id)) {
    co_await ensure_session_metadata_watcher(*live);
    co_return std::move(*live);
  }
  auto lock = co_await attach_lock(row.id);
  auto guard = co_await lock->lock();
  if (auto live = co_await connections_->get_session(row.id)) {
    co_await ensure_session_metadata_watcher(*live);
    co_return std::move(*live);
  }
  // A DeleteSession that ran since the row was read has closed nothing live: what this attach
  // opened would stay open on the agent without a row.
  auto read_row = [id = row.id](db::SyncDb& s) { return s.get_session(id); };
  auto stored = co_await db_.read(std::move(read_row));
  if (stored && !*stored)
    co_return std::unexpected(AttachAgentSessionError::Deleted{});
  auto attached = co_await attach_agent_session_locked(row);
  if (!attached)
    co_return std::unexpected(std::move(attached.error()));
  co_await restore_session_config_options(row, *attached);
  co_return std::move(*attached);
}

rt::Task<std::shared_ptr<rt::AsyncMutex>>
SessionServer::attach_lock(const std::string& session_id) const {
  auto map_guard = co_await attach_locks_->mutex.lock();
  auto& entry = attach_locks_->locks[session_id];
  if (!entry)
    entry = std::make_shared<rt::AsyncMutex>();
  co_return entry;
}

rt::Task<std::expected<acp::connection::Session, AttachAgentSessionError>>
SessionServer::attach_agent_session_locked(const db::SessionRow& row) const {
  const auto attach_start = Clock::now();
  const auto connect_start = attach_start;
  auto connected = co_await ensure_connected(row.agent_id);
  if (!connected) {
    auto text = error_text(connected.error());
    LOG_WARN(kTarget, "failed to connect agent while opening session",
             {{"session_id", logging::display(row.id)},
              {"agent_id", logging::display(row.agent_id)},
              {"error", text},
              {"elapsed_ms", ms_since(connect_start)}});
    co_return std::unexpected(AttachAgentSessionError::Unavailable{
        fmt::format("failed to connect agent `{}` while opening session `{}`: {}", row.agent_id,
                    row.id, text)});
  }
  LOG_DEBUG(kTarget, "agent connection ready while opening session",
            {{"session_id", logging::display(row.id)},
             {"agent_id", logging::display(row.agent_id)},
             {"elapsed_ms", ms_since(connect_start)}});

  std::optional<std::string> resume_missing; // the agent's text when resume said "not found"
  const auto resume_start = Clock::now();
  auto resumed = co_await connections_->resume_session(row.agent_id, row.id, row.cwd);
  if (resumed) {
    co_await ensure_session_metadata_watcher(*resumed);
    LOG_INFO(kTarget, "agent session resumed",
             {{"session_id", logging::display(row.id)},
              {"agent_id", logging::display(row.agent_id)},
              {"elapsed_ms", ms_since(resume_start)},
              {"total_elapsed_ms", ms_since(attach_start)}});
    co_return std::move(*resumed);
  }
  if (resumed.error().is<acp::error::AcpError::SessionNotFound>()) {
    resume_missing = agent_error_text(resumed.error());
    LOG_WARN(kTarget, "agent reported session missing during resume; trying load",
             {{"session_id", logging::display(row.id)},
              {"agent_id", logging::display(row.agent_id)},
              {"elapsed_ms", ms_since(resume_start)}});
  } else if (!resumed.error().is<acp::error::AcpError::Unsupported>()) {
    LOG_WARN(kTarget, "failed to resume session; trying load",
             {{"session_id", logging::display(row.id)},
              {"agent_id", logging::display(row.agent_id)},
              {"error", logging::outside(resumed.error().to_string())},
              {"elapsed_ms", ms_since(resume_start)}});
  }

  const auto load_start = Clock::now();
  auto loaded = co_await connections_->load_session(row.agent_id, row.id, row.cwd);
  if (loaded) {
    co_await ensure_session_metadata_watcher(*loaded);
    LOG_INFO(kTarget, "agent session loaded",
             {{"session_id", logging::display(row.id)},
              {"agent_id", logging::display(row.agent_id)},
              {"elapsed_ms", ms_since(load_start)},
              {"total_elapsed_ms", ms_since(attach_start)}});
    co_return std::move(*loaded);
  }
  const auto& error = loaded.error();
  if (error.is<acp::error::AcpError::SessionNotFound>()) {
    LOG_WARN(kTarget, "agent reported session missing during load",
             {{"session_id", logging::display(row.id)},
              {"agent_id", logging::display(row.agent_id)},
              {"elapsed_ms", ms_since(load_start)}});
    co_return std::unexpected(AttachAgentSessionError::Missing{agent_error_text(error)});
  }
  if (error.is<acp::error::AcpError::Unsupported>()) {
    LOG_WARN(kTarget, "agent does not support resume or load for this session",
             {{"session_id", logging::display(row.id)},
              {"agent_id", logging::display(row.agent_id)},
              {"elapsed_ms", ms_since(load_start)}});
    if (resume_missing)
      co_return std::unexpected(AttachAgentSessionError::Missing{*resume_missing});
    co_return std::unexpected(AttachAgentSessionError::Unavailable{fmt::format(
        "agent `{}` does not support opening existing session `{}`", row.agent_id, row.id)});
  }
  LOG_WARN(kTarget, "failed to load session",
           {{"session_id", logging::display(row.id)},
            {"agent_id", logging::display(row.agent_id)},
            {"error", logging::outside(error.to_string())},
            {"elapsed_ms", ms_since(load_start)}});
  co_return std::unexpected(AttachAgentSessionError::Unavailable{fmt::format(
      "failed to open session `{}` on agent `{}`: {}", row.id, row.agent_id, error.to_string())});
}

rt::Task<void>
SessionServer::restore_session_config_options(const db::SessionRow& row,
                                              const acp::connection::Session& session) const {
  for (const auto& stored : convert::stored_session_config_options(row.config_options_json)) {
    if (stored.current_value.empty())
      continue;
    auto current = find_select_config_current_value(session.info().config_options, stored.id);
    if (current && *current == stored.current_value)
      continue;
    auto set = co_await connections_->set_config_option(row.id, stored.id, stored.current_value);
    if (!set)
      LOG_WARN(kTarget, "failed to restore persisted session config option",
               {{"session_id", logging::display(row.id)},
                {"config_id", stored.id},
                {"value", logging::outside(stored.current_value)},
                {"error", set.error().to_string()}});
  }
}

ServerError SessionServer::session_attach_error(const std::string& session_id,
                                                const AttachAgentSessionError& error) const {
  if (const auto* u = std::get_if<AttachAgentSessionError::Unavailable>(&error.value()))
    return ServerError::failed_precondition(u->message);
  if (!error.is_missing())
    return session_not_found(session_id); // deleted meanwhile
  // One answer of the agent is not reason enough to throw the transcript away: the stored
  // session stays readable and the user deletes it when they choose.
  const auto& missing = std::get<AttachAgentSessionError::Missing>(error.value());
  LOG_WARN(kTarget, "agent does not know the stored session; keeping it",
           {{"session_id", logging::display(session_id)},
            {"error", logging::outside(missing.agent_error)}});
  return ServerError::not_found(
      fmt::format("session `{}` is no longer available", quote_part(session_id)));
}

} // namespace server::session
