#include "client/termview/frame_pacer.h"

#include <utility>

namespace client::termview {

FramePacer::FramePacer(TimerFactory timers, std::function<void()> frame, Timing timing)
    : frame_(std::move(frame)), timing_(timing), quietTimer_(timers()), longestTimer_(timers()) {}

void FramePacer::changed() {
  switch (state_) {
  case State::idle:
    state_ = State::lookingAhead;
    quietTimer_->start(timing_.lookAhead, [this] { fire(); });
    break;
  case State::lookingAhead:
    state_ = State::streaming;
    longestTimer_->start(timing_.longest, [this] { fire(); });
    quietTimer_->start(timing_.quiet, [this] { fire(); });
    break;
  case State::streaming:
    quietTimer_->start(timing_.quiet, [this] { fire(); });
    break;
  }
}

void FramePacer::cancel() {
  quietTimer_->cancel();
  longestTimer_->cancel();
  state_ = State::idle;
}

void FramePacer::fire() {
  cancel();
  frame_();
}

} // namespace client::termview
