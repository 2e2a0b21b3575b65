#include "client/kit/pulse.h"

#include <array>

#include <QGuiApplication>

namespace client::kit {

namespace {

// An eased cycle (the pulse's old InOutQuad, down and back up), sampled at the steps.
constexpr std::array<double, PulseClock::kStepsPerCycle> kLevels{0.0, 0.5, 1.0, 0.5};

} // namespace

PulseClock::PulseClock() : recent_(kStepFor, RecentInput::Pointer::Moves, [this] { sync(); }) {
  follow(false);
}

PulseClock::~PulseClock() {
  if (armedOn_ != nullptr) {
    armedOn_->cancel(next_);
  }
}

PulseClock& PulseClock::shared() {
  static PulseClock* clock = [] {
    auto* made = new PulseClock;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      made->setActive(QGuiApplication::applicationState() == Qt::ApplicationActive);
      QObject::connect(
          app, &QGuiApplication::applicationStateChanged, app,
          [made](Qt::ApplicationState state) { made->setActive(state == Qt::ApplicationActive); });
      made->recent_.watch(*app);
    }
    return made;
  }();
  return *clock;
}

double PulseClock::level() const {
  return kLevels[static_cast<std::size_t>(phase_)];
}

void PulseClock::setActive(bool active) {
  if (active_ == active) {
    return;
  }
  active_ = active;
  // Coming back to the window is where a person looks for what runs.
  follow(active);
  sync();
}

void PulseClock::join(Pulse* pulse) {
  pulses_.insert(pulse);
  // Something newly runs: it shows moving.
  follow(true);
  sync();
}

void PulseClock::leave(Pulse* pulse) {
  pulses_.erase(pulse);
  follow(false);
  sync();
}

// Input counts only while a pulse could step, so that the pointer's moves arm no timer while
// nothing pulses or nobody sees the window.
void PulseClock::follow(bool fresh) {
  const bool heeded = active_ && !pulses_.empty();
  recent_.setEnabled(heeded);
  if (heeded && fresh) {
    recent_.input();
  }
}

// Steps while a pulse runs in an active window a person used lately; otherwise rests at the
// cycle's start, so that a dot left still shows in full.
void PulseClock::sync() {
  const bool wanted = active_ && !pulses_.empty() && recent_.recent();
  if (wanted && armedOn_ == nullptr) {
    armedOn_ = &scheduler();
    next_ = armedOn_->schedule(kStep, [this] { step(); });
  } else if (!wanted) {
    if (armedOn_ != nullptr) {
      armedOn_->cancel(next_);
      armedOn_ = nullptr;
    }
    if (phase_ != 0) {
      phase_ = 0;
      tell();
    }
  }
}

void PulseClock::step() {
  armedOn_ = &scheduler();
  next_ = armedOn_->schedule(kStep, [this] { step(); });
  phase_ = (phase_ + 1) % kStepsPerCycle;
  tell();
}

void PulseClock::tell() {
  // A pulse may stop from its own notification: notify a copy.
  const std::set<Pulse*> pulses = pulses_;
  for (Pulse* pulse : pulses) {
    if (pulses_.contains(pulse)) {
      emit pulse->levelChanged();
    }
  }
}

Pulse::~Pulse() {
  if (running_) {
    PulseClock::shared().leave(this);
  }
}

void Pulse::setRunning(bool running) {
  if (running_ == running) {
    return;
  }
  running_ = running;
  if (running) {
    PulseClock::shared().join(this);
  } else {
    PulseClock::shared().leave(this);
  }
  emit runningChanged();
  emit levelChanged();
}

double Pulse::level() const {
  return running_ ? PulseClock::shared().level() : 0.0;
}

} // namespace client::kit
