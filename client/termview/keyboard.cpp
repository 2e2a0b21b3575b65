#include "client/termview/keyboard.h"

#include <linux/input-event-codes.h>

#include <array>
#include <unordered_map>
#include <utility>

namespace client::termview {
namespace {

using vtbind::Key;

const std::unordered_map<std::uint32_t, Key>& evdevKeys() {
  static const std::unordered_map<std::uint32_t, Key> keys = {
      {KEY_GRAVE, Key::backquote},
      {KEY_BACKSLASH, Key::backslash},
      {KEY_LEFTBRACE, Key::bracketLeft},
      {KEY_RIGHTBRACE, Key::bracketRight},
      {KEY_COMMA, Key::comma},
      {KEY_EQUAL, Key::equal},
      {KEY_MINUS, Key::minus},
      {KEY_DOT, Key::period},
      {KEY_APOSTROPHE, Key::quote},
      {KEY_SEMICOLON, Key::semicolon},
      {KEY_SLASH, Key::slash},
      {KEY_102ND, Key::intlBackslash},
      {KEY_RO, Key::intlRo},
      {KEY_YEN, Key::intlYen},
      {KEY_0, Key::digit0},
      {KEY_1, Key::digit1},
      {KEY_2, Key::digit2},
      {KEY_3, Key::digit3},
      {KEY_4, Key::digit4},
      {KEY_5, Key::digit5},
      {KEY_6, Key::digit6},
      {KEY_7, Key::digit7},
      {KEY_8, Key::digit8},
      {KEY_9, Key::digit9},
      {KEY_A, Key::a},
      {KEY_B, Key::b},
      {KEY_C, Key::c},
      {KEY_D, Key::d},
      {KEY_E, Key::e},
      {KEY_F, Key::f},
      {KEY_G, Key::g},
      {KEY_H, Key::h},
      {KEY_I, Key::i},
      {KEY_J, Key::j},
      {KEY_K, Key::k},
      {KEY_L, Key::l},
      {KEY_M, Key::m},
      {KEY_N, Key::n},
      {KEY_O, Key::o},
      {KEY_P, Key::p},
      {KEY_Q, Key::q},
      {KEY_R, Key::r},
      {KEY_S, Key::s},
      {KEY_T, Key::t},
      {KEY_U, Key::u},
      {KEY_V, Key::v},
      {KEY_W, Key::w},
      {KEY_X, Key::x},
      {KEY_Y, Key::y},
      {KEY_Z, Key::z},
      {KEY_LEFTALT, Key::altLeft},
      {KEY_RIGHTALT, Key::altRight},
      {KEY_LEFTCTRL, Key::controlLeft},
      {KEY_RIGHTCTRL, Key::controlRight},
      {KEY_LEFTMETA, Key::metaLeft},
      {KEY_RIGHTMETA, Key::metaRight},
      {KEY_LEFTSHIFT, Key::shiftLeft},
      {KEY_RIGHTSHIFT, Key::shiftRight},
      {KEY_CAPSLOCK, Key::capsLock},
      {KEY_NUMLOCK, Key::numLock},
      {KEY_BACKSPACE, Key::backspace},
      {KEY_ENTER, Key::enter},
      {KEY_SPACE, Key::space},
      {KEY_TAB, Key::tab},
      {KEY_DOWN, Key::arrowDown},
      {KEY_LEFT, Key::arrowLeft},
      {KEY_RIGHT, Key::arrowRight},
      {KEY_UP, Key::arrowUp},
      {KEY_DELETE, Key::delete_},
      {KEY_END, Key::end},
      {KEY_HOME, Key::home},
      {KEY_INSERT, Key::insert},
      {KEY_PAGEDOWN, Key::pageDown},
      {KEY_PAGEUP, Key::pageUp},
      {KEY_ESC, Key::escape},
      {KEY_F1, Key::f1},
      {KEY_F2, Key::f2},
      {KEY_F3, Key::f3},
      {KEY_F4, Key::f4},
      {KEY_F5, Key::f5},
      {KEY_F6, Key::f6},
      {KEY_F7, Key::f7},
      {KEY_F8, Key::f8},
      {KEY_F9, Key::f9},
      {KEY_F10, Key::f10},
      {KEY_F11, Key::f11},
      {KEY_F12, Key::f12},
      {KEY_F13, Key::f13},
      {KEY_F14, Key::f14},
      {KEY_F15, Key::f15},
      {KEY_F16, Key::f16},
      {KEY_F17, Key::f17},
      {KEY_F18, Key::f18},
      {KEY_F19, Key::f19},
      {KEY_F20, Key::f20},
      {KEY_F21, Key::f21},
      {KEY_F22, Key::f22},
      {KEY_F23, Key::f23},
      {KEY_F24, Key::f24},
      {KEY_KP0, Key::numpad0},
      {KEY_KP1, Key::numpad1},
      {KEY_KP2, Key::numpad2},
      {KEY_KP3, Key::numpad3},
      {KEY_KP4, Key::numpad4},
      {KEY_KP5, Key::numpad5},
      {KEY_KP6, Key::numpad6},
      {KEY_KP7, Key::numpad7},
      {KEY_KP8, Key::numpad8},
      {KEY_KP9, Key::numpad9},
      {KEY_KPPLUS, Key::numpadAdd},
      {KEY_KPDOT, Key::numpadDecimal},
      {KEY_KPSLASH, Key::numpadDivide},
      {KEY_KPENTER, Key::numpadEnter},
      {KEY_KPEQUAL, Key::numpadEqual},
      {KEY_KPASTERISK, Key::numpadMultiply},
      {KEY_KPMINUS, Key::numpadSubtract},
      {KEY_KPCOMMA, Key::numpadComma},
      {KEY_KPLEFTPAREN, Key::numpadParenLeft},
      {KEY_KPRIGHTPAREN, Key::numpadParenRight},
      {KEY_COMPOSE, Key::contextMenu},
      {KEY_SYSRQ, Key::printScreen},
      {KEY_SCROLLLOCK, Key::scrollLock},
      {KEY_PAUSE, Key::pause},
      {KEY_FN, Key::fn},
      {KEY_HENKAN, Key::convert},
      {KEY_MUHENKAN, Key::nonConvert},
      {KEY_KATAKANAHIRAGANA, Key::kanaMode},
      {KEY_VOLUMEDOWN, Key::audioVolumeDown},
      {KEY_MUTE, Key::audioVolumeMute},
      {KEY_VOLUMEUP, Key::audioVolumeUp},
  };
  return keys;
}

// X11 and Wayland keycodes are evdev codes plus 8.
constexpr std::uint32_t kXkbKeycodeOffset = 8;

} // namespace

Key keyFromEvdev(std::uint32_t code) {
  const auto& keys = evdevKeys();
  const auto it = keys.find(code);
  return it == keys.end() ? Key::unidentified : it->second;
}

Key keyFromQtKey(int qtKey, bool keypad) {
  if (keypad) {
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) {
      return Key(std::uint32_t(Key::numpad0) + std::uint32_t(qtKey - Qt::Key_0));
    }
    switch (qtKey) {
    case Qt::Key_Plus:
      return Key::numpadAdd;
    case Qt::Key_Minus:
      return Key::numpadSubtract;
    case Qt::Key_Asterisk:
      return Key::numpadMultiply;
    case Qt::Key_Slash:
      return Key::numpadDivide;
    case Qt::Key_Period:
      return Key::numpadDecimal;
    case Qt::Key_Enter:
      return Key::numpadEnter;
    case Qt::Key_Equal:
      return Key::numpadEqual;
    default:
      break;
    }
  }
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) {
    return Key(std::uint32_t(Key::a) + std::uint32_t(qtKey - Qt::Key_A));
  }
  if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) {
    return Key(std::uint32_t(Key::digit0) + std::uint32_t(qtKey - Qt::Key_0));
  }
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) {
    return Key(std::uint32_t(Key::f1) + std::uint32_t(qtKey - Qt::Key_F1));
  }
  static const std::unordered_map<int, Key> keys = {
      {Qt::Key_QuoteLeft, Key::backquote},
      {Qt::Key_Backslash, Key::backslash},
      {Qt::Key_BracketLeft, Key::bracketLeft},
      {Qt::Key_BracketRight, Key::bracketRight},
      {Qt::Key_Comma, Key::comma},
      {Qt::Key_Equal, Key::equal},
      {Qt::Key_Minus, Key::minus},
      {Qt::Key_Period, Key::period},
      {Qt::Key_Apostrophe, Key::quote},
      {Qt::Key_Semicolon, Key::semicolon},
      {Qt::Key_Slash, Key::slash},
      {Qt::Key_Alt, Key::altLeft},
      {Qt::Key_AltGr, Key::altRight},
      {Qt::Key_Control, Key::controlLeft},
      {Qt::Key_Meta, Key::metaLeft},
      {Qt::Key_Shift, Key::shiftLeft},
      {Qt::Key_CapsLock, Key::capsLock},
      {Qt::Key_NumLock, Key::numLock},
      {Qt::Key_Backspace, Key::backspace},
      {Qt::Key_Return, Key::enter},
      {Qt::Key_Enter, Key::enter},
      {Qt::Key_Space, Key::space},
      {Qt::Key_Tab, Key::tab},
      {Qt::Key_Backtab, Key::tab},
      {Qt::Key_Down, Key::arrowDown},
      {Qt::Key_Left, Key::arrowLeft},
      {Qt::Key_Right, Key::arrowRight},
      {Qt::Key_Up, Key::arrowUp},
      {Qt::Key_Delete, Key::delete_},
      {Qt::Key_End, Key::end},
      {Qt::Key_Home, Key::home},
      {Qt::Key_Insert, Key::insert},
      {Qt::Key_PageDown, Key::pageDown},
      {Qt::Key_PageUp, Key::pageUp},
      {Qt::Key_Escape, Key::escape},
      {Qt::Key_Menu, Key::contextMenu},
      {Qt::Key_Print, Key::printScreen},
      {Qt::Key_ScrollLock, Key::scrollLock},
      {Qt::Key_Pause, Key::pause},
      {Qt::Key_VolumeDown, Key::audioVolumeDown},
      {Qt::Key_VolumeMute, Key::audioVolumeMute},
      {Qt::Key_VolumeUp, Key::audioVolumeUp},
  };
  const auto it = keys.find(qtKey);
  return it == keys.end() ? Key::unidentified : it->second;
}

