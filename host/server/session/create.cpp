// CreateSession: a new agent chat session in a project worktree or in the shared chats folder.
#include <algorithm>

#include <fmt/format.h>

#include "log/log.h"
#include "rt/runtime.h"
#include "server/convert/proto.h"
#include "server/option_probe/option_probe.h"
#include "server/paths/paths.h"
#include "server/session/detail.h"
#include "server/workspace/workspace.h"
#include "util/utf8.h"

namespace server::session {

namespace {

// Whether the live schema offers `value` as a choice of a select option with this id.
bool offers_choice(const std::vector<acp::protocol::SessionConfigOption>& options,
                   const std::string& config_id, const std::string& value) {
  // An option with the right id that is not a select does not end the search; a later one with the
  // same id may still match.
  for (const auto& option : options) {
    if (option.id != config_id)
      continue;
    const auto* select = std::get_if<acp::protocol::SessionConfigSelect>(&option.kind);
    if (select == nullptr)
      continue;
    const auto has = [&](const std::vector<acp::protocol::SessionConfigSelectOption>& list) {
      return std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.value == value; });
    };
    // The choices are either one flat list or a list of groups. `std::get` in the else branch
    // throws if the variant ever holds a third form, so a new form needs its own branch here.
    if (const auto* flat =
            std::get_if<std::vector<acp::protocol::SessionConfigSelectOption>>(&select->options)) {
      if (has(*flat))
        return true;
    } else {
      for (const auto& group :
           std::get<std::vector<acp::protocol::SessionConfigSelectGroup>>(select->options))
        if (has(group.options))
          return true;
    }
  }
  return false;
}

// For a chat `workspace_path` stays empty and `cwd` is the chats folder; for a project `cwd` is
// the worktree. The empty path is stored in the row and later tells `persist_workspace_commands`
// that there is no workspace to cache for.
struct Place {
  std::string workspace_path;
  std::string cwd;
};

} // namespace

