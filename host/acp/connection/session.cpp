/*
 * Keeps the state of a session and the streams its clients read. Prompt events go into the current
 * turn's log, which cursors read by number and wait on through a watch; session events go into a
 * second numbered log and out over a broadcast. Event numbers run on from one turn to the next,
 * and a finished turn stays current until the next one begins. Separate mutexes guard the turn,
 * the event log, the stop queue, the permissions and the info, and no method here holds two of
 * them at once. Notifications to cursors and broadcasts go out after the matching lock is
 * released.
 */
#include "acp/connection/session.h"

#include <fmt/format.h>

#include <type_traits>

#include "acp/session/sizes.h"

namespace acp::connection {

// The event log and the ring charge are built from the member budget, because the parameter has
// been moved from by then. Members are initialised in the order of their declaration, so budget
// must stay declared before both.
SessionInner::SessionInner(std::string sid, std::string aid, std::string dir,
                           session::SessionInfo initial,
                           std::shared_ptr<pty::TerminalManager> terms,
                           std::shared_ptr<std::atomic<std::uint64_t>> permission_ids,
                           std::size_t turn_bytes, std::size_t event_log_bytes,
                           std::shared_ptr<protocol::ByteBudget> charged_to)
    : session_id(std::move(sid)), agent_id(std::move(aid)), cwd(std::move(dir)),
      max_turn_bytes(turn_bytes), max_ring_bytes(event_log_bytes), budget(std::move(charged_to)),
      turn_version(rt::Watch<std::uint64_t>::create(0).first), event_log(event_log_bytes, budget),
      event_tx(rt::Broadcast<NumberedSessionEvent>::create(Session::kEventBroadcastCapacity)),
      ring_charge(budget), info(std::move(initial)), terminals(std::move(terms)),
      next_permission_id(std::move(permission_ids)),
      stop_signal(rt::Watch<std::uint64_t>::create(0).first) {
  // A turn object exists from the start, so cursors and status calls work before the first prompt.
  // It gets the same limits that begin_turn gives to later turns.
  turn.current->max_held_bytes = turn_bytes;
  turn.current->charge = protocol::ByteCharge(budget);
}

Session Session::create(Setup setup) {
  session::SessionInfo info{
      .session_id = setup.session_id,
      .agent_id = setup.agent_id,
      .cwd = setup.cwd,
      .title = std::nullopt,
      .modes = std::move(setup.modes),
      .config_options = std::move(setup.config_options),
      .available_commands = {},
  };
  // Fetched in its own statement because the id is moved from in the call below, where the order
  // of evaluating arguments is not fixed.
  auto counter = permission_counter_for(setup.session_id);
  return Session(std::make_shared<SessionInner>(
      std::move(setup.session_id), std::move(setup.agent_id), std::move(setup.cwd), std::move(info),
      std::move(setup.terminals), std::move(counter), setup.max_turn_bytes,
      setup.max_event_log_bytes, std::move(setup.budget)));
}

// ---- metadata ----------------------------------------------------------------------------------

session::SessionInfo Session::info() const {
  std::shared_lock lock(inner_->info_mutex);
  return inner_->info;
}

// The function runs under the exclusive lock, so it must not call info() or update_info() on the
// same session: the mutex is not recursive.
void Session::update_info(const std::function<void(session::SessionInfo&)>& fn) const {
  std::unique_lock lock(inner_->info_mutex);
  fn(inner_->info);
}

void Session::set_local_title(std::string title) const {
  // The info changes before the event goes out, so a client that reads the info on seeing the
  // event finds the new title.
  update_info([&](session::SessionInfo& info) { info.title = title; });
  session::SessionInfoUpdate update;
  update.title = std::move(title);
  send_session_event(std::move(update));
}

// ---- session events ----------------------------------------------------------------------------

void Session::send_session_event(session::SessionEvent event) const {
  std::uint64_t seq = 0;
  std::optional<rt::BroadcastSender<NumberedSessionEvent>> tx;
  // Weighed before the lock, as a prompt event is.
  const std::size_t weight = sizeof(NumberedSessionEvent) + session::payload_bytes(event);
  {
    std::lock_guard lock(inner_->event_log_mutex);
    if (!inner_->event_tx)
      return; // the session's events are closed
    // The log is given the payload size alone; the fixed size of an item counts only towards the
    // ring.
    seq = inner_->event_log.append(event, weight - sizeof(NumberedSessionEvent));
    // A copy of the sender, so that the send can happen outside the lock even if the events are
    // closed meanwhile.
    tx = inner_->event_tx;
  }
  // Broadcast after the unlock: numbers follow log order even if deliveries interleave.
  if (tx->send(NumberedSessionEvent{seq, std::move(event)}) == 0)
    return;
  // The ring keeps its last items whether or not they were read, as many as fit its bounds.
  std::lock_guard lock(inner_->event_log_mutex);
  // One weight per item in the broadcast ring, oldest first; their sum is what ring_charge holds.
  auto& weights = inner_->ring_weights;
  weights.push_back(weight);
  std::size_t held = inner_->ring_charge.bytes() + weight;
  bool over_bytes = false;
  // With a limit of 100 bytes and weights 40 and 50, a new item of 30 makes 120, so the 40 goes
  // and 80 remain. The newest item stays even if it exceeds the limit alone.
  while (weights.size() > Session::kEventBroadcastCapacity ||
         (held > inner_->max_ring_bytes && weights.size() > 1)) {
    // Above the capacity, the ring has already overwritten its oldest item and only the weight
    // must follow. Within the capacity, bytes are the reason, and the ring itself has to be
    // shortened below.
    over_bytes = over_bytes || weights.size() <= Session::kEventBroadcastCapacity;
    held -= weights.front();
    weights.pop_front();
  }
  if (over_bytes)
    tx->keep_newest(weights.size());
  inner_->ring_charge.set(held);
}

SessionEventBacklog Session::session_event_backlog(std::uint64_t first_wanted) const {
  std::lock_guard lock(inner_->event_log_mutex);
  return inner_->event_log.backlog(first_wanted);
}

rt::BroadcastReceiver<NumberedSessionEvent> Session::subscribe_session_events() const {
  std::lock_guard lock(inner_->event_log_mutex);
  if (inner_->event_tx)
    return inner_->event_tx->subscribe();
  // A receiver that reports the end at once.
  return rt::Broadcast<NumberedSessionEvent>::create(1).subscribe();
}

std::size_t Session::session_event_receivers() const {
  std::lock_guard lock(inner_->event_log_mutex);
  return inner_->event_tx ? inner_->event_tx->receiver_count() : 0;
}

std::pair<SessionEventBacklog, rt::BroadcastReceiver<NumberedSessionEvent>>
Session::subscribe_session_events_from(std::uint64_t first_wanted) const {
  // Subscribe before reading the log: every event enters the log before it is broadcast, so
  // whatever the backlog lacks reaches the receiver.
  auto rx = subscribe_session_events();
  // An event logged between the two calls can appear in both the backlog and the receiver; its
  // number shows that it is the same one.
  auto backlog = session_event_backlog(first_wanted);
  return {std::move(backlog), std::move(rx)};
}

// ---- prompt turns ------------------------------------------------------------------------------

PromptEventCursor Session::begin_turn(const std::string& user_message_id,
                                      const std::string& agent_message_id,
                                      const std::vector<protocol::ContentBlock>& prompt) const {
  auto rx = inner_->turn_version.subscribe();
  // Filled before the lock is taken, so copying a large prompt does not hold up readers of the
  // running turn.
  auto events = std::make_shared<TurnEvents>();
  events->max_held_bytes = inner_->max_turn_bytes;
  events->charge = protocol::ByteCharge(inner_->budget);
  for (const auto& block : prompt)
    events->append(session::UserMessageChunk{
        protocol::ContentChunk{.content = block, .message_id = user_message_id, .meta = {}}});
  std::shared_ptr<TurnEvents> previous; // freed outside the lock when no reader holds it
  {
    std::lock_guard lock(inner_->turn_mutex);
    auto& turn = inner_->turn;
    // Read under the lock, because the old turn can take events until the exchange below and the
    // new numbers must follow its last one.
    events->number = turn.current->number + 1;
    events->start_seq = turn.current->next_seq();
    // The prompt's blocks were numbered from 1 while the turn stood alone. If the old turn would
    // have used 8 next, blocks 1 and 2 become 8 and 9.
    for (auto& entry : events->entries)
      entry.first_seq += events->start_seq - 1;
    // Cursors on the old turn share ownership of it and can still read it to its end.
    previous = std::exchange(turn.current, events);
    turn.active = true;
    turn.agent_message_id = agent_message_id;
  }
  previous.reset();
  // The value stays the same; the call only wakes waiting cursors, so that those on the old turn
  // see it is no longer current and finish.
  inner_->turn_version.send_modify([](std::uint64_t&) {});
  send_session_event(session::TurnStarted{.start_seq = events->start_seq});
  const auto start_seq = events->start_seq;
  return PromptEventCursor(*this, std::move(rx), std::move(events), start_seq);
}

void Session::push_prompt_event(session::PromptEvent event) const {
  // Copied out first, because the event is moved into the log before the reason is needed again.
  std::optional<protocol::StopReason> stop;
  if (const auto* done = std::get_if<session::Done>(&event))
    stop = done->stop_reason;
  // Weighed before the lock: a large record takes a while, and readers wait for the lock.
  const std::size_t weight = session::payload_bytes(event);
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(inner_->turn_mutex);
    auto& turn = inner_->turn;
    if (stop) {
      // Only the first closing event of a turn counts, whoever reports it.
      if (!turn.active)
        return;
      // Cleared in the same locked step that appends the closing event, so nobody sees an ended
      // turn without its last event. Events of other kinds are appended whether or not a turn is
      // active.
      turn.active = false;
    }
    seq = turn.current->append(std::move(event), weight);
  }
  // Cursors take this only as a sign to look again and read the log under the lock, so the order
  // in which two pushes notify does not matter to them.
  inner_->turn_version.send(seq);
  if (stop)
    send_session_event(session::TurnDone{.last_seq = seq, .stop_reason = *stop});
}

