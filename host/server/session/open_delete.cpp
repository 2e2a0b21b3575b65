// Opening a stored session, its file-change summary, and deleting it everywhere.
#include <optional>

#include <fmt/format.h>

#include "log/log.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "server/convert/proto.h"
#include "server/error/quote.h"
#include "server/session/detail.h"
#include "server/session/history_bounds.h"
#include "server/session_changes/session_changes.h"

namespace server::session {

namespace {

// The attach OpenSession started without waiting; it outlives the request.
rt::Task<void> open_session_background_attach(SessionServer server, db::SessionRow row) {
  // The server and the row are taken by value, so this coroutine's frame owns both and may keep
  // running after open_session has answered and its own locals are gone.
  auto attached = co_await server.attach_agent_session(row);
  // Nobody awaits this task and the client was already told agent_attached=false, so a failed
  // attach is reported through this log line and not through a reply.
  if (!attached)
    LOG_WARN(kTarget, "background agent attach failed",
             {{"session_id", logging::display(row.id)}, {"error", attached.error().debug()}});
}

// Turns the two ways a lookup can come up empty into different errors: a failed read becomes an
// internal error, and a read that worked but found no row becomes not found. Callers can then use
// the row without testing for absence themselves.
Reply<db::SessionRow> stored_session(const db::Db& db, const std::string& id) {
  auto read_session = [id](db::SyncDb& s) { return s.get_session(id); };
  auto row = co_await db.read(std::move(read_session));
  if (!row)
    co_return std::unexpected(ServerError::internal(row.error()));
  if (!*row)
    co_return std::unexpected(session_not_found(id));
  // The first star opens the read result, the second the optional row inside it; both were checked
  // above.
  co_return std::move(**row);
}

} // namespace

// Answers with the session, whether an agent is attached, and the stored history. An agent session
// takes one of three ways: wait for the attach, use a session that is already live, or start the
// attach in the background and answer from the row. A failure while waiting fails the whole
// request, while a failure in the background does not touch the reply.
Reply<pb::OpenSessionResponse> SessionServer::open_session(pb::OpenSessionRequest request) const {
  const std::string id = request.session_id();
  if (id.empty())
    co_return std::unexpected(ServerError::invalid_argument("session_id is required"));
  auto row = co_await stored_session(db_, id);
  if (!row)
    co_return std::unexpected(row.error());

  pb::OpenSessionResponse reply;
  // A terminal session has no agent to attach, so it is answered from its row alone and returns
  // before any messages are read.
  if (row->kind == db::kSessionKindTerminal) {
    *reply.mutable_session() = convert::session_row_to_proto(*row);
    reply.set_agent_attached(false);
    co_return reply;
  }

  if (request.wait_for_agent()) {
    const auto limit = options_->open_attach_timeout;
    // The result has two layers: the outer one says whether the attach finished within the limit,
    // the inner one whether it succeeded. That is why the code tests attached first and *attached
    // after it, and needs two stars to reach the session.
    auto attached = co_await rt::timeout(limit, attach_agent_session(*row));
    if (!attached) {
      LOG_WARN(kTarget, "stored session restore timed out",
               {{"session_id", logging::display(id)},
                {"timeout_ms", static_cast<std::uint64_t>(limit.count())}});
      co_return std::unexpected(ServerError::failed_precondition(
          fmt::format("timed out opening session `{}`; the agent did not finish restoring it",
                      quote_part(id))));
    }
    if (!*attached) {
      // Both cases return the same way; the split keeps a session the agent says it does not have
      // apart in the log from one it failed to restore.
      if (attached->error().is_missing()) {
        LOG_WARN(kTarget, "agent confirmed stored session is missing",
                 {{"session_id", logging::display(id)}});
      } else {
        LOG_WARN(kTarget, "stored session could not be restored by agent",
                 {{"session_id", logging::display(id)}});
      }
      co_return std::unexpected(session_attach_error(id, attached->error()));
    }
    *reply.mutable_session() = hydrated_proto_session(**attached, *row);
    reply.set_agent_attached(true);
  } else if (auto live = co_await connections_->get_session(id)) {
    *reply.mutable_session() = hydrated_proto_session(*live, *row);
    reply.set_agent_attached(true);
  } else {
    auto ex = co_await rt::this_executor;
    // The task gets copies of the server and the row, since this frame ends before the attach may.
    // The reply is built from the row, as there is no live session to add to it yet.
    rt::spawn(ex, open_session_background_attach(*this, *row));
    *reply.mutable_session() = convert::session_row_to_proto(*row);
    reply.set_agent_attached(false);
  }

  // Reached by all three agent paths. If the history cannot be read the open fails, even when the
  // agent is already attached.
  auto messages = co_await get_message_protos(db_, id);
  if (!messages)
    co_return std::unexpected(ServerError::internal(messages.error()));
  // The whole history in one answer could pass what a client takes in one message, and then the
  // session could never be opened again.
  bound_history(*messages, options_->max_history_bytes);
  for (auto& message : *messages)
    *reply.add_messages() = std::move(message);
  co_return reply;
}

// Works from stored messages and needs no live agent, so changes can be asked for while the
// session is disconnected. Terminal sessions are refused before their messages are read.
Reply<pb::GetSessionChangesResponse>
SessionServer::get_session_changes(pb::GetSessionChangesRequest request) const {
  const std::string id = request.session_id();
  if (id.empty())
    co_return std::unexpected(ServerError::invalid_argument("session_id is required"));
  auto row = co_await stored_session(db_, id);
  if (!row)
    co_return std::unexpected(row.error());
  if (row->kind == db::kSessionKindTerminal)
    co_return std::unexpected(
        ServerError::failed_precondition("changes are only available for agent sessions"));
  auto read_messages = [id](db::SyncDb& s) { return s.get_messages(id); };
  auto messages = co_await db_.run(std::move(read_messages));
  if (!messages)
    co_return std::unexpected(ServerError::internal(messages.error()));
  pb::GetSessionChangesResponse reply;
  // The aggregation gets every stored row, without the size bound that open_session applies,
  // because the summary covers the whole session and not just the part a client is shown.
  for (auto& change : session_changes::aggregate_message_rows(*messages))
    *reply.add_changes() = std::move(change);
  co_return reply;
}

// Closes the live session or terminal first, then deletes the row, then announces the removal. The
// delete of the row decides the result: what happened on the agent's side does not change the
// reply.
Reply<pb::DeleteSessionResponse>
SessionServer::delete_session(pb::DeleteSessionRequest request) const {
  const std::string id = request.session_id();
  if (id.empty())
    co_return std::unexpected(ServerError::invalid_argument("session_id is required"));
  LOG_INFO(kTarget, "deleting session", {{"session_id", logging::display(id)}});
  // Does not use stored_session, because a missing row must not end the call here: a session may
  // still be live without one, and the delete below reports not found in the end.
  auto read_session = [id](db::SyncDb& s) { return s.get_session(id); };
  auto row = co_await db_.read(std::move(read_session));
  if (!row)
    co_return std::unexpected(ServerError::internal(row.error()));
  // An attach that finished between closing the live session and deleting the row would leave
  // the session open on its agent without a row: both happen under the session's attach lock,
  // and an attach that takes it afterwards finds the row gone. Without a row no attach begins,
  // so an unknown id takes no lock.
  std::optional<rt::AsyncMutex::Guard> attach_guard;
  if (*row && (*row)->kind == db::kSessionKindTerminal) {
    // The callback is optional; without it just the row is deleted.
    if (options_->remove_terminal)
      options_->remove_terminal(id);
  } else {
    if (*row) {
      auto lock = co_await attach_lock(id);
      // Tries the lock first so that a wait can be logged. Either way the guard ends up in the
      // outer optional, which keeps the lock past this block until the row is deleted.
      attach_guard = lock->try_lock();
      if (!attach_guard) {
        LOG_DEBUG(kTarget, "session is being attached; deleting it once the attach is done",
                  {{"session_id", logging::display(id)}});
        auto waited = co_await lock->lock();
        attach_guard.emplace(std::move(waited));
      }
    }
    // Not live, or the agent refused to close it: the deletion goes on regardless.
    (void)co_await connections_->delete_session(id);
  }
  auto delete_row = [id](db::SyncDb& s) { return s.delete_session(id); };
  auto deleted = co_await db_.run(std::move(delete_row));
  // Released before the result is looked at, so the error returns and the announcement below do
  // not hold up an attach waiting for the lock.
  attach_guard.reset();
  if (!deleted)
    co_return std::unexpected(ServerError::internal(deleted.error()));
  // The delete ran but removed no row, as for an unknown id or one that another call deleted
  // first. No removal event is sent in that case.
  if (!*deleted) {
    LOG_WARN(kTarget, "session not found for deletion", {{"session_id", logging::display(id)}});
    co_return std::unexpected(session_not_found(id));
  }
  LOG_INFO(kTarget, "session deleted", {{"session_id", logging::display(id)}});
  auto ex = co_await rt::this_executor;
  freed_->return_later(ex);
  pb::SessionListEvent event;
  event.mutable_session_removed()->set_session_id(id);
  // The event goes out after the row is gone, so a listener that reads the list again on receiving
  // it does not find the session there.
  auto tx = session_list_sender_;
  tx.send(std::move(event));
  co_return pb::DeleteSessionResponse{};
}

} // namespace server::session
