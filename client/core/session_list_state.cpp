/*
 * Keeps a list of sessions in step with the server from whole-list loads, stream events and the
 * results of its own create and delete calls. Events and results pass through learn, which applies
 * them to the rows and, while a load is in flight, also keeps them; applyLoad replaces the rows
 * with the answer and lays the kept changes over it. The model and `places_` form one state: rowAt
 * finds rows by binary search over the places, so each row needs one. The coroutines hold a
 * QPointer to this object and test it after a wait before touching members.
 */
#include "client/core/session_list_state.h"

#include <algorithm>

#include "client/core/connection_store.h"
#include "client/core/grpc_request.h"
#include "client/core/list_rows.h"
#include "client/core/qml_request.h"
#include "client/core/services.h"
#include "client/core/session_states.h"
#include "client/core/state_guard.h"

namespace client::core {

void SessionListState::requestLoadSessions() {
  VARO_CHECK_THREAD(this);
  startRequest(this, &SessionListState::loadSessionsFinished, loadSessions());
}

void SessionListState::requestCreateSession(const QString& agentId, const QString& workspacePath,
                                            const QString& worktreePath,
                                            const QVariantMap& desiredConfigOptions) {
  VARO_CHECK_THREAD(this);
  std::map<QString, QString> options;
  // A value with no text form becomes an empty text and is still passed on under its key, not
  // dropped.
  for (auto it = desiredConfigOptions.begin(); it != desiredConfigOptions.end(); ++it) {
    options[it.key()] = it.value().toString();
  }
  startRequest(this, &SessionListState::createSessionFinished,
               createSession(agentId, workspacePath, worktreePath, std::move(options)),
               [](const Session& s) { return QString::fromStdString(s.id()); });
}

void SessionListState::requestCreateTerminalSession(const QString& presetId,
                                                    const QString& workspacePath,
                                                    const QString& worktreePath,
                                                    const QString& input) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &SessionListState::createTerminalSessionFinished,
               createTerminalSession(presetId, workspacePath, worktreePath,
                                     input.isEmpty() ? std::nullopt : std::optional(input)),
               [](const Session& s) { return QString::fromStdString(s.id()); });
}

void SessionListState::requestDeleteSession(const QString& sessionId) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &SessionListState::deleteSessionFinished, deleteSession(sessionId));
}

void SessionListState::requestKillTerminalSession(const QString& sessionId) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &SessionListState::killTerminalSessionFinished,
               killTerminalSession(sessionId));
}

namespace spb = varo::session::v1;

namespace {

// The sort is stable, so sessions of the same second keep the order they were sent in; publish
// then fixes that order with rising numbers.
void sortNewestFirst(std::vector<spb::Session>& sessions) {
  // Whole seconds only: the server's times are compared at that grain everywhere.
  std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    return a.updated_at().seconds() > b.updated_at().seconds();
  });
}

} // namespace

SessionListState::SessionListState(SessionService& service, SessionStates* states,
                                   ConnectionStore* connection, QObject* parent)
    : SessionListState(service, states, connection, Options{}, parent) {}

// Follows the stream but asks for no load, so earlier sessions are missing until someone calls
// loadSessions or a reconnect or resubscribe triggers a load.
SessionListState::SessionListState(SessionService& service, SessionStates* states,
                                   ConnectionStore* connection, Options options, QObject* parent)
    : QObject(parent), service_(service), states_(states), options_(options),
      model_([](const spb::Session& s) { return s.id(); }, sessionRow) {
  resubscribeTimer_.setSingleShot(true);
  connect(&resubscribeTimer_, &QTimer::timeout, this, [this] {
    // Subscribing comes before loading: a change made between the two then arrives as an event and
    // is laid over the answer. The other way round, a change after the answer was read but before
    // the stream began would be lost.
    subscribeListEvents();
    startLoad();
  });
  if (connection != nullptr) {
    // The store counts only reconnects that succeeded, and tells each one once.
    connect(connection, &ConnectionStore::reconnectGenerationChanged, this,
            &SessionListState::startLoad);
  }
  subscribeListEvents();
}

SessionListState::~SessionListState() {
  // The timer stops with this object; the stream is ended here, so the server stops sending.
  listSubscription_.cancel();
}

void SessionListState::startLoad() {
  // Nobody waits for it: the task runs on and reports only through the observable values.
  auto task = loadSessions();
}

QCoro::Task<Done> SessionListState::loadSessions() {
  QPointer<SessionListState> self(this);
  // These numbers are taken before the first co_await, so tickets follow the order of the calls,
  // and changes learnt while the deferred request has yet to start are already kept for it.
  const std::uint64_t ticket = ++loadsAsked_;
  const std::uint64_t since = changesSeen_;
  ++loadsInFlight_;
  using List = std::vector<spb::Session>;
  auto task = runGrpcRequest<List>(
      [self] { return live(self) ? self->service_.listSessions() : gone<List>(); },
      guarded(self, &SessionListState::setError),
      {.setLoading = guarded(self, &SessionListState::setLoading), .deferStart = true});
  Result<std::optional<List>> listed = co_await task;
  if (live(self)) {
    --loadsInFlight_;
    if (listed && *listed) {
      applyLoad(ticket, since, std::move(**listed));
    }
    // Kept changes go only when the last load has ended, and after applyLoad has used them:
    // another load still in flight may have been asked for earlier and need them all.
    if (loadsInFlight_ == 0) {
      changes_.clear();
    }
  }
  // A request failure already shown through setError leaves the inner optional empty and still
  // ends in Done; only the outer error is returned.
  if (!listed) {
    co_return std::unexpected(listed.error());
  }
  co_return Done{};
}