PromptEventCursor Session::prompt_cursor(std::uint64_t from) const {
  // Subscribe first: a push after the position is read then still wakes the cursor.
  auto rx = inner_->turn_version.subscribe();
  std::lock_guard lock(inner_->turn_mutex);
  const auto& current = inner_->turn.current;
  // A position before the current turn moves up to the turn's start; one past its end waits until
  // the numbers get there.
  return PromptEventCursor(*this, std::move(rx), current, std::max(from, current->start_seq));
}

TurnStatus Session::turn_status() const {
  std::lock_guard lock(inner_->turn_mutex);
  const auto& turn = inner_->turn;
  return TurnStatus{.active = turn.active,
                    .start_seq = turn.current->start_seq,
                    .event_count = turn.current->count,
                    .agent_message_id = turn.agent_message_id};
}

void Session::trim_finished_turn(const PromptEventCursor& reader, std::size_t max_bytes) const {
  std::deque<TurnEntry> let_go; // freed outside the lock
  {
    std::lock_guard lock(inner_->turn_mutex);
    auto& turn = inner_->turn;
    // The reader's turn must still be the current one and have ended; otherwise the call would
    // shorten a log that is in use or belongs to a later prompt.
    if (turn.active || turn.current != reader.turn_)
      return;
    let_go = turn.current->bound_to(max_bytes);
  }
}

