#include "client/termview/shortcuts.h"

#include <QChar>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>

namespace client::termview {

Clipboard Clipboard::system() {
  return {[]() -> std::optional<QString> {
            const QClipboard* clipboard = QGuiApplication::clipboard();
            return clipboard != nullptr ? std::optional(clipboard->text()) : std::nullopt;
          },
          [](const QString& text) {
            if (QClipboard* clipboard = QGuiApplication::clipboard()) {
              clipboard->setText(text);
            }
          }};
}

TerminalShortcuts TerminalShortcuts::defaults() {
  const std::uint16_t held = vtbind::mods::control | vtbind::mods::shift;
  TerminalShortcuts shortcuts;
  shortcuts.activators_ = {{Qt::Key_C, held, ShortcutIntent::copy},
                           {Qt::Key_V, held, ShortcutIntent::paste},
                           {Qt::Key_A, held, ShortcutIntent::selectAll},
                           {Qt::Key_K, held, ShortcutIntent::clear}};
  return shortcuts;
}

TerminalShortcuts TerminalShortcuts::command() {
  TerminalShortcuts shortcuts;
  shortcuts.activators_ = {{Qt::Key_C, vtbind::mods::meta, ShortcutIntent::copy},
                           {Qt::Key_V, vtbind::mods::meta, ShortcutIntent::paste},
                           {Qt::Key_A, vtbind::mods::meta, ShortcutIntent::selectAll},
                           {Qt::Key_K, vtbind::mods::meta, ShortcutIntent::clear}};
  return shortcuts;
}

std::optional<ShortcutIntent> TerminalShortcuts::match(const KeyInput& key) const {
  if (key.type == KeyInput::Type::up) {
    return std::nullopt;
  }
  for (const Activator& activator : activators_) {
    if (activator.logicalKey == key.logicalKey && activator.mods == key.mods) {
      return activator.intent;
    }
  }
  return std::nullopt;
}

bool TerminalShortcuts::takes(const KeyInput& key, const TerminalControllerImpl& controller) const {
  const auto intent = match(key);
  return intent && (*intent != ShortcutIntent::copy || controller.hasSelection());
}

bool TerminalShortcuts::handle(const KeyInput& key, TerminalControllerImpl& controller,
                               const Clipboard& clipboard) const {
  if (!takes(key, controller)) {
    return false;
  }
  switch (*match(key)) {
  case ShortcutIntent::copy: {
    const QString text = controller.selectedText();
    if (!text.isEmpty() && clipboard.setText) {
      clipboard.setText(text);
    }
    return true;
  }
  case ShortcutIntent::paste: {
    const auto text = clipboard.text ? clipboard.text() : std::nullopt;
    if (text && !text->isEmpty()) {
      controller.paste(*text);
    }
    return true;
  }
  case ShortcutIntent::selectAll:
    controller.selectAll();
    return true;
  case ShortcutIntent::clear:
    controller.clear();
    return true;
  }
  return false;
}

WindowKeys::WindowKeys(const QStringList& sequences) {
  for (const QString& text : sequences) {
    const QKeySequence sequence(text, QKeySequence::PortableText);
    // Only single combinations: a terminal has no chords.
    if (sequence.count() == 1) {
      combinations_.push_back({sequence[0].key(), modsFromQt(sequence[0].keyboardModifiers())});
    }
  }
}

bool WindowKeys::matches(const KeyInput& key) const {
  const std::uint32_t unshifted = unshiftedCodepointForKey(key.physical);
  const int typed = unshifted == 0 ? 0 : QChar::toUpper(static_cast<char32_t>(unshifted));
  for (const Combination& c : combinations_) {
    if (c.mods == key.mods && (c.key == key.logicalKey || c.key == typed)) {
      return true;
    }
  }
  return false;
}

} // namespace client::termview
