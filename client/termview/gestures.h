// Where each pointer action on the grid goes: to the program as a mouse report (while it tracks
// the mouse and Shift is not held), or to text selection, with drags that autoscroll while the
// pointer is held above or below the grid.
//
//   TerminalGestureDetector gestures(controller, makeQtTimer);
//   gestures.setGrid(rows, metrics);
//   gestures.pointerDown(point, Qt::LeftButton, mods);   // points relative to the grid
//   gestures.pointerMove(point, Qt::LeftButton, mods);
//   gestures.pointerUp(point, Qt::LeftButton, mods);
//
// A press and a later move beyond a few pixels make a drag (from the press point); a press and
// release without one make a tap. Touch presses make a drag at once (a long press).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QPointF>

#include "client/termview/controller.h"
#include "client/termview/link_detection.h"
#include "client/termview/metrics.h"

namespace client::termview {

class TerminalGestureDetector {
public:
  static constexpr auto kAutoscrollPeriod = std::chrono::milliseconds(50);
  // How far a held pointer moves before a press becomes a drag, in logical pixels.
  static constexpr double kDragSlop = 4;

  TerminalGestureDetector(TerminalControllerImpl& controller, TimerFactory timers,
                          TerminalGestureSettings settings = {});
  ~TerminalGestureDetector();

  // New metrics end a drag in progress and clear the selection.
  void setGrid(int rows, const CellMetrics& metrics);
  // Presses are offered to `links` before they start a selection; none: no link handling.
  void setLinks(LinkInteraction* links) { links_ = links; }
  [[nodiscard]] bool linkPressActive() const { return linkPressActive_; }

  void pointerDown(QPointF point, Qt::MouseButton button, std::uint16_t mods, bool touch = false);
  // `buttons`: the buttons held now.
  void pointerMove(QPointF point, Qt::MouseButtons buttons, std::uint16_t mods);
  void pointerUp(QPointF point, Qt::MouseButton button, std::uint16_t mods);
  void pointerCancel();

  [[nodiscard]] bool dragging() const { return drag_.has_value(); }
  [[nodiscard]] bool autoscrolling() const { return autoscroll_ != nullptr; }

private:
  struct Drag {
    vtbind::Position cell;
    QPointF point;
    bool blockLocked = false;
    bool block = false;
    std::optional<vtbind::Position> lastSent;
  };

  bool mouseTracked(bool bypass) const;
  void report(vtbind::MouseAction action, vtbind::MouseButton button, QPointF point);
  void selectionPress(QPointF point);
  void releaseSelectionPress(std::optional<vtbind::Position> cell = std::nullopt);
  void startDrag(QPointF point, bool pressNeeded, bool blockRequested, std::uint16_t mods);
  void updateDrag(QPointF point, std::uint16_t mods);
  void endDrag();
  void cancelLinkPress();
  void startAutoscroll();
  void stopAutoscroll();
  void autoscrollTick();

  TerminalControllerImpl& controller_;
  TimerFactory timers_;
  TerminalGestureSettings settings_;
  int rows_ = 0;
  CellMetrics metrics_;
  std::optional<Drag> drag_;
  std::optional<vtbind::Position> selectionPressCell_;
  LinkInteraction* links_ = nullptr;
  bool linkPressActive_ = false;
  // The pointer is down and no drag has started yet: where it went down.
  std::optional<QPointF> pressPoint_;
  bool pressToSelection_ = false;
  std::unique_ptr<OneShotTimer> autoscroll_;
};

} // namespace client::termview
