// The copy, paste, select-all and clear shortcuts of a terminal view: each runs on the controller
// and the clipboard, and a key no shortcut takes goes on to the controller's key path.
//
//   if (!shortcuts.handle(key, controller, clipboard))
//     controller.handleKeyEvent(key);
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "client/termview/controller.h"
#include "client/termview/keyboard.h"

namespace client::termview {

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
  // Whether handle would take the key now.
  [[nodiscard]] bool takes(const KeyInput& key, const TerminalControllerImpl& controller) const;
  // Runs the key's shortcut if it has one that applies now; copy applies only while there is a
  // selection, so that otherwise the key goes on to the terminal. True when the key was taken.
  bool handle(const KeyInput& key, TerminalControllerImpl& controller,
              const Clipboard& clipboard) const;

private:
  std::vector<Activator> activators_;
};

// The window's own shortcuts around a terminal view, as Qt writes key sequences
// ("Ctrl+Shift+N"). Those are the window's whatever the program asks for: a program that turns
// on modifyOtherKeys or the kitty keyboard protocol could tell every Ctrl+Shift form apart and
// would otherwise take them all, and a key meant for the window would run as the program's.
//
//   WindowKeys keys({"Ctrl+Shift+N", "Ctrl+Shift+,"});
//   keys.matches(key);   // Ctrl+Shift+N, Ctrl+Shift+< (the comma's key with Shift) and so on
class WindowKeys {
public:
  WindowKeys() = default;
  explicit WindowKeys(const QStringList& sequences);

  // By the key's own code or by what its physical key types unshifted on a US layout (with
  // Shift the comma's key reports '<'), with exactly the sequence's modifiers.
  [[nodiscard]] bool matches(const KeyInput& key) const;

private:
  struct Combination {
    int key = 0;
    std::uint16_t mods = 0;
  };
  std::vector<Combination> combinations_;
};

} // namespace client::termview
