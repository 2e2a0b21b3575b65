// The task that carries one prompt turn to its end: it reads the turn's events from the live
// session, folds them into the agent's reply and stores the reply as one agent message, and a
// forwarder task of its own hands the same events to the client that sent the prompt while that
// client listens.
//
//   auto [tx, rx] = rt::BoundedQueue<server::session::StreamItem<pb::PromptEvent>>::create(64);
//   rt::spawn(ex, server::session::run_prompt_turn({.session_id = id, .agent_message_id = mid,
//                                                   .cursor = std::move(cursor),
//                                                   .sender = std::move(tx), .db = db}));
//
// The turn never waits for its client: a client that reads slowly, or not at all, holds neither
// the stored reply nor the session's next prompt back. Its forwarder reads the turn's own events
// at the client's pace, so the client still gets all of them in order (the stream's queue holds
// 64, the turn's events the rest) and never another turn's.
//
// The turn's closing event is held back until the agent stays quiet for a short while (25 ms),
// so that updates the agent sends right after its answer still reach the stream and the stored
// message; the reply is stored before the closing event goes out, so a client that sees it finds
// the reply in the history and may send its next prompt; the closing event is always the
// stream's last item. A reply the store refused (a full disk) ends the stream with that failure
// (status 13) in place of the closing event, so no client takes a lost reply for a stored one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/connection/session.h"
#include "rt/channel.h"
#include "rt/freed_memory.h"
#include "rt/oneshot.h"
#include "rt/task.h"
#include "server/convert/stored.h"
#include "server/db/db.h"
#include "server/error/reply.h"
#include "server/session/history_bounds.h"
#include "varo/session/v1/session.pb.h"

namespace pty {
class TerminalManager;
}

namespace server::session {

// One item of a server stream: a message, or the error that ends the call.
template <class Msg> using StreamItem = std::expected<Msg, ServerError>;
template <class Msg> using StreamSender = rt::Sender<StreamItem<Msg>>;

// Room of every stream channel the session engine feeds: this many messages, weighing at most
// kStreamBytes (one always fits), so that a client that reads nothing holds few of an agent's
// large ones (option lists of megabytes, long chunks) in its queue.
inline constexpr std::size_t kStreamCapacity = 64;
inline constexpr std::size_t kStreamBytes = 16 * 1024 * 1024;

// A stream channel with that room. What waits in it for a session's stream is charged to the
// session's agent: a client per session that reads nothing would otherwise make what one agent's
// sessions keep grow with their number.
template <class Msg>
std::pair<StreamSender<Msg>, rt::Receiver<StreamItem<Msg>>>
stream_channel(std::shared_ptr<acp::protocol::ByteBudget> budget = nullptr) {
  auto weigh = [](const StreamItem<Msg>& item) -> std::size_t {
    return item ? item->ByteSizeLong() : 0;
  };
  if (!budget)
    return rt::BoundedQueue<StreamItem<Msg>>::create(kStreamCapacity, kStreamBytes, weigh);
  return rt::BoundedQueue<StreamItem<Msg>>::create(
      kStreamCapacity, kStreamBytes, weigh,
      [budget = std::move(budget)](std::size_t grow, std::size_t shrink) {
        budget->change(grow, shrink);
      });
}
// How long the agent must stay quiet after the turn's closing event before it is sent on.
inline constexpr std::chrono::milliseconds kTurnDrainQuiet{25};
// What a turn keeps of its events once its reply is stored; a long reply is read from the store.
inline constexpr std::size_t kFinishedTurnHeldBytes = 4 * 1024 * 1024;
// How long after a turn or a deletion ends the memory it freed is handed back to the system.
inline constexpr std::chrono::milliseconds kFreedMemoryReturnPeriod{3'000};

struct PromptTurn {
  std::string session_id;
  std::string agent_message_id;
  acp::connection::PromptEventCursor cursor;
  StreamSender<varo::session::v1::PromptEvent> sender;
  db::Db db;
  std::shared_ptr<pty::TerminalManager> terminals; // may be null
  std::chrono::milliseconds drain_quiet = kTurnDrainQuiet;
  // What the stored reply may take (its stored JSON); the rest is cut, with a mark.
  std::size_t max_reply_bytes = kMaxStoredReplyBytes;
  // Keeps the session busy for new prompts; released as the reply is stored (or found empty),
  // before the closing event is sent on.
  std::shared_ptr<void> busy;
  // Hands what the turn freed back to the system after it (may be null).
  std::shared_ptr<rt::FreedMemory> freed;
};

// Where the turn task stopped reading, and why the reply is not in the store when storing it
// failed.
struct TurnEnd {
  std::uint64_t position = 0;
  std::optional<ServerError> failure;
};

// What one reader of a turn missed: a reader that fell behind what the turn holds goes on from
// the oldest event held, and the next event it is sent says how many went before it unseen.
struct TurnGap {
  bool any = false;          // part of the turn never reached the reader
  std::uint64_t pending = 0; // events missed since the last one sent
  // Moves a cursor that fell behind on to the oldest event held; false when it had not.
  bool catch_up(acp::connection::PromptEventCursor& cursor);
  // The count for the next event sent (0 when nothing was missed since the last one).
  std::uint64_t take() { return std::exchange(pending, 0); }
};

// Runs the turn to its end and starts its forwarder; the stream ends after the reply was stored,
// once the client has taken every event of the turn (or has gone).
rt::Task<void> run_prompt_turn(PromptTurn turn);

// Sends the event while `connected` holds, waiting for room; clears `connected` for good when the
// reader is gone.
rt::Task<void> forward_prompt_event(StreamSender<varo::session::v1::PromptEvent>& sender,
                                    varo::session::v1::PromptEvent event, bool& connected);

// The client's side of a turn: sends the turn's events from the cursor on, up to its closing
// event, as they come; then, once `end` says where the turn task stopped reading (after storing
// the reply), the events before that position that followed the closing event, and the closing
// event last; or, when the reply could not be stored, that failure in its place (also when the
// turn had no closing event). A reader that fell behind the turn is told the gap (see TurnGap)
// and is not sent the closing event: its stream ends with the reply stored. Ends at the first
// send that finds the reader gone.
rt::Task<void> forward_prompt_turn(std::string session_id, std::string agent_message_id,
                                   acp::connection::PromptEventCursor cursor,
                                   rt::OneshotReceiver<TurnEnd> end,
                                   StreamSender<varo::session::v1::PromptEvent> sender);

// Stores the parts as the agent message `message_id` (role 2), cut with a mark where their stored
// form passes `max_bytes` (a warning). Nothing is stored for no parts, nor for a session deleted
// meanwhile (a debug line, no failure); a failure is logged and returned, for the turn's stream
// to end with it. `held` (may be null) is let go as the message becomes visible: once it is
// committed, before any reader of the store can see it, so whoever sees the reply finds `held`
// gone; when nothing is stored, once that is known.
rt::Task<std::optional<ServerError>>
persist_agent_message(db::Db db, std::string session_id, std::string message_id,
                      std::vector<convert::StoredMessagePart> parts,
                      std::size_t max_bytes = kMaxStoredReplyBytes,
                      std::shared_ptr<void> held = nullptr);

} // namespace server::session
