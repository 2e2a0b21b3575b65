/*
 * Connects the terminal to the platform's input method. A QInputMethodEvent is first turned into
 * deltas, each delta is applied to a small buffer, and what the change means goes out through
 * callbacks as committed text, newlines, deletions or preedit. After a commit or a reported
 * deletion the buffer goes back to a single space, so it holds no typed history. Two pieces of
 * state outlive an update: a short window that merges two reports of one Enter, and a marker that
 * lets a key's own bytes stand in for the deletion reported after a commit. An update also stops
 * the liveness timer, which otherwise drops a composition that has gone quiet.
 */
#include "client/termview/text_input.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace client::termview {
namespace {

class QtTimer final : public OneShotTimer {
public:
  QtTimer() { timer_.setSingleShot(true); }
  void start(std::chrono::milliseconds delay, std::function<void()> expired) override {
    // Connections add up on a QTimer, so without this the callbacks of earlier starts would run
    // again beside the new one.
    timer_.disconnect();
    QObject::connect(&timer_, &QTimer::timeout, std::move(expired));
    timer_.start(delay);
  }
  void cancel() override { timer_.stop(); }

private:
  QTimer timer_;
};

// Qt pulls state instead of receiving it: the editing value, configuration and caret setters
// ignore their argument and only announce that a query's answer changed. The client must therefore
// store its new state before calling them. The transform and the composing rectangle are pushed
// directly.
class QtConnection final : public TextInputConnection {
public:
  void setEditingState(const EditingValue&) override { update(Qt::ImQueryInput); }
  void setConfiguration(const TextInputConfiguration&) override { update(Qt::ImHints); }
  void show() override {
    if (QInputMethod* im = QGuiApplication::inputMethod()) {
      im->show();
    }
  }
  void setEditableSizeAndTransform(QSizeF, const QTransform& transform) override {
    if (QInputMethod* im = QGuiApplication::inputMethod()) {
      im->setInputItemTransform(transform);
    }
  }
  void setCaretRect(QRectF) override { update(Qt::ImCursorRectangle); }
  void setComposingRect(QRectF rect) override {
    if (QInputMethod* im = QGuiApplication::inputMethod()) {
      im->setInputItemRectangle(rect);
    }
  }
  // Resets the input method's own composition state. It does not hide the input panel.
  void close() override {
    if (QInputMethod* im = QGuiApplication::inputMethod()) {
      im->reset();
    }
  }
  [[nodiscard]] bool deliversKeyText() const override { return false; }

private:
  static void update(Qt::InputMethodQueries queries) {
    if (QInputMethod* im = QGuiApplication::inputMethod()) {
      im->update(queries);
    }
  }
};

class QtPlatform final : public TextInputPlatform {
public:
  // The configuration is not used here, because the hints Qt sees are the fixed ones in
  // inputMethodQuery.
  std::unique_ptr<TextInputConnection> attach(const TextInputConfiguration&) override {
    return std::make_unique<QtConnection>();
  }
};

TextRange collapsed(int offset) {
  return {offset, offset};
}

// An unset selection (end is -1) counts as a caret at the end of the text.
int caretOf(const EditingValue& value) {
  return value.selection.end >= 0 ? value.selection.end : static_cast<int>(value.text.size());
}

// The leading space is dropped only when the range begins at 0: for " ls", 0 to 3 gives "ls" and 1
// to 3 gives "ls" as well. A buffer of just the space gives an empty string, since start then
// reaches end.
QString withoutSentinel(const EditingValue& value, int start, int end) {
  if (start == 0 && end > 0 && value.text.startsWith(' ')) {
    start = 1;
  }
  return start >= end ? QString() : value.text.mid(start, end - start);
}

} // namespace

std::unique_ptr<OneShotTimer> makeQtTimer() {
  return std::make_unique<QtTimer>();
}

std::unique_ptr<TextInputPlatform> makeQtTextInputPlatform() {
  return std::make_unique<QtPlatform>();
}

EditingValue terminalInputSentinel() {
  return {QStringLiteral(" "), collapsed(1), {}};
}

