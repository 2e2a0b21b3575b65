#include "client/kit/recent_input.h"

#include <QEvent>
#include <QGuiApplication>

namespace client::kit {

RecentInput::RecentInput(std::chrono::milliseconds span, Pointer pointer,
                         std::function<void()> changed, QObject* parent)
    : QObject(parent), span_(span), pointer_(pointer), changed_(std::move(changed)) {}

RecentInput::~RecentInput() {
  disarm();
}

void RecentInput::input() {
  if (!enabled_) {
    return;
  }
  disarm();
  armedOn_ = &scheduler();
  quiet_ = armedOn_->schedule(span_, [this] {
    armedOn_ = nullptr;
    set(false);
  });
  set(true);
}

void RecentInput::setEnabled(bool enabled) {
  if (enabled_ == enabled) {
    return;
  }
  enabled_ = enabled;
  if (!enabled) {
    disarm();
    set(false);
  }
}

void RecentInput::disarm() {
  if (armedOn_ != nullptr) {
    armedOn_->cancel(quiet_);
    armedOn_ = nullptr;
  }
}

void RecentInput::set(bool recent) {
  if (recent_ == recent) {
    return;
  }
  recent_ = recent;
  if (changed_) {
    changed_();
  }
}

void RecentInput::watch(QGuiApplication& app) {
  app.installEventFilter(this);
}

bool RecentInput::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
  case QEvent::KeyPress:
  case QEvent::MouseButtonPress:
  case QEvent::FocusIn:
    // Qt hands these to the window, then to its items: the window's copy is enough.
    if (watched->isWindowType()) {
      input();
    }
    break;
  case QEvent::MouseMove:
  case QEvent::Wheel:
    if (pointer_ == Pointer::Moves && watched->isWindowType()) {
      input();
    }
    break;
  case QEvent::InputMethod:
    // Sent to the focused item only.
    input();
    break;
  default:
    break;
  }
  return false;
}

} // namespace client::kit
