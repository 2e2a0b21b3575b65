#include "client/kit/pulse.h"

#include <array>

#include <QGuiApplication>

namespace client::kit {

namespace {

// An eased cycle (the pulse's old InOutQuad, down and back up), sampled at the steps.
constexpr std::array<double, PulseClock::kStepsPerCycle> kLevels{0.0, 0.5, 1.0, 0.5};

} // namespace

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
  sync();
}

void PulseClock::join(Pulse* pulse) {
  pulses_.insert(pulse);
  sync();
}

void PulseClock::leave(Pulse* pulse) {
  pulses_.erase(pulse);
  sync();
}

// Steps while a pulse runs in an active window; otherwise rests at the cycle's start, so that a
// dot left still shows in full.
void PulseClock::sync() {
  const bool wanted = active_ && !pulses_.empty();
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
