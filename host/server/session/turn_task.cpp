#include "server/session/turn_task.h"

#include <optional>
#include <utility>
#include <variant>

#include "log/log.h"
#include "rt/time.h"
#include "server/convert/proto.h"
#include "server/session/detail.h"
#include "server/session/prompt_turn.h"

namespace server::session {

namespace {

namespace pb = varo::session::v1;
using NumberedPromptEvent = std::pair<std::uint64_t, acp::session::PromptEvent>;

struct TurnState {
  PromptTurn& turn;
  PromptTurnAccumulator accumulator;
  bool connected = true;

  rt::Task<bool> fold_and_forward(const NumberedPromptEvent& event) {
    accumulator.observe_event(event.second);
    if (!connected)
      co_return true;
    auto proto = convert::prompt_event_to_proto(turn.session_id, event.first, event.second,
                                                turn.agent_message_id);
    co_await forward_prompt_event(turn.sender, std::move(proto), connected);
    co_return connected;
  }

  // Stores the reply; the session takes new prompts from here on.
  rt::Task<void> store() {
    if (turn.terminals)
      fold_terminal_output(*turn.terminals, accumulator.parts);
    co_await persist_agent_message(turn.db, turn.session_id, turn.agent_message_id,
                                   std::move(accumulator.parts));
    turn.busy.reset();
  }
};

// What storing the agent message came to.
enum class Stored { Yes, SessionGone };

} // namespace

rt::Task<void> forward_prompt_event(StreamSender<pb::PromptEvent>& sender, pb::PromptEvent event,
                                    bool& connected) {
  if (!connected)
    co_return;
  StreamItem<pb::PromptEvent> item(std::move(event));
  auto sent = co_await sender.send(std::move(item));
  if (!sent)
    connected = false;
}

rt::Task<void> persist_agent_message(db::Db db, std::string session_id, std::string message_id,
                                     std::vector<convert::StoredMessagePart> parts) {
  if (parts.empty())
    co_return;
  auto json = convert::serialize_message_parts(parts);
  if (!json) {
    LOG_ERROR(kTarget, "failed to serialize agent message",
              {{"session_id", logging::display(session_id)},
               {"error", logging::display(json.error().to_string())}});
    co_return;
  }
  // A session deleted during its turn has no row to hold the reply: that is no failure.
  // Named before the co_await: g++ 12 can free a capture of a lambda built inside its operand
  // twice.
  auto insert = [id = message_id, sid = session_id,
                 text = std::move(*json)](db::SyncDb& s) -> db::DbResult<Stored> {
    auto row = s.get_session(sid);
    if (row && !*row)
      return Stored::SessionGone;
    auto inserted = s.insert_message(id, sid, db::kMessageRoleAgent, text);
    if (inserted)
      return Stored::Yes;
    if (auto again = s.get_session(sid); again && !*again)
      return Stored::SessionGone;
    return std::unexpected(std::move(inserted.error()));
  };
  auto stored = co_await db.run(std::move(insert));
  if (!stored)
    LOG_ERROR(kTarget, "failed to persist agent message",
              {{"session_id", logging::display(session_id)},
               {"error", logging::display(stored.error().to_string())}});
  else if (*stored == Stored::SessionGone)
    LOG_DEBUG(kTarget, "session was deleted during its turn; agent message not stored",
              {{"session_id", logging::display(session_id)}});
}

rt::Task<void> run_prompt_turn(PromptTurn turn) {
  TurnState state{.turn = turn};
  std::optional<NumberedPromptEvent> held_done;

  for (;;) {
    auto next = co_await turn.cursor.next();
    if (!next)
      break;
    if (std::holds_alternative<acp::session::Done>(next->second)) {
      held_done = std::move(next);
      break;
    }
    const bool was_connected = state.connected;
    co_await state.fold_and_forward(*next);
    if (was_connected && !state.connected)
      LOG_DEBUG(kTarget, "prompt stream receiver dropped; continuing until turn completion",
                {{"session_id", logging::display(turn.session_id)}});
  }

  if (!held_done) {
    if (!state.accumulator.parts.empty())
      LOG_WARN(kTarget, "prompt stream ended before done event; persisting partial agent message",
               {{"session_id", logging::display(turn.session_id)}});
    co_await state.store(); // stores nothing when nothing came
    co_return;
  }

  // Trailing updates the agent sent just before its answer may still be on their way: they
  // belong to this turn, and the closing event must stay the stream's last item. The cursor ends
  // should another turn begin. What has arrived already is taken without a timer, which costs a
  // trip through the reactor even when the quiet period is zero.
  for (;;) {
    while (auto buffered = turn.cursor.try_next()) {
      if (!std::holds_alternative<acp::session::Done>(buffered->second))
        co_await state.fold_and_forward(*buffered);
    }
    if (turn.drain_quiet <= std::chrono::milliseconds::zero())
      break;
    auto waited = co_await rt::timeout(turn.drain_quiet, turn.cursor.next());
    if (!waited || !*waited)
      break;
    auto& event = **waited;
    if (std::holds_alternative<acp::session::Done>(event.second))
      continue;
    co_await state.fold_and_forward(event);
  }
  co_await state.store();
  if (state.connected) {
    auto proto = convert::prompt_event_to_proto(turn.session_id, held_done->first,
                                                held_done->second, turn.agent_message_id);
    co_await forward_prompt_event(turn.sender, std::move(proto), state.connected);
  }
}

} // namespace server::session
