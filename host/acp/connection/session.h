// A live agent session: the shared handle `Session` with its metadata, its numbered session
// events (replay log of 128 within a byte bound, broadcast of 64), the buffer of its current prompt
// turn read through any number of `PromptEventCursor`s, and its pending permission requests.
//
//   auto session = Session::create({.session_id = "s1", .agent_id = "demo", .cwd = "/tmp"});
//   session.begin_turn("user-msg", "agent-msg", prompt_blocks);
//   auto cursor = session.prompt_cursor(0);
//   while (auto ev = co_await cursor.next()) forward(ev->first, ev->second);
//   auto [backlog, rx] = session.subscribe_session_events_from(last_seen + 1);
//
// Every clone of a `Session` sees the same state; it is released with the last handle. Locks are
// plain mutexes held for one operation each and never across a wait, so every operation is
// synchronous and safe from any task or thread; only reading a cursor waits. What the session
// holds (its turn's events, its event log and broadcast ring) is charged to its agent's budget.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acp/connection/session_event_log.h"
#include "acp/error.h"
#include "acp/protocol/byte_budget.h"
#include "acp/protocol/schema.h"
#include "acp/session/types.h"
#include "rt/broadcast.h"
#include "rt/oneshot.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace pty {
class TerminalManager;
}

namespace acp::connection {

// One entry of a turn's events: one event, or a run of plain-text chunks of one kind (agent
// message or thought, one message id, no annotations or metadata) held as the first with the
// later texts appended. A run keeps the length of its text after each chunk, so a reader that
// took part of it reads the rest as one chunk, numbered by the last chunk it holds.
struct TurnEntry {
  std::uint64_t first_seq = 0;
  session::PromptEvent event;
  std::vector<std::uint32_t> ends; // a run's text length after each of its chunks; else empty
  std::size_t bytes = 0;           // what the entry is charged against the turn's bound
  [[nodiscard]] std::uint64_t count() const { return ends.empty() ? 1 : ends.size(); }
};

// The events of one prompt turn (plus what arrives after it until the next one begins), as many
// of the latest as fit in a bound: an agent may reply at any length, and what is stored of a reply
// is cut long before the bound anyway. A reader whose next event was let go has fallen behind and
// is told so (see PromptEventCursor). The session holds its current turn's; a cursor holds the
// turn it reads, so a reader still finds the rest of its own turn after a newer turn began. An
// agent that sends its reply a character at a time costs a few bytes per chunk here, not a whole
// event each.
struct TurnEvents {
  // The text one run may hold; a longer chunk stays an entry of its own.
  static constexpr std::size_t kMaxRunBytes = 64 * 1024;
  // What the held events may weigh (acp::session::payload_bytes and the entries themselves) before
  // the oldest go; the latest event is always held. As much as one message to a client may carry,
  // so a prompt and a reply that each fill one are still followed whole.
  static constexpr std::size_t kMaxHeldBytes = 64 * 1024 * 1024;

  std::uint64_t number = 0;    // how many turns had begun when this one did
  std::uint64_t start_seq = 1; // number of the first event (or of the next event when empty)
  std::uint64_t count = 0;     // events numbered in this turn, every chunk of a run counted
  std::deque<TurnEntry> entries;
  std::size_t held_bytes = 0;
  std::size_t max_held_bytes = kMaxHeldBytes;
  // Events numbered from here on stay past the bound: the turn's keeper (the reader that stores
  // the reply, see PromptEventCursor::keep_unread) has not read them. They stay charged to the
  // agent, whose byte budget bounds them.
  std::uint64_t keep_from = std::numeric_limits<std::uint64_t>::max();
  protocol::ByteCharge charge; // held_bytes, charged to the agent while anything holds the turn

