// The terminal's client of the platform's input method. It keeps a tiny editing buffer (a single
// space, so that a backspace from the input method arrives as a deletion of it) and turns what
// the input method does to that buffer into committed text, newlines, deletions and preedit.
//
//   TerminalInputClient client(platform, makeQtTimer);
//   client.onTextCommitted = [&](const QString& text) { send(text.toUtf8()); };
//   client.ensureAttached(KeyboardAppearance::dark);
//   client.handleInputMethodEvent(event);   // from the view's inputMethodEvent
//
// Qt reports whole QInputMethodEvents; `deltasFromInputMethodEvent` turns each into the edits it
// makes (insertions, deletions, replacements), which is what the client works on. Its two timers
// (newline de-duplication, composition liveness) come from an injected factory.
#pragma once

#include <QInputMethodEvent>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTransform>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace client::termview {

// A one-shot timer; starting it again replaces the pending expiry.
class OneShotTimer {
public:
  virtual ~OneShotTimer() = default;
  virtual void start(std::chrono::milliseconds delay, std::function<void()> expired) = 0;
  virtual void cancel() = 0;
};
using TimerFactory = std::function<std::unique_ptr<OneShotTimer>()>;
// A QTimer on the current thread.
std::unique_ptr<OneShotTimer> makeQtTimer();

struct TextRange {
  int start = -1;
  int end = -1;
  bool operator==(const TextRange&) const = default;
  [[nodiscard]] bool isCollapsed() const { return start == end; }
};

// Text, caret (a collapsed selection here) and the composing range, in UTF-16 code units.
struct EditingValue {
  QString text;
  TextRange selection;
  TextRange composing;
  bool operator==(const EditingValue&) const = default;
};

// The value the client starts from and returns to: " " with the caret after it.
EditingValue terminalInputSentinel();
QString terminalCommittedText(const EditingValue& value);
QString terminalComposingText(const EditingValue& value);
bool hasTerminalComposingRange(const EditingValue& value);
// Text an input method is likely to have composed: any UTF-16 code unit >= 128.
bool isImeLikeCommit(const QString& text);

// One edit of the value; each carries the selection and composing range after it.
struct InsertionDelta {
  int offset = 0;
  QString inserted;
  TextRange selection;
  TextRange composing;
};
struct DeletionDelta {
  TextRange deleted;
  TextRange selection;
  TextRange composing;
};
struct ReplacementDelta {
  TextRange replaced;
  QString replacement;
  TextRange selection;
  TextRange composing;
};
struct NonTextUpdateDelta {
  TextRange selection;
  TextRange composing;
};
using TextEditingDelta =
    std::variant<InsertionDelta, DeletionDelta, ReplacementDelta, NonTextUpdateDelta>;

EditingValue applyDelta(const EditingValue& value, const TextEditingDelta& delta);

// The edits a Qt input method event makes to `value`: a commit is an insertion (or replaces the
// composition or the event's replacement range), a preedit becomes the composing range, a
// replacement with nothing committed is a deletion.
std::vector<TextEditingDelta> deltasFromInputMethodEvent(const QInputMethodEvent& event,
                                                         const EditingValue& value);

enum class KeyboardAppearance { light, dark };

// What the client asks of the input method: plain multi-line input, nothing corrected,
// suggested or learned, changes reported as edits.
struct TextInputConfiguration {
  KeyboardAppearance appearance = KeyboardAppearance::dark;
  bool multiline = true;
  bool autocorrect = false;
  bool suggestions = false;
  bool deltaModel = true;
  bool operator==(const TextInputConfiguration&) const = default;
};

// The platform's input method as one attachment sees it.
class TextInputConnection {
public:
  virtual ~TextInputConnection() = default;
  virtual void setEditingState(const EditingValue& value) = 0;
  virtual void setConfiguration(const TextInputConfiguration& configuration) = 0;
  virtual void show() = 0;
  virtual void setEditableSizeAndTransform(QSizeF size, const QTransform& transform) = 0;
  virtual void setCaretRect(QRectF rect) = 0;
  virtual void setComposingRect(QRectF rect) = 0;
  virtual void close() = 0;
  // Whether the input method commits the characters of keys left to it. Qt's does not: a key
  // event reaches the view only after the input method passed on it, carrying its own text.
  [[nodiscard]] virtual bool deliversKeyText() const = 0;
};

