// Mouse selection decided by the native selection gesture: presses, drags, releases and
// autoscroll ticks go in, the selection made so far comes out.
//
//   SelectionGesture gesture(terminal);
//   SelectionGestureEvent press(SelectionGestureEventType::press);
//   press.setRef(GridRef::at(terminal, {0, 3}, PointTag::viewport));
//   press.setBehaviors({cell, word, line});
//   press.setTimeNs(now);
//   if (auto sel = gesture.apply(press)) terminal.selection(*sel);
#pragma once

#include <memory>
#include <optional>

#include "vtbind/bindings/native_bindings.h"
#include "vtbind/impl/release.h"
#include "vtbind/impl/terminal/grid_ref.h"

namespace vtbind {

class Terminal;

class SelectionGestureEvent {
public:
  explicit SelectionGestureEvent(SelectionGestureEventType type);
  SelectionGestureEvent(const SelectionGestureEvent&) = delete;
  SelectionGestureEvent& operator=(const SelectionGestureEvent&) = delete;

  // Each setter raises the exception of a failed native answer. None clears the reference.
  void setRef(const std::optional<GridRef>& ref);
  void setPosition(double x, double y);
  void setRectangle(bool rectangle);
  void setGeometry(const SelectionGestureGeometry& geometry);
  void setViewport(Position viewport);
  void setTimeNs(std::uint64_t ns);
  void setRepeatIntervalNs(std::uint64_t ns);
  void setRepeatDistance(double distance);
  void setBehaviors(const SelectionGestureBehaviors& behaviors);
  void clear(SelectionGestureEventOption option);
  void dispose() { release_.run(); }
  [[nodiscard]] Handle handle() const { return handle_; }

private:
  [[nodiscard]] NativeBindings& b() const;

  NativeBindings* bindings_;
  Handle handle_;
  Release release_;
};

class SelectionGesture {
public:
  explicit SelectionGesture(const Terminal& terminal);
  SelectionGesture(const SelectionGesture&) = delete;
  SelectionGesture& operator=(const SelectionGesture&) = delete;

  // The selection the gesture describes after `event`, or none when it has none.
  std::optional<Selection> apply(const SelectionGestureEvent& event);
  void reset();
  // Frees the gesture, passing the terminal while that is not disposed.
  void dispose() { release_.run(); }

private:
  NativeBindings* bindings_;
  Handle handle_;
  std::shared_ptr<detail::TerminalCore> terminal_;
  Release release_;
};

} // namespace vtbind