bool Session::is_turn_running() const {
  std::lock_guard lock(inner_->turn_mutex);
  return inner_->turn.active;
}

void Session::close_events() const {
  {
    // The flags are set before the wake-up, so that woken cursors find the turn closed once they
    // have read what is left.
    std::lock_guard lock(inner_->turn_mutex);
    inner_->turn.active = false;
    inner_->turn.closed = true;
  }
  inner_->turn_version.send_modify([](std::uint64_t&) {});
  std::optional<rt::BroadcastSender<NumberedSessionEvent>> released;
  {
    std::lock_guard lock(inner_->event_log_mutex);
    // The sender leaves the session here and is released after the lock. The event log stays, so a
    // backlog can still be read.
    released.swap(inner_->event_tx);
    inner_->ring_weights.clear();
    inner_->ring_charge.set(0);
  }
}

void Session::forget() const {
  bool reader = false;
  {
    std::lock_guard lock(inner_->stop_mutex);
    inner_->forgotten = true;
    reader = inner_->reader_attached;
  }
  // Dropping the senders ends the waits on them, and each such request is then answered as
  // cancelled.
  drop_pending_permissions();
  // Has no effect when the turn has already ended, because push_prompt_event takes a closing event
  // only while a turn is active.
  push_prompt_event(session::Done{protocol::StopReason::Cancelled});
  // An attached reader is only woken here, and the streams stay open; without a reader they are
  // closed at once.
  if (reader)
    inner_->stop_signal.send_modify([](std::uint64_t& n) { ++n; });
  else
    close_events();
}