  [[nodiscard]] std::uint64_t next_seq() const { return start_seq + count; }
  // The number of the oldest event still held (next_seq() when none is).
  [[nodiscard]] std::uint64_t first_held_seq() const {
    return entries.empty() ? next_seq() : entries.front().first_seq;
  }
  // Numbers the event and keeps it, joining it to the run before it where it can; then lets the
  // oldest go while the held events weigh more than max_held_bytes.
  std::uint64_t append(session::PromptEvent event);
  // The same with the event's weight (acp::session::payload_bytes) worked out already.
  std::uint64_t append(session::PromptEvent event, std::size_t weight);
  // Lowers the bound to `max_bytes` (never raises it); the entries let go, for the caller to free.
  [[nodiscard]] std::deque<TurnEntry> bound_to(std::size_t max_bytes);
  // Lets the oldest events go while the held ones weigh more than the bound, but none the keeper
  // has not read, and charges what is held; the entries let go, for the caller to free.
  [[nodiscard]] std::deque<TurnEntry> let_go_over_bound();
  // The event numbered `seq` or the first after it, as a reader at `seq` takes it: one event, or
  // the rest of a run as one chunk; with the number the reader continues after. Nothing for a
  // number no longer held (see first_held_seq) or not yet pushed.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, session::PromptEvent>>
  read(std::uint64_t seq, std::size_t& entry_hint) const;
};

struct TurnBuffer {
  std::shared_ptr<TurnEvents> current = std::make_shared<TurnEvents>();
  std::string agent_message_id; // empty until the first turn
  bool active = false;          // a turn runs and has not been closed
  bool closed = false;          // the session's event source ended; never cleared
};

struct TurnStatus {
  bool active = false;
  std::uint64_t start_seq = 1;
  std::uint64_t event_count = 0;
  std::string agent_message_id;
  bool operator==(const TurnStatus&) const = default;
};

using PermissionSender = rt::OneshotSender<protocol::RequestPermissionResponse>;
using PermissionReceiver = rt::OneshotReceiver<protocol::RequestPermissionResponse>;

class PromptEventCursor;
class WeakSession;

// The state behind a Session handle; reach it only through Session.
struct SessionInner {
  SessionInner(std::string session_id, std::string agent_id, std::string cwd,
               session::SessionInfo info, std::shared_ptr<pty::TerminalManager> terminals,
               std::shared_ptr<std::atomic<std::uint64_t>> next_permission_id,
               std::size_t max_turn_bytes, std::size_t max_event_log_bytes,
               std::shared_ptr<protocol::ByteBudget> budget);

  const std::string session_id;
  const std::string agent_id;
  const std::string cwd;
  const std::size_t max_turn_bytes;
  const std::size_t max_ring_bytes;                   // what the broadcast ring's items may weigh
  const std::shared_ptr<protocol::ByteBudget> budget; // may be null

  mutable std::mutex turn_mutex;
  TurnBuffer turn;
  rt::WatchSender<std::uint64_t> turn_version;

  mutable std::mutex event_log_mutex;
  SessionEventLog event_log;
  // Guarded by event_log_mutex; released when the session's events close, which ends every
  // receiver (watchers, subscribers) even while something still holds the session.
  std::optional<rt::BroadcastSender<NumberedSessionEvent>> event_tx;
  // What the broadcast ring holds: the weights of its last items (guarded by event_log_mutex).
  std::deque<std::size_t> ring_weights;
  protocol::ByteCharge ring_charge;

  mutable std::mutex permissions_mutex;
  std::unordered_map<std::uint64_t, PermissionSender> permissions;

  mutable std::shared_mutex info_mutex;
  session::SessionInfo info;

  const std::shared_ptr<pty::TerminalManager> terminals;

  // Shared by every session ever registered under this id in this process, so a permission id is
  // never handed out twice for one session id (see permission_counter_for).
  const std::shared_ptr<std::atomic<std::uint64_t>> next_permission_id;

  // Stop reasons of finished prompts, handed to the session reader so that the closing event
  // follows every update the agent sent before its answer.
  mutable std::mutex stop_mutex;
  std::deque<protocol::StopReason> pending_stops;
  bool reader_attached = false;
  bool forgotten = false; // the session was deleted: its reader stops
  rt::WatchSender<std::uint64_t> stop_signal;
};

class Session {
public:
  // The broadcast ring's items; they weigh at most what the event log may (Setup): a receiver
  // further behind is told it lagged and recovers from the log, so the ring stays small however
  // large the events and however long a receiver that reads nothing (a client's stream, a busy
  // store) stays.
  static constexpr std::size_t kEventBroadcastCapacity = 64;

  struct Setup {
    std::string session_id;
    std::string agent_id;
    std::string cwd;
    std::vector<protocol::SessionConfigOption> config_options;
    std::optional<protocol::SessionModeState> modes;
    std::shared_ptr<pty::TerminalManager> terminals;
    // What the events of one prompt turn may weigh before the oldest go.
    std::size_t max_turn_bytes = TurnEvents::kMaxHeldBytes;
    // What the session's kept events may weigh (SessionEventLog).
    std::size_t max_event_log_bytes = SessionEventLog::kMaxBytes;
    // Where what the session holds is charged; none in tests that do not look.
    std::shared_ptr<protocol::ByteBudget> budget;
  };

  // A new live session's state (not yet in any connection's map).
  [[nodiscard]] static Session create(Setup setup);

