/*
 * Wraps a native mouse event and a native mouse encoder. The event's setters write straight into
 * native memory, `sync` and `setSize` prepare the encoder, and `encode` combines both handles.
 * Call `sync` before encoding, or the encoder works with the modes of the last copy.
 */
#include "vtbind/impl/mouse/mouse_encoder.h"

#include "vtbind/impl/terminal/terminal.h"

namespace vtbind {

// The release routine is built last, so a failed creation throws with nothing to free.
MouseEvent::MouseEvent()
    : bindings_(&bindings()), handle_(check(bindings_->mouseEventNew())),
      release_([b = bindings_, h = handle_] { b->mouseEventFree(h); }) {}

NativeBindings& MouseEvent::b() const {
  assertBindingsThread();
  return *bindings_;
}

void MouseEvent::action(MouseAction value) {
  b().mouseEventSetAction(handle_, value);
}
void MouseEvent::button(MouseButton value) {
  b().mouseEventSetButton(handle_, value);
}
void MouseEvent::mods(std::uint16_t value) {
  b().mouseEventSetMods(handle_, value);
}
void MouseEvent::setPosition(float x, float y) {
  b().mouseEventSetPosition(handle_, x, y);
}

MouseEncoder::MouseEncoder()
    : bindings_(&bindings()), handle_(check(bindings_->mouseEncoderNew())),
      release_([b = bindings_, h = handle_] { b->mouseEncoderFree(h); }) {}

void MouseEncoder::sync(const Terminal& terminal) {
  assertBindingsThread();
  bindings_->mouseEncoderSetOptFromTerminal(handle_, terminal.handle());
}

// The size is not read from the terminal by this class, so set it again whenever the screen or
// cell size changes.
void MouseEncoder::setSize(const MouseEncoderSize& size) {
  assertBindingsThread();
  bindings_->mouseEncoderSetSize(handle_, size);
}

std::string MouseEncoder::encode(const MouseEvent& event) {
  assertBindingsThread();
  return check(bindings_->mouseEncoderEncode(handle_, event.handle()));
}

} // namespace vtbind