bool Session::is_forgotten() const {
  std::lock_guard lock(inner_->stop_mutex);
  return inner_->forgotten;
}

void Session::deliver_stop_reason(protocol::StopReason reason) const {
  {
    // The flag is checked and the reason queued under one lock, so a reason cannot land in the
    // queue after detach_reader has emptied it.
    std::lock_guard lock(inner_->stop_mutex);
    if (inner_->reader_attached) {
      inner_->pending_stops.push_back(reason);
      inner_->stop_signal.send_modify([](std::uint64_t& n) { ++n; });
      return;
    }
  }
  push_prompt_event(session::Done{reason});
}

rt::WatchReceiver<std::uint64_t> Session::attach_reader() const {
  // Subscribing under the lock that sets the flag means that a reason queued from now on raises
  // the signal after the receiver exists.
  std::lock_guard lock(inner_->stop_mutex);
  inner_->reader_attached = true;
  return inner_->stop_signal.subscribe();
}

std::optional<protocol::StopReason> Session::take_pending_stop() const {
  std::lock_guard lock(inner_->stop_mutex);
  if (inner_->pending_stops.empty())
    return std::nullopt;
  auto reason = inner_->pending_stops.front();
  inner_->pending_stops.pop_front();
  return reason;
}

void Session::detach_reader() const {
  std::deque<protocol::StopReason> left;
  {
    std::lock_guard lock(inner_->stop_mutex);
    inner_->reader_attached = false;
    left.swap(inner_->pending_stops);
  }
  // Pushed after the lock is released, in the order they came. If several are left, the first ends
  // the turn and the others are ignored.
  for (auto reason : left)
    push_prompt_event(session::Done{reason});
}

// ---- permissions -------------------------------------------------------------------------------

std::pair<std::uint64_t, PermissionReceiver> Session::register_permission() const {
  // Returns the value before the increment, so the first id of a fresh counter is 0.
  auto id = inner_->next_permission_id->fetch_add(1);
  auto [tx, rx] = rt::Oneshot<protocol::RequestPermissionResponse>::create();
  // Declared outside the locked block, so that a replaced sender is destroyed after the unlock.
  std::optional<PermissionSender> replaced;
  {
    std::lock_guard lock(inner_->permissions_mutex);
    // try_emplace does not move from the sender when the key is taken, which is why it can still
    // be moved in the branch below.
    auto [it, inserted] = inner_->permissions.try_emplace(id, std::move(tx));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(tx);
    }
  }
  return {id, std::move(rx)};
}

// Finding and erasing happen under one lock, so of several callers with the same id just one gets
// the sender. The others get nothing, which is how an answer, a timeout and a drop exclude each
// other.
std::optional<PermissionSender> Session::take_permission(std::uint64_t id) const {
  std::lock_guard lock(inner_->permissions_mutex);
  auto it = inner_->permissions.find(id);
  if (it == inner_->permissions.end())
    return std::nullopt;
  std::optional<PermissionSender> tx(std::move(it->second));
  inner_->permissions.erase(it);
  return tx;
}

std::expected<void, error::AcpError>
Session::respond_permission(std::uint64_t id, protocol::RequestPermissionResponse response) const {
  auto tx = take_permission(id);
  if (!tx)
    return std::unexpected(
        error::AcpError::session_not_found(fmt::format("permission responder {} not found", id)));
  // Sent before the answer is handed over, so clients learn that the request is settled even when
  // nobody waits for the answer any more.
  send_session_event(session::PermissionResolved{.permission_id = id});
  if (!tx->send(std::move(response)))
    return std::unexpected(error::AcpError::session_channel_closed());
  return {};
}

