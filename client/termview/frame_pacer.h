// When a view shown scaled down (another device's larger grid, mirrored in a small pane) is
// redrawn by its program, the redraw arrives in many pieces over a good part of a second, and a
// frame costs what the window's pixels cost whatever little changed: a frame per piece doubled
// what mirroring a large grid costs (bench/terminal_mirror). The pacer shows a change that follows
// a quiet moment at once (a typed key's echo), and holds the frames of the changes that follow it
// closely until the output pauses (or `longest` has passed, so that a flood still shows its
// progress).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/termview/text_input.h"

namespace client::termview {

class FramePacer {
public:
  using Clock = std::function<std::chrono::milliseconds()>;
  struct Timing {
    // The pause in the output that ends a stream; a change after a longer one shows at once.
    std::chrono::milliseconds quiet{80};
    // The longest a stream holds its frame.
    std::chrono::milliseconds longest{250};
  };

  FramePacer(TimerFactory timers, Clock clock, std::function<void()> frame, Timing timing);
  FramePacer(const FramePacer&) = delete;
  FramePacer& operator=(const FramePacer&) = delete;

  // The content changed: a frame is asked for now or later.
  void changed();
  // Whatever is held is dropped without a frame (the caller draws anyway).
  void cancel();
  [[nodiscard]] bool holding() const { return holding_; }

  // A steady clock in milliseconds.
  static std::chrono::milliseconds steadyNow();

private:
  void fire();

  Clock clock_;
  std::function<void()> frame_;
  Timing timing_;
  std::unique_ptr<OneShotTimer> quietTimer_;
  std::unique_ptr<OneShotTimer> longestTimer_;
  std::optional<std::chrono::milliseconds> lastChange_;
  bool holding_ = false;
};

} // namespace client::termview
