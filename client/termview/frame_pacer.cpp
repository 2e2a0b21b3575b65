#include "client/termview/frame_pacer.h"

#include <utility>

namespace client::termview {

FramePacer::FramePacer(TimerFactory timers, Clock clock, std::function<void()> frame, Timing timing)
    : clock_(std::move(clock)), frame_(std::move(frame)), timing_(timing), quietTimer_(timers()),
      longestTimer_(timers()) {}

std::chrono::milliseconds FramePacer::steadyNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

void FramePacer::changed() {
  const auto now = clock_();
  const bool streaming = lastChange_ && now - *lastChange_ < timing_.quiet;
  lastChange_ = now;
  if (holding_) {
    quietTimer_->start(timing_.quiet, [this] { fire(); });
    return;
  }
  holding_ = true;
  longestTimer_->start(timing_.longest, [this] { fire(); });
  // A change after a quiet moment waits only to see whether more follows at once: a typed key's
  // echo comes alone, a redraw's first piece is followed by the rest within milliseconds.
  quietTimer_->start(streaming ? timing_.quiet : timing_.lookAhead, [this] { fire(); });
}

void FramePacer::cancel() {
  quietTimer_->cancel();
  longestTimer_->cancel();
  holding_ = false;
}

void FramePacer::fire() {
  cancel();
  frame_();
}

} // namespace client::termview