// Composing text is not taken out, so the client commits this result only once the composing range
// is gone.
QString terminalCommittedText(const EditingValue& value) {
  return withoutSentinel(value, 0, static_cast<int>(value.text.size()));
}

bool hasTerminalComposingRange(const EditingValue& value) {
  const TextRange& c = value.composing;
  // The default range of -1 to -1 fails here, as does an empty range or one that reaches past the
  // end of the text.
  return c.start >= 0 && c.end >= 0 && c.start != c.end && c.end <= value.text.size();
}

QString terminalComposingText(const EditingValue& value) {
  if (!hasTerminalComposingRange(value)) {
    return {};
  }
  return withoutSentinel(value, value.composing.start, value.composing.end);
}

bool isImeLikeCommit(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 128; });
}

// Works on a copy. A NonTextUpdateDelta matches no branch and so changes just the selection and
// composing range, which every delta replaces outright.
EditingValue applyDelta(const EditingValue& value, const TextEditingDelta& delta) {
  EditingValue next = value;
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, InsertionDelta>) {
          next.text.insert(d.offset, d.inserted);
        } else if constexpr (std::is_same_v<D, DeletionDelta>) {
          next.text.remove(d.deleted.start, d.deleted.end - d.deleted.start);
        } else if constexpr (std::is_same_v<D, ReplacementDelta>) {
          next.text.replace(d.replaced.start, d.replaced.end - d.replaced.start, d.replacement);
        }
        next.selection = d.selection;
        next.composing = d.composing;
      },
      delta);
  return next;
}

std::vector<TextEditingDelta> deltasFromInputMethodEvent(const QInputMethodEvent& event,
                                                         const EditingValue& value) {
  std::vector<TextEditingDelta> deltas;
  EditingValue v = value;
  auto push = [&](TextEditingDelta delta) {
    // Later deltas of the same event are computed against the value the earlier ones leave, so a
    // preedit that follows a commit lands after the committed text.
    v = applyDelta(v, delta);
    deltas.push_back(std::move(delta));
  };
  const bool composing = hasTerminalComposingRange(v);
  const QString commit = event.commitString();
  const QString preedit = event.preeditString();
  const int length = static_cast<int>(v.text.size());
  // Qt's replacement range is relative to the committed caret, which sits where a composition
  // starts.
  const int caret = composing ? v.composing.start : caretOf(v);
  // Clamped to the buffer, as the input method may count from text it no longer holds. A backspace
  // reported as start -1, length 1 with the caret at 1 gives the range 0 to 1, which is the
  // sentinel space.
  const int replaceStart = std::clamp(caret + event.replacementStart(), 0, length);
  const int replaceEnd = std::clamp(replaceStart + event.replacementLength(), replaceStart, length);
  if (!commit.isEmpty()) {
    // A running composition takes precedence over the event's replacement range: with " ni"
    // composing over 1 to 3, a commit of one character replaces 1 to 3 and leaves the caret at 2.
    TextRange range = composing ? v.composing : TextRange{replaceStart, replaceEnd};
    if (!composing && event.replacementLength() == 0) {
      push(InsertionDelta{caret, commit, collapsed(caret + int(commit.size())), {}});
    } else {
      push(ReplacementDelta{range, commit, collapsed(range.start + int(commit.size())), {}});
    }
  } else if (composing && preedit.isEmpty()) {
    push(DeletionDelta{v.composing, collapsed(v.composing.start), {}});
  } else if (!composing && event.replacementLength() > 0) {
    push(DeletionDelta{{replaceStart, replaceEnd}, collapsed(replaceStart), {}});
  }
  if (!preedit.isEmpty()) {
    const int size = static_cast<int>(preedit.size());
    // Asked again rather than reusing the earlier flag, because a commit above has already cleared
    // the composing range and the new preedit must then be inserted at the caret.
    if (hasTerminalComposingRange(v)) {
      const int start = v.composing.start;
      push(ReplacementDelta{v.composing, preedit, collapsed(start + size), {start, start + size}});
    } else {
      const int at = caretOf(v);
      push(InsertionDelta{at, preedit, collapsed(at + size), {at, at + size}});
    }
  }
  return deltas;
}

