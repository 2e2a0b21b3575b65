// When a view shown scaled down (another device's larger grid, mirrored in a small pane) is
// redrawn by its program, the redraw arrives in many pieces over a good part of a second, and a
// frame costs what the window's pixels cost whatever little changed: a frame per piece made the
// mirror cost ten times the same pane at its own grid. The pacer holds the frames of such a
// stream and asks for one once the output pauses (or after `longest`, so that a flood still
// shows its progress); a lone change, such as a typed key's echo, waits only `lookAhead`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "client/termview/text_input.h"

namespace client::termview {

class FramePacer {
public:
  struct Timing {
    // How long a first change waits to see whether more follows.
    std::chrono::milliseconds lookAhead{20};
    // The pause in the output that ends a stream.
    std::chrono::milliseconds quiet{80};
    // The longest a stream holds its frame.
    std::chrono::milliseconds longest{500};
  };

  FramePacer(TimerFactory timers, std::function<void()> frame, Timing timing);
  FramePacer(const FramePacer&) = delete;
  FramePacer& operator=(const FramePacer&) = delete;

  // The content changed: a frame is asked for now or later.
  void changed();
  // Whatever is held is dropped without a frame (the caller draws anyway).
  void cancel();
  [[nodiscard]] bool holding() const { return state_ != State::idle; }

private:
  enum class State { idle, lookingAhead, streaming };
  void fire();

  std::function<void()> frame_;
  Timing timing_;
  std::unique_ptr<OneShotTimer> quietTimer_;
  std::unique_ptr<OneShotTimer> longestTimer_;
  State state_ = State::idle;
};

} // namespace client::termview