void Session::drop_pending_permissions() const {
  // Declared before the lock, so it is destroyed after it: the senders are dropped, and their
  // waiters released, with the mutex free.
  std::unordered_map<std::uint64_t, PermissionSender> dropped;
  std::lock_guard lock(inner_->permissions_mutex);
  dropped.swap(inner_->permissions);
}

std::size_t Session::pending_permission_count() const {
  std::lock_guard lock(inner_->permissions_mutex);
  return inner_->permissions.size();
}

std::shared_ptr<std::atomic<std::uint64_t>> permission_counter_for(const std::string& session_id) {
  // One entry per session id ever registered in this process: a few bytes each, and dropping
  // one would let a stale answer reach a new request under a reused id.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> counters;
  std::lock_guard lock(mutex);
  // A new id gets a null pointer here, filled in just below. A later session under the same id
  // shares the counter: if the first one used 0 to 2, the next starts at 3.
  auto& slot = counters[session_id];
  if (!slot)
    slot = std::make_shared<std::atomic<std::uint64_t>>(0);
  return slot;
}

// ---- a turn's events ---------------------------------------------------------------------------

namespace {

// The chunk of an agent message or thought event; null for any other event.
const protocol::ContentChunk* agent_chunk_of(const session::PromptEvent& event) {
  if (const auto* message = std::get_if<session::AgentMessageChunk>(&event))
    return &message->chunk;
  if (const auto* thought = std::get_if<session::AgentThoughtChunk>(&event))
    return &thought->chunk;
  return nullptr;
}

protocol::ContentChunk* agent_chunk_of(session::PromptEvent& event) {
  // The cast only removes the const added for the call; the event itself was passed as mutable.
  return const_cast<protocol::ContentChunk*>(
      agent_chunk_of(static_cast<const session::PromptEvent&>(event)));
}

// The chunk's text when the chunk is plain text that can be told apart from its neighbours by its
// text alone (no annotations, no metadata); null otherwise.
const std::string* plain_chunk_text(const session::PromptEvent& event) {
  // Joining keeps only text, kind and message id, so a chunk with anything more has to stay an
  // entry of its own.
  const auto* chunk = agent_chunk_of(event);
  if (chunk == nullptr || chunk->meta)
    return nullptr;
  const auto* text = std::get_if<protocol::TextContent>(&chunk->content);
  if (text == nullptr || text->annotations || text->meta)
    return nullptr;
  return &text->text;
}

// Only for entries that plain_chunk_text accepted: for others the chunk pointer may be null or the
// content may not be text.
std::string& run_text(TurnEntry& entry) {
  return std::get<protocol::TextContent>(agent_chunk_of(entry.event)->content).text;
}

} // namespace

std::uint64_t TurnEvents::append(session::PromptEvent event) {
  const std::size_t weight = session::payload_bytes(event);
  return append(std::move(event), weight);
}

// Joins a plain text chunk to the last entry when kind and message id match and the run stays
// within its size limit; otherwise it adds an entry. Either way the event gets its own number. The
// given weight counts only for a new entry, since a joined chunk adds just its text and an offset.
std::uint64_t TurnEvents::append(session::PromptEvent event, std::size_t weight) {
  const std::uint64_t seq = next_seq();
  ++count;
  bool joined = false;
  if (const auto* added = plain_chunk_text(event); added != nullptr && !entries.empty()) {
    auto& last = entries.back();
    const auto* held = plain_chunk_text(last.event);
    if (held != nullptr && last.event.index() == event.index() &&
        agent_chunk_of(last.event)->message_id == agent_chunk_of(event)->message_id &&
        held->size() + added->size() <= kMaxRunBytes) {
      std::size_t grown = added->size() + sizeof(std::uint32_t);
      // The offsets start with the second chunk, so a lone chunk has none. "Hel", "lo" and "!"
      // become "Hello!" with ends 3, 5 and 6.
      if (last.ends.empty()) {
        last.ends.push_back(static_cast<std::uint32_t>(held->size()));
        grown += sizeof(std::uint32_t);
      }
      run_text(last) += *added;
      // held points at the text that was just extended, so its size is now the end of the new
      // chunk.
      last.ends.push_back(static_cast<std::uint32_t>(held->size()));
      last.bytes += grown;
      held_bytes += grown;
      joined = true;
    }
  }
  if (!joined) {
    const std::size_t bytes = sizeof(TurnEntry) + weight;
    entries.push_back(
        TurnEntry{.first_seq = seq, .event = std::move(event), .ends = {}, .bytes = bytes});
    held_bytes += bytes;
  }
  (void)let_go_over_bound();
  return seq;
}

