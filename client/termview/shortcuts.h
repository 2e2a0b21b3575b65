// The copy, paste, select-all and clear shortcuts of a terminal view: each runs on the controller
// and the clipboard, and a key no shortcut takes goes on to the controller's key path.
//
//   if (!shortcuts.handle(key, controller, clipboard))
//     controller.handleKeyEvent(key);
#pragma once

#include <QString>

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

} // namespace client::termview
