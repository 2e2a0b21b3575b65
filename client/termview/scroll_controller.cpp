/*
 * Keeps the attached scroll positions on one active screen and hands out a position only while
 * exactly one is attached.
 */
#include "client/termview/scroll_controller.h"

#include <algorithm>

namespace client::termview {

TerminalScrollController::TerminalScrollController(QObject* parent) : QObject(parent) {}

TerminalScrollController::~TerminalScrollController() = default;

void TerminalScrollController::setActiveScreen(vtbind::TerminalScreen screen) {
  if (screen == activeScreen_) {
    return;
  }
  activeScreen_ = screen;
  // Attaching or detaching from within this call would invalidate the loop.
  for (auto* position : positions_) {
    position->setActiveScreen(screen);
  }
}

void TerminalScrollController::attach(TerminalScrollState& position) {
  if (std::ranges::find(positions_, &position) != positions_.end()) {
    return;
  }
  position.setActiveScreen(activeScreen_);
  positions_.push_back(&position);
}

// The controller holds plain pointers, so a position must be detached before it is destroyed.
void TerminalScrollController::detach(TerminalScrollState& position) {
  std::erase(positions_, &position);
}

TerminalScrollState* TerminalScrollController::position() const {
  return positions_.size() == 1 ? positions_.front() : nullptr;
}

} // namespace client::termview
#include "moc_scroll_controller.cpp"
