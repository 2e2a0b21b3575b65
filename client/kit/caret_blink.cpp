#include "client/kit/caret_blink.h"

#include <QGuiApplication>

namespace client::kit {

CaretBlink::CaretBlink(int flashTime, std::function<void(int)> apply, QObject* parent)
    : QObject(parent), flashTime_(flashTime), apply_(std::move(apply)),
      recent_(kBlinkFor, RecentInput::Pointer::Presses, [this] { update(); }) {
  update();
}

CaretBlink::~CaretBlink() {
  // The flash time as it was found, for whatever runs after.
  if (apply_) {
    apply_(flashTime_);
  }
}

void CaretBlink::setActive(bool active) {
  active_ = active;
  update();
}

void CaretBlink::update() {
  const bool blinking = active_ && recent_.recent() && flashTime_ > 0;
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
  recent_.watch(app);
}

} // namespace client::kit
