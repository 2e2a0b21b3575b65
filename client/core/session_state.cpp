/*
 * Keeps the client's live state of one session in step with the server. loadSession fetches the
 * record and history and then leads, at once or after awaitAgentReady, to the session event
 * stream, which reports changes and turns started elsewhere. A prompt turn runs over a second
 * stream: its events fill accumulator_, a throttle publishes the parts, and finalizeAgentMessage
 * turns them into a transcript message. Generation counters make late answers and timers harmless
 * once a newer load, turn or refresh has begun. Coroutines hold a QPointer to the object and check
 * it after waiting, since the object may be gone by then.
 */
#include "client/core/session_state.h"

#include <algorithm>

#include "client/core/connection_store.h"
#include "client/core/grpc_request.h"
#include "client/core/list_rows.h"
#include "client/core/qml_request.h"
#include "client/core/state_guard.h"

namespace client::core {

// The request methods share one pattern: check the thread, start the coroutine and hand its task
// to startRequest along with the signal that belongs to it.
void SessionState::requestEnsureLoaded() {
  VARO_CHECK_THREAD(this);
  startRequest(this, &SessionState::ensureLoadedFinished, ensureLoaded());
}

// Passes text alone; attachments go through sendMessage directly.
void SessionState::requestSendMessage(const QString& text) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &SessionState::sendMessageFinished, sendMessage(text));
}

void SessionState::requestCancelPrompt() {
  VARO_CHECK_THREAD(this);
  startRequest(this, &SessionState::cancelPromptFinished, cancelPrompt());
}

void SessionState::requestRespondPermission(const QString& permissionId, const QString& optionId) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &SessionState::respondPermissionFinished,
               respondPermission(permissionId, optionId));
}

void SessionState::requestCancelPermission(const QString& permissionId) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &SessionState::cancelPermissionFinished, cancelPermission(permissionId));
}

void SessionState::requestSetMode(const QString& modeId) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &SessionState::setModeFinished, setMode(modeId));
}

void SessionState::requestSetConfigOption(const QString& optionId, const QString& value) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &SessionState::setConfigOptionFinished, setConfigOption(optionId, value));
}

void SessionState::requestRefreshFileChanges() {
  VARO_CHECK_THREAD(this);
  startRequest(this, &SessionState::refreshFileChangesFinished, refreshFileChanges());
}

