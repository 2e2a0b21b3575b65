#include "client/chat/chat_scope.h"

#include "client/chat/composer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QVariantMap>

namespace client::chat {
namespace {

// The transcript's list seen through its bound geometry. Its own writes and the list's own
// adjustments are told apart from the user's scrolling, so only the user's moves toward the start
// stop the following.
class FlickableScroller final : public QObject, public TranscriptScroller {
  Q_OBJECT

public:
  FlickableScroller(kit::FlickableGeometry* list, SessionChatScope* scope)
      : list_(list), scope_(scope) {
    lastY_ = contentY();
    connect(list, &kit::FlickableGeometry::contentYChanged, this,
            &FlickableScroller::onContentYChanged);
    // The end moves as rows are measured and as a reply grows, without a change of the list's
    // shape; a person's own move is left alone, and the end they were not taken to is looked at
    // once they let go.
    const auto extentChanged = [this] {
      if (!list_) {
        return;
      }
      if (list_->userMoving()) {
        endMovedWhileHeld_ = true;
        return;
      }
      scope_->onExtentChanged();
    };
    connect(list, &kit::FlickableGeometry::extentChanged, this, extentChanged);
    connect(list, &kit::FlickableGeometry::userMovingChanged, this, [this] {
      if (list_ && !list_->userMoving() && std::exchange(endMovedWhileHeld_, false)) {
        scope_->onExtentChanged();
      }
    });
    if (QQuickItem* item = list->item()) {
      connect(item, &QQuickItem::heightChanged, this, extentChanged);
    }
  }
  ~FlickableScroller() override { stopAnimation(); }

  [[nodiscard]] bool attached() const override { return !list_.isNull(); }
  [[nodiscard]] double offset() const override { return contentY() - originY() + topMargin(); }
  [[nodiscard]] double maxExtent() const override {
    if (!list_) {
      return 0;
    }
    return std::max(0.0,
                    list_->contentHeight() + topMargin() + list_->bottomMargin() - list_->height());
  }
  void jumpToEnd() override {
    stopAnimation();
    land();
  }
  // Stepped by the window's frames rather than an animation timer: Qt ticks its running
  // animations whenever one starts, the list starts its own while laying out its rows, and
  // moving the list from inside that tick makes it drop rows its layout still walks. Under load
  // such a nested tick could also leave a timer-driven scroll stopped short, with nothing left to
  // finish it.
  void animateToEnd(std::chrono::milliseconds duration, std::function<void()> done) override {
    stopAnimation();
    glide_ =
        Glide{maxExtent() - offset(), duration, std::chrono::steady_clock::now(), std::move(done)};
    QQuickWindow* window = list_ && list_->item() ? list_->item()->window() : nullptr;
    if (!window) {
      finishGlide();
      return;
    }
    glideFrames_ = connect(window, &QQuickWindow::afterAnimating, this, &FlickableScroller::glide);
    window->update();
  }
  void afterNextFrame(std::function<void()> fn) override {
    QQuickWindow* window = list_ && list_->item() ? list_->item()->window() : nullptr;
    if (!window) {
      QTimer::singleShot(0, this, std::move(fn));
      return;
    }
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(window, &QQuickWindow::afterAnimating, this, [once, fn = std::move(fn)] {
      QObject::disconnect(*once);
      fn();
    });
    // A window with nothing new to draw would otherwise leave the scroll waiting, and the
    // following deaf to the end's moves, until something else asks for a frame.
    window->update();
  }

private:
  void onContentYChanged() {
    const double y = contentY();
    const bool byUser = !writing_ && list_ && list_->userMoving();
    const bool towardStart = byUser && y < lastY_;
    lastY_ = y;
    // The list moved itself (a row above measured anew, its end pulled back into bounds): what
    // the user sees of the latest stays as it was, and so does following it.
    if (!writing_ && !byUser) {
      return;
    }
    if (towardStart) {
      stopAnimation();
    }
    scope_->onScrolled(towardStart);
  }
  [[nodiscard]] double contentY() const { return list_ ? list_->contentY() : 0; }
  [[nodiscard]] double originY() const { return list_ ? list_->originY() : 0; }
  [[nodiscard]] double topMargin() const { return list_ ? list_->topMargin() : 0; }
  // The list lays out its last row first, which measures it and what its end leaves room for;
  // the extent is then exact, and the margin under the row is added by moving to it.
  void land() {
    if (!list_) {
      return;
    }
    writing_ = true;
    list_->showEnd();
    writing_ = false;
    write(maxExtent());
  }
  void write(double offset) {
    if (!list_) {
      return;
    }
    writing_ = true;
    list_->moveTo(offset + originY() - topMargin());
    writing_ = false;
    lastY_ = contentY();
  }
  void glide() {
    if (!glide_) {
      return;
    }
    const auto& g = *glide_;
    const double t =
        g.duration.count() <= 0
            ? 1.0
            : std::clamp(std::chrono::duration<double>(std::chrono::steady_clock::now() - g.start) /
                             std::chrono::duration<double>(g.duration),
                         0.0, 1.0);
    if (t >= 1.0) {
      land();
      finishGlide();
      return;
    }
    // What is left of the way is measured from the end as it stands now: offsets shift as the
    // list measures rows it passes, and a fixed target would lead away from the end.
    write(maxExtent() - g.distance * std::pow(1.0 - t, 3.0));
    if (QQuickWindow* window = list_ && list_->item() ? list_->item()->window() : nullptr) {
      window->update();
    }
  }
  // A scroll stopped on its way still reports its end, so the scope settles its flags; the end
  // is told once the event at hand is over, as whatever stopped it may still be moving the list.
  void finishGlide() {
    disconnect(glideFrames_);
    if (auto g = std::exchange(glide_, std::nullopt); g && g->done) {
      QMetaObject::invokeMethod(this, std::move(g->done), Qt::QueuedConnection);
    }
  }
  void stopAnimation() { finishGlide(); }

