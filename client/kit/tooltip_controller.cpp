#include "client/kit/tooltip_controller.h"

#include <QPointer>

namespace client::kit {

PointerTooltipController::~PointerTooltipController() {
  cancelTimer();
}

void PointerTooltipController::showAt(const QRectF& anchor, const QString& message) {
  cancelTimer();
  setShown(false);
  message_ = message;
  anchor_ = anchor;
  emit changed();
  armed_on_ = &scheduler();
  QPointer<PointerTooltipController> self(this);
  pending_ = armed_on_->schedule(kTooltipDelay, [self] {
    if (self) {
      self->pending_ = 0;
      self->armed_on_ = nullptr;
      self->setShown(true);
    }
  });
}

void PointerTooltipController::hide(const QString& message) {
  if (message != message_) {
    return;
  }
  cancelTimer();
  setShown(false);
  message_.clear();
  emit changed();
}

void PointerTooltipController::cancelTimer() {
  if (pending_ != 0 && armed_on_ != nullptr) {
    armed_on_->cancel(pending_);
  }
  pending_ = 0;
  armed_on_ = nullptr;
}

void PointerTooltipController::setShown(bool on) {
  if (on != shown_) {
    shown_ = on;
    emit shownChanged();
  }
}

} // namespace client::kit
#include "moc_tooltip_controller.cpp"
