/*
 * Decides what a key event in the prompt field does and whether the composer can send, as free
 * functions with a thin class that hands the same rules, and the bar's sizing rules, to QML.
 */
#include "client/chat/composer.h"

#include "client/chat/composer_controls.h"

namespace client::chat {

// Each test that lets the event through comes before the auto-repeat one, so a held Shift+Enter
// keeps adding newlines and a held Enter in a disabled composer is not swallowed.
ComposerKeyAction composerKeyAction(const ComposerKey& event, bool enabled, bool hasSubmit) {
  if (!hasSubmit || !enabled) {
    return ComposerKeyAction::PassThrough;
  }
  if (event.key != Qt::Key_Return && event.key != Qt::Key_Enter) {
    return ComposerKeyAction::PassThrough;
  }
  // The keypad flag only tells where Enter sits; the others make it a newline.
  if (event.modifiers &
      (Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)) {
    return ComposerKeyAction::PassThrough;
  }
  // Enter commits an input method's composition.
  if (event.composing || !event.press) {
    return ComposerKeyAction::PassThrough;
  }
  // Holding Enter sends once.
  return event.autoRepeat ? ComposerKeyAction::Swallow : ComposerKeyAction::Submit;
}

// Text of spaces and newlines counts as empty, yet goes out once there is an attachment.
bool composerCanSend(bool enabled, const QString& text, int attachmentCount) {
  return enabled && (!text.trimmed().isEmpty() || attachmentCount > 0);
}

int ComposerRules::keyAction(int key, int modifiers, bool press, bool autoRepeat, bool composing,
                             bool enabled, bool hasSubmit) const {
  // The numbers QML compares with are the enumerators' positions, so their order must stay.
  return static_cast<int>(composerKeyAction({.key = key,
                                             .modifiers = Qt::KeyboardModifiers::fromInt(modifiers),
                                             .press = press,
                                             .autoRepeat = autoRepeat,
                                             .composing = composing},
                                            enabled, hasSubmit));
}

int ComposerRules::inlineControls(int count, double width) const {
  return inlineControlCount(count, width);
}

double ComposerRules::inlineButtonCap(const QList<double>& wanted, double width,
                                      bool overflow) const {
  // Unqualified, the name would find this member instead of the free function.
  return client::chat::inlineButtonCap(std::vector<double>(wanted.begin(), wanted.end()), width,
                                       overflow);
}

} // namespace client::chat
#include "moc_composer.cpp"