  QPointer<kit::FlickableGeometry> list_;
  SessionChatScope* scope_;
  struct Glide {
    double distance; // from the view to the end, when the glide began
    std::chrono::milliseconds duration;
    std::chrono::steady_clock::time_point start;
    std::function<void()> done;
  };
  std::optional<Glide> glide_;
  QMetaObject::Connection glideFrames_;
  double lastY_ = 0;
  bool writing_ = false;
  bool endMovedWhileHeld_ = false;
};

} // namespace

TerminalStreamOpener terminalStreamsFrom(std::shared_ptr<core::SessionService> service) {
  return [service = std::move(service)](
             const QString& sessionId,
             const QString& terminalId) -> std::optional<core::ResponseStream<spb::TerminalEvent>> {
    return service->streamTerminal(sessionId, terminalId);
  };
}

std::optional<core::ResponseStream<spb::TerminalEvent>>
VaroChatSessionScope::openTerminalStream(const QString& terminalId) const {
  if (!opener_) {
    return std::nullopt;
  }
  return opener_(sessionId_, terminalId);
}

void VaroChatSessionScope::update(QString sessionId, QString workingDirectory,
                                  TerminalStreamOpener opener, bool openerChanged) {
  const bool differs =
      openerChanged || sessionId != sessionId_ || workingDirectory != workingDirectory_;
  sessionId_ = std::move(sessionId);
  workingDirectory_ = std::move(workingDirectory);
  opener_ = std::move(opener);
  if (differs) {
    emit changed();
  }
}

SessionChatScope::SessionChatScope(QObject* parent) : QObject(parent) {}

SessionChatScope::~SessionChatScope() {
  // The view leaves; the state itself lives on in the store.
  ownedScroller_.reset();
  unbindSession(false);
}

void SessionChatScope::setStore(core::SessionStateStore* store) {
  if (store_ == store) {
    return;
  }
  unbindSession();
  store_ = store;
  emit storeChanged();
  bindSession();
}

void SessionChatScope::setSessionList(core::SessionListState* list) {
  if (sessionList_ == list) {
    return;
  }
  sessionList_ = list;
  emit sessionListChanged();
}

void SessionChatScope::setSessionId(const QString& id) {
  if (sessionId_ == id) {
    return;
  }
  const bool wasBound = !state_.isNull();
  unbindSession();
  sessionId_ = id;
  emit sessionIdChanged();
  bindSession();
  if (wasBound) {
    // Nothing of the previous session's chat carries over.
    setText({});
    setAttachments({});
    recordedMessages_ = 0;
    recordedStreamingParts_ = 0;
    recordedRunning_ = false;
    setFollowing(true);
    scrollToLatest(true);
  }
}

void SessionChatScope::unbindSession(bool notify) {
  for (const auto& c : stateConnections_) {
    disconnect(c);
  }
  stateConnections_.clear();
  if (auto* old = state_.data()) {
    state_ = nullptr;
    old->leaveView();
    if (notify) {
      emit sessionStateChanged();
      emit composerStateChanged();
    }
  }
}

void SessionChatScope::bindSession() {
  if (!store_ || sessionId_.isEmpty()) {
    updateChatScope(false);
    return;
  }
  core::SessionState* state = store_->getSession(sessionId_);
  state_ = state;
  state->enterView();
  watchFailedSend();
  for (auto signal :
       {&core::SessionState::sessionChanged, &core::SessionState::isLoadingChanged,
        &core::SessionState::isRunningChanged, &core::SessionState::messagesChanged}) {
    stateConnections_.push_back(
        connect(state, signal, this, &SessionChatScope::composerStateChanged));
  }
  stateConnections_.push_back(connect(state, &core::SessionState::sessionChanged, this,
                                      [this] { updateChatScope(false); }));
  emit sessionStateChanged();
  emit composerStateChanged();
  updateChatScope(false);

  QPointer<SessionChatScope> self(this);
  QPointer<core::SessionState> bound(state);
  const QString asked = sessionId_;
  [](QPointer<SessionChatScope> self, QPointer<core::SessionState> bound,
     QString asked) -> QCoro::Task<void> {
    co_await bound->ensureLoaded();
    // A vanished session leaves the list, unless the chat moved on meanwhile.
    if (self && bound && self->sessionId_ == asked && bound->isMissing() && self->sessionList_) {
      self->sessionList_->removeSessionLocal(asked);
    }
  }(self, bound, asked);
}

void SessionChatScope::updateChatScope(bool openerChanged) {
  QString cwd;
  if (state_ && state_->session()) {
    cwd = QString::fromStdString(state_->session()->cwd());
  }
  chatScope_.update(state_ ? sessionId_ : QString(), cwd, opener_, openerChanged);
}

void SessionChatScope::setTerminalStreamOpener(TerminalStreamOpener opener) {
  opener_ = std::move(opener);
  updateChatScope(true);
}

void SessionChatScope::setTerminalStreams(TerminalStreamSource* source) {
  if (terminalStreams_ == source) {
    return;
  }
  terminalStreams_ = source;
  setTerminalStreamOpener(source ? source->opener() : TerminalStreamOpener{});
  emit terminalStreamsChanged();
}

void SessionChatScope::setPicker(ImagePicker* picker) {
  if (picker_ == picker) {
    return;
  }
  picker_ = picker;
  emit pickerChanged();
}

void SessionChatScope::watchFailedSend() {
  stateConnections_.push_back(connect(state_.data(), &core::SessionState::failedSendChanged, this,
                                      &SessionChatScope::onFailedSend));
  onFailedSend();
}

void SessionChatScope::onFailedSend() {
  if (!state_ || !state_->failedSend()) {
    return;
  }
  const core::FailedSend failed = *state_->failedSend();
  setText(failed.text);
  std::vector<Attachment> back;
  for (const auto& a : failed.attachments) {
    back.push_back(std::make_shared<const ComposerAttachment>(a));
  }
  setAttachments(std::move(back));
  // Taken back once: the hand-back is cleared after this event, if nothing replaced it.
  QPointer<core::SessionState> state(state_);
  QTimer::singleShot(0, this, [state, failed] {
    if (state && state->failedSend() == failed) {
      state->clearFailedSend();
    }
  });
}

void SessionChatScope::setText(const QString& text) {
  if (text_ == text) {
    return;
  }
  text_ = text;
  emit textChanged();
  emit composerStateChanged();
}

std::vector<ComposerAttachment> SessionChatScope::attachmentValues() const {
  std::vector<ComposerAttachment> values;
  values.reserve(attachments_.size());
  for (const auto& a : attachments_) {
    values.push_back(*a);
  }
  return values;
}

QVariantList SessionChatScope::attachmentsVariant() const {
  QVariantList list;
  for (const auto& a : attachments_) {
    list << QVariantMap{{QStringLiteral("fileName"), a->fileName},
                        {QStringLiteral("mimeType"), a->mimeType},
                        {QStringLiteral("bytes"), a->bytes}};
  }
  return list;
}

void SessionChatScope::setAttachments(std::vector<Attachment> list) {
  if (list.empty() && attachments_.empty()) {
    return;
  }
  attachments_ = std::move(list);
  emit attachmentsChanged();
  emit composerStateChanged();
}

bool SessionChatScope::composerEnabled() const {
  return state_ && state_->hasSession() && !state_->isLoading() && !state_->isRunning();
}

QString SessionChatScope::composerHint() const {
  return state_ && !state_->messages().empty() ? QStringLiteral("Ask a follow-up") : QString();
}

bool SessionChatScope::canSend() const {
  return composerCanSend(composerEnabled(), text_, attachmentCount());
}

QCoro::Task<void> SessionChatScope::send() {
  const QString prompt = text_.trimmed();
  if ((prompt.isEmpty() && attachments_.empty()) || !state_) {
    co_return;
  }
  std::vector<ComposerAttachment> images = attachmentValues();
  if (encodedPromptBytes(sessionId_, prompt, images) > kSessionPromptLimit) {
    state_->setError(kPromptTooLargeText);
    co_return;
  }
  QPointer<SessionChatScope> self(this);
  QPointer<core::SessionState> state(state_);
  const bool sent = co_await state->sendMessage(prompt, std::move(images));
  if (!sent || !self || self->state_ != state) {
    co_return;
  }
  self->setText({});
  self->setAttachments({});
  self->setFollowing(true);
  self->scrollToLatest(true);
}

void SessionChatScope::requestSend() {
  send();
}

void SessionChatScope::addAttachments() {
  if (picking_ || !picker_) {
    return;
  }
  setPicking(true);
  QPointer<SessionChatScope> self(this);
  picker_->pickImages([self](std::expected<QStringList, QString> picked) {
    if (self) {
      self->onPicked(std::move(picked));
    }
  });
}

void SessionChatScope::onPicked(std::expected<QStringList, QString> picked) {
  std::expected<AttachmentPickResult, QString> read =
      picked ? readImageAttachments(*picked, attachmentCount())
             : std::expected<AttachmentPickResult, QString>(std::unexpected(picked.error()));
  if (!read) {
    if (state_) {
      state_->setError(kPickerFailedPrefix + read.error());
    }
    setPicking(false);
    return;
  }
  if (!read->attachments.empty()) {
    std::vector<Attachment> next = attachments_;
    for (auto& a : read->attachments) {
      next.push_back(std::make_shared<const ComposerAttachment>(std::move(a)));
    }
    setAttachments(std::move(next));
  }
  if (!read->errors.isEmpty() && state_) {
    state_->setError(read->errors.join(QLatin1Char('\n')));
  }
  setPicking(false);
}

void SessionChatScope::removeAttachment(const Attachment& attachment) {
  std::vector<Attachment> next;
  for (const auto& a : attachments_) {
    if (a != attachment) {
      next.push_back(a);
    }
  }
  if (next.size() != attachments_.size()) {
    setAttachments(std::move(next));
  }
}

void SessionChatScope::removeAttachmentAt(int index) {
  if (index >= 0 && index < attachmentCount()) {
    removeAttachment(attachments_[static_cast<std::size_t>(index)]);
  }
}

void SessionChatScope::setPicking(bool on) {
  if (picking_ != on) {
    picking_ = on;
    emit pickingChanged();
  }
}

void SessionChatScope::setFollowing(bool on) {
  if (following_ != on) {
    following_ = on;
    emit followingLatestChanged();
  }
}

// Only the person's scroll toward older messages stops the following: the end of one of the
// list's own scrolls may find the end moved on (a row measured anew) and goes there later.
void SessionChatScope::followIfNear() {
  if (!following_) {
    setFollowing(isNearLatest());
  }
}

bool SessionChatScope::isNearLatest() const {
  if (!scroller_ || !scroller_->attached()) {
    return true;
  }
  return scroller_->maxExtent() - scroller_->offset() <= kFollowDistance;
}

void SessionChatScope::setScroller(TranscriptScroller* scroller) {
  scroller_ = scroller;
  if (ownedScroller_ && ownedScroller_.get() != scroller) {
    ownedScroller_.reset();
  }
}

void SessionChatScope::attachTranscript(kit::FlickableGeometry* list) {
  ++scrollToken_;
  autoScrolling_ = false;
  ownedScroller_.reset();
  scroller_ = nullptr;
  if (list) {
    ownedScroller_ = std::make_unique<FlickableScroller>(list, this);
    scroller_ = ownedScroller_.get();
  }
}

void SessionChatScope::onScrolled(bool towardStart) {
  if (towardStart) {
    ++scrollToken_;
    autoScrolling_ = false;
    setFollowing(false);
    return;
  }
  if (!autoScrolling_) {
    setFollowing(isNearLatest());
  }
}

void SessionChatScope::scrollToLatest(bool jump) {
  const int token = ++scrollToken_;
  autoScrolling_ = true;
  if (!scroller_) {
    autoScrolling_ = false;
    return;
  }
  QPointer<SessionChatScope> self(this);
  scroller_->afterNextFrame([self, token, jump] {
    if (!self || self->scrollToken_ != token) {
      return;
    }
    TranscriptScroller* scroller = self->scroller_;
    if (!scroller || !scroller->attached()) {
      self->autoScrolling_ = false;
      return;
    }
    const double target = scroller->maxExtent();
    self->endMovedWhileScrolling_ = false;
    if (jump) {
      scroller->jumpToEnd();
      self->endAutoScroll();
      return;
    }
    scroller->animateToEnd(kScrollDuration, [self, token, target] {
      if (!self || self->scrollToken_ != token || !self->scroller_) {
        return;
      }
      TranscriptScroller* s = self->scroller_;
      self->endMovedWhileScrolling_ = false;
      const double offset = s->offset();
      if (std::abs(s->maxExtent() - offset) > 0.5) {
        // The content grew while the list moved: go on to the new end.
        if (std::abs(offset - target) <= 0.5) {
          self->scrollToLatest(false);
          return;
        }
        // The list moved itself on the way (rows above measured anew): the end is where it is
        // now, at once.
        s->jumpToEnd();
      }
      self->endAutoScroll();
    });
  });
}

// Moving the list makes it build and measure the rows it brings into view, and it tells of the
// end they moved from inside the move: that is looked at once the move is over, or the list would
// rest short of its end with nothing left to move it.
void SessionChatScope::endAutoScroll() {
  autoScrolling_ = false;
  followIfNear();
  if (std::exchange(endMovedWhileScrolling_, false)) {
    onExtentChanged();
  }
}

void SessionChatScope::onExtentChanged() {
  if (!following_ || !scroller_ || !scroller_->attached()) {
    return;
  }
  // A scroll under way reads the end again when it is over.
  if (autoScrolling_) {
    endMovedWhileScrolling_ = true;
    return;
  }
  if (std::abs(scroller_->maxExtent() - scroller_->offset()) > 0.5) {
    scrollToLatest(true);
  }
}

void SessionChatScope::followListChanges(int messageCount, bool running, int streamingPartCount) {
  if (messageCount == recordedMessages_ && running == recordedRunning_ &&
      streamingPartCount == recordedStreamingParts_) {
    return;
  }
  const bool jump = recordedMessages_ == 0 && messageCount >= 1;
  recordedMessages_ = messageCount;
  recordedRunning_ = running;
  recordedStreamingParts_ = streamingPartCount;
  if (following_ || !scroller_ || !scroller_->attached()) {
    scrollToLatest(jump);
  }
}

} // namespace client::chat

#include "chat_scope.moc"
#include "moc_chat_scope.cpp"