QCoro::Task<Result<spb::Session>>
SessionListState::createSession(QString agentId, QString workspacePath, QString worktreePath,
                                std::map<QString, QString> desiredConfigOptions) {
  QPointer<SessionListState> self(this);
  auto task = runGrpcRequestReturningErrors<spb::Session>(
      [self, agentId, workspacePath, worktreePath, desiredConfigOptions] {
        return live(self) ? self->service_.createSession(agentId, workspacePath, worktreePath,
                                                         desiredConfigOptions)
                          : gone<spb::Session>();
      },
      guarded(self, &SessionListState::setError));
  Result<spb::Session> made = co_await task;
  // The new session is listed without waiting for the stream. If the stream reports it too, the
  // same id updates the row instead of adding a second one.
  if (made && live(self)) {
    learn(*made);
  }
  co_return made;
}

QCoro::Task<Result<spb::Session>>
SessionListState::createTerminalSession(QString presetId, QString workspacePath,
                                        QString worktreePath, std::optional<QString> input) {
  QPointer<SessionListState> self(this);
  auto task = runGrpcRequestReturningErrors<spb::Session>(
      [self, presetId, workspacePath, worktreePath, input] {
        // The service takes the preset id third, while this method takes it first. All three are
        // QStrings, so the compiler would not notice a swap.
        return live(self) ? self->service_.createTerminalSession(workspacePath, worktreePath,
                                                                 presetId, input)
                          : gone<spb::Session>();
      },
      guarded(self, &SessionListState::setError));
  Result<spb::Session> made = co_await task;
  if (made && live(self)) {
    learn(*made);
  }
  co_return made;
}

QCoro::Task<bool> SessionListState::deleteSession(QString sessionId) {
  QPointer<SessionListState> self(this);
  auto task = runGrpcRequest<std::monostate>(
      [self, sessionId] {
        return live(self) ? asUnit(self->service_.deleteSession(sessionId))
                          : gone<std::monostate>();
      },
      guarded(self, &SessionListState::setError));
  Result<std::optional<std::monostate>> deleted = co_await task;
  // An outer error has not been shown yet, so it is put into error() here; an empty inner optional
  // stands for a failure that setError has already received.
  if (!deleted || !*deleted) {
    if (!deleted && live(self)) {
      setError(deleted.error().text());
    }
    co_return false;
  }
  if (live(self)) {
    if (states_) {
      states_->removeSession(sessionId);
    }
    removeSessionLocal(sessionId);
  }
  co_return true;
}

QCoro::Task<void> SessionListState::killTerminalSession(QString sessionId) {
  QPointer<SessionListState> self(this);
  auto task = runGrpcRequest<std::monostate>(
      [self, sessionId] {
        return live(self) ? asUnit(self->service_.killTerminal(sessionId)) : gone<std::monostate>();
      },
      guarded(self, &SessionListState::setError));
  co_await task;
  if (live(self)) {
    auto reload = loadSessions();
    co_await reload;
  }
}

// Goes through learn rather than removeListed, so that a load in flight whose answer still holds
// the session does not bring it back.
void SessionListState::removeSessionLocal(const QString& sessionId) {
  learn(sessionId.toStdString());
}

void SessionListState::subscribeListEvents() {
  listSubscription_.cancel();
  listSubscription_ = service_.subscribeSessionList();
  if (!listSubscription_.valid()) {
    scheduleListResubscribe();
    return;
  }
  listSubscription_.listen(
      this, [this](const spb::SessionListEvent& event) { applyListEvent(event); },
      // Failures of this stream are not shown: the list simply comes back.
      [this](const std::optional<GrpcRequestException>&) { scheduleListResubscribe(); });
}

void SessionListState::scheduleListResubscribe() {
  // One pending return at most: an error followed by the end of the stream restarts it.
  resubscribeTimer_.start(options_.resubscribeDelay);
}

// Created and updated events are handled alike: an update for an unlisted id adds it, and a
// creation for a listed id refreshes its row. A removal also marks the session's state as missing,
// whereas deleteSession removes that state.
void SessionListState::applyListEvent(const spb::SessionListEvent& event) {
  switch (event.event_case()) {
  case spb::SessionListEvent::kSessionCreated:
    learn(event.session_created());
    break;
  case spb::SessionListEvent::kSessionUpdated:
    learn(event.session_updated());
    break;
  case spb::SessionListEvent::kSessionRemoved: {
    const QString id = QString::fromStdString(event.session_removed().session_id());
    removeSessionLocal(id);
    if (states_) {
      states_->markMissing(id);
    }
    break;
  }
  case spb::SessionListEvent::EVENT_NOT_SET:
    break;
  }
}