std::deque<TurnEntry> TurnEvents::bound_to(std::size_t max_bytes) {
  // The limit can only go down; a larger value leaves it as it is.
  max_held_bytes = std::min(max_held_bytes, max_bytes);
  return let_go_over_bound();
}

// Removes the oldest entries until the log fits its limit, but keeps the last entry and whatever a
// keeper has not read. An entry with numbers 5 to 7 may go once keep_from is 8. The entries are
// returned so that callers can free them after unlocking.
std::deque<TurnEntry> TurnEvents::let_go_over_bound() {
  std::deque<TurnEntry> let_go;
  while (held_bytes > max_held_bytes && entries.size() > 1 &&
         entries.front().first_seq + entries.front().count() <= keep_from) {
    held_bytes -= entries.front().bytes;
    let_go.push_back(std::move(entries.front()));
    entries.pop_front();
  }
  charge.set(held_bytes);
  return let_go;
}

// Returns the event together with the last number it covers, since one entry can hold many chunks.
// Nothing comes back when the number is not yet written or its entry was let go; step() tells
// these apart beforehand.
std::optional<std::pair<std::uint64_t, session::PromptEvent>>
TurnEvents::read(std::uint64_t seq, std::size_t& entry_hint) const {
  seq = std::max(seq, start_seq);
  if (seq >= next_seq() || seq < first_held_seq())
    return std::nullopt;
  // Readers move forward, so the entry is nearly always the one found last or the next; entries
  // that were let go since move the others forward, and then the entry is looked up by number.
  auto holds = [&](std::size_t i) {
    return i < entries.size() && entries[i].first_seq <= seq &&
           seq < entries[i].first_seq + entries[i].count();
  };
  std::size_t i = entry_hint;
  // Tries the remembered entry, then the one after it; both checks include the bounds, so an
  // outdated hint only costs the search.
  if (!holds(i) && !holds(++i)) {
    auto after = std::partition_point(entries.begin(), entries.end(),
                                      [&](const TurnEntry& e) { return e.first_seq <= seq; });
    // The search finds the first entry that starts after seq, so the one before it holds seq. The
    // range check above makes sure there is one.
    i = static_cast<std::size_t>(after - entries.begin()) - 1;
  }
  entry_hint = i;
  const auto& entry = entries[i];
  const std::uint64_t last = entry.first_seq + entry.count() - 1;
  // Starting at a run's first chunk gives the whole run in one event, so a reader that lags gets
  // fewer, larger pieces.
  if (entry.ends.empty() || seq == entry.first_seq)
    return std::pair{last, entry.event};
  // The rest of a run, from the chunk numbered `seq` on, as a chunk of the run's own kind.
  const auto from = entry.ends[seq - entry.first_seq - 1];
  auto rest = std::visit(
      [&](const auto& held) -> session::PromptEvent {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, session::AgentMessageChunk> ||
                      std::is_same_v<T, session::AgentThoughtChunk>) {
          const auto& text = std::get<protocol::TextContent>(held.chunk.content).text;
          return T{
              protocol::ContentChunk{.content = protocol::TextContent{.text = text.substr(from),
                                                                      .annotations = std::nullopt,
                                                                      .meta = std::nullopt},
                                     .message_id = held.chunk.message_id,
                                     .meta = std::nullopt}};
        } else {
          return held; // a run holds chunks only
        }
      },
      entry.event);
  return std::pair{last, std::move(rest)};
}

// ---- cursors -----------------------------------------------------------------------------------

