// Keeping the stored copy of a live session's metadata current: one watcher task per live
// session object, and the persistence operations it shares with session creation and the
// option-schema probe.
#include "log/log.h"
#include "rt/freed_memory.h"
#include "rt/runtime.h"
#include "server/convert/proto.h"
#include "server/convert/stored.h"
#include "server/option_probe/option_probe.h"
#include "server/session/detail.h"
#include "util/utf8.h"

namespace server::session {

namespace {

using Watchers = rt::RwLock<SessionServer::WatchedSessions>;

// Makes up for skipped events by writing the session's present state: title, config options, agent
// caches and commands. A step that fails to store does not stop the next ones. The reference
// parameters stay valid because the watcher task, whose frame holds them, awaits this call.
rt::Task<void> lag_snapshot(const db::Db& db, const SessionListSender& sender,
                            const acp::connection::WeakSession& weak, const std::string& session_id,
                            const std::string& agent_id) {
  // A session released since the lag report has nothing left to show; the broadcast reports its
  // closing next.
  auto session = weak.lock();
  if (!session)
    co_return;
  auto info = session->info();
  // `info` is a copy, so the strong handle can go before the database waits. Kept, it would hold
  // the session alive for as long as they last.
  session.reset();
  if (info.title) {
    co_await persist_session_title(db, session_id, *info.title, kSourceWatcherLagSnapshot);
    co_await publish_session_row_updated(db, sender, session_id);
  }
  auto stored = co_await persist_session_config_options(db, session_id, info.config_options);
  if (!stored)
    LOG_WARN(kTarget, "failed to persist config options after watcher lag",
             {{"session_id", logging::display(session_id)}, {"error", stored.error().to_string()}});
  // Copied out first because `info` is moved into the next call.
  auto commands = info.available_commands;
  co_await option_probe::update_agent_caches_from_info(db, agent_id, std::move(info),
                                                       kSourceWatcherLagSnapshot, std::nullopt);
  co_await persist_workspace_commands(db, session_id, agent_id, std::move(commands),
                                      kSourceWatcherLagSnapshot);
}

// Runs for as long as the session's broadcast delivers events. As a spawned task it outlives its
// caller, so it takes its arguments by value, and it holds the session only weakly so as not to
// keep it alive.
rt::Task<void>
metadata_watcher_task(rt::BroadcastReceiver<acp::connection::NumberedSessionEvent> rx, db::Db db,
                      std::shared_ptr<Watchers> watchers, acp::connection::WeakSession weak,
                      std::string agent_id, std::string session_id, SessionListSender sender,
                      std::shared_ptr<rt::FreedMemory> freed) {
  for (;;) {
    auto next = co_await rx.recv();
    if (next) {
      // `info` points into the event, which is moved away by the next call, so whether it carries
      // a title has to be settled before that.
      const auto* info = std::get_if<acp::session::SessionInfoUpdate>(&next->second);
      const bool titled = info != nullptr && info->title.has_value();
      co_await persist_session_metadata_event(db, session_id, agent_id, std::move(next->second),
                                              kSourceMetadataWatcher);
      // Only a new title is announced to the session list. The announcement reads the row again,
      // so it has to come after the title was written.
      if (titled)
        co_await publish_session_row_updated(db, sender, session_id);
      continue;
    }
    // A lag means that events were lost, not that the channel ended. If 5 were skipped, their
    // content is gone, but the snapshot holds the state they led to, and the loop then goes on
    // receiving.
    if (next.error().kind == rt::RecvErrorKind::Lagged) {
      LOG_WARN(kTarget, "session metadata watcher lagged; persisting snapshot",
               {{"session_id", logging::display(session_id)}, {"skipped", next.error().missed}});
      co_await lag_snapshot(db, sender, weak, session_id, agent_id);
      continue;
    }
    // An error other than a lag ends the watcher.
    break;
  }
  {
    // Takes the session out of the set so that entries of ended watchers do not pile up. The block
    // releases the lock before the cleanup below.
    auto set = co_await watchers->write();
    set->erase(weak);
  }
  LOG_DEBUG(kTarget, "stopped session metadata persistence watcher",
            {{"session_id", logging::display(session_id)}});
  // A watcher that lagged behind large events may end well after its session was deleted, and
  // only then lets go of the events it held: the deletion's return of freed memory came too soon.
  { auto gone = std::move(rx); }
  // `freed` may be null, and then no return of memory is asked for.
  if (freed) {
    auto ex = co_await rt::this_executor;
    freed->return_later(ex);
  }
}

} // namespace

// May be called repeatedly for the same session: only the call that inserts the key starts a task.
// Checking and inserting are one step under the write lock, so two callers at once cannot both
// start a watcher.
rt::Task<void>
SessionServer::ensure_session_metadata_watcher(acp::connection::Session session) const {
  auto key = session.downgrade();
  bool inserted = false;
  {
    auto set = co_await metadata_watchers_->write();
    inserted = set->insert(key).second;
  }
  if (!inserted)
    co_return;
  // Subscribed here and not inside the task, so that events sent before the task first runs are
  // already waiting in the receiver.
  auto rx = session.subscribe_session_events();
  LOG_INFO(kTarget, "started session metadata persistence watcher",
           {{"session_id", logging::display(session.session_id())}});
  auto ex = co_await rt::this_executor;
  rt::spawn(ex, metadata_watcher_task(std::move(rx), db_, metadata_watchers_, std::move(key),
                                      session.agent_id(), session.session_id(),
                                      session_list_sender_, freed_));
}

// Stores one event according to its kind: a title, config options or available commands. Other
// kinds are ignored. Failures are logged and not returned, so one bad write does not stop the
// watcher's loop.
rt::Task<void> persist_session_metadata_event(const db::Db& db, std::string session_id,
                                              std::string agent_id,
                                              acp::session::SessionEvent event,
                                              std::string_view source) {
  if (auto* info = std::get_if<acp::session::SessionInfoUpdate>(&event)) {
    // An update without a title leaves the stored title as it is.
    if (info->title.has_value()) {
      co_await persist_session_title(db, session_id, info->title.value(), source);
    } else {
      LOG_DEBUG(kTarget, "session info update had no title",
                {{"session_id", logging::display(session_id)}, {"source", source}});
    }
    co_return;
  }
  if (auto* update = std::get_if<acp::session::ConfigOptionUpdate>(&event)) {
    // Config options go to two places, the session's own row and the agent's option cache. A
    // failure with the first is logged and the second is still tried.
    auto stored = co_await persist_session_config_options(db, session_id, update->config_options);
    if (!stored)
      LOG_WARN(kTarget, "failed to persist session config options",
               {{"session_id", logging::display(session_id)},
                {"source", source},
                {"error", stored.error().to_string()}});
    // The cache text is made by a different serializer from the one used for the row, so the two
    // texts cannot be assumed to be alike.
    auto text = convert::serialize_config_options_for_storage(update->config_options);
    if (!text) {
      LOG_WARN(kTarget, "failed to serialize config options for agent cache",
               {{"agent_id", logging::display(agent_id)},
                {"source", source},
                {"error", text.error().to_string()}});
      co_return;
    }
    auto save_agent_options = [agent_id, text = std::move(*text)](db::SyncDb& s) {
      return s.upsert_agent_option_cache(agent_id, text, std::nullopt, std::nullopt);
    };
    auto cached = co_await db.run(std::move(save_agent_options));
    if (!cached)
      LOG_WARN(kTarget, "failed to refresh agent option cache",
               {{"agent_id", logging::display(agent_id)},
                {"source", source},
                {"error", cached.error().to_string()}});
    co_return;
  }
  if (auto* commands = std::get_if<acp::session::AvailableCommandsUpdate>(&event))
    co_await persist_workspace_commands(db, std::move(session_id), std::move(agent_id),
                                        std::move(commands->available_commands), source);
}

// Writes the title and logs the outcome either way. The caller is not told of a failure, so what
// it does next must not rely on the title being stored.
rt::Task<void> persist_session_title(const db::Db& db, std::string session_id, std::string title,
                                     std::string_view source) {
  // The closure takes copies, because the id and title are needed again for the log lines after it
  // has run.
  auto save_title = [session_id, title](db::SyncDb& s) {
    return s.update_session_title(session_id, title);
  };
  auto stored = co_await db.run(std::move(save_title));
  if (stored) {
    // The length is in characters: for `café` it is 4, though the text takes 5 bytes in UTF-8.
    LOG_INFO(kTarget, "persisted session title",
             {{"session_id", logging::display(session_id)},
              {"title", logging::outside(title)},
              {"title_len", char_count(title)},
              {"source", source}});
  } else {
    LOG_WARN(kTarget, "failed to persist session title",
             {{"session_id", logging::display(session_id)},
              {"title", logging::outside(title)},
              {"title_len", char_count(title)},
              {"source", source},
              {"error", stored.error().to_string()}});
  }
}

// Unlike the title's counterpart this returns its error, and the callers here log it with their
// own context. A serialization error is passed on unchanged, a database error is wrapped as an
// internal one.
Reply<void>
persist_session_config_options(const db::Db& db, std::string session_id,
                               std::vector<acp::protocol::SessionConfigOption> options) {
  auto text = serialize_session_config_options(options);
  if (!text)
    co_return std::unexpected(text.error());
  auto save_config_options = [session_id, text = std::move(*text)](db::SyncDb& s) {
    return s.update_session_config_options(session_id, text);
  };
  auto stored = co_await db.run(std::move(save_config_options));
  if (!stored)
    co_return std::unexpected(
        ServerError::internal(stored.error(), "failed to persist session config options"));
  co_return std::expected<void, ServerError>{};
}

// The cache is kept per agent and workspace, but callers know only the session, so the workspace
// is read from its row. The row must therefore be stored before the first call.
rt::Task<void> persist_workspace_commands(const db::Db& db, std::string session_id,
                                          std::string agent_id,
                                          std::vector<acp::protocol::AvailableCommand> commands,
                                          std::string_view source) {
  // An empty list leaves the commands cached earlier in place instead of overwriting them.
  if (commands.empty())
    co_return;
  auto read_session = [session_id](db::SyncDb& s) { return s.get_session(session_id); };
  auto row = co_await db.read(std::move(read_session));
  if (!row) {
    LOG_WARN(kTarget, "failed to load session row for command cache",
             {{"session_id", logging::display(session_id)},
              {"source", source},
              {"error", row.error().to_string()}});
    co_return;
  }
  // The read has two layers: the outer one failed above, the inner one is empty when there is no
  // such session. A missing row or an empty workspace path, as a chat has, leaves nothing to file
  // the commands under, so neither is logged.
  if (!*row || (*row)->workspace_path.empty())
    co_return;
  auto text = convert::serialize_commands_for_storage(commands);
  if (!text) {
    LOG_WARN(kTarget, "failed to serialize commands for cache",
             {{"agent_id", logging::display(agent_id)},
              {"source", source},
              {"error", text.error().to_string()}});
    co_return;
  }
  // A copy of its own, since both the closure and the warning after it need the path.
  auto workspace = (*row)->workspace_path;
  auto save_command_cache = [agent_id, workspace, text = std::move(*text)](db::SyncDb& s) {
    return s.upsert_workspace_command_cache(agent_id, workspace, text);
  };
  auto cached = co_await db.run(std::move(save_command_cache));
  if (!cached)
    LOG_WARN(kTarget, "failed to refresh workspace command cache",
             {{"agent_id", logging::display(agent_id)},
              {"workspace_path", logging::display(workspace)},
              {"source", source},
              {"error", cached.error().to_string()}});
}

// Announces the row as it is stored now, not the values of the event that led here. If writing a
// title failed just before, listeners get the title still in the database.
rt::Task<void> publish_session_row_updated(const db::Db& db, const SessionListSender& sender,
                                           std::string session_id) {
  auto read_session = [session_id](db::SyncDb& s) { return s.get_session(session_id); };
  auto row = co_await db.read(std::move(read_session));
  if (!row) {
    LOG_WARN(kTarget, "failed to load session row for list update",
             {{"session_id", logging::display(session_id)}, {"error", row.error().to_string()}});
    co_return;
  }
  // A session with no row any more, for example one deleted in the meantime, gets no update event.
  if (!*row)
    co_return;
  pb::SessionListEvent event;
  *event.mutable_session_updated() = convert::session_row_to_proto(**row);
  // `sender` is a const reference, so the event goes out through a local copy.
  auto tx = sender;
  tx.send(std::move(event));
}

} // namespace server::session
