/*
 * Feeds mouse events to a native selection gesture and turns its answers into Selection objects.
 * The caller fills a SelectionGestureEvent through its setters, then passes it to
 * SelectionGesture::apply, which runs it against the terminal the gesture was made for. Each class
 * owns its native handle, and the gesture also shares the TerminalCore.
 */
#include "vtbind/impl/terminal/selection_gesture.h"

#include "vtbind/impl/terminal/terminal.h"

namespace vtbind {

SelectionGestureEvent::SelectionGestureEvent(SelectionGestureEventType type)
    : bindings_(&bindings()), handle_(check(bindings_->selectionGestureEventNew(type))),
      release_([b = bindings_, h = handle_] { b->selectionGestureEventFree(h); }) {}

NativeBindings& SelectionGestureEvent::b() const {
  assertBindingsThread();
  return *bindings_;
}

void SelectionGestureEvent::setRef(const std::optional<GridRef>& ref) {
  // An empty reference cannot be sent as a value, so it is routed to clear for the same option.
  if (!ref) {
    clear(SelectionGestureEventOption::ref);
    return;
  }
  check(b().selectionGestureEventSetRef(handle_, ref->raw()));
}
void SelectionGestureEvent::setPosition(double x, double y) {
  check(b().selectionGestureEventSetPosition(handle_, x, y));
}
void SelectionGestureEvent::setRectangle(bool rectangle) {
  check(b().selectionGestureEventSetRectangle(handle_, rectangle));
}
void SelectionGestureEvent::setGeometry(const SelectionGestureGeometry& g) {
  check(
      b().selectionGestureEventSetGeometry(handle_, g.columns, g.cellWidth, g.third, g.gridHeight));
}
void SelectionGestureEvent::setViewport(Position viewport) {
  check(b().selectionGestureEventSetViewport(handle_, viewport));
}
void SelectionGestureEvent::setTimeNs(std::uint64_t ns) {
  check(b().selectionGestureEventSetTimeNs(handle_, ns));
}
void SelectionGestureEvent::setRepeatIntervalNs(std::uint64_t ns) {
  check(b().selectionGestureEventSetRepeatIntervalNs(handle_, ns));
}
void SelectionGestureEvent::setRepeatDistance(double distance) {
  check(b().selectionGestureEventSetRepeatDistance(handle_, distance));
}
void SelectionGestureEvent::setBehaviors(const SelectionGestureBehaviors& behaviors) {
  check(b().selectionGestureEventSetBehaviors(handle_, behaviors));
}
void SelectionGestureEvent::clear(SelectionGestureEventOption option) {
  check(b().selectionGestureEventClear(handle_, option));
}

SelectionGesture::SelectionGesture(const Terminal& terminal)
    : bindings_(&bindings()), handle_(check(bindings_->selectionGestureNew())),
      terminal_(terminal.core()), release_([b = bindings_, h = handle_, t = terminal_] {
        // The callback holds its own share of the core, so the disposed flag can be read even
        // after the Terminal object is gone. A disposed terminal is passed as handle 0, so the
        // gesture is still freed but without a terminal handle that is no longer valid.
        b->selectionGestureFree(h, t->disposed ? 0 : t->handle);
      }) {}

std::optional<Selection> SelectionGesture::apply(const SelectionGestureEvent& event) {
  assertBindingsThread();
  auto [result, raw] = bindings_->selectionGestureEvent(handle_, terminal_->handle, event.handle());
  // Having no selection is a normal outcome of an event, so it is answered before check.
  if (result == Result::noValue) {
    return std::nullopt;
  }
  // raw is dereferenced only once check has let the result pass.
  check(result);
  return Selection::fromRaw(terminal_, *raw);
}

void SelectionGesture::reset() {
  assertBindingsThread();
  // The terminal handle is read from the shared core at the time of the call, not from a copy made
  // at construction.
  bindings_->selectionGestureReset(handle_, terminal_->handle);
}

} // namespace vtbind
