// Keys: the physical key of a Qt key event in the terminal's terms, the character a key types
// unshifted on a US layout, and the copy, paste, select-all and clear shortcuts.
//
//   KeyInput key = keyInputFromQt(*event);        // physical key from the scan code
//   if (!shortcuts.handle(key, controller, clipboard))
//     controller.handleKeyEvent(key);
#pragma once

#include <QKeyEvent>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "client/termview/controller.h"
#include "client/termview/vt.h"

namespace client::termview {

// Linux evdev key codes (an X11/Wayland keycode less 8) to terminal keys; unknown codes give
// `Key::unidentified`.
vtbind::Key keyFromEvdev(std::uint32_t code);
// The fallback when a platform gives no scan code: Qt's logical key, with the keypad flag.
vtbind::Key keyFromQtKey(int qtKey, bool keypad);
// The code point the key types without modifiers on a US layout, or 0.
std::uint32_t unshiftedCodepointForKey(vtbind::Key key);

// The physical key from the native scan code where the platform reports one, else from Qt::Key.
vtbind::Key physicalKeyOf(const QKeyEvent& event);
KeyInput keyInputFromQt(const QKeyEvent& event);
std::uint16_t modsFromQt(Qt::KeyboardModifiers modifiers);

enum class ShortcutIntent { copy, paste, selectAll, clear };

struct Clipboard {
  std::function<std::optional<QString>()> text;
  std::function<void(const QString&)> setText;
  // The system clipboard (QGuiApplication::clipboard()).
  static Clipboard system();
};

class TerminalShortcuts {
public:
  struct Activator {
    int logicalKey = 0;
    // Exactly these of shift, control, alt and meta held.
    std::uint16_t mods = 0;
    ShortcutIntent intent = ShortcutIntent::copy;
  };

  // Linux and Windows: Ctrl+Shift with C, V, A and K (Ctrl alone belongs to the program).
  static TerminalShortcuts defaults();
  // macOS: Command with C, V, A and K.
  static TerminalShortcuts command();

  [[nodiscard]] std::optional<ShortcutIntent> match(const KeyInput& key) const;
  // Runs the key's shortcut if it has one that applies now; copy applies only while there is a
  // selection, so that otherwise the key goes on to the terminal. True when the key was taken.
  bool handle(const KeyInput& key, TerminalControllerImpl& controller,
              const Clipboard& clipboard) const;

private:
  std::vector<Activator> activators_;
};

} // namespace client::termview
