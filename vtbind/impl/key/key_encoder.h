// Key events encoded into the bytes the program expects under the terminal's current modes.
//
//   KeyEncoder encoder; KeyEvent event;                 // one of each per terminal, reused
//   event.key(Key::a); event.mods(0); event.action(KeyAction::press);
//   event.utf8("a"); event.consumedMods(0); event.unshiftedCodepoint('a'); event.composing(false);
//   encoder.sync(terminal);                              // right before every encode
//   std::string bytes = encoder.encode(event);           // empty: nothing to send
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vtbind/bindings/native_bindings.h"
#include "vtbind/impl/release.h"

namespace vtbind {

class Terminal;

class KeyEvent {
public:
  KeyEvent();
  KeyEvent(const KeyEvent&) = delete;
  KeyEvent& operator=(const KeyEvent&) = delete;

  // Each value reaches the native event at once and stays until set again.
  void key(Key value);
  void action(KeyAction value);
  void mods(std::uint16_t value);
  void consumedMods(std::uint16_t value);
  void unshiftedCodepoint(std::uint32_t value);
  void composing(bool value);
  // The text the key produced, or none.
  void utf8(std::optional<std::string_view> text);
  // Frees the native event and its text copy.
  void dispose() { release_.run(); }
  [[nodiscard]] Handle handle() const { return handle_; }

private:
  [[nodiscard]] NativeBindings& b() const;

  NativeBindings* bindings_;
  Handle handle_;
  Release release_;
};

class KeyEncoder {
public:
  KeyEncoder();
  KeyEncoder(const KeyEncoder&) = delete;
  KeyEncoder& operator=(const KeyEncoder&) = delete;

  // Copies the terminal's keyboard modes into the encoder.
  void sync(const Terminal& terminal);
  // The encoded bytes as UTF-8 text; throws OutOfSpaceException when even the retry does not fit,
  // FormatException for bytes that are not UTF-8.
  [[nodiscard]] std::string encode(const KeyEvent& event);
  void dispose() { release_.run(); }

private:
  NativeBindings* bindings_;
  Handle handle_;
  Release release_;
};

// How callers fill an event's text: none when there is none, or when its first UTF-16 code unit
// is a control character (0 to 31, 127) or one of the platform's private function-key
// characters (U+F700 to U+F8FF).
std::optional<std::string_view> keyEventText(std::optional<std::string_view> text);

// The consumed modifiers: shift (0x1) when shift is held, there is text, the unshifted code point
// is not 0 and the text is exactly one code point that differs from it; otherwise 0.
std::uint16_t consumedModsFor(std::uint16_t mods, std::optional<std::string_view> text,
                              std::uint32_t unshiftedCodepoint);

} // namespace vtbind