// The factory is called twice, as the two timers run independently. It must return a timer each
// time, since they are used without a null check.
TerminalInputClient::TerminalInputClient(std::shared_ptr<TextInputPlatform> platform,
                                         TimerFactory timers)
    : platform_(std::move(platform)), newlineDedupeTimer_(timers()),
      compositionLivenessTimer_(timers()) {}

TerminalInputClient::~TerminalInputClient() {
  if (connection_) {
    connection_->close();
  }
}

TextInputConfiguration TerminalInputClient::configuration() const {
  TextInputConfiguration configuration;
  configuration.appearance = appearance_;
  return configuration;
}

void TerminalInputClient::ensureAttached(KeyboardAppearance appearance) {
  // Stored first, because both branches read it back through configuration().
  appearance_ = appearance;
  if (!connection_) {
    openConnection();
  } else {
    connection_->setConfiguration(configuration());
  }
}

void TerminalInputClient::show() {
  ensureAttached(appearance_);
  connection_->show();
}

void TerminalInputClient::keyboardAppearance(KeyboardAppearance appearance) {
  if (appearance == appearance_) {
    return;
  }
  appearance_ = appearance;
  if (connection_) {
    connection_->setConfiguration(configuration());
  }
}

void TerminalInputClient::updateGeometry(QRectF caret, QRectF composing, QSizeF size,
                                         const QTransform& transform) {
  if (!connection_) {
    return;
  }
  connection_->setEditableSizeAndTransform(size, transform);
  connection_->setCaretRect(caret);
  connection_->setComposingRect(composing);
}

// Succeeds once per commit: the first call moves the marker from pending to armed, so a second
// call returns false until another commit sets it again.
bool TerminalInputClient::consumeCommittedCompositionEdit() {
  if (committedEdit_ != CommittedEdit::pending) {
    return false;
  }
  committedEdit_ = CommittedEdit::suppressNextDeletionDelta;
  return true;
}

void TerminalInputClient::expectImminentEditingUpdate() {
  cancelLiveness();
  livenessRunning_ = true;
  compositionLivenessTimer_->start(kCompositionLiveness, [this] {
    livenessRunning_ = false;
    // Reached only if no editing update came within the delay. The unfinished text is discarded,
    // not committed; with no composition left there is nothing to do.
    if (hasTerminalComposingRange(value_)) {
      resetBuffer();
      composing_ = false;
      if (onPreeditChanged) {
        onPreeditChanged({});
      }
    }
  });
}

void TerminalInputClient::cancelLiveness() {
  if (livenessRunning_) {
    compositionLivenessTimer_->cancel();
    livenessRunning_ = false;
  }
}

void TerminalInputClient::closeConnection() {
  if (connection_) {
    connection_->close();
    // Dropped before the state is reset, so resetInputState has no connection to notify.
    connection_.reset();
  }
  resetInputState();
}

void TerminalInputClient::openConnection() {
  connection_ = platform_->attach(configuration());
  // Set before the notice goes out, since Qt may read the value back through inputMethodQuery in
  // response.
  value_ = terminalInputSentinel();
  connection_->setEditingState(value_);
}

void TerminalInputClient::resetBuffer() {
  value_ = terminalInputSentinel();
  if (connection_) {
    connection_->setEditingState(value_);
  }
}

void TerminalInputClient::resetInputState() {
  cancelLiveness();
  // Must be read before the buffer is replaced; it limits the empty preedit callback to cases
  // where a preedit was in progress.
  const bool had = composing_ || !terminalComposingText(value_).isEmpty();
  value_ = terminalInputSentinel();
  clearNewlineSuppression();
  committedEdit_ = CommittedEdit::none;
  composing_ = false;
  if (had && onPreeditChanged) {
    onPreeditChanged({});
  }
}

// An armed suppression lasts for one update. If it was armed on entry and that update brought no
// deletion, it is dropped here, so a later, unrelated deletion still gets through. One armed
// during the update itself survives to the next.
void TerminalInputClient::endSuppressionWindow(CommittedEdit entryEdit) {
  if (entryEdit == CommittedEdit::suppressNextDeletionDelta &&
      committedEdit_ == CommittedEdit::suppressNextDeletionDelta) {
    committedEdit_ = CommittedEdit::none;
  }
}