class TextInputPlatform {
public:
  virtual ~TextInputPlatform() = default;
  virtual std::unique_ptr<TextInputConnection>
  attach(const TextInputConfiguration& configuration) = 0;
};

// Qt's input method (QGuiApplication::inputMethod()); the view answers its queries from the
// client's `inputMethodQuery`.
std::unique_ptr<TextInputPlatform> makeQtTextInputPlatform();

class TerminalInputClient {
public:
  static constexpr std::chrono::milliseconds kNewlineDedupe{100};
  static constexpr std::chrono::milliseconds kCompositionLiveness{250};

  TerminalInputClient(std::shared_ptr<TextInputPlatform> platform, TimerFactory timers);
  ~TerminalInputClient();
  TerminalInputClient(const TerminalInputClient&) = delete;
  TerminalInputClient& operator=(const TerminalInputClient&) = delete;

  std::function<void()> onNewline;
  std::function<void(int count)> onDelete;
  std::function<void(const QString& text)> onTextCommitted;
  std::function<void(const QString& text)> onPreeditChanged;

  // Opens a connection, or sends the configuration again on the open one.
  void ensureAttached(KeyboardAppearance appearance);
  void show();
  void keyboardAppearance(KeyboardAppearance appearance);
  [[nodiscard]] KeyboardAppearance keyboardAppearance() const { return appearance_; }
  void updateGeometry(QRectF caret, QRectF composing, QSizeF size, const QTransform& transform);
  [[nodiscard]] bool hasConnection() const { return connection_ != nullptr; }
  // A connection whose input method commits the text of keys routed to it.
  [[nodiscard]] bool routesKeyText() const {
    return connection_ != nullptr && connection_->deliversKeyText();
  }
  [[nodiscard]] bool hasActiveComposition() const { return hasTerminalComposingRange(value_); }
  // After a commit, a Backspace or Delete key sends its own bytes: the deletion the input method
  // then reports is dropped. True when that applies (and it is now armed).
  bool consumeCommittedCompositionEdit();
  // A key went to the input method during a composition: if no edit follows soon, the
  // composition was abandoned and is dropped from the screen.
  void expectImminentEditingUpdate();
  void closeConnection();
  [[nodiscard]] const EditingValue& value() const { return value_; }

  // ---- what the platform calls ----
  void updateEditingValueWithDeltas(const std::vector<TextEditingDelta>& deltas);
  void updateEditingValue(const EditingValue& value);
  void performNewlineAction();
  void connectionClosed();
  // Qt's path: the event's edits, then the newline action never comes separately.
  void handleInputMethodEvent(const QInputMethodEvent& event);
  [[nodiscard]] QVariant inputMethodQuery(Qt::InputMethodQuery query) const;

private:
  enum class CommittedEdit { none, pending, suppressNextDeletionDelta };

  void openConnection();
  void resetBuffer();
  void resetInputState();
  void processDelta(const TextEditingDelta& delta, bool wasComposing);
  void processEditingValue(const EditingValue& value);
  void commitEndedCompositionFromValue();
  void commitInputText(const QString& text, bool fromComposition);
  void commitText(const QString& text);
  void endSuppressionWindow(CommittedEdit entryEdit);
  void suppressNextNewlineActionSoon();
  void suppressNextNewlineDeltaSoon();
  void clearNewlineSuppression();
  void cancelLiveness();
  [[nodiscard]] TextInputConfiguration configuration() const;

  std::shared_ptr<TextInputPlatform> platform_;
  std::unique_ptr<TextInputConnection> connection_;
  EditingValue value_ = terminalInputSentinel();
  KeyboardAppearance appearance_ = KeyboardAppearance::dark;
  std::unique_ptr<OneShotTimer> newlineDedupeTimer_;
  std::unique_ptr<OneShotTimer> compositionLivenessTimer_;
  bool livenessRunning_ = false;
  bool suppressNextNewlineDelta_ = false;
  bool suppressNextNewlineAction_ = false;
  CommittedEdit committedEdit_ = CommittedEdit::none;
  bool composing_ = false;
};

} // namespace client::termview