PromptEventCursor::PromptEventCursor(const PromptEventCursor& other)
    : session_(other.session_), turn_rx_(other.turn_rx_), turn_(other.turn_),
      position_(other.position_), entry_hint_(other.entry_hint_), behind_(other.behind_) {}

// The keeper role moves along and the source loses it, so the source's destructor returns before
// it touches the session moved out of it.
PromptEventCursor::PromptEventCursor(PromptEventCursor&& other) noexcept
    : session_(std::move(other.session_)), turn_rx_(std::move(other.turn_rx_)),
      turn_(std::move(other.turn_)), position_(other.position_), entry_hint_(other.entry_hint_),
      behind_(other.behind_), keeper_(std::exchange(other.keeper_, false)) {}

PromptEventCursor& PromptEventCursor::operator=(const PromptEventCursor& other) {
  if (this != &other) {
    // Must come before the members change, because it finds the kept turn through the old session
    // and turn. The target ends up without the keeper role: a copy does not take it over.
    let_unread_go();
    session_ = other.session_;
    turn_rx_ = other.turn_rx_;
    turn_ = other.turn_;
    position_ = other.position_;
    entry_hint_ = other.entry_hint_;
    behind_ = other.behind_;
  }
  return *this;
}

PromptEventCursor& PromptEventCursor::operator=(PromptEventCursor&& other) noexcept {
  if (this != &other) {
    let_unread_go();
    session_ = std::move(other.session_);
    turn_rx_ = std::move(other.turn_rx_);
    turn_ = std::move(other.turn_);
    position_ = other.position_;
    entry_hint_ = other.entry_hint_;
    behind_ = other.behind_;
    keeper_ = std::exchange(other.keeper_, false);
  }
  return *this;
}

PromptEventCursor::~PromptEventCursor() {
  // Otherwise the mark of a cursor that is gone would go on holding entries in a current turn over
  // its limit.
  let_unread_go();
}

// Makes this cursor the keeper: entries from its position on are not let go, even over the limit.
// This works only on the current turn of an open session; otherwise the call changes nothing.
void PromptEventCursor::keep_unread() {
  auto& inner = *session_.inner_;
  std::lock_guard lock(inner.turn_mutex);
  if (inner.turn.closed || inner.turn.current != turn_)
    return;
  keeper_ = true;
  // Entries already let go cannot be kept, so the mark starts at the oldest one still held.
  inner.turn.current->keep_from = std::max(position_, turn_->first_held_seq());
}

void PromptEventCursor::let_unread_go() {
  if (!keeper_)
    return;
  keeper_ = false;
  auto& inner = *session_.inner_;
  std::deque<TurnEntry> let_go; // freed outside the lock
  {
    std::lock_guard lock(inner.turn_mutex);
    if (inner.turn.current != turn_)
      return;
    auto& turn = *inner.turn.current;
    // The highest number holds nothing back, so the byte limit alone decides again, and it is
    // applied at once.
    turn.keep_from = std::numeric_limits<std::uint64_t>::max();
    let_go = turn.let_go_over_bound();
  }
}

PromptEventCursor::Step
PromptEventCursor::step(std::optional<std::pair<std::uint64_t, session::PromptEvent>>& out) {
  auto& inner = *session_.inner_;
  std::deque<TurnEntry> let_go; // freed outside the lock
  Step result = Step::Wait;
  {
    std::lock_guard lock(inner.turn_mutex);
    // Checked before reading, because read() gives the same empty result for a lost event as for
    // one still to come. The position stays where it is until catch_up() moves it.
    if (std::max(position_, turn_->start_seq) < turn_->first_held_seq()) {
      behind_ = true;
      return Step::Behind;
    }
    behind_ = false;
    if (auto read = turn_->read(position_, entry_hint_)) {
      // The number returned is the last one the event covers, so a run of 10 to 12 puts the cursor
      // at 13.
      position_ = read->first + 1;
      out = std::move(read);
      result = Step::Event;
      if (keeper_ && inner.turn.current == turn_) {
        // What the keeper has read may go now, not only at the agent's next event.
        auto& turn = *inner.turn.current;
        turn.keep_from = position_;
        if (turn.held_bytes > turn.max_held_bytes)
          let_go = turn.let_go_over_bound();
      }
    } else {
      // Once a newer turn has begun, nothing more comes to this cursor's turn.
      result = inner.turn.closed || inner.turn.current != turn_ ? Step::Closed : Step::Wait;
    }
  }
  return result;
}