std::uint32_t unshiftedCodepointForKey(Key key) {
  if (key >= Key::a && key <= Key::z) {
    return 'a' + (std::uint32_t(key) - std::uint32_t(Key::a));
  }
  if (key >= Key::digit0 && key <= Key::digit9) {
    return '0' + (std::uint32_t(key) - std::uint32_t(Key::digit0));
  }
  switch (key) {
  case Key::backquote:
    return 0x60;
  case Key::backslash:
    return 0x5C;
  case Key::bracketLeft:
    return 0x5B;
  case Key::bracketRight:
    return 0x5D;
  case Key::comma:
    return 0x2C;
  case Key::equal:
    return 0x3D;
  case Key::minus:
    return 0x2D;
  case Key::period:
    return 0x2E;
  case Key::quote:
    return 0x27;
  case Key::semicolon:
    return 0x3B;
  case Key::slash:
    return 0x2F;
  default:
    return 0;
  }
}

Key physicalKeyOf(const QKeyEvent& event) {
  const std::uint32_t scanCode = event.nativeScanCode();
  if (scanCode > kXkbKeycodeOffset) {
    if (const Key key = keyFromEvdev(scanCode - kXkbKeycodeOffset); key != Key::unidentified) {
      return key;
    }
  }
  return keyFromQtKey(event.key(), event.modifiers().testFlag(Qt::KeypadModifier));
}

std::uint16_t modsFromQt(Qt::KeyboardModifiers modifiers) {
  std::uint16_t mods = 0;
  if (modifiers & Qt::ShiftModifier) {
    mods |= vtbind::mods::shift;
  }
  if (modifiers & Qt::ControlModifier) {
    mods |= vtbind::mods::control;
  }
  if (modifiers & Qt::AltModifier) {
    mods |= vtbind::mods::alt;
  }
  if (modifiers & Qt::MetaModifier) {
    mods |= vtbind::mods::meta;
  }
  return mods;
}

KeyInput keyInputFromQt(const QKeyEvent& event) {
  KeyInput input;
  input.type = event.type() == QEvent::KeyRelease ? KeyInput::Type::up
               : event.isAutoRepeat()             ? KeyInput::Type::repeat
                                                  : KeyInput::Type::down;
  input.physical = physicalKeyOf(event);
  input.logicalKey = event.key();
  input.text = event.text();
  input.mods = modsFromQt(event.modifiers());
  return input;
}

} // namespace client::termview