// Checks the request, settles the place, connects the agent and only then creates the agent-side
// session. From there until the row is stored, a fatal error has to close that session again. Once
// the row exists, trouble with the title or the command cache is only logged, and the session is
// still returned.
Reply<pb::CreateSessionResponse>
SessionServer::create_session(pb::CreateSessionRequest request) const {
  const std::string agent_id = request.agent_id();
  if (agent_id.empty())
    co_return std::unexpected(ServerError::invalid_argument("agent_id is required"));
  // Both paths are given or neither is: a workspace without a worktree is refused here, a worktree
  // without a workspace just below.
  if (!request.workspace_path().empty() && request.worktree_path().empty())
    co_return std::unexpected(ServerError::invalid_argument("worktree_path is required"));
  if (request.workspace_path().empty() && !request.worktree_path().empty())
    co_return std::unexpected(
        ServerError::invalid_argument("worktree_path must be empty for a chat"));

  Place place;
  if (request.workspace_path().empty()) {
    auto prepare = [] { return server::chats_dir(); };
    // Preparing the folder is file system work, so it goes through `spawn_blocking` and this
    // coroutine only waits for the result.
    auto chats = co_await rt::spawn_blocking(prepare);
    if (!chats)
      co_return std::unexpected(
          ServerError::internal("failed to prepare chats dir: " + chats.error().message()));
    place.cwd = util::utf8_lossy(chats->string());
  } else {
    auto resolved = co_await workspace::resolve_workspace_paths(db_, request.workspace_path(),
                                                                request.worktree_path());
    // The paths come from the request, so a failure to resolve them is the caller's error, while a
    // chats folder that cannot be prepared is an internal one.
    if (!resolved)
      co_return std::unexpected(ServerError::invalid_argument(resolved.error().to_string()));
    place = {workspace::path_to_string(resolved->workspace_path),
             workspace::path_to_string(resolved->worktree_path)};
  }
  LOG_INFO(kTarget, "creating session",
           {{"agent_id", logging::display(agent_id)},
            {"workspace_path", logging::display(place.workspace_path)},
            {"cwd", logging::display(place.cwd)}});

  auto connected = co_await ensure_connected(agent_id);
  if (!connected)
    co_return std::unexpected(connected.error());
  auto session = co_await connections_->create_session(agent_id, place.cwd, {});
  if (!session)
    co_return std::unexpected(
        ServerError::internal("failed to create session: " + session.error().to_string()));
  const std::string session_id = session->session_id();

  if (!request.desired_config_options().empty()) {
    // A copy taken once, before the loop: each desired option is checked against the choices
    // offered at this point, even when setting an earlier one changes what the agent offers.
    const auto schema = session->info().config_options;
    std::vector<std::pair<std::string, std::string>> desired(
        request.desired_config_options().begin(), request.desired_config_options().end());
    // A protobuf map has no fixed iteration order. Sorting by option id makes the agent get the
    // same calls in the same order for the same request.
    std::sort(desired.begin(), desired.end());
    for (const auto& [config_id, value] : desired) {
      if (!offers_choice(schema, config_id, value)) {
        LOG_INFO(kTarget, "skipping desired config option not in live schema",
                 {{"session_id", logging::display(session_id)},
                  {"config_id", logging::outside(config_id)},
                  {"value", logging::outside(value)}});
        continue;
      }
      // A value that is already current needs no call to the agent but is still saved as the
      // default below. If the current value is `a` and `a` is desired, only the database is
      // written.
      if (find_select_config_current_value(schema, config_id) != value) {
        auto set = co_await connections_->set_config_option(session_id, config_id, value);
        if (!set) {
          LOG_WARN(kTarget, "failed to apply desired config option",
                   {{"session_id", logging::display(session_id)},
                    {"config_id", logging::outside(config_id)},
                    {"value", logging::outside(value)},
                    {"error", logging::outside(set.error().to_string())}});
          // A value the agent refused must not become the default, so the save is skipped as well.
          continue;
        }
      }
      auto save_user_default = [agent_id, config_id, value](db::SyncDb& s) {
        return s.set_agent_user_default(agent_id, config_id, value);
      };
      auto stored = co_await db_.run(std::move(save_user_default));
      if (!stored)
        LOG_WARN(
            kTarget, "failed to persist agent user default",
            {{"config_id", logging::outside(config_id)}, {"error", stored.error().to_string()}});
    }
  }

  // Read again after the options were set. The stored text, the title, the caches and the reply
  // all come from this one snapshot.
  auto info = session->info();
  auto options_text = serialize_session_config_options(info.config_options);
  if (!options_text) {
    co_await close_orphan_session(session_id, options_text.error().to_string());
    co_return std::unexpected(options_text.error());
  }
  auto insert_session = [session_id, agent_id, place, text = *options_text](db::SyncDb& s) {
    return s.create_session(session_id, agent_id, place.workspace_path, place.cwd, text);
  };
  auto row = co_await db_.run(std::move(insert_session));
  if (!row) {
    // The status is built first because its text is also the reason logged on closing; the caller
    // gets this error whether or not the closing works.
    auto status = ServerError::internal(row.error(), "failed to persist session");
    co_await close_orphan_session(session_id, status.to_string());
    co_return std::unexpected(status);
  }

  // Started only after the insert, since the watcher's writes update the row and would find none
  // before.
  co_await ensure_session_metadata_watcher(*session);
  // The insert carries no title, so one the agent has already given is written separately.
  if (info.title)
    co_await persist_session_title(db_, session_id, *info.title, kSourceCreateSessionSnapshot);
  co_await option_probe::update_agent_caches_from_info(db_, agent_id, info,
                                                       kSourceCreateSessionSnapshot, std::nullopt);
  // This reads the session's row to learn its workspace, so it too has to follow the insert. For a
  // chat it returns without writing.
  co_await persist_workspace_commands(db_, session_id, agent_id, info.available_commands,
                                      kSourceCreateSessionSnapshot);

  auto proto = convert::session_info_to_proto(info, convert::stored_time_to_proto(row->created_at),
                                              convert::stored_time_to_proto(row->updated_at),
                                              row->workspace_path);
  LOG_INFO(kTarget, "session created", {{"session_id", logging::display(session_id)}});
  // The event takes a copy of `proto` and the reply takes the original by move, so the event must
  // be filled first. It is sent only now, when the row it announces is stored.
  pb::SessionListEvent event;
  *event.mutable_session_created() = proto;
  auto tx = session_list_sender_;
  tx.send(std::move(event));
  pb::CreateSessionResponse reply;
  *reply.mutable_session() = std::move(proto);
  co_return reply;
}

rt::Task<void> SessionServer::close_orphan_session(std::string session_id,
                                                   std::string reason) const {
  // Without a row nobody could ever reach or delete the agent-side session again.
  LOG_WARN(kTarget, "closing agent session that could not be stored",
           {{"session_id", logging::display(session_id)}, {"error", reason}});
  // A failed deletion is only logged: the caller is already returning the error that led here.
  auto closed = co_await connections_->delete_session(session_id);
  if (!closed)
    LOG_WARN(kTarget, "failed to close agent session that could not be stored",
             {{"session_id", logging::display(session_id)}, {"error", closed.error().to_string()}});
}

} // namespace server::session
