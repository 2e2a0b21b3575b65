// Whether a person used the application in the last seconds: what moves only for their sake (a
// caret's blink, a status dot's pulse) stops some seconds after their last input, as desktops
// keep it, because each frame it draws renders the whole window, on the CPU where there is no GPU.
//
//   RecentInput recent(std::chrono::seconds(10), RecentInput::Pointer::Presses, [&] { update(); });
//   recent.watch(app);   // the input events of its windows
//   ... recent.recent() ...
#pragma once

#include <chrono>
#include <functional>

#include <QObject>

#include "client/kit/scheduler.h"

class QGuiApplication;

namespace client::kit {

class RecentInput : public QObject {
  Q_OBJECT

public:
  // Which pointer events count as input besides keys, focus and an input method's text: presses
  // only (the caret follows typing), or moves and the wheel too (a pulse rests until the pointer
  // comes back).
  enum class Pointer { Presses, Moves };

  // `changed` is called when `recent()` changes, after the change.
  RecentInput(std::chrono::milliseconds span, Pointer pointer, std::function<void()> changed,
              QObject* parent = nullptr);
  ~RecentInput() override;

  // Recent for `span` from now.
  void input();
  [[nodiscard]] bool recent() const { return recent_; }
  // Whether input counts at all; a disabled one is not recent and keeps no timer.
  void setEnabled(bool enabled);
  [[nodiscard]] bool enabled() const { return enabled_; }
  [[nodiscard]] std::chrono::milliseconds span() const { return span_; }
  void setSpan(std::chrono::milliseconds span) { span_ = span; }

  // Follows the input events of `app`'s windows.
  void watch(QGuiApplication& app);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void disarm();
  void set(bool recent);

  std::chrono::milliseconds span_;
  Pointer pointer_;
  std::function<void()> changed_;
  bool enabled_ = true;
  bool recent_ = false;
  Scheduler* armedOn_ = nullptr;
  Scheduler::Handle quiet_ = 0;
};

} // namespace client::kit
