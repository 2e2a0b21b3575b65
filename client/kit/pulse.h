// The kit's endless pulses (a status dot that says a session is streaming) step a few times a
// second instead of every frame, all in step; they rest while no window of the application is
// active (hidden, minimised or behind another window) and, as a caret stops blinking, some
// seconds after the last input, until the next input or a pulse that starts. Without a GPU each
// frame renders the whole window on the CPU: a dot pulsing at the display's rate cost most of a
// core, and even stepping it cost about 5 % of one while the window stayed in front.
//
//   VaroStatusDot { ... Pulse { id: pulse; running: root.pulsing } opacity: 1 - 0.62 * pulse.level
//   }
#pragma once

#include <chrono>
#include <set>

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "client/kit/recent_input.h"
#include "client/kit/scheduler.h"

class QGuiApplication;

namespace client::kit {

class Pulse;

// The one phase the pulses share: it steps while a pulse runs, a window is active and a person
// used it lately (a key, a click, the pointer moved or the wheel turned over a window, the
// window activated) or a pulse started lately.
class PulseClock {
public:
  // A cycle of 2.8 s in four steps: rest, half, deepest, half.
  static constexpr std::chrono::milliseconds kStep{700};
  static constexpr int kStepsPerCycle = 4;
  // How long the pulses step after the last input or a pulse's start.
  static constexpr std::chrono::milliseconds kStepFor{10'000};

  PulseClock();
  ~PulseClock();
  // The application's, following its state once there is a QGuiApplication.
  static PulseClock& shared();

  // 0 at rest, 1 at the deepest point of the cycle.
  [[nodiscard]] double level() const;
  [[nodiscard]] bool stepping() const { return armedOn_ != nullptr; }
  void setActive(bool active);
  [[nodiscard]] bool active() const { return active_; }
  // Tests shorten it.
  [[nodiscard]] std::chrono::milliseconds stepFor() const { return recent_.span(); }
  void setStepFor(std::chrono::milliseconds stepFor) { recent_.setSpan(stepFor); }

  void join(Pulse* pulse);
  void leave(Pulse* pulse);

private:
  void follow(bool fresh);
  void sync();
  void step();
  void tell();

  std::set<Pulse*> pulses_;
  bool active_ = false;
  RecentInput recent_;
  int phase_ = 0;
  Scheduler* armedOn_ = nullptr;
  Scheduler::Handle next_ = 0;
};

class Pulse : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  // 0 at rest (and whenever the pulse does not run), 1 at the deepest point of the cycle.
  Q_PROPERTY(double level READ level NOTIFY levelChanged)

public:
  explicit Pulse(QObject* parent = nullptr) : QObject(parent) {}
  ~Pulse() override;

  [[nodiscard]] bool running() const { return running_; }
  void setRunning(bool running);
  [[nodiscard]] double level() const;

signals:
  void runningChanged();
  void levelChanged();

private:
  friend class PulseClock;
  bool running_ = false;
};

} // namespace client::kit