void TerminalInputClient::updateEditingValueWithDeltas(
    const std::vector<TextEditingDelta>& deltas) {
  cancelLiveness();
  const CommittedEdit entryEdit = committedEdit_;
  // Taken before any delta is applied and carried along the list, so text committed by the delta
  // that ends a composition still counts as composed.
  bool wasComposing = composing_ || hasActiveComposition();
  for (const auto& delta : deltas) {
    value_ = applyDelta(value_, delta);
    processDelta(delta, wasComposing);
    wasComposing = wasComposing || composing_;
  }
  endSuppressionWindow(entryEdit);
}

void TerminalInputClient::processDelta(const TextEditingDelta& delta, bool wasComposing) {
  // Captured now because a commit below resets value_, while the rest of the method still needs
  // the state this delta produced.
  const QString composingText = terminalComposingText(value_);
  const bool inRange = hasTerminalComposingRange(value_);
  std::optional<QString> inserted;
  // Inserted text counts as a commit only when no composing range remains after the delta;
  // otherwise it is preedit.
  if (!inRange) {
    if (const auto* insertion = std::get_if<InsertionDelta>(&delta)) {
      inserted = insertion->inserted;
    } else if (const auto* replacement = std::get_if<ReplacementDelta>(&delta)) {
      inserted = replacement->replacement;
    }
  }
  bool committed = false;
  if (!inserted) {
    const auto* deletion = std::get_if<DeletionDelta>(&delta);
    if (deletion != nullptr && !inRange && !composing_) {
      // The key has already sent its own bytes, so reporting this deletion too would erase twice.
      // The buffer is still restored, so that the next backspace has a space to delete.
      if (committedEdit_ == CommittedEdit::suppressNextDeletionDelta) {
        committedEdit_ = CommittedEdit::none;
        resetBuffer();
        return;
      }
      if (onDelete) {
        onDelete(deletion->deleted.end - deletion->deleted.start);
      }
      committedEdit_ = CommittedEdit::none;
      resetBuffer();
    }
  } else {
    commitInputText(*inserted, wasComposing);
    committed = true;
  }
  if (!composingText.isEmpty()) {
    committedEdit_ = CommittedEdit::none;
    if (onPreeditChanged) {
      onPreeditChanged(composingText);
    }
  } else if (composing_) {
    // Skipped when the delta itself carried the text, which would otherwise be sent twice.
    // Otherwise whatever stays in the buffer is the result: clearing only the range over " ni"
    // commits "ni", while deleting the range leaves the space and commits nothing.
    if (!committed) {
      commitEndedCompositionFromValue();
    }
    if (onPreeditChanged) {
      onPreeditChanged({});
    }
  }
  composing_ = !composingText.isEmpty();
}

void TerminalInputClient::updateEditingValue(const EditingValue& value) {
  cancelLiveness();
  const CommittedEdit entryEdit = committedEdit_;
  value_ = value;
  processEditingValue(value);
  endSuppressionWindow(entryEdit);
}

// The whole-value counterpart of processDelta. It has no delta to inspect, so it compares the new
// value with composing_: a composing range updates the preedit, its disappearance commits what is
// left, and otherwise any text beyond the sentinel is a plain commit.
void TerminalInputClient::processEditingValue(const EditingValue& value) {
  const QString composingText = terminalComposingText(value);
  if (!composingText.isEmpty()) {
    committedEdit_ = CommittedEdit::none;
    if (onPreeditChanged) {
      onPreeditChanged(composingText);
    }
    composing_ = true;
    return;
  }
  const bool was = composing_;
  if (was) {
    commitEndedCompositionFromValue();
    if (onPreeditChanged) {
      onPreeditChanged({});
    }
  }
  composing_ = false;
  if (!was) {
    const QString committed = terminalCommittedText(value);
    if (!committed.isEmpty()) {
      commitInputText(committed, false);
    }
  }
}

void TerminalInputClient::commitEndedCompositionFromValue() {
  const QString committed = terminalCommittedText(value_);
  if (!committed.isEmpty()) {
    commitInputText(committed, true);
  } else {
    committedEdit_ = CommittedEdit::none;
  }
}

