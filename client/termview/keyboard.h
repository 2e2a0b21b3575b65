// Keys: the physical key of a Qt key event in the terminal's terms and the character a key types
// unshifted on a US layout.
//
//   KeyInput key = keyInputFromQt(*event);        // physical key from the scan code
//   controller.handleKeyEvent(key);
#pragma once

#include <QKeyEvent>
#include <QString>

#include <cstdint>

#include "client/termview/vt.h"

namespace client::termview {

// A key as the controller takes it: the physical key, Qt's logical key, the text it typed and
// the modifier word (shift 0x1, control 0x2, alt 0x4, meta 0x8).
struct KeyInput {
  enum class Type { down, up, repeat };
  Type type = Type::down;
  vtbind::Key physical = vtbind::Key::unidentified;
  int logicalKey = 0;
  QString text;
  std::uint16_t mods = 0;
};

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

} // namespace client::termview