  [[nodiscard]] const std::string& session_id() const { return inner_->session_id; }
  [[nodiscard]] const std::string& agent_id() const { return inner_->agent_id; }
  [[nodiscard]] const std::string& cwd() const { return inner_->cwd; }
  [[nodiscard]] const std::shared_ptr<pty::TerminalManager>& terminals() const {
    return inner_->terminals;
  }
  // What the session's holdings are charged to (its agent's budget); may be null.
  [[nodiscard]] const std::shared_ptr<protocol::ByteBudget>& budget() const {
    return inner_->budget;
  }
  // Whether both handles point to the same session object (not merely the same id).
  [[nodiscard]] bool same_as(const Session& other) const { return inner_ == other.inner_; }
  [[nodiscard]] const SessionInner* identity() const { return inner_.get(); }
  // A handle that does not keep this session alive.
  [[nodiscard]] WeakSession downgrade() const;

  // ---- metadata ----
  [[nodiscard]] session::SessionInfo info() const;
  // Changes the metadata under its write lock; `fn` must not wait or take other locks.
  void update_info(const std::function<void(session::SessionInfo&)>& fn) const;
  // Sets the title and publishes it as a SessionInfoUpdate.
  void set_local_title(std::string title) const;

  // ---- session events ----
  // Numbers, logs and broadcasts the event; never fails.
  void send_session_event(session::SessionEvent event) const;
  [[nodiscard]] SessionEventBacklog session_event_backlog(std::uint64_t first_wanted) const;
  [[nodiscard]] rt::BroadcastReceiver<NumberedSessionEvent> subscribe_session_events() const;
  // How many receivers the session's events have now (watchers, subscribers); 0 once closed.
  [[nodiscard]] std::size_t session_event_receivers() const;
  // A receiver and the backlog from `first_wanted`, taken so that no event numbered
  // `first_wanted` or later is missed; an event may show up in both (skip numbers already seen).
  [[nodiscard]] std::pair<SessionEventBacklog, rt::BroadcastReceiver<NumberedSessionEvent>>
  subscribe_session_events_from(std::uint64_t first_wanted) const;

  // ---- prompt turns ----
  // Starts a new turn (the previous turn's events go) and returns a cursor at its first event.
  PromptEventCursor begin_turn(const std::string& user_message_id,
                               const std::string& agent_message_id,
                               const std::vector<protocol::ContentBlock>& prompt) const;
  // Appends the event; a Done outside a running turn is dropped. Never fails.
  void push_prompt_event(session::PromptEvent event) const;
  [[nodiscard]] PromptEventCursor prompt_cursor(std::uint64_t from) const;
  [[nodiscard]] TurnStatus turn_status() const;
  // Once the turn `reader` reads has ended and its reply is stored: it keeps only its latest
  // events up to `max_bytes`, so that an idle session does not go on holding a long reply (a
  // reader further behind is told so and finds the reply in the store). Nothing changes while
  // the turn runs or after a newer one began.
  void trim_finished_turn(const PromptEventCursor& reader, std::size_t max_bytes) const;
  // Whether a prompt turn runs right now (the one to check before starting another).
  [[nodiscard]] bool is_turn_running() const;
  // Ends the session's events for good: cursors drain what is buffered, then end; receivers of
  // session events see the broadcast close; later session events are dropped.
  void close_events() const;
  // For a session that was deleted: a running turn ends as cancelled, pending permission requests
  // are dropped (their agent requests are answered cancelled) and the session reader stops, which
  // closes the session's events. Without a reader, the events are closed at once.
  void forget() const;
  [[nodiscard]] bool is_forgotten() const;

  // Ends the running turn with this stop reason once the session reader has taken in everything
  // that arrived before it; without a reader, at once.
  void deliver_stop_reason(protocol::StopReason reason) const;
  // For the session reader: marks it attached and gives the wake-up signal of delivered stops.
  [[nodiscard]] rt::WatchReceiver<std::uint64_t> attach_reader() const;
  [[nodiscard]] std::optional<protocol::StopReason> take_pending_stop() const;
  void detach_reader() const;

