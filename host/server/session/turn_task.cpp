#include "server/session/turn_task.h"

#include <optional>
#include <utility>
#include <variant>

#include "log/log.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "server/convert/proto.h"
#include "server/session/detail.h"
#include "server/session/history_bounds.h"
#include "server/session/prompt_turn.h"

namespace server::session {

namespace {

namespace pb = varo::session::v1;
using NumberedPromptEvent = std::pair<std::uint64_t, acp::session::PromptEvent>;

// What storing the agent message came to.
enum class Stored { Yes, SessionGone };

constexpr std::string_view kReplyNotStored = "the agent's reply could not be stored";

bool is_done(const NumberedPromptEvent& event) {
  return std::holds_alternative<acp::session::Done>(event.second);
}

void log_receiver_dropped(const std::string& session_id) {
  LOG_DEBUG(kTarget, "prompt stream receiver dropped; continuing until turn completion",
            {{"session_id", logging::display(session_id)}});
}

// Converts and sends one event of the turn, with the events let go just before it that the
// reader never got; false (logged) when the reader is gone.
rt::Task<bool> send_turn_event(StreamSender<pb::PromptEvent>& sender, const std::string& session_id,
                               const std::string& agent_message_id,
                               const NumberedPromptEvent& event, std::uint64_t skipped = 0) {
  bool connected = true;
  auto proto =
      convert::prompt_event_to_proto(session_id, event.first, event.second, agent_message_id);
  proto.set_skipped(skipped);
  co_await forward_prompt_event(sender, std::move(proto), connected);
  if (!connected)
    log_receiver_dropped(session_id);
  co_return connected;
}

// Ends the client's stream with the failure (nothing when the reader is gone).
rt::Task<void> send_failure(StreamSender<pb::PromptEvent>& sender, ServerError failure) {
  StreamItem<pb::PromptEvent> item(std::unexpected(std::move(failure)));
  (void)co_await sender.send(std::move(item));
}

} // namespace

bool TurnGap::catch_up(acp::connection::PromptEventCursor& cursor) {
  if (!cursor.fell_behind())
    return false;
  const auto missed = cursor.catch_up();
  LOG_DEBUG(kTarget,
            "prompt stream reader fell behind the turn; going on from the oldest event held",
            {{"skipped", missed}});
  pending += missed;
  any = true;
  return true;
}

rt::Task<void> forward_prompt_event(StreamSender<pb::PromptEvent>& sender, pb::PromptEvent event,
                                    bool& connected) {
  if (!connected)
    co_return;
  StreamItem<pb::PromptEvent> item(std::move(event));
  auto sent = co_await sender.send(std::move(item));
  if (!sent)
    connected = false;
}

rt::Task<std::optional<ServerError>>
persist_agent_message(db::Db db, std::string session_id, std::string message_id,
                      std::vector<convert::StoredMessagePart> parts, std::size_t max_bytes,
                      std::shared_ptr<void> held) {
  if (parts.empty())
    co_return std::nullopt;
  auto json = convert::serialize_message_parts(parts);
  if (json && json->size() > max_bytes) {
    // Stored whole, a reply this large would make the session's history too large to open.
    LOG_WARN(kTarget, "agent message larger than a stored reply may be; storing its start",
             {{"session_id", logging::display(session_id)},
              {"bytes", static_cast<std::uint64_t>(json->size())},
              {"limit_bytes", static_cast<std::uint64_t>(max_bytes)}});
    parts = cut_reply(std::move(parts), max_bytes);
    json = convert::serialize_message_parts(parts);
  }
  if (!json) {
    LOG_ERROR(kTarget, "failed to serialize agent message",
              {{"session_id", logging::display(session_id)},
               {"error", logging::display(json.error().to_string())}});
    co_return ServerError::internal(json.error(), kReplyNotStored);
  }
  // A session deleted during its turn has no row to hold the reply: that is no failure. The
  // insert itself finds that out (the row's key is missing), so the session is looked up only
  // when it failed.
  // Named before the co_await: g++ 12 can free a capture of a lambda built inside its operand
  // twice.
  // `held` goes inside the store's writer turn: a reader that sees the reply never finds it held.
  auto insert = [id = message_id, sid = session_id, text = std::move(*json),
                 held = std::move(held)](db::SyncDb& s) mutable -> db::DbResult<Stored> {
    auto inserted = s.insert_message(id, sid, db::kMessageRoleAgent, text, [&] { held.reset(); });
    held.reset();
    if (inserted)
      return Stored::Yes;
    if (auto again = s.get_session(sid); again && !*again)
      return Stored::SessionGone;
    return std::unexpected(std::move(inserted.error()));
  };
  auto stored = co_await db.run(std::move(insert));
  if (!stored) {
    LOG_ERROR(kTarget, "failed to persist agent message",
              {{"session_id", logging::display(session_id)},
               {"error", logging::display(stored.error().to_string())}});
    co_return ServerError::internal(stored.error(), kReplyNotStored);
  }
  if (*stored == Stored::SessionGone)
    LOG_DEBUG(kTarget, "session was deleted during its turn; agent message not stored",
              {{"session_id", logging::display(session_id)}});
  co_return std::nullopt;
}

rt::Task<void> run_prompt_turn(PromptTurn turn) {
  auto [end_tx, end_rx] = rt::Oneshot<TurnEnd>::create();
  // The stored reply must have every event up to its cut: the turn keeps what this task has not
  // read, within the agent's byte budget, where the client streams may fall behind.
  turn.cursor.keep_unread();
  {
    auto ex = co_await rt::this_executor;
    rt::spawn(ex, forward_prompt_turn(turn.session_id, turn.agent_message_id, turn.cursor,
                                      std::move(end_rx), std::move(turn.sender)));
  }
  PromptTurnAccumulator accumulator;
  accumulator.max_bytes = turn.max_reply_bytes;
  // Past the reply's cut this task keeps nothing and may miss events (an agent that sent faster
  // than it read); a gap found before it (the turn let events go before this task kept them)
  // ends the reply there. Either way the task reads on for the closing event.
  auto caught_up = [&] {
    if (!turn.cursor.fell_behind())
      return false;
    turn.cursor.catch_up();
    accumulator.lose_rest();
    return true;
  };
  bool done = false;
  for (;;) {
    auto next = co_await turn.cursor.next();
    if (!next) {
      if (caught_up()) {
        // The closing event may be among the missed ones.
        if (!turn.cursor.session().is_turn_running()) {
          done = true;
          break;
        }
        continue;
      }
      break;
    }
    if (is_done(*next)) {
      done = true;
      break;
    }
    accumulator.observe_event(next->second);
    if (accumulator.closed())
      turn.cursor.let_unread_go(); // the rest is not stored
  }

  if (done) {
    // Trailing updates the agent sent just before its answer may still be on their way: they
    // belong to this turn. What has arrived already is taken without a timer, which costs a trip
    // through the reactor even when the quiet period is zero.
    for (;;) {
      for (;;) {
        auto buffered = turn.cursor.try_next();
        if (!buffered && !caught_up())
          break;
        if (buffered && !is_done(*buffered))
          accumulator.observe_event(buffered->second);
      }
      if (turn.drain_quiet <= std::chrono::milliseconds::zero())
        break;
      auto waited = co_await rt::timeout(turn.drain_quiet, turn.cursor.next());
      if (!waited)
        break;
      if (!*waited) {
        if (caught_up())
          continue;
        break;
      }
      if (!is_done(**waited))
        accumulator.observe_event((*waited)->second);
    }
  } else if (!accumulator.parts.empty()) {
    LOG_WARN(kTarget, "prompt stream ended before done event; persisting partial agent message",
             {{"session_id", logging::display(turn.session_id)}});
  }

  turn.cursor.let_unread_go();
  if (turn.terminals)
    fold_terminal_output(*turn.terminals, accumulator.parts);
  // The session takes new prompts once the reply is in the store, not once this task gets a
  // worker back after storing it: whoever saw the reply stored may send the next prompt at once.
  auto failure = co_await persist_agent_message(turn.db, turn.session_id, turn.agent_message_id,
                                                std::move(accumulator.parts), turn.max_reply_bytes,
                                                std::move(turn.busy));
  (void)end_tx.send(TurnEnd{.position = turn.cursor.position(), .failure = std::move(failure)});
  turn.cursor.session().trim_finished_turn(turn.cursor, kFinishedTurnHeldBytes);
  if (turn.freed) {
    auto ex = co_await rt::this_executor;
    turn.freed->return_later(ex);
  }
}

rt::Task<void> forward_prompt_turn(std::string session_id, std::string agent_message_id,
                                   acp::connection::PromptEventCursor cursor,
                                   rt::OneshotReceiver<TurnEnd> end,
                                   StreamSender<pb::PromptEvent> sender) {
  // A reader that left is noticed at the next send; the turn goes on to its end regardless.
  // A reader that fell behind what the turn holds goes on from the oldest event held, told with
  // that event how many it missed: the turn stays visibly running for it, and since its reply is
  // not whole, the closing event is not sent and its stream ends once the reply is stored.
  TurnGap gap;
  std::optional<NumberedPromptEvent> done;
  for (;;) {
    auto next = co_await cursor.next();
    if (!next && gap.catch_up(cursor))
      continue;
    if (!next)
      break; // the turn's events ended without a closing event
    if (is_done(*next)) {
      done = std::move(next);
      break;
    }
    if (!co_await send_turn_event(sender, session_id, agent_message_id, *next, gap.take()))
      co_return;
  }

  // The stream ends after the reply is stored; only the turn task knows which of the events that
  // followed the closing event belong to the turn.
  auto ended = co_await end.recv();
  if (!ended)
    co_return;
  if (!done) {
    if (ended->failure)
      co_await send_failure(sender, std::move(*ended->failure));
    co_return;
  }
  while (cursor.position() < ended->position) {
    auto trailing = cursor.try_next();
    if (!trailing && gap.catch_up(cursor))
      continue;
    if (!trailing)
      break;
    if (is_done(*trailing))
      continue;
    if (!co_await send_turn_event(sender, session_id, agent_message_id, *trailing, gap.take()))
      co_return;
  }
  // A reply that could not be stored ends the stream with that failure instead of the closing
  // event: the client must not take the turn for complete when reopening the session would show
  // its prompt alone.
  if (ended->failure) {
    co_await send_failure(sender, std::move(*ended->failure));
    co_return;
  }
  if (gap.any)
    co_return;
  (void)co_await send_turn_event(sender, session_id, agent_message_id, *done);
}

} // namespace server::session
