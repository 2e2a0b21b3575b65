/*
 * Serves terminal calls by keeping two records of one session in step, the database row and the
 * live terminal, joined by the session id. Create and restart start the process first and write
 * the row second, drop the process if that write fails, and announce the result to the session
 * list, all under the session's run lock. The two streaming calls refuse bad requests with a
 * ServerError, then hand the sending side of a bounded queue to spawned tasks and return the
 * receiving side. Kill acts on the live terminal alone, and the agent view uses neither record.
 */
#include "server/terminal_session/rpcs.h"

#include "log/log.h"
#include "rt/runtime.h"
#include "server/convert/proto.h"
#include "server/error/quote.h"
#include "server/error/reply.h"
#include "server/paths/paths.h"
#include "server/terminal_session/log_target.h"
#include "util/ids.h"
#include "util/utf8.h"

#include <utility>

namespace server::terminal_session {

namespace {

namespace pb = varo::session::v1;
namespace fs = std::filesystem;

ServerError invalid(std::string text) {
  return ServerError::invalid_argument(std::move(text));
}

ServerError not_found(std::string text) {
  return ServerError::not_found(std::move(text));
}

// Shared by the row lookup and by kill, so an unknown id gives the same text whether or not the
// database was asked.
ServerError terminal_session_not_found(const std::string& id) {
  return not_found("terminal session `" + quote_part(id) + "` not found");
}

// The stored terminal session with this id: 13 on a store failure, 5 when there is none.
Reply<db::SessionRow> stored_terminal_session(db::Db db, std::string id) {
  // Captures a copy of the id, because the not-found text below still needs it.
  auto read_row = [id](db::SyncDb& s) { return s.get_terminal_session(id); };
  auto row = co_await db.run(std::move(read_row));
  if (!row) {
    co_return std::unexpected(ServerError::internal(row.error()));
  }
  // Two layers: the outer result tells whether the query ran, the inner optional whether it found
  // a row.
  if (!*row) {
    co_return std::unexpected(terminal_session_not_found(id));
  }
  co_return std::move(**row);
}

// The error_code overload answers false instead of throwing when the path is missing or cannot be
// examined, so the caller needs only one refusal.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

} // namespace

TerminalRpcs::TerminalRpcs(db::Db db, std::shared_ptr<TerminalSessionManager> terminal_sessions,
                           ListSender session_list_sender)
    : TerminalRpcs(std::move(db), std::move(terminal_sessions), std::move(session_list_sender),
                   Options{}) {}

TerminalRpcs::TerminalRpcs(db::Db db, std::shared_ptr<TerminalSessionManager> terminal_sessions,
                           ListSender session_list_sender, Options options)
    : db_(std::move(db)), terminal_sessions_(std::move(terminal_sessions)),
      session_list_sender_(std::move(session_list_sender)), options_(std::move(options)) {
  // Filled in here so that create_terminal_session can call it without a check. A null connections
  // pointer stays null, and stream_terminal handles that itself.
  if (!options_.chats_dir) {
    options_.chats_dir = [] { return server::chats_dir(); };
  }
}

StreamReply<pb::TerminalEvent> TerminalRpcs::stream_terminal(pb::StreamTerminalRequest request) {
  if (request.session_id().empty()) {
    co_return std::unexpected(invalid("session_id is required"));
  }
  if (request.terminal_id().empty()) {
    co_return std::unexpected(invalid("terminal_id is required"));
  }
  // Stays empty both when no connection manager was given and when the id has no live session, so
  // both cases end in the one refusal below.
  std::optional<acp::connection::Session> session;
  if (options_.connections) {
    session = co_await options_.connections->get_session(request.session_id());
  }
  if (!session) {
    co_return std::unexpected(
        not_found("session `" + quote_part(request.session_id()) + "` not found or not connected"));
  }
  std::shared_ptr<pty::TerminalManager> terminals = session->terminals();
  // Likewise covers a session without a terminal manager and a terminal id that manager does not
  // know. Subscribing before the queue is made lets an unknown terminal be reported as an error
  // instead of a stream that ends at once.
  std::optional<pty::TerminalSubscription> subscription;
  if (terminals) {
    subscription = terminals->subscribe(request.terminal_id());
  }
  if (!subscription) {
    co_return std::unexpected(
        not_found("terminal `" + quote_part(request.terminal_id()) + "` not found"));
  }
  auto [tx, rx] = rt::BoundedQueue<TerminalStreamItem>::create(kTerminalStreamCapacity);
  auto ex = co_await rt::this_executor;
  // The task outlives this coroutine, so it takes the manager, the id, the subscription and the
  // sender by value.
  auto task = stream_agent_terminal(std::move(terminals), request.terminal_id(),
                                    std::move(*subscription), std::move(tx));
  rt::spawn(ex, std::move(task));
  co_return std::move(rx);
}

Reply<pb::CreateTerminalSessionResponse>
TerminalRpcs::create_terminal_session(pb::CreateTerminalSessionRequest request) {
  // The workspace path decides the kind of session, and the worktree path must agree: both set
  // runs in the worktree, both empty is a chat, and one without the other is refused.
  const bool has_workspace = !request.workspace_path().empty();
  if (has_workspace && request.worktree_path().empty()) {
    co_return std::unexpected(invalid("worktree_path is required"));
  }
  if (!has_workspace && !request.worktree_path().empty()) {
    co_return std::unexpected(invalid("worktree_path must be empty for a chat"));
  }

  // For a chat only cwd is filled, and the row is stored with an empty workspace path.
  std::string cwd;
  std::string workspace_path;
  if (has_workspace) {
    cwd = request.worktree_path();
    workspace_path = request.workspace_path();
  } else {
    auto chats = options_.chats_dir();
    if (!chats) {
      co_return std::unexpected(
          ServerError::internal("failed to prepare chats dir: " + chats.error().message()));
    }
    cwd = util::utf8_lossy(chats->string());
  }

  auto read_preset = [id = request.preset_id()](db::SyncDb& s) {
    return s.get_terminal_preset(id);
  };
  auto preset = co_await db_.run(std::move(read_preset));
  if (!preset) {
    co_return std::unexpected(ServerError::internal(preset.error()));
  }
  if (!*preset) {
    co_return std::unexpected(
        invalid("unknown terminal preset `" + quote_part(request.preset_id()) + "`"));
  }
  // Applies to the chats folder as well as to a client's worktree. It runs before anything is
  // spawned or stored, so a refusal here leaves nothing to undo.
  if (!is_directory(cwd)) {
    co_return std::unexpected(invalid("worktree path `" + quote_part(cwd) + "` does not exist"));
  }

  // Keeps an absent input apart from an empty one: no field gives nullopt, while a field holding
  // "" gives an engaged, empty string.
  std::optional<std::string> input;
  if (request.has_input()) {
    input = request.input();
  }
  std::optional<std::string> command_line = compose_command_line(**preset, input);
  const std::string session_id = "term-" + util::uuid_v4();

  // Held until the row exists and its creation is published, so that a command that ends at
  // once has its end recorded against the stored row, after the clients learnt of it.
  auto run_lock = terminal_sessions_->run_lock(session_id);
  auto guard = co_await run_lock->lock();

  // Spawning comes before the insert, so a command that cannot start never leaves a row behind.
  if (auto spawned = terminal_sessions_->spawn(session_id, command_line, cwd); !spawned) {
    terminal_sessions_->remove(session_id); // forgets the run lock taken above
    co_return std::unexpected(ServerError::internal(spawned.error(), "failed to spawn terminal"));
  }
  // The captures are copies, as the id, the preset and the folder are used again in the log line
  // below. The preset's name becomes the session's first title.
  auto insert = [id = session_id, preset_id = (*preset)->id, workspace_path, cwd,
                 title = (*preset)->name, command_line](db::SyncDb& s) {
    return s.create_terminal_session(id, preset_id, workspace_path, cwd, title, command_line);
  };
  auto row = co_await db_.run(std::move(insert));
  if (!row) {
    // The process is already running here. Attach and restart both begin from the row, so without
    // one they could not reach it, and it is dropped.
    terminal_sessions_->remove(session_id);
    co_return std::unexpected(ServerError::internal(row.error()));
  }
  // The command line may hold the preset's secrets: the preset and the folder say enough.
  LOG_INFO(
      kTarget, "terminal session created",
      {{"session_id", session_id}, {"preset_id", (*preset)->id}, {"cwd", logging::outside(cwd)}});

  // Reply and list event are both built from the row the insert returned, so the caller and the
  // other clients see the same session.
  pb::CreateTerminalSessionResponse reply;
  *reply.mutable_session() = convert::session_row_to_proto(*row);
  pb::SessionListEvent event;
  *event.mutable_session_created() = reply.session();
  session_list_sender_.send(std::move(event));
  co_return reply;
}

StreamReply<pb::TerminalEvent>
TerminalRpcs::attach_terminal(rt::Receiver<pb::TerminalClientEvent> client_events) {
  // Nothing received means the client closed its stream before sending, and EVENT_NOT_SET is a
  // message with no event inside; both get the same refusal.
  auto first = co_await client_events.recv();
  if (!first || first->event_case() == pb::TerminalClientEvent::EVENT_NOT_SET) {
    co_return std::unexpected(invalid("attach event required"));
  }
  if (!first->has_attach()) {
    co_return std::unexpected(invalid("first event must be `attach`"));
  }
  // A copy in the coroutine's frame, so the reference to its session id stays valid across the
  // waits below.
  const pb::TerminalAttach attach = first->attach();
  const std::string& session_id = attach.session_id();
  if (session_id.empty()) {
    co_return std::unexpected(invalid("session_id is required"));
  }

  auto row = co_await stored_terminal_session(db_, session_id);
  if (!row) {
    co_return std::unexpected(std::move(row.error()));
  }

  auto [tx, rx] = rt::BoundedQueue<TerminalStreamItem>::create(kTerminalStreamCapacity);
  auto ex = co_await rt::this_executor;
  // Subscribing comes before the decision between live and ended. A row that has an exit reason
  // but whose terminal can still be subscribed to takes the live path, where the snapshot carries
  // the exit if there is one.
  auto subscription = terminal_sessions_->terminals().subscribe(session_id);
  if (!subscription && !row->exit_reason) {
    // Read while it ran: a clean exit deletes the row and then drops the terminal, so the row
    // as it is now tells a session that is gone from one a server restart ended.
    row = co_await stored_terminal_session(db_, session_id);
    if (!row) {
      co_return std::unexpected(std::move(row.error()));
    }
  }
  if (!subscription) {
    // The client gets an empty snapshot followed by an exit. A stored reason is passed on as it
    // is; a row still without one, and with no live terminal, is reported as "restart".
    auto task = send_ended_terminal(row->exit_reason.value_or("restart"), std::move(tx));
    rt::spawn(ex, std::move(task));
    co_return std::move(rx);
  }

  // The first viewer's size applies.
  const auto viewer =
      terminal_sessions_
          ->register_attach(session_id, clamp_columns(attach.cols()), clamp_rows(attach.rows()))
          .viewer;
  // Input and output run as separate tasks that share the viewer number: input uses it for resizes
  // and unregisters it when the client's events end, output compares it with the terminal's
  // answerer.
  auto input =
      pump_terminal_input(terminal_sessions_, session_id, viewer, std::move(client_events));
  rt::spawn(ex, std::move(input));
  start_terminal_output(ex, terminal_sessions_, session_id, viewer, std::move(*subscription),
                        std::move(tx));
  co_return std::move(rx);
}

Reply<pb::RestartTerminalResponse>
TerminalRpcs::restart_terminal(pb::RestartTerminalRequest request) {
  const std::string& session_id = request.session_id();
  if (session_id.empty()) {
    co_return std::unexpected(invalid("session_id is required"));
  }
  // One restart at a time per session: a second one finds the row running and is refused, and
  // the ended terminal's watchers cannot record over the new run.
  // The row first: a run lock is kept per stored session, never for an id a client made up.
  auto found = co_await stored_terminal_session(db_, session_id);
  if (!found) {
    co_return std::unexpected(std::move(found.error()));
  }
  // Read again under the lock: a restart that held it may have changed the row.
  auto run_lock = terminal_sessions_->run_lock(session_id);
  // The guard lives until the method returns, so it covers the check, the new process, the cleared
  // reason and the list event.
  auto guard = co_await run_lock->lock();
  auto row = co_await stored_terminal_session(db_, session_id);
  if (!row) {
    co_return std::unexpected(std::move(row.error()));
  }
  if (!row->exit_reason) {
    co_return std::unexpected(
        ServerError::failed_precondition("terminal session is still running"));
  }

  // Runs the command and folder stored in the row and does not read the preset again, so later
  // edits to the preset do not affect a restart. Only the size comes from the request.
  auto restarted = terminal_sessions_->restart_from_row(session_id, row->command, row->cwd,
                                                        clamp_columns(request.cols()),
                                                        clamp_rows(request.rows()));
  if (!restarted) {
    co_return std::unexpected(
        ServerError::internal(restarted.error(), "failed to restart terminal"));
  }
  // Cleared only after the process has started: if the start fails, the row keeps its exit reason
  // and the session can be restarted again.
  auto clear = [id = session_id](db::SyncDb& s) { return s.clear_terminal_exit_reason(id); };
  auto cleared = co_await db_.run(std::move(clear));
  if (!cleared) {
    // The row still says the session ended: no process may run under it.
    terminal_sessions_->remove(session_id);
    co_return std::unexpected(ServerError::internal(cleared.error()));
  }

  // This row was read before the reason was cleared, so its conversion may still carry the old
  // exit, which is removed by hand on the next line.
  pb::RestartTerminalResponse reply;
  *reply.mutable_session() = convert::session_row_to_proto(*row);
  reply.mutable_session()->clear_terminal_exit();
  LOG_INFO(kTarget, "terminal session restarted", {{"session_id", session_id}});
  pb::SessionListEvent event;
  *event.mutable_session_updated() = reply.session();
  session_list_sender_.send(std::move(event));
  co_return reply;
}

Reply<pb::KillTerminalResponse> TerminalRpcs::kill_terminal(pb::KillTerminalRequest request) {
  const std::string& session_id = request.session_id();
  if (session_id.empty()) {
    co_return std::unexpected(invalid("session_id is required"));
  }
  // Goes straight to the live terminals without reading the row or taking the run lock. A session
  // that is stored but has no live terminal is therefore answered as not found, and this method
  // neither changes the row nor sends a list event.
  auto killed = terminal_sessions_->terminals().kill(session_id);
  if (!killed) {
    if (killed.error().kind() == pty::TerminalError::Kind::NotFound) {
      co_return std::unexpected(terminal_session_not_found(session_id));
    }
    co_return std::unexpected(ServerError::internal(killed.error().to_string()));
  }
  LOG_INFO(kTarget, "terminal session killed", {{"session_id", session_id}});
  co_return pb::KillTerminalResponse{};
}

} // namespace server::terminal_session