namespace {

constexpr int kNotFound = 5;
constexpr int kFailedPrecondition = 9;

// The client's own refusal of a reply for its size: past the largest message it takes, or past
// what the channel's transport may hold while taking it.
bool replyRefusedForSize(const GrpcError& e) {
  // The status code alone is not enough, since a server can use it for its own limits too, so the
  // message text must match as well. A missing message counts as empty and gives false.
  constexpr int kResourceExhausted = 8;
  const QString text = e.message.value_or(QString());
  return e.code == kResourceExhausted && (text.contains(QStringLiteral("Buffers full")) ||
                                          text.contains(QStringLiteral("larger than max")));
}

// runGrpcRequest wants a value; calls that answer nothing answer true.
QCoro::Task<Result<bool>> answered(QCoro::Task<Done> call) {
  Done done = co_await call;
  if (!done) {
    co_return std::unexpected(done.error());
  }
  co_return true;
}

// A failure that is not a failed server call has nobody to show it to.
void reportUnexpected(const char* what, const CoreError& error) {
  qWarning("[session state] %s failed: %s", what, error.to_string().c_str());
}

// Loaded history first, then what was added locally while the load was in flight, without what
// the loaded history already holds: the stored copy of a message, or the stored reply of a turn
// that ended meanwhile (whose local copy has no id).
std::vector<spb::Message> mergeLoadedMessages(std::vector<spb::Message> loaded,
                                              std::size_t previousCount,
                                              const std::vector<spb::Message>& current) {
  // previousCount is the length of the local list when the load began. With 3 messages then and 5
  // now, indexes 3 and 4 are candidates; if nothing was added, the loaded history stands as it is.
  if (previousCount >= current.size()) {
    return loaded;
  }
  std::set<std::string, std::less<>> loadedIds;
  for (const auto& m : loaded) {
    if (!m.message_id().empty()) {
      loadedIds.insert(m.message_id());
    }
  }
  for (std::size_t i = previousCount; i < current.size(); ++i) {
    const auto& m = current[i];
    // A message with an id is dropped if the history holds that id. Without an id, an agent reply
    // is dropped, while a user message is kept because it may be a prompt whose id has not come
    // back yet.
    if (!m.message_id().empty() ? loadedIds.contains(m.message_id())
                                : m.role() == spb::MESSAGE_ROLE_AGENT) {
      continue;
    }
    loaded.push_back(m);
  }
  return loaded;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and the published values

SessionState::SessionState(std::shared_ptr<SessionService> service, QString sessionId,
                           ConnectionStore* connection, Options options, QObject* parent)
    : QObject(parent), service_(std::move(service)), sessionId_(std::move(sessionId)),
      options_(std::move(options)) {
  // Runs when the throttle decides to publish, which can be later than the event that changed the
  // accumulator. Without a real change in the parts no signal goes out.
  throttle_ = std::make_unique<PublishThrottle>(options_.makeTimer(), [this] {
    // The views' copy of the reply changes by what came in since the last publish.
    if (accumulator_.publishInto(streamingParts_)) {
      emit streamingPartsChanged();
    }
  });
  // These two timers are made once and restarted for each use, unlike the reattach timers, which
  // are made per attempt.
  cancelFallbackTimer_ = options_.makeTimer();
  resubscribeTimer_ = options_.makeTimer();
  // Without a connection store the state still works, but it does not recover by itself after a
  // reconnect.
  if (connection != nullptr) {
    // The store counts only reconnects that succeeded, and tells each one once.
    QObject::connect(connection, &ConnectionStore::reconnectGenerationChanged, this,
                     &SessionState::recoverAfterReconnect);
  }
}

SessionState::~SessionState() {
  // The timers stop with their owners; the streams are ended here, so the server stops sending.
  promptSubscription_.cancel();
  sessionSubscription_.cancel();
  loadStop_.request_stop();
}

QVariantMap SessionState::sessionVariant() const {
  return session_ ? sessionRow(*session_) : QVariantMap{};
}

QVariantMap SessionState::failedSendVariant() const {
  if (!failedSend_) {
    return {};
  }
  QVariantList attachments;
  for (const auto& a : failedSend_->attachments) {
    attachments.append(QVariantMap{{QStringLiteral("fileName"), a.fileName},
                                   {QStringLiteral("mimeType"), a.mimeType},
                                   {QStringLiteral("bytes"), a.bytes}});
  }
  return {{QStringLiteral("text"), failedSend_->text},
          {QStringLiteral("attachments"), attachments}};
}

// Every value is replaced as a whole and readers are told.

void SessionState::setSession(std::optional<spb::Session> session) {
  session_ = std::move(session);
  emit sessionChanged();
}

void SessionState::setError(std::optional<QString> error) {
  if (error_ != error) {
    error_ = std::move(error);
    // The error is one input of the activity status, so the status is worked out again after each
    // change of it.
    emit errorChanged();
    updateActivityStatus();
  }
}

void SessionState::setFailedSend(std::optional<FailedSend> failed) {
  if (failedSend_ != failed) {
    failedSend_ = std::move(failed);
    emit failedSendChanged();
  }
}

void SessionState::setMissing(bool missing) {
  if (isMissing_ != missing) {
    isMissing_ = missing;
    emit isMissingChanged();
  }
}

void SessionState::setLoadRefused(bool refused) {
  if (loadRefused_ != refused) {
    loadRefused_ = refused;
    emit loadRefusedChanged();
  }
}

void SessionState::setMessages(std::vector<spb::Message> messages) {
  messages_ = std::move(messages);
  emit messagesChanged();
}

void SessionState::setRunning(bool on) {
  if (isRunning_ != on) {
    isRunning_ = on;
    emit isRunningChanged();
    updateActivityStatus();
  }
}

void SessionState::setLoading(bool on) {
  if (isLoading_ != on) {
    isLoading_ = on;
    emit isLoadingChanged();
  }
}

void SessionState::setFileChanges(std::vector<spb::SessionFileChange> changes) {
  fileChanges_ = std::move(changes);
  emit fileChangesChanged();
}

void SessionState::setLoadingFileChanges(bool on) {
  if (isLoadingFileChanges_ != on) {
    isLoadingFileChanges_ = on;
    emit isLoadingFileChangesChanged();
  }
}

void SessionState::setFileChangesError(std::optional<QString> error) {
  if (fileChangesError_ != error) {
    fileChangesError_ = std::move(error);
    emit fileChangesErrorChanged();
  }
}

void SessionState::setAgentReady(bool on) {
  if (isAgentReady_ != on) {
    isAgentReady_ = on;
    emit isAgentReadyChanged();
  }
}

void SessionState::setInView(bool on) {
  if (isInView_ != on) {
    isInView_ = on;
    emit isInViewChanged();
  }
}

void SessionState::setUnread(bool on) {
  if (unread_ != on) {
    unread_ = on;
    emit unreadChanged();
  }
}

void SessionState::setConfigUpdating(const QString& id, bool on) {
  // Works on a copy and compares it with the old set, so adding an id twice or removing an absent
  // one emits nothing.
  auto next = configUpdating_;
  if (on) {
    next.insert(id);
  } else {
    next.erase(id);
  }
  if (next != configUpdating_) {
    configUpdating_ = std::move(next);
    emit configUpdatingChanged();
  }
}

void SessionState::setStreamingParts(std::vector<spb::MessagePart> parts) {
  streamingParts_ = std::move(parts);
  emit streamingPartsChanged();
}

void SessionState::setPendingPermissions(std::vector<spb::PermissionRequest> requests) {
  pendingPermissions_ = std::move(requests);
  emit pendingPermissionsChanged();
  updateActivityStatus();
}

// Derives one status from three values in order of priority. With a waiting permission, a running
// turn and an error all at once the result is WaitingPermission; once the permission is gone it is
// Running, and after the turn it is Failed. Setters of these inputs must call this, or the status
// goes stale.
void SessionState::updateActivityStatus() {
  ActivityStatus next = ActivityStatus::Idle;
  if (!pendingPermissions_.empty()) {
    next = ActivityStatus::WaitingPermission;
  } else if (isRunning_) {
    next = ActivityStatus::Running;
  } else if (error_) {
    next = ActivityStatus::Failed;
  }
  if (next != activityStatus_) {
    activityStatus_ = next;
    emit activityStatusChanged();
  }
}

QStringList SessionState::configUpdatingList() const {
  return {configUpdating_.begin(), configUpdating_.end()};
}

// ---------------------------------------------------------------------------------------------
// Loading, the agent and the session's event stream

QCoro::Task<void> SessionState::loadSession() {
  QPointer<SessionState> self(this);
  // The number taken here identifies this load. Another load, or leaving the view during this one,
  // raises the counter, and every later step of this load then does nothing.
  const std::uint64_t generation = ++loadGeneration_;
  loadStop_.request_stop(); // the earlier load's answer would be dropped anyway
  loadStop_ = std::stop_source();
  loadCut_ = false;
  setLoadRefused(false);
  auto stop = loadStop_.get_token();
  // Must be read before the wait: messages beyond this count are the ones added while the request
  // was under way.
  const std::size_t previousCount = messages_.size();
  auto current = [self, generation] { return self && self->loadGeneration_ == generation; };
  auto service = service_;
  auto id = sessionId_;
  // The request captures copies of the service, the id and the stop token rather than this object,
  // so it does not depend on the object's lifetime.
  auto task = runGrpcRequest<OpenedSession>(
      [service, id, stop] { return service->openSession(id, stop); },
      [self, current](std::optional<QString> e) {
        if (current()) {
          self->setError(std::move(e));
        }
      },
      {.setLoading =
           [self, current](bool on) {
             if (current()) {
               self->setLoading(on);
             }
           },
       .onGrpcError = [self, current](const GrpcRequestException& f) -> QCoro::Task<void> {
         // The code is checked here because the error callback receives only text. Not found marks
         // the session as missing, beyond showing the error.
         if (current() && f.grpcError().code == kNotFound) {
           self->setMissing(true);
         }
         if (current() && replyRefusedForSize(f.grpcError())) {
           self->setError(kHistoryTooLargeText);
           self->setLoadRefused(true);
         }
         co_return;
       }});
  auto result = co_await task;
  if (!current()) {
    co_return;
  }
  // Two levels of failure: no result at all is an unexpected error and goes to the log, while a
  // result without a value is a failed request whose text the callback above has already received.
  if (!result) {
    reportUnexpected("OpenSession", result.error());
    co_return;
  }
  if (!*result) {
    co_return; // shown in error
  }
  OpenedSession opened = std::move(**result);
  setSession(std::move(opened.session));
  // Uses messages_ as it is now, not as it was when the load began, so a prompt sent or a reply
  // finished in between is not lost.
  auto merged = mergeLoadedMessages(std::move(opened.messages), previousCount, messages_);
  // Must follow the merge, because it looks for prompts and stored replies in the final list, and
  // precede setMessages, so that views get the restored replies in the same update.
  const bool turnCut = restoreCutReplies(merged);
  setMessages(std::move(merged));
  loaded_ = true;
  // Starts without being awaited, so the file changes arrive on their own. The call emits signals
  // before its first wait, and a slot may delete this object, hence the check that follows.
  refreshFileChanges();
  if (!self) {
    co_return;
  }
  // With no turn running, streamed parts and waiting permissions are leftovers. The pending
  // publish is cancelled first so it cannot bring old parts back. During a running turn they
  // belong to the live reply and must stay.
  if (!isRunning_) {
    throttle_->cancelPending();
    setStreamingParts({});
    setPendingPermissions({});
  }
  setMissing(false);
  // Also clears an older error. The text for a cut turn appears only on the load that first
  // announces it.
  setError(turnCut ? std::optional(kTurnCutText) : std::nullopt);
  if (opened.agentAttached) {
    onAgentReady();
  } else {
    awaitAgentReady();
  }
}

QCoro::Task<void> SessionState::ensureLoaded() {
  // A call during a running load returns at once and does not wait for that load to end.
  if (loaded_ || isLoading_) {
    co_return;
  }
  auto load = loadSession();
  co_await load;
}

QCoro::Task<void> SessionState::awaitAgentReady() {
  // One wait at a time: a second caller relies on the first one's result.
  if (awaitingAgent_) {
    co_return;
  }
  awaitingAgent_ = true;
  setAgentReady(false);
  QPointer<SessionState> self(this);
  auto alive = [self] { return live(self); };
  auto service = service_;
  auto id = sessionId_;
  auto task = runGrpcRequestReturningErrors<spb::Session>(
      [service, id] { return service->waitSessionReady(id); },
      guarded(self, &SessionState::setError),
      {.clearError = false,
       .onGrpcError = [self, alive](const GrpcRequestException& f) -> QCoro::Task<void> {
         if (alive() && f.grpcError().code == kNotFound) {
           self->setMissing(true);
         }
         co_return;
       }});
  auto session = co_await task;
  if (!self) {
    co_return;
  }
  // Reset on success and on failure alike; otherwise every later wait would return at the check
  // above.
  awaitingAgent_ = false;
  if (!session) {
    // A failed request is in error already; the next load tries again.
    if (!session.error().request()) {
      reportUnexpected("waiting for the agent", session.error());
    }
    co_return;
  }
  setSession(std::move(*session));
  onAgentReady();
}

void SessionState::onAgentReady() {
  setAgentReady(true);
  subscribeSessionEvents();
}

void SessionState::subscribeSessionEvents() {
  // Cancels the old stream before opening a new one, so events are not applied twice.
  sessionSubscription_.cancel();
  // Resumes after the last event seen: 41 gives 42. Zero means that no event has been seen yet and
  // is passed on unchanged.
  const std::uint64_t from = lastSessionSeq_ == 0 ? 0 : lastSessionSeq_ + 1;
  sessionSubscription_ = service_->subscribeSession(sessionId_, from);
  sessionSubscription_.listen(
      this, [this](const spb::SessionEvent& event) { applySessionEvent(event); },
      [this](std::optional<GrpcRequestException> failure) {
        if (failure) {
          setError(failure->message());
        }
        onSessionStreamDone();
      });
}

// Updates change a copy of the session and publish it through setSession, so readers are told once
// per event. Events that arrive before there is a record to update are dropped.
void SessionState::applySessionEvent(const spb::SessionEvent& event) {
  lastSessionSeq_ = event.seq();
  switch (event.event_case()) {
  case spb::SessionEvent::kSessionInfoUpdate: {
    if (!session_) {
      return;
    }
    const auto& update = event.session_info_update();
    spb::Session next = *session_;
    // The update is partial: a field that is not present keeps its current value.
    if (update.has_title()) {
      next.set_title(update.title());
    }
    if (update.has_updated_at()) {
      *next.mutable_updated_at() = update.updated_at();
    }
    setSession(std::move(next));
    return;
  }
  case spb::SessionEvent::kConfigOptionUpdate: {
    if (!session_) {
      return;
    }
    spb::Session next = *session_;
    *next.mutable_config_options() = event.config_option_update().config_options();
    setSession(std::move(next));
    return;
  }
  case spb::SessionEvent::kCurrentModeUpdate: {
    if (!session_ || !session_->has_modes()) {
      return;
    }
    spb::Session next = *session_;
    next.mutable_modes()->set_current_mode_id(event.current_mode_update().mode_id());
    setSession(std::move(next));
    return;
  }
  case spb::SessionEvent::kAvailableCommandsUpdate: {
    if (!session_) {
      return;
    }
    spb::Session next = *session_;
    *next.mutable_available_commands() = event.available_commands_update().available_commands();
    setSession(std::move(next));
    return;
  }
  case spb::SessionEvent::kTurnStarted:
    attachToRunningTurnIfAny();
    return;
  case spb::SessionEvent::kTurnDone:
    // Part of a turn this state did not follow was missed; the stored history holds its result.
    if (!isRunning_ && lastPromptSeq_ < event.turn_done().last_seq()) {
      loadSession();
    }
    return;
  case spb::SessionEvent::kPermissionResolved:
    removePendingPermission(event.permission_resolved().permission_id());
    return;
  case spb::SessionEvent::EVENT_NOT_SET:
    return;
  }
}

void SessionState::onSessionStreamDone() {
  // Before the first load, or while the agent is not ready, there is no stream to restore;
  // awaitAgentReady subscribes when its wait succeeds.
  if (!loaded_ || !isAgentReady_) {
    return;
  }
  // Cancelling first leaves a single retry pending, however often streams end in a row.
  resubscribeTimer_->cancel();
  QPointer<SessionState> self(this);
  resubscribeTimer_->start(options_.resubscribeDelay, [self] {
    if (!self || self->isRunning_) {
      return;
    }
    // Clearing the flag also prepares the return to the view: enterView loads again when it finds
    // a loaded session whose agent is not ready.
    self->setAgentReady(false);
    // Off screen the session stays without a live stream until it is shown again.
    if (self->isInView_) {
      self->awaitAgentReady();
    }
  });
}

// Chooses by what is at stake. An idle session off screen drops its stream until it is shown
// again, a running turn keeps its state and renews just the event stream, and an idle session on
// screen is loaded anew. A session that was not loaded stays untouched.
void SessionState::recoverAfterReconnect() {
  if (!loaded_) {
    return;
  }
  setError(std::nullopt);
  if (!isInView_ && !isRunning_) {
    setAgentReady(false);
    sessionSubscription_.cancel();
    sessionSubscription_ = {};
    return;
  }
  if (isRunning_) {
    // The prompt stream recovers by itself.
    if (isAgentReady_) {
      subscribeSessionEvents();
    }
    return;
  }
  loadSession();
}

void SessionState::enterView() {
  // Counts views, because a new page may enter before the old one leaves. Each enterView needs its
  // matching leaveView, or the session counts as on screen for good.
  ++views_;
  setInView(true);
  markRead();
  // Loads again in two cases: leaving the view cut the last load short, or the session was loaded
  // but lost its agent connection while idle.
  if (loadCut_ || (loaded_ && !isAgentReady_ && !isRunning_)) {
    loadSession();
  }
}

void SessionState::leaveView() {
  // A view that goes after the next one came (a page replaced by the page of the same session)
  // leaves it on screen.
  views_ = std::max(0, views_ - 1);
  if (views_ > 0) {
    return;
  }
  setInView(false);
  if (isLoading_) {
    ++loadGeneration_; // its answer, a cancellation, is not this state's to show
    loadStop_.request_stop();
    loadCut_ = true;
    // Has to be done by hand: after the counter was raised, the cut load's own callback no longer
    // passes its generation check and would leave the flag on.
    setLoading(false);
  }
}

void SessionState::retryLoad() {
  loadSession();
}

void SessionState::markRead() {
  setUnread(false);
}

void SessionState::markUnreadIfAway() {
  if (!isInView_) {
    setUnread(true);
  }
}

// ---------------------------------------------------------------------------------------------
// Prompt turns

QCoro::Task<bool> SessionState::sendMessage(QString text,
                                            std::vector<ComposerAttachment> attachments) {
  if (isLoading_) {
    setError(kStillLoadingText);
    co_return false;
  }
  if (!session_) {
    setError(kNotLoadedText);
    co_return false;
  }
  std::vector<spb::ContentBlock> blocks;
  // Text comes first, then the images in their given order. Empty text adds no block, so a prompt
  // may consist of images alone.
  if (!text.isEmpty()) {
    spb::ContentBlock block;
    block.mutable_text()->set_text(text.toStdString());
    blocks.push_back(std::move(block));
  }
  for (const auto& a : attachments) {
    spb::ContentBlock block;
    block.mutable_image()->set_data(a.bytes.toStdString());
    block.mutable_image()->set_mime_type(a.mimeType.toStdString());
    blocks.push_back(std::move(block));
  }
  if (blocks.empty()) {
    co_return false;
  }
  setError(std::nullopt);
  // Shown at once without a message id. applyUserMessageChunk recognises it by the missing id and
  // fills it in when the server echoes the prompt.
  spb::Message optimistic;
  optimistic.set_role(spb::MESSAGE_ROLE_USER);
  for (const auto& block : blocks) {
    *optimistic.add_parts()->mutable_content() = block;
  }
  auto next = messages_;
  next.push_back(std::move(optimistic));
  setMessages(std::move(next));

  startTurn();
  // Kept until the first prompt event arrives, so that rollbackUnacceptedSend can return the
  // prompt to the composer. The attachments can be moved now because the blocks hold their own
  // copies.
  pendingSend_ = FailedSend{.text = text, .attachments = std::move(attachments)};
  promptAccepted_ = false;

  // The first lambda may capture local variables by reference because followPrompt calls it before
  // returning. The second outlives this call and therefore captures just the object.
  followPrompt([&] { return service_->sendPrompt(sessionId_, std::move(blocks)); },
               [this](bool failed) { onSendPromptDone(failed); });
  co_return true;
}

// Resets what belongs to one turn. The new generation disarms reattach and cancel timers of an
// earlier turn, even those still pending, and event numbers count from zero again.
void SessionState::startTurn() {
  setRunning(true);
  clearStreamingTurn();
  ++promptGeneration_;
  lastPromptSeq_ = 0;
  turnGap_ = false;
  reattachAttempts_ = 0;
  userChunkMessageId_.reset();
  dropFinishedReattachTimers();
}

void SessionState::clearStreamingTurn() {
  // The accumulator is emptied before the parts are cleared, and the pending publish is cancelled,
  // so nothing of the old turn is published afterwards.
  accumulator_.reset();
  throttle_->cancelPending();
  setStreamingParts({});
  setPendingPermissions({});
}

void SessionState::cancelPromptSubscription() {
  promptSubscription_.cancel();
  promptSubscription_ = {};
}

void SessionState::handlePromptEvent(const spb::PromptEvent& event) {
  // The highest number seen is kept, so an event with a lower number cannot move the point from
  // which attachPrompt resumes backwards.
  if (event.seq() > lastPromptSeq_) {
    lastPromptSeq_ = event.seq();
  }
  // Any event proves that the server took the prompt, so the copy for a rollback is dropped.
  // Resetting the attempts makes the reattach limit count tries in a row without an event.
  promptAccepted_ = true;
  pendingSend_.reset();
  reattachAttempts_ = 0;
  if (event.skipped() > 0) {
    // What streamed before the gap is not the start of what follows: show what the server still
    // held from here on.
    turnGap_ = true;
    accumulator_.reset();
    publishStreamingParts();
  }
  switch (event.event_case()) {
  case spb::PromptEvent::kUserMessageChunk:
    applyUserMessageChunk(event.user_message_chunk());
    return;
  case spb::PromptEvent::kAgentMessageChunk:
    accumulator_.appendContent(event.agent_message_chunk().content());
    break;
  case spb::PromptEvent::kAgentThoughtChunk:
    accumulator_.appendThought(event.agent_thought_chunk().content());
    break;
  case spb::PromptEvent::kToolCall:
    accumulator_.addToolCall(event.tool_call());
    break;
  case spb::PromptEvent::kToolCallUpdate:
    accumulator_.updateToolCall(event.tool_call_update());
    break;
  case spb::PromptEvent::kPlan:
    accumulator_.setPlan(event.plan());
    break;
  case spb::PromptEvent::kPermissionRequest:
    // Permissions are published directly and do not touch the accumulator, so this case returns
    // without asking the throttle for an update.
    addPendingPermission(event.permission_request());
    markUnreadIfAway();
    return;
  case spb::PromptEvent::kPromptDone: {
    const auto& done = event.prompt_done();
    // The reply enters the transcript before the running flag falls, so a slot on isRunningChanged
    // already finds it there. The stream's end handler relies on the flag to tell a completed turn
    // from a broken one.
    finalizeAgentMessage(done.has_message_id() ? std::optional(done.message_id()) : std::nullopt);
    setRunning(false);
    return;
  }
  case spb::PromptEvent::EVENT_NOT_SET:
    return;
  }
  publishStreamingParts();
  markUnreadIfAway();
}

void SessionState::publishStreamingParts() {
  throttle_->changed();
}

void SessionState::applyUserMessageChunk(const spb::ContentChunk& chunk) {
  // Without an id the chunk cannot be matched to a message, and without content there is nothing
  // to add.
  if (chunk.message_id().empty() || !chunk.has_content()) {
    return;
  }
  const std::string& id = chunk.message_id();
  // userChunkMessageId_ names a message this method built from chunks, so further chunks with that
  // id are appended to it. The search runs from the end, where the message most likely is.
  if (userChunkMessageId_ == id) {
    for (auto i = messages_.size(); i-- > 0;) {
      if (messages_[i].message_id() == id) {
        auto next = messages_;
        *next[i].add_parts()->mutable_content() = chunk.content();
        setMessages(std::move(next));
        return;
      }
    }
    return;
  }
  // An id that is already in the list belongs to a complete message, so its chunks are ignored.
  // This also keeps later chunks of an own prompt from doubling its content once it has learned
  // its id.
  for (const auto& m : messages_) {
    if (m.message_id() == id) {
      return;
    }
  }
  if (!messages_.empty() && messages_.back().role() == spb::MESSAGE_ROLE_USER &&
      messages_.back().message_id().empty()) {
    // The echo of this client's own optimistic message: it only learns its stored id.
    auto next = messages_;
    next.back().set_message_id(id);
    setMessages(std::move(next));
    return;
  }
  // The prompt did not come from this state's latest send, so it gets a message of its own, and
  // its id is remembered for the chunks that follow.
  userChunkMessageId_ = id;
  spb::Message message;
  message.set_role(spb::MESSAGE_ROLE_USER);
  message.set_message_id(id);
  *message.add_parts()->mutable_content() = chunk.content();
  auto next = messages_;
  next.push_back(std::move(message));
  setMessages(std::move(next));
  markUnreadIfAway();
}

void SessionState::finalizeAgentMessage(std::optional<std::string> messageId) {
  // Read from the accumulator, not from streamingParts_, which may lag behind because of the
  // throttle. An empty reply adds no message, but the streaming state is still cleared.
  auto parts = accumulator_.snapshot();
  if (!parts.empty()) {
    spb::Message message;
    message.set_role(spb::MESSAGE_ROLE_AGENT);
    // A reply stored without an id is a provisional copy; mergeLoadedMessages prefers the history
    // over it.
    if (messageId && !messageId->empty()) {
      message.set_message_id(*messageId);
    }
    for (auto& part : parts) {
      *message.add_parts() = std::move(part);
    }
    auto next = messages_;
    next.push_back(std::move(message));
    setMessages(std::move(next));
    markUnreadIfAway();
  }
  // Follows setMessages on purpose: the reply is in the transcript before the streamed copy
  // disappears, so a view has no moment without it.
  clearStreamingTurn();
  userChunkMessageId_.reset();
}

void SessionState::onPromptStreamError(const GrpcRequestException& failure) {
  if (isRunning_ && failure.isConnectionLost()) {
    scheduleReattach();
    return;
  }
  setRunning(false);
  // No event came, so the prompt goes back to the composer. Once an event has arrived the prompt
  // stays in the transcript and just the error is shown.
  if (!promptAccepted_) {
    rollbackUnacceptedSend();
  }
  setError(failure.message());
}

void SessionState::rollbackUnacceptedSend() {
  // Taking the value empties pendingSend_, so a second call finds nothing and changes nothing.
  auto taken = std::exchange(pendingSend_, std::nullopt);
  if (!taken) {
    return;
  }
  // Removes the optimistic message that sendMessage appended, provided the last entry is still a
  // user message.
  if (!messages_.empty() && messages_.back().role() == spb::MESSAGE_ROLE_USER) {
    auto next = messages_;
    next.pop_back();
    setMessages(std::move(next));
  }
  setFailedSend(std::move(taken));
}

void SessionState::onSendPromptDone(bool failed) {
  refreshFileChanges();
  // A closing event has already cleared the flag, so a turn that ended normally needs no more than
  // the refresh of file changes above.
  if (!isRunning_) {
    return;
  }
  // A stream that fell behind the turn ends once the reply is stored, without the closing event.
  if (turnGap_ && !failed) {
    resyncAfterDetachedTurn();
    return;
  }
  scheduleReattach();
}

void SessionState::scheduleReattach() {
  const int attempt = ++reattachAttempts_;
  if (attempt > options_.maxReattachAttempts) {
    // The order matters: finalizeAgentMessage empties the accumulator, so the parts must be saved
    // for restoreCutReplies first.
    keepCutReply();
    finalizeAgentMessage(std::nullopt);
    setRunning(false);
    setError(QString::fromLatin1(kConnectionLostText));
    return;
  }
  const std::uint64_t generation = promptGeneration_;
  // The delay doubles with each attempt: with a base of d, attempts 1, 2 and 3 wait d, 2d and 4d.
  const auto delay = options_.reattachBaseDelay * (1 << (attempt - 1));
  dropFinishedReattachTimers();
  auto timer = options_.makeTimer();
  QPointer<SessionState> self(this);
  timer->start(delay, [self, generation] {
    // The timer may fire after the turn has ended or a new one has begun; then it must not open a
    // stream for the old turn.
    if (!self || self->promptGeneration_ != generation || !self->isRunning_) {
      return;
    }
    self->attachPrompt();
  });
  // The list owns the timer, which would otherwise be destroyed at the end of this method and take
  // its callback with it.
  reattachTimers_.push_back(std::move(timer));
}

void SessionState::dropFinishedReattachTimers() {
  std::erase_if(reattachTimers_, [](const auto& timer) { return !timer->pending(); });
}

void SessionState::attachPrompt() {
  // Asks for the event after the last one seen, 13 after 12, because repeated chunks would be
  // appended to the reply a second time.
  followPrompt([this] { return service_->attachPrompt(sessionId_, lastPromptSeq_ + 1); },
               [this](bool) {
                 if (isRunning_) {
                   resyncAfterDetachedTurn();
                 }
               });
}

// One prompt stream at a time: the previous one is cancelled before the next is opened. `onEnd`
// runs after the end (and its failure, if any) was handled.
void SessionState::followPrompt(const std::function<ResponseStream<spb::PromptEvent>()>& open,
                                std::function<void(bool failed)> onEnd) {
  cancelPromptSubscription();
  promptSubscription_ = open();
  promptSubscription_.listen(
      this, [this](const spb::PromptEvent& event) { handlePromptEvent(event); },
      [this, onEnd = std::move(onEnd)](std::optional<GrpcRequestException> failure) {
        if (failure) {
          onPromptStreamError(*failure);
        }
        onEnd(failure.has_value());
      });
}

void SessionState::resyncAfterDetachedTurn() {
  // The flag must fall first, since loadSession clears streaming leftovers only when no turn is
  // running. The load comes last so that the provisional reply counts among the earlier messages
  // and gives way to the history.
  setRunning(false);
  // Shown until the stored history answers; kept past it when the history has no reply.
  keepCutReply();
  finalizeAgentMessage(std::nullopt);
  loadSession();
}

void SessionState::keepCutReply() {
  // Also a turn cut before any of its reply came: the load that follows still says it ended so.
  auto parts = accumulator_.snapshot();
  CutReply cut;
  // Finds the latest prompt, to which the cut reply belongs. Its id is empty if the server's echo
  // never arrived, and restoreCutReplies treats that case separately.
  for (auto i = messages_.size(); i-- > 0;) {
    if (messages_[i].role() == spb::MESSAGE_ROLE_USER) {
      cut.promptId = messages_[i].message_id();
      break;
    }
  }
  cut.reply.set_role(spb::MESSAGE_ROLE_AGENT);
  for (auto& part : parts) {
    *cut.reply.add_parts() = std::move(part);
  }
  cutReplies_.push_back(std::move(cut));
}

// Puts saved replies back behind their prompts where the history has none, and returns whether one
// of them is announced for the first time. In a history u1 a1 u2 u3, a reply cut after u2 is
// inserted before u3, as the message after u2 is not from the agent.
bool SessionState::restoreCutReplies(std::vector<spb::Message>& messages) {
  bool announce = false;
  std::vector<CutReply> kept;
  for (auto& cut : cutReplies_) {
    // The end position serves a cut without a prompt id: its reply can only belong after the last
    // message.
    auto at = messages.end();
    if (!cut.promptId.empty()) {
      at = std::find_if(messages.begin(), messages.end(), [&](const spb::Message& m) {
        return m.role() == spb::MESSAGE_ROLE_USER && m.message_id() == cut.promptId;
      });
      if (at == messages.end()) {
        continue; // its turn is no longer in the history
      }
      ++at;
    } else if (cut.announced) {
      continue; // without its prompt's id it is placed only by the load right after its turn
    }
    if (at != messages.end()
            ? at->role() == spb::MESSAGE_ROLE_AGENT
            : !messages.empty() && messages.back().role() == spb::MESSAGE_ROLE_AGENT) {
      continue; // the stored history has the turn's reply
    }
    announce = announce || !cut.announced;
    cut.announced = true;
    // A cut without parts is announced once and then forgotten. One with parts is kept, because
    // the next load replaces the transcript and the reply has to be inserted again.
    if (cut.reply.parts_size() > 0) {
      messages.insert(at, cut.reply);
      kept.push_back(std::move(cut));
    }
  }
  cutReplies_ = std::move(kept);
  return announce;
}

void SessionState::attachToRunningTurnIfAny() {
  if (isRunning_) {
    return;
  }
  // Resets the turn's counters as startTurn does, but leaves the running flag and the shown parts
  // alone until an event proves that a turn is there.
  ++promptGeneration_;
  lastPromptSeq_ = 0;
  turnGap_ = false;
  reattachAttempts_ = 0;
  userChunkMessageId_.reset();
  // Shared by both callbacks below, which outlive this method, so that the end handler knows
  // whether an event ever came.
  auto arrived = std::make_shared<bool>(false);
  cancelPromptSubscription();
  // Starts from event 1 to collect the whole reply, since this state has seen nothing of the turn.
  promptSubscription_ = service_->attachPrompt(sessionId_, 1);
  promptSubscription_.listen(
      this,
      [this, arrived](const spb::PromptEvent& event) {
        if (!*arrived) {
          *arrived = true;
          setRunning(true);
          clearStreamingTurn();
        }
        handlePromptEvent(event);
      },
      [this, arrived](std::optional<GrpcRequestException> failure) {
        // A stream that ends without items found the turn already finished.
        if (!*arrived) {
          return;
        }
        if (failure) {
          onPromptStreamError(*failure);
        }
        if (isRunning_) {
          resyncAfterDetachedTurn();
        }
      });
}

QCoro::Task<void> SessionState::cancelPrompt() {
  QPointer<SessionState> self(this);
  auto service = service_;
  auto id = sessionId_;
  auto task = runGrpcRequest<bool>([service, id] { return answered(service->cancelPrompt(id)); },
                                   guarded(self, &SessionState::setError));
  auto result = co_await task;
  if (!self) {
    co_return;
  }
  if (!result) {
    reportUnexpected("CancelPrompt", result.error());
  }
  // Armed after a failed request too, so that the turn ends locally in either case if the server
  // sends no closing event.
  armCancelFallback();
}

void SessionState::armCancelFallback() {
  if (!isRunning_) {
    return;
  }
  const std::uint64_t generation = promptGeneration_;
  cancelFallbackTimer_->cancel();
  QPointer<SessionState> self(this);
  cancelFallbackTimer_->start(options_.cancelFallbackDelay, [self, generation] {
    // Acts only on the turn that was cancelled: if it has ended meanwhile, or another one has
    // begun, nothing happens.
    if (!self || self->promptGeneration_ != generation || !self->isRunning_) {
      return;
    }
    // The stream is closed first, so late events cannot add to a reply that is being finished.
    // What came so far stays as a message without an id.
    self->cancelPromptSubscription();
    self->finalizeAgentMessage(std::nullopt);
    self->setRunning(false);
  });
}

// ---------------------------------------------------------------------------------------------
// Permissions

void SessionState::addPendingPermission(const spb::PermissionRequest& request) {
  spb::PermissionRequest completed = resolvePermissionToolCall(request);
  std::vector<spb::PermissionRequest> next;
  // A request with a known id replaces the old one and moves to the end: p1 p2 followed by a new
  // p1 gives p2 p1.
  for (const auto& p : pendingPermissions_) {
    if (p.permission_id() != completed.permission_id()) {
      next.push_back(p);
    }
  }
  next.push_back(std::move(completed));
  setPendingPermissions(std::move(next));
}

spb::PermissionRequest
SessionState::resolvePermissionToolCall(const spb::PermissionRequest& request) const {
  // Completes a request whose tool call has an empty title, so the view can name what is being
  // asked. Requests without a tool call, or with a title, pass unchanged.
  if (!request.has_tool_call() || !request.tool_call().title().empty()) {
    return request;
  }
  const std::string& id = request.tool_call().tool_call_id();
  // The running turn is searched first, then the transcript from newest to oldest, so the most
  // recent match wins. A match without a title leaves the request as it was.
  std::optional<spb::ToolCall> found = accumulator_.toolCallById(id);
  for (auto m = messages_.rbegin(); !found && m != messages_.rend(); ++m) {
    for (auto p = m->parts().rbegin(); p != m->parts().rend(); ++p) {
      if (p->has_tool_call() && p->tool_call().tool_call_id() == id) {
        found = p->tool_call();
        break;
      }
    }
  }
  if (!found || found->title().empty()) {
    return request;
  }
  spb::PermissionRequest completed = request;
  completed.mutable_tool_call()->set_title(found->title());
  if (!completed.tool_call().has_kind()) {
    completed.mutable_tool_call()->set_kind(found->kind());
  }
  return completed;
}

void SessionState::removePendingPermission(const std::string& permissionId) {
  std::vector<spb::PermissionRequest> next;
  for (const auto& p : pendingPermissions_) {
    if (p.permission_id() != permissionId) {
      next.push_back(p);
    }
  }
  // The same request may be removed by the answer and by the PermissionResolved event; whichever
  // comes second finds nothing and emits nothing.
  if (next.size() != pendingPermissions_.size()) {
    setPendingPermissions(std::move(next));
  }
}

QCoro::Task<void> SessionState::respondPermission(QString permissionId, QString optionId) {
  spb::PermissionOutcome outcome;
  outcome.mutable_selected()->set_option_id(optionId.toStdString());
  auto answer = answerPermission(std::move(permissionId), std::move(outcome));
  co_await answer;
}

QCoro::Task<void> SessionState::cancelPermission(QString permissionId) {
  spb::PermissionOutcome outcome;
  // Accessing the field through mutable_ marks it as present, which is all this outcome needs.
  outcome.mutable_cancelled();
  auto answer = answerPermission(std::move(permissionId), std::move(outcome));
  co_await answer;
}

QCoro::Task<void> SessionState::answerPermission(QString permissionId,
                                                 spb::PermissionOutcome outcome) {
  QPointer<SessionState> self(this);
  auto alive = [self] { return live(self); };
  auto service = service_;
  auto id = sessionId_;
  const std::string pid = permissionId.toStdString();
  auto task = runGrpcRequest<bool>(
      [service, id, permissionId, outcome] {
        return answered(service->respondPermission(id, permissionId, outcome));
      },
      guarded(self, &SessionState::setError),
      {.onGrpcError = [self, alive, pid](const GrpcRequestException& f) -> QCoro::Task<void> {
        // Answered elsewhere already, or the session is gone: the request is stale.
        const int code = f.grpcError().code;
        // Other failures leave the request in the list, so the user can answer again.
        if (alive() && (code == kFailedPrecondition || code == kNotFound)) {
          self->removePendingPermission(pid);
        }
        co_return;
      }});
  auto result = co_await task;
  if (!alive()) {
    co_return;
  }
  if (!result) {
    reportUnexpected("RespondPermission", result.error());
  } else if (*result) {
    removePendingPermission(pid);
  }
}

// ---------------------------------------------------------------------------------------------
// Mode, options and file changes

QCoro::Task<void> SessionState::setMode(QString modeId) {
  if (!session_ || !session_->has_modes()) {
    setError(kNoModesText);
    co_return;
  }
  // Marks the mode as updating until the answer is in. The early returns before this line must not
  // set it, as nothing would clear it.
  setConfigUpdating(kModeConfigId, true);
  QPointer<SessionState> self(this);
  auto service = service_;
  auto id = sessionId_;
  auto task = runGrpcRequest<spb::SessionModeState>(
      [service, id, modeId] { return service->setMode(id, modeId); },
      guarded(self, &SessionState::setError));
  auto result = co_await task;
  if (!self) {
    co_return;
  }
  if (!result) {
    // The session is checked again and copied after the wait, because events may have replaced it
    // meanwhile; an older copy would undo their changes.
    reportUnexpected("SetMode", result.error());
  } else if (*result && session_) {
    const spb::SessionModeState& returned = **result;
    spb::Session next = *session_;
    spb::SessionModeState* modes = next.mutable_modes();
    // An empty list in the answer keeps the modes already known, and an empty current id falls
    // back to the mode that was asked for.
    if (!returned.available_modes().empty()) {
      *modes->mutable_available_modes() = returned.available_modes();
    }
    modes->set_current_mode_id(returned.current_mode_id().empty() ? modeId.toStdString()
                                                                  : returned.current_mode_id());
    setSession(std::move(next));
  }
  // Reached after success and failure alike, so a failed change does not leave the mode marked as
  // updating.
  setConfigUpdating(kModeConfigId, false);
}

QCoro::Task<void> SessionState::setConfigOption(QString optionId, QString value) {
  if (!session_) {
    setError(kNotLoadedText);
    co_return;
  }
  setConfigUpdating(optionId, true);
  QPointer<SessionState> self(this);
  auto service = service_;
  auto id = sessionId_;
  auto task = runGrpcRequest<std::vector<spb::SessionConfigOption>>(
      [service, id, optionId, value] { return service->setConfigOption(id, optionId, value); },
      guarded(self, &SessionState::setError));
  auto result = co_await task;
  if (!self) {
    co_return;
  }
  if (!result) {
    reportUnexpected("SetConfigOption", result.error());
  } else if (*result && session_) {
    spb::Session next = *session_;
    // The answer replaces the whole list, so options it does not contain disappear.
    next.clear_config_options();
    bool applied = false;
    const std::string wanted = optionId.toStdString();
    for (const auto& option : **result) {
      spb::SessionConfigOption* copy = next.add_config_options();
      *copy = option;
      // The answer may still carry the old value; the view shows what the user chose.
      if (!applied && copy->id() == wanted) {
        copy->set_current_value(value.toStdString());
        applied = true;
      }
    }
    setSession(std::move(next));
  }
  setConfigUpdating(optionId, false);
}

QCoro::Task<void> SessionState::refreshFileChanges() {
  // The newest call wins: if call 2 starts while call 1 waits, the answer to call 1 is dropped,
  // whichever comes first.
  const std::uint64_t generation = ++fileChangesGeneration_;
  setFileChangesError(std::nullopt);
  setLoadingFileChanges(true);
  QPointer<SessionState> self(this);
  auto task = service_->getSessionChanges(sessionId_);
  auto result = co_await task;
  // A superseded call also leaves the loading flag alone, because the newer call is still using
  // it.
  if (!self || fileChangesGeneration_ != generation) {
    co_return;
  }
  if (result) {
    setFileChanges(std::move(*result));
  } else if (const auto& failure = result.error().request()) {
    setFileChangesError(failure->message());
  } else {
    reportUnexpected("GetSessionChanges", result.error());
  }
  setLoadingFileChanges(false);
}

} // namespace client::core
#include "moc_session_state.cpp"
