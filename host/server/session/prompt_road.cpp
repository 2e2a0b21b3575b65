/*
 * Runs prompt turns on live agent sessions and carries permission answers, cancels and logins to
 * the agent. A prompt is checked, marked busy, stored as a user message and sent; a spawned task
 * then feeds the turn's events into a channel whose receiving end is returned. The busy set,
 * guarded by its mutex, maps a session id to a watch receiver and is shared with the turn tasks.
 * It keeps a second prompt out until the reply is stored, and an attach copies the receiver from
 * it so that its replay can follow the same release.
 */
#include "server/session/prompt_road.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "log/log.h"
#include "rt/runtime.h"
#include "server/convert/proto.h"
#include "server/convert/stored.h"
#include "server/error/quote.h"
#include "server/error/reply.h"
#include "server/session/detail.h"
#include "server/session/session_streams.h"
#include "util/ids.h"
#include "util/utf8.h"

namespace server::session {

namespace {

// Counts decoded characters and not bytes: a title made of four-byte characters can take 1024
// bytes.
constexpr std::size_t kFallbackTitleChars = 256;
namespace pb = varo::session::v1;
namespace ap = acp::protocol;

ServerError session_required() {
  return ServerError::invalid_argument("session_id is required");
}

ServerError not_live(const std::string& session_id) {
  return ServerError::not_found(
      fmt::format("session `{}` not found or not connected", quote_part(session_id)));
}

// A missing text and one of nothing but whitespace count the same, so a title of spaces does not
// block the fallback title.
bool blank(const std::optional<std::string>& text) {
  return !text || util::trim(*text).empty();
}

// A stream that ends at once with status OK.
template <class Msg> Stream<Msg> ended_stream() {
  // The sending end is destroyed on return, which leaves the reader an empty, closed queue.
  // Nothing is put into it, so the capacity of 1 is just a minimum.
  auto [tx, rx] = rt::BoundedQueue<StreamItem<Msg>>::create(1);
  return std::move(rx);
}

// The permission request that asked under `id`, as the session's current turn shows it.
std::optional<ap::RequestPermissionRequest>
find_permission_request(const acp::connection::Session& session, std::uint64_t id) {
  // Starts at sequence 0 to go through all the events the turn still holds, with a cursor of its
  // own, so clients streaming the same turn are not disturbed.
  auto cursor = session.prompt_cursor(0);
  for (;;) {
    // This does not wait for new events. An empty result means either that the cursor fell behind,
    // which is repaired before trying again, or that the held events are used up and the request
    // is not among them.
    auto event = cursor.try_next();
    if (!event && cursor.fell_behind()) {
      // The turn let its oldest events go; the request may be among those it still holds.
      cursor.catch_up();
      continue;
    }
    if (!event)
      return std::nullopt;
    if (auto* asked = std::get_if<acp::session::PermissionRequest>(&event->second);
        asked && asked->permission_id == id)
      return std::move(asked->request);
  }
}

} // namespace

// Holds a session id in the busy set; released when the mark goes, which the id's receivers see.
class PromptRoad::BusyMark {
public:
  BusyMark(std::shared_ptr<Busy> busy, std::string id, rt::WatchSender<bool> released)
      : busy_(std::move(busy)), id_(std::move(id)), released_(std::move(released)) {}
  // Two copies would each erase the id, and the first to go would free it while the turn is still
  // running. Sharing goes through a shared_ptr to one mark instead.
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  // The body erases the id and drops the mutex before the members are destroyed, and released_ is
  // one of those members. Whoever sees the watch close therefore finds the id already free for a
  // new prompt.
  ~BusyMark() {
    std::lock_guard lock(busy_->mutex);
    busy_->ids.erase(id_);
  }

private:
  // Shared ownership keeps the set and its mutex alive for a turn task that outlasts the
  // PromptRoad which started it.
  std::shared_ptr<Busy> busy_;
  std::string id_;
  // No value is sent through it here; its destruction is the signal.
  rt::WatchSender<bool> released_;
};

PromptRoad::PromptRoad(std::shared_ptr<acp::manager::ConnectionManager> connections, db::Db db,
                       std::shared_ptr<const AgentLink> link, Options options)
    : connections_(std::move(connections)), db_(std::move(db)), link_(std::move(link)),
      options_(options), busy_(std::make_shared<Busy>()) {}

// Takes the first text block that has any words and joins them with single spaces, so "  fix\n the
// bug " becomes "fix the bug". Blocks of other kinds and blank text are passed over; if nothing
// else is left the result is empty and the session keeps no title.
std::optional<std::string> fallback_title(const std::vector<ap::ContentBlock>& prompt) {
  for (const auto& block : prompt) {
    const auto* text = std::get_if<ap::TextContent>(&block);
    if (text == nullptr)
      continue;
    auto words = util::split_whitespace(text->text);
    if (words.empty())
      continue;
    std::string title;
    std::size_t chars = 0;
    for (auto word : words) {
      if (!title.empty()) {
        if (chars == kFallbackTitleChars)
          break;
        title += ' ';
        ++chars;
      }
      // pos moves by the bytes of one character while chars moves by one, so the cut falls between
      // characters and does not split a UTF-8 sequence. Joining spaces count too: after "ab" and a
      // space chars is 3, and a following word of 300 letters gives 253 of them before the limit
      // of 256.
      for (std::size_t pos = 0; pos < word.size() && chars < kFallbackTitleChars; ++chars) {
        auto length = util::decode_utf8(word, pos).length;
        title.append(word.substr(pos, length));
        pos += length;
      }
      if (chars == kFallbackTitleChars)
        break;
    }
    return title;
  }
  return std::nullopt;
}

// Accepts decimal digits with at most one leading plus: "+42" gives 42 and "007" gives 7. An empty
// text, a lone "+", a minus sign, a blank or a number beyond 64 bits gives no value instead of a
// wrong id.
std::optional<std::uint64_t> parse_permission_id(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently to another id. The
    // largest value is 18446744073709551615: with 1844674407370955161 read so far, a next digit of
    // 5 gives a bound of 1844674407370955161 and passes, while a 6 gives 1844674407370955160 and
    // is refused.
    if (value > (kMax - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ---- SendPrompt --------------------------------------------------------------------------------

StreamReply<pb::PromptEvent> PromptRoad::send_prompt(pb::SendPromptRequest request) {
  const std::string session_id = request.session_id();
  if (session_id.empty())
    co_return std::unexpected(session_required());
  LOG_DEBUG(kTarget, "sending prompt", {{"session_id", logging::display(session_id)}});

  auto lookup = [id = session_id](db::SyncDb& s) { return s.get_acp_session(id); };
  auto row = co_await db_.read(std::move(lookup));
  if (!row)
    co_return std::unexpected(ServerError::internal(row.error()));
  if (!*row)
    co_return std::unexpected(
        ServerError::not_found(fmt::format("session `{}` not found", quote_part(session_id))));
  // Copied out now because the row is moved into live_session just below, and the title is needed
  // again once the prompt has been accepted.
  const auto stored_title = (*row)->title;

  db::SessionRow stored = std::move(**row);
  auto live = co_await link_->live_session(std::move(stored));
  if (!live)
    co_return std::unexpected(std::move(live.error()));
  const acp::connection::Session session = std::move(*live);

  std::vector<ap::ContentBlock> prompt;
  // Blocks that cannot be converted are dropped without an error. A request that had blocks can
  // therefore still end up empty, which is why the check below looks at the converted list.
  for (const auto& block : request.prompt()) {
    if (auto converted = convert::proto_to_content_block(block))
      prompt.push_back(std::move(*converted));
  }
  if (prompt.empty())
    co_return std::unexpected(ServerError::invalid_argument("prompt must not be empty"));

  // A second turn would clear the running one's events and overlap its session/prompt, and its
  // question would be stored before the previous answer: refuse it before anything is stored or
  // sent. The id stays marked until the turn task has stored the reply.
  auto [released_tx, released_rx] = rt::Watch<bool>::create(false);
  {
    // The test and the insertion share one lock with no suspension between them, so of two prompts
    // arriving together just one gets through. The set covers a turn whose reply is still being
    // stored, and is_turn_running covers one that is running without being in the set.
    std::lock_guard lock(busy_->mutex);
    if (busy_->ids.contains(session_id) || session.is_turn_running())
      co_return std::unexpected(ServerError::failed_precondition(
          fmt::format("session `{}` already has a prompt turn running", quote_part(session_id))));
    busy_->ids.emplace(session_id, std::move(released_rx));
  }
  // Created right after the insertion, so that every early return below frees the id again by
  // destroying the mark. Without it a failed insert or send would leave the session refusing
  // prompts.
  auto busy = std::make_shared<BusyMark>(busy_, session_id, std::move(released_tx));

  // Both the stored title and the live one must be blank, so a title the agent has given in the
  // meantime is not overwritten by the user's words.
  if (blank(stored_title) && blank(session.info().title)) {
    if (auto title = fallback_title(prompt)) {
      LOG_INFO(kTarget, "using first prompt as fallback session title",
               {{"session_id", logging::display(session_id)},
                {"title", logging::outside(*title)},
                {"title_len", static_cast<std::uint64_t>(char_count(*title))}});
      session.set_local_title(std::move(*title));
    } else {
      LOG_DEBUG(kTarget, "first prompt did not contain text for fallback session title",
                {{"session_id", logging::display(session_id)}});
    }
  }

  // Built from the prompt before it is moved into send_prompt further down; afterwards the blocks
  // are no longer there to store.
  std::vector<convert::StoredMessagePart> parts;
  parts.reserve(prompt.size());
  for (const auto& block : prompt)
    parts.push_back(convert::StoredMessagePart::content(block));
  auto parts_json = convert::serialize_message_parts(parts);
  if (!parts_json)
    co_return std::unexpected(
        ServerError::internal(parts_json.error(), "failed to serialize user message"));

  // Chosen here so that the stored message and the one handed to the connection carry the same id.
  const std::string user_message_id = util::uuid_v4();
  // Named before the co_await: g++ 12 can free a capture of a lambda built inside its operand
  // twice.
  auto insert = [id = user_message_id, sid = session_id,
                 text = std::move(*parts_json)](db::SyncDb& s) {
    return s.insert_message(id, sid, db::kMessageRoleUser, text);
  };
  // The message is stored before the agent hears of it, so a failed insert ends the call with
  // nothing sent.
  auto inserted = co_await db_.run(std::move(insert));
  if (!inserted)
    co_return std::unexpected(
        ServerError::internal(inserted.error(), "failed to persist user message"));

  // Goes both to the connection and to the turn task, so the events of the reply and the task that
  // handles them agree on one id.
  const std::string agent_message_id = util::uuid_v4();
  auto cursor = co_await connections_->send_prompt(session_id, std::move(prompt), user_message_id,
                                                   agent_message_id);
  if (!cursor)
    co_return std::unexpected(ServerError::internal(cursor.error(), "failed to send prompt"));

  // Looked up again after the awaits. If the session has gone, terminals and budget stay null and
  // the turn task is still started, so the cursor already obtained gets its reader.
  auto current = co_await connections_->get_session(session_id);
  std::shared_ptr<pty::TerminalManager> terminals;
  std::shared_ptr<acp::protocol::ByteBudget> budget;
  if (current) {
    terminals = current->terminals();
    budget = current->budget();
  }
  auto [tx, rx] = stream_channel<pb::PromptEvent>(std::move(budget));
  // The task outlives this call, so the turn owns what it needs: copies, moved values and shared
  // pointers, with no reference to this frame or to the PromptRoad. Moving busy in hands the
  // session's mark to the task, and the id stays taken until the turn lets go of it.
  PromptTurn turn{.session_id = session_id,
                  .agent_message_id = agent_message_id,
                  .cursor = std::move(*cursor),
                  .sender = std::move(tx),
                  .db = db_,
                  .terminals = std::move(terminals),
                  .drain_quiet = options_.turn_drain_quiet,
                  .max_reply_bytes = options_.max_reply_bytes,
                  .busy = std::move(busy),
                  .freed = options_.freed};
  auto ex = co_await rt::this_executor;
  // Not awaited: the caller gets the receiving end at once and reads events while the turn
  // produces them.
  rt::spawn(ex, run_prompt_turn(std::move(turn)));
  co_return std::move(rx);
}

// ---- AttachPrompt ------------------------------------------------------------------------------

StreamReply<pb::PromptEvent> PromptRoad::attach_prompt(pb::AttachPromptRequest request) {
  // Lets a client join a turn that is already running. A session that is stored but not live, or
  // live with no active turn, gives an empty stream and not an error, since there is simply
  // nothing to replay. Not found is left for an id that is neither live nor stored.
  const std::string session_id = request.session_id();
  if (session_id.empty())
    co_return std::unexpected(session_required());
  auto lookup = [id = session_id](db::SyncDb& s) { return s.get_acp_session(id); };
  auto row = co_await db_.read(std::move(lookup));
  if (!row)
    co_return std::unexpected(ServerError::internal(row.error()));
  const bool stored = row->has_value();

  auto live = co_await connections_->get_session(session_id);
  if (!live) {
    if (stored)
      co_return ended_stream<pb::PromptEvent>();
    co_return std::unexpected(
        ServerError::not_found(fmt::format("session `{}` not found", quote_part(session_id))));
  }
  // One snapshot gives both the active flag and the agent message id, so the id passed to the
  // replay belongs to the turn that was seen running.
  auto turn = live->turn_status();
  if (!turn.active)
    co_return ended_stream<pb::PromptEvent>();

  std::optional<rt::WatchReceiver<bool>> reply_stored;
  {
    // The receiver is copied under the lock and used after it, so the replay does not depend on
    // the map entry, which the BusyMark erases when the turn is done. It stays empty when the set
    // has no entry for this session.
    std::lock_guard lock(busy_->mutex);
    if (auto found = busy_->ids.find(session_id); found != busy_->ids.end())
      reply_stored = found->second;
  }
  auto cursor = live->prompt_cursor(request.from_seq());
  auto [tx, rx] = stream_channel<pb::PromptEvent>(live->budget());
  auto ex = co_await rt::this_executor;
  rt::spawn(ex, replay_prompt_turn(session_id, std::move(turn.agent_message_id), std::move(cursor),
                                   std::move(tx), std::move(reply_stored)));
  co_return std::move(rx);
}

// ---- CancelPrompt ------------------------------------------------------------------------------

Reply<pb::CancelPromptResponse> PromptRoad::cancel_prompt(pb::CancelPromptRequest request) {
  // Success means the cancel was sent, not that the turn has ended. The busy mark is not touched
  // here; it goes with the turn task, so a new prompt may still be refused for a moment after this
  // returns.
  const std::string session_id = request.session_id();
  if (session_id.empty())
    co_return std::unexpected(session_required());
  LOG_DEBUG(kTarget, "cancelling prompt", {{"session_id", logging::display(session_id)}});
  acp::manager::ConnectionPtr connection;
  {
    auto entry = co_await connections_->session_entry(session_id);
    if (!entry)
      co_return std::unexpected(ServerError::internal("failed to cancel prompt: " +
                                                      quote_part(entry.error().to_string())));
    connection = std::move(entry->first);
  } // the session handle is not needed
  if (auto sent = connection->cancel_prompt(session_id); !sent)
    co_return std::unexpected(ServerError::internal(acp::error::AcpError::protocol(sent.error()),
                                                    "failed to cancel prompt"));
  co_return pb::CancelPromptResponse{};
}

// ---- SubscribeSession ---------------------------------------------------------------------------

StreamReply<pb::SessionEvent> PromptRoad::subscribe_session(pb::SubscribeSessionRequest request) {
  // Needs a live session: unlike attach_prompt, an id without one is an error even when it is
  // stored.
  const std::string session_id = request.session_id();
  if (session_id.empty())
    co_return std::unexpected(session_required());
  auto live = co_await connections_->get_session(session_id);
  if (!live)
    co_return std::unexpected(not_live(session_id));
  // One call returns both the past events from from_seq on and the receiver for later ones; the
  // task gets the two together.
  auto [backlog, events] = live->subscribe_session_events_from(request.from_seq());
  // The budget is read before the session is moved into the task below, after which live can no
  // longer be used.
  auto [tx, rx] = stream_channel<pb::SessionEvent>(live->budget());
  auto ex = co_await rt::this_executor;
  rt::spawn(ex, stream_session_events(connections_, std::move(*live), std::move(backlog),
                                      std::move(events), std::move(tx)));
  co_return std::move(rx);
}

// ---- RespondPermission -------------------------------------------------------------------------

Reply<pb::RespondPermissionResponse>
PromptRoad::respond_permission(pb::RespondPermissionRequest request) {
  // Checks the form of the answer, then that the option was offered, then hands it to the waiting
  // request and announces it. Each step returns on failure, so an answer that was refused is
  // neither delivered nor announced.
  const std::string session_id = request.session_id();
  const std::string& permission_text = request.permission_id();
  if (session_id.empty())
    co_return std::unexpected(session_required());
  if (permission_text.empty())
    co_return std::unexpected(ServerError::invalid_argument("permission_id is required"));
  auto live = co_await connections_->get_session(session_id);
  if (!live)
    co_return std::unexpected(not_live(session_id));
  if (!request.has_outcome())
    co_return std::unexpected(ServerError::invalid_argument("outcome is required"));

  ap::RequestPermissionResponse reply;
  const auto& outcome = request.outcome();
  switch (outcome.outcome_case()) {
  case pb::PermissionOutcome::kSelected:
    reply.outcome = ap::PermissionSelected{.option_id = outcome.selected().option_id(), .meta = {}};
    break;
  case pb::PermissionOutcome::kCancelled:
    reply.outcome = ap::PermissionCancelled{};
    break;
  // Reached when the outcome message is present but none of its variants is set, which has_outcome
  // alone does not catch.
  default:
    co_return std::unexpected(ServerError::invalid_argument("outcome variant is required"));
  }

  auto id = parse_permission_id(permission_text);
  if (!id)
    co_return std::unexpected(ServerError::invalid_argument(fmt::format(
        "permission_id `{}` is not a valid permission identifier", quote_part(permission_text))));
  // Shared by the option check and the take below, so a request that cannot be found gives the
  // client the same error from either place.
  const auto no_pending = [&] {
    return ServerError::failed_precondition(
        fmt::format("no pending permission request `{}` for session `{}`",
                    quote_part(permission_text), quote_part(session_id)));
  };

  // The agent must only ever receive an option it offered. A request the current turn no longer
  // shows cannot be checked, so it can only be cancelled (or left to its time limit).
  if (const auto* selected = std::get_if<ap::PermissionSelected>(&reply.outcome)) {
    // Done before take_permission, so an answer with an option that was not offered leaves the
    // waiting request alone and the client can answer again.
    auto asked = find_permission_request(*live, *id);
    if (!asked)
      co_return std::unexpected(no_pending());
    if (std::ranges::none_of(asked->options,
                             [&](const auto& o) { return o.option_id == selected->option_id; }))
      co_return std::unexpected(ServerError::invalid_argument(
          fmt::format("option `{}` was not offered by permission request `{}`",
                      quote_part(selected->option_id), quote_part(permission_text))));
  }

  auto waiting = live->take_permission(*id);
  if (!waiting)
    co_return std::unexpected(no_pending());
  // Announced only once the answer reached the waiting request: a request that already gave up
  // was not resolved by this answer.
  if (!waiting->send(std::move(reply)))
    co_return std::unexpected(ServerError::internal(acp::error::AcpError::session_channel_closed(),
                                                    "failed to respond to permission"));
  live->send_session_event(acp::session::PermissionResolved{.permission_id = *id});
  co_return pb::RespondPermissionResponse{};
}

// ---- Authenticate ------------------------------------------------------------------------------

Reply<pb::AuthenticateResponse> PromptRoad::authenticate(pb::AuthenticateRequest request) {
  const std::string agent_id = request.agent_id();
  const std::string method_id = request.method_id();
  if (agent_id.empty())
    co_return std::unexpected(ServerError::invalid_argument("agent_id is required"));
  if (method_id.empty())
    co_return std::unexpected(ServerError::invalid_argument("method_id is required"));
  // The login goes to the agent itself, so the agent is connected first; a failure to connect is
  // returned unchanged, while a refused login gets its own message.
  if (auto connected = co_await link_->ensure_connected(agent_id); !connected)
    co_return std::unexpected(std::move(connected.error()));
  auto done = co_await connections_->authenticate(agent_id, method_id);
  if (!done)
    co_return std::unexpected(ServerError::internal(done.error(), "failed to authenticate"));
  co_return pb::AuthenticateResponse{};
}

} // namespace server::session
