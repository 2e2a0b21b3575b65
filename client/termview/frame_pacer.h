// When a view shown scaled down (another device's larger grid, mirrored in a small pane) is
// redrawn by its program, the redraw arrives in many pieces a few milliseconds apart, and a
// frame costs what the window's pixels cost whatever little changed: a frame per piece doubled
// what mirroring a large grid costs (bench/terminal_mirror). The pacer shows a change that follows
// a quiet moment after a short look-ahead (a typed key's echo comes alone), and holds the frames
// of a change that more follows closely until the output pauses (or `longest` has passed, so that
// a flood still shows its progress): a redraw is one frame, not its first piece and then the rest.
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
    // The pause in the output that ends a stream; a change after a longer one starts anew.
    std::chrono::milliseconds quiet{80};
    // How long a change after a quiet moment waits for more before it shows.
    std::chrono::milliseconds lookAhead{30};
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