// An empty result can mean waiting, closed or behind; of these, behind_ records only the last.
std::optional<std::pair<std::uint64_t, session::PromptEvent>> PromptEventCursor::try_next() {
  std::optional<std::pair<std::uint64_t, session::PromptEvent>> out;
  step(out);
  return out;
}

// Moves a cursor whose next events were let go to the oldest one held and returns how many it
// skipped: from 4 with 9 the oldest, 5. Returns 0 when nothing was lost.
std::uint64_t PromptEventCursor::catch_up() {
  std::lock_guard lock(session_.inner_->turn_mutex);
  const auto from = std::max(position_, turn_->start_seq);
  const auto oldest = turn_->first_held_seq();
  behind_ = false;
  if (from >= oldest)
    return 0;
  position_ = oldest;
  // The keeper's mark follows its new position, as it does after a read.
  if (keeper_ && session_.inner_->turn.current == turn_)
    session_.inner_->turn.current->keep_from = position_;
  return oldest - from;
}

// Looks before it waits, so events already in the log come without a wake-up. After a wake-up it
// looks again, since the change may have brought nothing for this cursor. An empty result means
// the turn is over, the cursor fell behind or the watch has ended.
rt::Task<std::optional<std::pair<std::uint64_t, session::PromptEvent>>> PromptEventCursor::next() {
  for (;;) {
    std::optional<std::pair<std::uint64_t, session::PromptEvent>> out;
    switch (step(out)) {
    case Step::Event:
      co_return out;
    case Step::Closed:
    case Step::Behind:
      co_return std::nullopt;
    case Step::Wait:
      break;
    }
    // Returns at once when something changed since this cursor last looked.
    if (!co_await turn_rx_.changed())
      co_return std::nullopt;
  }
}

// ---- session map -------------------------------------------------------------------------------

std::optional<Session> SessionTable::get(const std::string& session_id) const {
  // The handle returned shares its state with the one in the table, so it stays usable after the
  // entry is removed.
  std::shared_lock lock(mutex_);
  auto it = map_.find(session_id);
  if (it == map_.end())
    return std::nullopt;
  return it->second;
}

bool SessionTable::contains(const std::string& session_id) const {
  std::shared_lock lock(mutex_);
  return map_.contains(session_id);
}

// Replaces a session with the same id and returns the old one without closing it; that is left to
// the caller.
std::optional<Session> SessionTable::insert(Session session) {
  std::optional<Session> previous;
  std::unique_lock lock(mutex_);
  auto id = session.session_id();
  auto [it, inserted] = map_.try_emplace(std::move(id), session);
  if (!inserted) {
    previous.emplace(std::move(it->second));
    it->second = std::move(session);
  }
  return previous;
}

std::optional<Session> SessionTable::remove(const std::string& session_id) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(session_id);
  if (it == map_.end())
    return std::nullopt;
  std::optional<Session> taken(std::move(it->second));
  map_.erase(it);
  return taken;
}

bool SessionTable::remove_if_same(const Session& session) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(session.session_id());
  // The id alone is not enough: another session may have been registered under it since, and that
  // one must stay.
  if (it == map_.end() || !it->second.same_as(session))
    return false;
  map_.erase(it);
  return true;
}

std::vector<Session> SessionTable::take_all() {
  std::unordered_map<std::string, Session> taken;
  {
    std::unique_lock lock(mutex_);
    // The swap empties the table in one step, and the sessions are then moved out with the table
    // unlocked.
    taken.swap(map_);
  }
  std::vector<Session> out;
  out.reserve(taken.size());
  for (auto& [id, s] : taken)
    out.push_back(std::move(s));
  return out;
}

void SessionTable::close_all() {
  // The sessions have left the table by now, so closing them, which takes their own locks and
  // wakes readers, does not hold the table's lock.
  for (const auto& session : take_all())
    session.close_events();
}

std::size_t SessionTable::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

} // namespace acp::connection