// Plain "ls" leaves no marker, whereas "ls" from a composition, or "é" from either path, sets it
// to pending for consumeCommittedCompositionEdit. The marker is set after the callbacks in
// commitText have run.
void TerminalInputClient::commitInputText(const QString& text, bool fromComposition) {
  commitText(text);
  committedEdit_ = !text.isEmpty() && (fromComposition || isImeLikeCommit(text))
                       ? CommittedEdit::pending
                       : CommittedEdit::none;
  resetBuffer();
}

// Splits the text at line breaks and keeps the order: "a\r\nb" gives the text "a", one newline,
// then the text "b". "\r\n" is tried before the single characters, so it counts once.
void TerminalInputClient::commitText(const QString& text) {
  static const QRegularExpression singleNewline(QStringLiteral("^(?:\\r\\n|[\\n\\r])$"));
  static const QRegularExpression newline(QStringLiteral("\\r\\n|[\\n\\r]"));
  const bool single = singleNewline.match(text).hasMatch();
  // performNewlineAction has just reported this same Enter, so the text form of it is swallowed.
  if (single && suppressNextNewlineDelta_) {
    clearNewlineSuppression();
    return;
  }
  qsizetype from = 0;
  for (auto it = newline.globalMatch(text); it.hasNext();) {
    const auto match = it.next();
    const QString before = text.mid(from, match.capturedStart() - from);
    if (!before.isEmpty() && onTextCommitted) {
      onTextCommitted(before);
    }
    if (onNewline) {
      onNewline();
    }
    from = match.capturedEnd();
  }
  const QString rest = text.mid(from);
  if (!rest.isEmpty() && onTextCommitted) {
    onTextCommitted(rest);
  }
  if (single) {
    suppressNextNewlineActionSoon();
  }
}

// The other half of the de-duplication: whichever report of an Enter comes first acts and arms
// suppression of the other. If "\n" arrives as text at 0 ms, an action at 20 ms is dropped and one
// at 40 ms goes through, because the first drop ended the window.
void TerminalInputClient::performNewlineAction() {
  if (suppressNextNewlineAction_) {
    clearNewlineSuppression();
    return;
  }
  if (onNewline) {
    onNewline();
  }
  suppressNextNewlineDeltaSoon();
}

void TerminalInputClient::suppressNextNewlineActionSoon() {
  suppressNextNewlineAction_ = true;
  newlineDedupeTimer_->cancel();
  newlineDedupeTimer_->start(kNewlineDedupe, [this] { clearNewlineSuppression(); });
}

void TerminalInputClient::suppressNextNewlineDeltaSoon() {
  suppressNextNewlineDelta_ = true;
  newlineDedupeTimer_->cancel();
  newlineDedupeTimer_->start(kNewlineDedupe, [this] { clearNewlineSuppression(); });
}

// Both flags share one timer and are cleared together, on expiry as well as after one swallowed
// report.
void TerminalInputClient::clearNewlineSuppression() {
  newlineDedupeTimer_->cancel();
  suppressNextNewlineDelta_ = false;
  suppressNextNewlineAction_ = false;
}

// Unlike closeConnection, this does not call close(), as the platform has already ended the
// connection.
void TerminalInputClient::connectionClosed() {
  connection_.reset();
  resetInputState();
}

void TerminalInputClient::handleInputMethodEvent(const QInputMethodEvent& event) {
  updateEditingValueWithDeltas(deltasFromInputMethodEvent(event, value_));
}

QVariant TerminalInputClient::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
  case Qt::ImEnabled:
    return true;
  case Qt::ImHints:
    return int(Qt::ImhMultiLine | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  case Qt::ImSurroundingText:
    return terminalCommittedText(value_);
  case Qt::ImCursorPosition:
  case Qt::ImAnchorPosition:
    // The surrounding text is given without the sentinel, so positions shift by one: in " ab" a
    // caret at 3 is reported as 2. The anchor gets the same answer, which matches the empty
    // current selection.
    return std::max(0, caretOf(value_) - 1);
  case Qt::ImCurrentSelection:
    return QString();
  default:
    return {};
  }
}

} // namespace client::termview