  // ---- permission requests ----
  // A new permission id and the receiver its answer arrives on; the entry is in place on return.
  [[nodiscard]] std::pair<std::uint64_t, PermissionReceiver> register_permission() const;
  [[nodiscard]] std::optional<PermissionSender> take_permission(std::uint64_t id) const;
  // Delivers a client's answer to the waiting agent request. SessionNotFound ("permission
  // responder {id} not found") when nothing waits under the id; SessionChannelClosed when the
  // waiting request is gone.
  [[nodiscard]] std::expected<void, error::AcpError>
  respond_permission(std::uint64_t id, protocol::RequestPermissionResponse response) const;
  [[nodiscard]] std::size_t pending_permission_count() const;
  // Drops every pending request unanswered: their waiters see them dropped.
  void drop_pending_permissions() const;

private:
  friend class PromptEventCursor;
  friend class WeakSession;
  explicit Session(std::shared_ptr<SessionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<SessionInner> inner_;
};

// A session handle that does not keep the session alive: for tasks that must end with it.
class WeakSession {
public:
  WeakSession() = default;
  // The session while anything else still holds it.
  [[nodiscard]] std::optional<Session> lock() const {
    if (auto inner = inner_.lock())
      return Session(std::move(inner));
    return std::nullopt;
  }
  // Orders handles by the session object they came from, also after it was released, so a
  // released session's entry is never mistaken for a newer session's.
  [[nodiscard]] bool owner_before(const WeakSession& other) const {
    return inner_.owner_before(other.inner_);
  }
  struct OwnerLess {
    bool operator()(const WeakSession& a, const WeakSession& b) const { return a.owner_before(b); }
  };

private:
  friend class Session;
  explicit WeakSession(std::weak_ptr<SessionInner> inner) : inner_(std::move(inner)) {}
  std::weak_ptr<SessionInner> inner_;
};

inline WeakSession Session::downgrade() const {
  return WeakSession(inner_);
}

// Reads the prompt events of one turn from a position on; it ends once its turn's events are read
// and a newer turn has begun (or the session's events closed), so it never hands out another
// turn's events. Text chunks that arrived since it last read come as one chunk, numbered by the
// last of them. A reader whose next event the turn no longer holds (it fell behind the turn's
// bound) ends there too, with fell_behind() set, and never hands out an event after a gap;
// catch_up() lets it go on from the oldest event held. One cursor of the current turn may be
// its keeper (keep_unread), which never falls behind. Owned by one task at a time; a copy reads
// on its own from the same position and keeps nothing.
class PromptEventCursor {
public:
  PromptEventCursor(const PromptEventCursor& other);
  PromptEventCursor(PromptEventCursor&& other) noexcept;
  PromptEventCursor& operator=(const PromptEventCursor& other);
  PromptEventCursor& operator=(PromptEventCursor&& other) noexcept;
  ~PromptEventCursor();

  // The next (number, event) at or after the position, waiting for it; nullopt once the session's
  // events are closed and everything buffered was read, or once the cursor fell behind. Abandoning
  // the wait loses nothing.
  [[nodiscard]] rt::Task<std::optional<std::pair<std::uint64_t, session::PromptEvent>>> next();
  // The next event if one is buffered; never waits.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, session::PromptEvent>> try_next();
  // Whether the last read found the next event let go.
  [[nodiscard]] bool fell_behind() const { return behind_; }
  // Moves on to the oldest event the turn holds; how many events were skipped.
  std::uint64_t catch_up();
  // Makes this cursor its turn's keeper: the turn keeps every event this cursor has not read,
  // past its bound (within its agent's byte budget), until let_unread_go() or the cursor goes.
  // For the one reader whose every event matters, the one that stores the reply, which reads as
  // fast as events come but may be kept from running for a while on a busy machine. Nothing
  // once a newer turn began.
  void keep_unread();
  void let_unread_go();
  [[nodiscard]] std::uint64_t position() const { return position_; }
  [[nodiscard]] const Session& session() const { return session_; }

private:
  friend class Session;
  enum class Step { Event, Closed, Behind, Wait };
  PromptEventCursor(Session session, rt::WatchReceiver<std::uint64_t> turn_rx,
                    std::shared_ptr<const TurnEvents> turn, std::uint64_t position)
      : session_(std::move(session)), turn_rx_(std::move(turn_rx)), turn_(std::move(turn)),
        position_(position) {}
  Step step(std::optional<std::pair<std::uint64_t, session::PromptEvent>>& out);

  Session session_;
  rt::WatchReceiver<std::uint64_t> turn_rx_;
  std::shared_ptr<const TurnEvents> turn_; // read under the session's turn lock
  std::uint64_t position_;
  std::size_t entry_hint_ = 0; // where in the turn's entries the position was last found
  bool behind_ = false;
  bool keeper_ = false;
};

// The counter of permission ids for a session id: the same object for every registration of that
// id in this process, so ids keep counting when a session is resumed or loaded again.
[[nodiscard]] std::shared_ptr<std::atomic<std::uint64_t>>
permission_counter_for(const std::string& session_id);

// The sessions of one agent connection by id. Each lock is held for one map operation.
class SessionTable {
public:
  [[nodiscard]] std::optional<Session> get(const std::string& session_id) const;
  [[nodiscard]] bool contains(const std::string& session_id) const;
  // Inserts or replaces; returns the session previously stored under the id.
  std::optional<Session> insert(Session session);
  // Removes the entry under the id, whatever session it holds.
  std::optional<Session> remove(const std::string& session_id);
  // Removes the entry only when it holds this very session object; true when it did.
  bool remove_if_same(const Session& session);
  // Takes every entry out, leaving the map empty.
  [[nodiscard]] std::vector<Session> take_all();
  // Takes every entry out, then ends each taken session's prompt events (the connection ended).
  void close_all();
  [[nodiscard]] std::size_t size() const;

private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Session> map_;
};

} // namespace acp::connection
