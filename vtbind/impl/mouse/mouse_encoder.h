// Mouse events encoded for programs that track the mouse, with the terminal's tracking mode and
// report format copied in by `sync`.
//
//   MouseEncoder encoder; MouseEvent event;
//   encoder.setSize({.screenWidth = 800, .screenHeight = 480, .cellWidth = 10, .cellHeight = 20});
//   event.action(MouseAction::press); event.button(MouseButton::left); event.mods(0);
//   event.setPosition(x, y);                      // device pixels
//   encoder.sync(terminal);
//   std::string bytes = encoder.encode(event);    // empty: nothing to send
#pragma once

#include <cstdint>
#include <string>

#include "vtbind/bindings/native_bindings.h"
#include "vtbind/impl/release.h"

namespace vtbind {

class Terminal;

class MouseEvent {
public:
  MouseEvent();
  MouseEvent(const MouseEvent&) = delete;
  MouseEvent& operator=(const MouseEvent&) = delete;

  void action(MouseAction value);
  void button(MouseButton value);
  void mods(std::uint16_t value);
  void setPosition(float x, float y);
  void dispose() { release_.run(); }
  [[nodiscard]] Handle handle() const { return handle_; }

private:
  [[nodiscard]] NativeBindings& b() const;

  NativeBindings* bindings_;
  Handle handle_;
  Release release_;
};

class MouseEncoder {
public:
  MouseEncoder();
  MouseEncoder(const MouseEncoder&) = delete;
  MouseEncoder& operator=(const MouseEncoder&) = delete;

  void sync(const Terminal& terminal);
  void setSize(const MouseEncoderSize& size);
  [[nodiscard]] std::string encode(const MouseEvent& event);
  void dispose() { release_.run(); }

private:
  NativeBindings* bindings_;
  Handle handle_;
  Release release_;
};

} // namespace vtbind
