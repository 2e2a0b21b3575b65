#include "client/termview/selection_driver.h"

#include <utility>

namespace client::termview {

using vtbind::SelectionGestureEventOption;

SelectionGestureDriver::Stopwatch SelectionGestureDriver::steadyStopwatch() {
  const auto started = std::chrono::steady_clock::now();
  return [started] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 started);
  };
}

SelectionGestureDriver::SelectionGestureDriver(const vtbind::Terminal& terminal,
                                               Stopwatch stopwatch)
    : gesture_(terminal), stopwatch_(std::move(stopwatch)) {}

std::optional<vtbind::Selection>
SelectionGestureDriver::press(QPointF point, const vtbind::GridRef& ref,
                              const vtbind::SelectionGestureBehaviors& behaviors) {
  press_.setRef(ref);
  press_.setPosition(point.x(), point.y());
  press_.setBehaviors(behaviors);
  press_.setRepeatDistance(kRepeatDistance);
  press_.setRepeatIntervalNs(kRepeatIntervalNs);
  press_.setTimeNs(static_cast<std::uint64_t>(stopwatch_().count()) * 1000);
  press_.clear(SelectionGestureEventOption::wordBoundaryCodepoints);
  return gesture_.apply(press_);
}

std::optional<vtbind::Selection>
SelectionGestureDriver::drag(const vtbind::SelectionGestureGeometry& geometry, QPointF point,
                             bool block, const vtbind::GridRef& ref) {
  drag_.setRef(ref);
  drag_.setPosition(point.x(), point.y());
  drag_.setRectangle(block);
  drag_.setGeometry(geometry);
  drag_.clear(SelectionGestureEventOption::wordBoundaryCodepoints);
  return gesture_.apply(drag_);
}

std::optional<vtbind::Selection>
SelectionGestureDriver::autoscroll(vtbind::Position viewportCell,
                                   const vtbind::SelectionGestureGeometry& geometry, QPointF point,
                                   bool block) {
  autoscrollTick_.setViewport(viewportCell);
  autoscrollTick_.setPosition(point.x(), point.y());
  autoscrollTick_.setRectangle(block);
  autoscrollTick_.setGeometry(geometry);
  autoscrollTick_.clear(SelectionGestureEventOption::wordBoundaryCodepoints);
  return gesture_.apply(autoscrollTick_);
}

std::optional<vtbind::Selection>
SelectionGestureDriver::release(const std::optional<vtbind::GridRef>& ref) {
  release_.setRef(ref);
  return gesture_.apply(release_);
}

void SelectionGestureDriver::reset() {
  gesture_.reset();
}

} // namespace client::termview
