// The text caret's blink, as desktops keep it: it blinks while a person types and, some seconds
// after their last input, stays shown without blinking; it is still, too, while no window of the
// application is active. Each blink draws a frame of the whole window, which without a GPU is
// rendered on the CPU: a caret left blinking in a focused field cost seconds of a core a minute.
//
// Qt's text items blink at the style hints' flash time, so the blink is switched through it: the
// platform's flash time while blinking, 0 (a steady caret) otherwise.
//
//   CaretBlink blink(app.styleHints()->cursorFlashTime(),
//                    [](int ms) { QGuiApplication::styleHints()->setCursorFlashTime(ms); });
//   blink.watch(app);   // its input events and whether it is active
#pragma once

#include <chrono>
#include <functional>

#include <QObject>

#include "client/kit/recent_input.h"

class QGuiApplication;

namespace client::kit {

class CaretBlink : public QObject {
  Q_OBJECT

public:
  // How long the caret blinks after the last input.
  static constexpr std::chrono::milliseconds kBlinkFor{10'000};

  // `flashTime`: the platform's whole blink period; `apply` sets the flash time Qt's items use
  // (back to `flashTime` when the object goes).
  CaretBlink(int flashTime, std::function<void(int)> apply, QObject* parent = nullptr);
  ~CaretBlink() override;

  // A key, a click, text from an input method or focus moved: the caret blinks again.
  void input() { recent_.input(); }
  // Whether a window of the application is active (shown and in front).
  void setActive(bool active);
  [[nodiscard]] bool blinking() const { return blinking_; }

  // Follows `app`: its state, and the input events of its windows.
  void watch(QGuiApplication& app);

private:
  void update();

  int flashTime_;
  std::function<void(int)> apply_;
  bool active_ = false;
  bool blinking_ = false;
  bool applied_ = false;
  RecentInput recent_;
};

} // namespace client::kit
