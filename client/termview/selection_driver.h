// Each step of a pointer selection (press, drag, autoscroll tick, release) as one event of the
// terminal's selection gesture, which answers with the selection made so far. The gesture counts
// a press within 300 ms and 100 logical pixels of the last as a double (then triple) click.
//
//   SelectionGestureDriver driver(terminal);
//   terminal.selection(driver.press(point, ref, settings.behaviors));
//   terminal.selection(driver.drag(geometry, point, /*block=*/false, ref));
#pragma once

#include <QPointF>

#include <chrono>
#include <functional>
#include <optional>

#include "client/termview/vt.h"

namespace client::termview {

class SelectionGestureDriver {
public:
  static constexpr double kRepeatDistance = 100.0;
  static constexpr std::uint64_t kRepeatIntervalNs = 300'000'000;

  // Time since the driver was made; press times are read from it at microsecond resolution.
  using Stopwatch = std::function<std::chrono::microseconds()>;
  static Stopwatch steadyStopwatch();

  explicit SelectionGestureDriver(const vtbind::Terminal& terminal,
                                  Stopwatch stopwatch = steadyStopwatch());
  SelectionGestureDriver(const SelectionGestureDriver&) = delete;
  SelectionGestureDriver& operator=(const SelectionGestureDriver&) = delete;

  std::optional<vtbind::Selection> press(QPointF point, const vtbind::GridRef& ref,
                                         const vtbind::SelectionGestureBehaviors& behaviors);
  std::optional<vtbind::Selection> drag(const vtbind::SelectionGestureGeometry& geometry,
                                        QPointF point, bool block, const vtbind::GridRef& ref);
  std::optional<vtbind::Selection> autoscroll(vtbind::Position viewportCell,
                                              const vtbind::SelectionGestureGeometry& geometry,
                                              QPointF point, bool block);
  std::optional<vtbind::Selection> release(const std::optional<vtbind::GridRef>& ref);
  // The next press starts a new click series.
  void reset();

private:
  // Freed from the last up: release, autoscroll tick, drag and press, then their gesture.
  vtbind::SelectionGesture gesture_;
  vtbind::SelectionGestureEvent press_{vtbind::SelectionGestureEventType::press};
  vtbind::SelectionGestureEvent drag_{vtbind::SelectionGestureEventType::drag};
  vtbind::SelectionGestureEvent autoscrollTick_{vtbind::SelectionGestureEventType::autoscrollTick};
  vtbind::SelectionGestureEvent release_{vtbind::SelectionGestureEventType::release};
  Stopwatch stopwatch_;
};

} // namespace client::termview
