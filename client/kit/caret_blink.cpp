#include "client/kit/caret_blink.h"

#include <QEvent>
#include <QGuiApplication>

namespace client::kit {

CaretBlink::CaretBlink(int flashTime, std::function<void(int)> apply, QObject* parent)
    : QObject(parent), flashTime_(flashTime), apply_(std::move(apply)) {
  update();
}

CaretBlink::~CaretBlink() {
  if (armedOn_ != nullptr) {
    armedOn_->cancel(quiet_);
  }
  // The flash time as it was found, for whatever runs after.
  if (apply_) {
    apply_(flashTime_);
  }
}

void CaretBlink::input() {
  if (armedOn_ != nullptr) {
    armedOn_->cancel(quiet_);
  }
  armedOn_ = &scheduler();
  quiet_ = armedOn_->schedule(kBlinkFor, [this] {
    armedOn_ = nullptr;
    recent_ = false;
    update();
  });
  recent_ = true;
  update();
}

void CaretBlink::setActive(bool active) {
  active_ = active;
  update();
}

void CaretBlink::update() {
  const bool blinking = active_ && recent_ && flashTime_ > 0;
  if (applied_ && blinking == blinking_) {
    return;
  }
  blinking_ = blinking;
  applied_ = true;
  if (apply_) {
    apply_(blinking ? flashTime_ : 0);
  }
}

void CaretBlink::watch(QGuiApplication& app) {
  setActive(app.applicationState() == Qt::ApplicationActive);
  connect(&app, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            setActive(state == Qt::ApplicationActive);
            if (active_) {
              // Coming back to the window is where a person looks for the caret.
              input();
            }
          });
  app.installEventFilter(this);
}

bool CaretBlink::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
  case QEvent::KeyPress:
  case QEvent::MouseButtonPress:
  case QEvent::FocusIn:
    // Qt hands these to the window, then to its items: the window's copy is enough.
    if (watched->isWindowType()) {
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