// Counting and keeping must stay together, since applyLoad works out the number of the first kept
// change from `changesSeen_` and the size of `changes_`. With no load in flight nothing is kept,
// and a later load starts from the current count.
void SessionListState::learn(Change change) {
  apply(change);
  ++changesSeen_;
  if (loadsInFlight_ > 0) {
    changes_.push_back(std::move(change));
  }
}

// Neither counts nor keeps the change, which lets applyLoad replay kept ones through here; new
// changes must enter through learn.
void SessionListState::apply(const Change& change) {
  if (const auto* session = std::get_if<spb::Session>(&change)) {
    upsertSession(*session);
  } else {
    removeListed(std::get<std::string>(change));
  }
}

void SessionListState::applyLoad(std::uint64_t ticket, std::uint64_t since,
                                 std::vector<spb::Session> sessions) {
  // If loads 1 and 2 are in flight and 2 answers first, `loadShown_` becomes 2 and the late answer
  // of 1 is dropped.
  if (ticket < loadShown_) {
    return;
  }
  loadShown_ = ticket;
  publish(std::move(sessions));
  // The answer was read on the server after these were learnt, or before: either way they are
  // no older than it, and a change the answer already holds is laid again unchanged.
  const std::uint64_t first = changesSeen_ - changes_.size();
  // Skips the changes learnt before this load was asked for. With `since` 5, `changesSeen_` 8 and
  // four kept changes, `first` is 4, so the replay starts at index 1 and covers changes 5, 6 and
  // 7. The max keeps the unsigned subtraction from wrapping.
  for (std::uint64_t i = std::max(since, first) - first; i < changes_.size(); ++i) {
    apply(changes_[static_cast<std::size_t>(i)]);
  }
}

// Counts the rows that come strictly before `place`, which needs the rows sorted by Place::before.
// Order numbers are not reused, so a listed session's own place gives exactly its row, and a new
// place gives the row to insert at. A row without an entry in `places_` would make at() throw.
int SessionListState::rowAt(const Place& place) const {
  const auto& rows = sessions();
  const auto at = std::ranges::partition_point(
      rows, [&](const spb::Session& s) { return places_.at(s.id()).before(place); });
  return static_cast<int>(at - rows.begin());
}

// The pointer leads into the model's vector, so use it before the list changes again.
const spb::Session* SessionListState::find(const std::string& id) const {
  const int row = rowOf(id);
  return row < 0 ? nullptr : &sessions()[static_cast<std::size_t>(row)];
}

int SessionListState::rowOf(const std::string& id) const {
  const auto it = places_.find(id);
  return it == places_.end() ? -1 : rowAt(it->second);
}

void SessionListState::removeListed(const std::string& id) {
  const auto it = places_.find(id);
  if (it == places_.end()) {
    return;
  }
  // The row goes before its place, so no row is ever without one while the model reports the
  // removal. `id` is read after the erase and must not refer to the map's own key.
  model_.removeAt(rowAt(it->second));
  places_.erase(it);
  emit sessionChanged(QString::fromStdString(id));
  emit sessionsChanged();
}

void SessionListState::upsertSession(const spb::Session& session) {
  const Place place{.seconds = session.updated_at().seconds(), .order = nextOrder_++};
  // The new place has the highest order number, so the session lands behind all others of the same
  // second.
  const int to = rowAt(place);
  const auto it = places_.find(session.id());
  if (it == places_.end()) {
    places_.emplace(session.id(), place);
    model_.insertAt(to, session);
  } else {
    const int from = rowAt(it->second);
    it->second = place;
    // `to` was counted with the old row still in the list, so a move down loses one. For rows at
    // 30, 20 and 10 seconds, changing the first to 15 gives `to` 2 and `from` 0, hence row 1;
    // sending it again at 30 gives `to` 1 and it stays at row 0.
    const int at = to > from ? to - 1 : to;
    model_.moveTo(from, at);
    model_.set(at, session);
  }
  emit sessionChanged(QString::fromStdString(session.id()));
  emit sessionsChanged();
}

void SessionListState::publish(std::vector<spb::Session> sessions) {
  sortNewestFirst(sessions);
  // One row per id, as the stream's changes assume: the newest of a repeated id stays.
  places_.clear();
  // The list is already sorted, so the first entry of an id is its newest; emplace refuses later
  // ones and they are erased. The numbers they used up leave gaps, which do no harm because only
  // the order counts.
  std::erase_if(sessions, [&](const spb::Session& s) {
    const Place place{.seconds = s.updated_at().seconds(), .order = nextOrder_++};
    return !places_.emplace(s.id(), place).second;
  });
  model_.replace(std::move(sessions));
  emit sessionsReplaced();
  emit sessionsChanged();
}

void SessionListState::setLoading(bool on) {
  if (isLoading_ != on) {
    isLoading_ = on;
    emit isLoadingChanged();
  }
}

void SessionListState::setError(std::optional<QString> error) {
  if (error_ != error) {
    error_ = std::move(error);
    emit errorChanged();
  }
}

} // namespace client::core
#include "moc_session_list_state.cpp"
