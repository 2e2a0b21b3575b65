// The composer's rules: what Enter does in the prompt field (send, or let the field insert a
// newline or commit an input method's text), and when the send button is active.
//
//   switch (composerKeyAction({.key = Qt::Key_Return, .press = true}, enabled, hasSubmit)) ...
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace client::chat {

enum class ComposerKeyAction { PassThrough, Submit, Swallow };

struct ComposerKey {
  int key = 0;
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
  bool press = true;
  bool autoRepeat = false;
  // An input method is composing text in the field.
  bool composing = false;
};

[[nodiscard]] ComposerKeyAction composerKeyAction(const ComposerKey& event, bool enabled,
                                                  bool hasSubmit);
[[nodiscard]] bool composerCanSend(bool enabled, const QString& text, int attachmentCount);

// The rules for QML, as a singleton `ComposerRules`.
class ComposerRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

public:
  using QObject::QObject;
  // 0 let the event through, 1 submit and accept it, 2 accept it without sending.
  Q_INVOKABLE int keyAction(int key, int modifiers, bool press, bool autoRepeat, bool composing,
                            bool enabled, bool hasSubmit) const;
  Q_INVOKABLE bool canSend(bool enabled, const QString& text, int attachmentCount) const {
    return composerCanSend(enabled, text, attachmentCount);
  }
  // How many controls a desktop bar of `width` shows inline.
  Q_INVOKABLE int inlineControls(int count, double width) const;
  // The widest an inline button may be, from the widths its buttons ask for.
  Q_INVOKABLE double inlineButtonCap(const QList<double>& wanted, double width,
                                     bool overflow) const;
};

} // namespace client::chat
