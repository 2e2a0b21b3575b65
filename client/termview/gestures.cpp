/*
 * Turns pointer events into calls on the controller: mouse reports while the program tracks the
 * mouse, selection presses, drags and releases otherwise. A mouse press is kept in pressPoint_
 * until it moves past the slop and becomes drag_, or is released as a tap. selectionPressCell_
 * marks a selection press the controller has been given and that still awaits its release or
 * cancel. While a drag's cell lies outside the rows, a one-shot timer that re-arms itself keeps
 * the selection scrolling.
 */
#include "client/termview/gestures.h"

#include <algorithm>
#include <cmath>

namespace client::termview {

namespace {

constexpr std::uint16_t kShift = 0x1;
constexpr std::uint16_t kAlt = 0x4;

vtbind::MouseButton reportedButton(Qt::MouseButton button) {
  return button == Qt::MiddleButton ? vtbind::MouseButton::middle : vtbind::MouseButton::left;
}

} // namespace

TerminalGestureDetector::TerminalGestureDetector(TerminalControllerImpl& controller,
                                                 TimerFactory timers,
                                                 TerminalGestureSettings settings)
    : controller_(controller), timers_(std::move(timers)), settings_(settings) {}

// A pending timer's callback holds `this`, so it is cancelled first.
TerminalGestureDetector::~TerminalGestureDetector() {
  stopAutoscroll();
}

// A change of the row count alone keeps a drag going. Changed metrics drop all gesture state,
// since its cells were worked out with the old cell size; the first metrics with a cell width have
// nothing to drop.
void TerminalGestureDetector::setGrid(int rows, const CellMetrics& metrics) {
  rows_ = rows;
  if (metrics == metrics_) {
    return;
  }
  const bool hadMetrics = metrics_.cellWidth > 0;
  metrics_ = metrics;
  if (hadMetrics) {
    controller_.clearSelection();
    stopAutoscroll();
    drag_.reset();
    selectionPressCell_.reset();
    pressPoint_.reset();
    cancelLinkPress();
  }
}

bool TerminalGestureDetector::mouseTracked(bool bypass) const {
  return !bypass && controller_.mouseTracking() != vtbind::MouseTrackingMode::none;
}

void TerminalGestureDetector::report(vtbind::MouseAction action, vtbind::MouseButton button,
                                     QPointF point) {
  controller_.handleMouseEvent({action, button, point.x(), point.y()});
}

void TerminalGestureDetector::selectionPress(QPointF point) {
  const auto cell = metrics_.cellAt(point);
  controller_.handleSelectionPress(cell, point, settings_);
  selectionPressCell_ = cell;
}

// Without a cell the release lands where the press was; with neither, nothing is sent.
void TerminalGestureDetector::releaseSelectionPress(std::optional<vtbind::Position> cell) {
  if (!cell) {
    cell = selectionPressCell_;
  }
  if (cell) {
    controller_.handleSelectionRelease(*cell);
    selectionPressCell_.reset();
  }
}

void TerminalGestureDetector::pointerDown(QPointF point, Qt::MouseButton button, std::uint16_t mods,
                                          bool touch) {
  const bool shift = (mods & kShift) != 0;
  // The secondary button is never reported as a press: it is the platform's menu button.
  if (mouseTracked(shift || button == Qt::RightButton)) {
    report(vtbind::MouseAction::press, reportedButton(button), point);
  }
  controller_.requestFocus();
  if (touch) {
    // A touch drag starts even while the program tracks the mouse and is not offered to links_.
    startDrag(point, !selectionPressCell_, false, mods);
    return;
  }
  pressPoint_ = point;
  pressToSelection_ = !mouseTracked(shift);
  if (!pressToSelection_) {
    return;
  }
  if (links_ && links_->handlePress(point, metrics_, PointerKind::mouse)) {
    linkPressActive_ = true;
    pressToSelection_ = false;
    // An earlier selection press still open is cancelled, so that the coming release goes to the
    // link alone.
    if (selectionPressCell_) {
      controller_.cancelSelectionGesture();
      selectionPressCell_.reset();
    }
    return;
  }
  selectionPress(point);
}

void TerminalGestureDetector::cancelLinkPress() {
  if (linkPressActive_) {
    linkPressActive_ = false;
    if (links_) {
      links_->clearInteraction();
    }
  }
}

void TerminalGestureDetector::pointerMove(QPointF point, Qt::MouseButtons buttons,
                                          std::uint16_t mods) {
  if (buttons == Qt::NoButton) {
    return;
  }
  const bool shift = (mods & kShift) != 0;
  if (mouseTracked(shift)) {
    report(vtbind::MouseAction::motion, vtbind::MouseButton::left, point);
  }
  if (!drag_ && pressPoint_) {
    const QPointF moved = point - *pressPoint_;
    // From (10, 10), a move to (12, 13) is about 3.6 pixels and stays a press; (13, 14) is 5 and
    // starts a drag.
    if (std::hypot(moved.x(), moved.y()) < kDragSlop) {
      return;
    }
    const QPointF start = *std::exchange(pressPoint_, std::nullopt);
    cancelLinkPress();
    if (mouseTracked(shift)) {
      return;
    }
    // A press taken by a link sent no selection press, so the drag sends it now, from the point
    // where the pointer went down.
    startDrag(start, !selectionPressCell_, false, mods);
  }
  if (drag_ && !mouseTracked(shift)) {
    updateDrag(point, mods);
  }
}

void TerminalGestureDetector::pointerUp(QPointF point, Qt::MouseButton button, std::uint16_t mods) {
  const bool shift = (mods & kShift) != 0;
  if (mouseTracked(shift)) {
    // The controller sends a release only for the press it reported, with that press's button.
    report(vtbind::MouseAction::release, reportedButton(button), point);
  }
  // The release uses the cell of the last move the drag saw, not `point`.
  if (drag_) {
    endDrag();
    return;
  }
  pressPoint_.reset();
  if (linkPressActive_) {
    linkPressActive_ = false;
    // This application delivers activated links to no one.
    (void)links_->handleRelease(point, metrics_);
    return;
  }
  if (!selectionPressCell_ && mouseTracked(shift)) {
    return;
  }
  releaseSelectionPress(metrics_.cellAt(point));
}

void TerminalGestureDetector::pointerCancel() {
  pressPoint_.reset();
  cancelLinkPress();
  if (drag_) {
    endDrag();
  } else if (selectionPressCell_) {
    controller_.cancelSelectionGesture();
    selectionPressCell_.reset();
  }
}

void TerminalGestureDetector::startDrag(QPointF point, bool pressNeeded, bool blockRequested,
                                        std::uint16_t mods) {
  const bool block = blockRequested || (mods & kAlt) != 0;
  // Alt held at the start locks block selection for the whole drag; pressed later, it counts only
  // while held.
  drag_ = Drag{metrics_.cellAt(point), point, block, block, std::nullopt};
  if (pressNeeded) {
    selectionPress(point);
  }
}

// The drag keeps the unclamped cell for autoscroll and release, and sends the clamped one. With 24
// rows, a pointer at row 26 updates the selection at row 23 and starts autoscroll.
void TerminalGestureDetector::updateDrag(QPointF point, std::uint16_t mods) {
  auto& drag = *drag_;
  const auto cell = metrics_.cellAt(point);
  drag.cell = cell;
  drag.point = point;
  if (rows_ > 0) {
    if (cell.row >= 0 && cell.row < rows_) {
      stopAutoscroll();
    } else {
      startAutoscroll();
    }
  }
  vtbind::Position clamped = cell;
  // With no rows the clamp's upper bound would be -1, below its lower one, which std::clamp does
  // not allow.
  if (rows_ > 0) {
    clamped.row = std::clamp<std::int64_t>(cell.row, 0, rows_ - 1);
  }
  const bool block = drag.blockLocked || (mods & kAlt) != 0;
  // Moves within one cell send nothing unless the block mode changes.
  if (!drag.lastSent || *drag.lastSent != clamped || block != drag.block) {
    drag.lastSent = clamped;
    drag.block = block;
    controller_.updateSelectionDrag(clamped, point, block);
  }
}

void TerminalGestureDetector::endDrag() {
  if (!drag_) {
    releaseSelectionPress();
  } else {
    releaseSelectionPress(drag_->cell);
  }
  stopAutoscroll();
  drag_.reset();
  cancelLinkPress();
}

void TerminalGestureDetector::startAutoscroll() {
  // A running timer is left alone, or steady movement outside the grid would keep putting off its
  // tick.
  if (autoscroll_) {
    return;
  }
  autoscroll_ = timers_();
  autoscroll_->start(kAutoscrollPeriod, [this] { autoscrollTick(); });
}

void TerminalGestureDetector::stopAutoscroll() {
  if (autoscroll_) {
    autoscroll_->cancel();
    autoscroll_.reset();
  }
}

void TerminalGestureDetector::autoscrollTick() {
  if (!drag_) {
    stopAutoscroll();
    return;
  }
  // Uses the last move's cell, so scrolling goes on while the pointer rests.
  controller_.updateSelectionAutoscroll(drag_->cell, drag_->point, drag_->block);
  if (autoscroll_) {
    autoscroll_->start(kAutoscrollPeriod, [this] { autoscrollTick(); });
  }
}

} // namespace client::termview
