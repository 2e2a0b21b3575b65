/*
 * Wraps a native key event and a native key encoder, and works out two of the values callers put
 * into an event. Setters write straight into the native event; `sync` copies the terminal's modes
 * into the encoder, and `encode` then combines both handles. The setters, `sync` and `encode`
 * first assert that they run on the bindings thread.
 */
#include "vtbind/impl/key/key_encoder.h"

#include "util/utf8.h"
#include "vtbind/impl/terminal/terminal.h"

namespace vtbind {

// Members are initialized in declaration order: if `check` throws, no release routine exists and
// nothing is freed. The routine captures copies of the pointer and handle, not `this`.
KeyEvent::KeyEvent()
    : bindings_(&bindings()), handle_(check(bindings_->keyEventNew())),
      release_([b = bindings_, h = handle_] { b->keyEventFree(h); }) {}

NativeBindings& KeyEvent::b() const {
  assertBindingsThread();
  return *bindings_;
}

void KeyEvent::key(Key value) {
  b().keyEventSetKey(handle_, value);
}
void KeyEvent::action(KeyAction value) {
  b().keyEventSetAction(handle_, value);
}
void KeyEvent::mods(std::uint16_t value) {
  b().keyEventSetMods(handle_, value);
}
void KeyEvent::consumedMods(std::uint16_t value) {
  b().keyEventSetConsumedMods(handle_, value);
}
void KeyEvent::unshiftedCodepoint(std::uint32_t value) {
  b().keyEventSetUnshiftedCodepoint(handle_, value);
}
void KeyEvent::composing(bool value) {
  b().keyEventSetComposing(handle_, value);
}
void KeyEvent::utf8(std::optional<std::string_view> text) {
  b().keyEventSetUtf8(handle_, text);
}

KeyEncoder::KeyEncoder()
    : bindings_(&bindings()), handle_(check(bindings_->keyEncoderNew())),
      release_([b = bindings_, h = handle_] { b->keyEncoderFree(h); }) {}

void KeyEncoder::sync(const Terminal& terminal) {
  assertBindingsThread();
  bindings_->keyEncoderSetOptFromTerminal(handle_, terminal.handle());
}

std::string KeyEncoder::encode(const KeyEvent& event) {
  assertBindingsThread();
  return check(bindings_->keyEncoderEncode(handle_, event.handle()));
}

// The result is a view of the caller's text, not a copy. Enter's "\r" (13) gives none, while "a"
// (97) passes unchanged.
std::optional<std::string_view> keyEventText(std::optional<std::string_view> text) {
  if (!text || text->empty()) {
    return std::nullopt;
  }
  // The first UTF-16 code unit: the code point itself below U+10000, else a high surrogate,
  // which is neither a control character nor a private function key.
  util::Utf8Char first = util::decode_utf8(*text, 0);
  char32_t c = first.code_point;
  if (c < 32 || c == 127 || (c >= 0xF700 && c <= 0xF8FF)) {
    return std::nullopt;
  }
  return text;
}

// Shift with "A" and unshifted 'a' compares 65 with 97 and gives shift. Shift with a space
// compares 32 with 32 and gives 0, as shift did not change the text.
std::uint16_t consumedModsFor(std::uint16_t mods, std::optional<std::string_view> text,
                              std::uint32_t unshiftedCodepoint) {
  if ((mods & vtbind::mods::shift) == 0 || !text || text->empty() || unshiftedCodepoint == 0) {
    return 0;
  }
  util::Utf8Char first = util::decode_utf8(*text, 0);
  if (first.length != text->size()) {
    return 0; // more than one code point
  }
  return first.code_point != unshiftedCodepoint ? vtbind::mods::shift : 0;
}

} // namespace vtbind
