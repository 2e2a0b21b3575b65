/*
 * Runs delayed callbacks either on Qt timers or on a clock that moves only by hand, and builds a
 * restartable timer on top of them. `scheduler()` reads one shared pointer that `ScopedScheduler`
 * swaps and puts back, so nested scopes must end in reverse order. `KitTimer` remembers the
 * scheduler it armed on, because its handle means nothing to another one; that scheduler must
 * outlive the pending wait.
 */
#include "client/kit/scheduler.h"

#include <unordered_map>

#include <QPointer>
#include <QTimer>

namespace client::kit {

namespace {

class QtScheduler final : public Scheduler {
public:
  Handle schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
    const Handle id = next_++;
    auto* timer = new QTimer(&owner_);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, &owner_, [this, id, fn = std::move(fn)] {
      // The entry goes before `fn` runs, so `fn` finds its own handle already spent and can freely
      // schedule again.
      cancel(id);
      fn();
    });
    timers_[id] = timer;
    timer->start(delay);
    return id;
  }
  void cancel(Handle h) override {
    if (auto it = timers_.find(h); it != timers_.end()) {
      it->second->stop();
      // `cancel` also runs inside this timer's own timeout signal, where deleting the timer at
      // once would destroy the sender and the running lambda.
      it->second->deleteLater();
      timers_.erase(it);
    }
  }

private:
  QObject owner_;
  Handle next_ = 1;
  std::unordered_map<Handle, QTimer*> timers_;
};

Scheduler*& current() {
  static QtScheduler real;
  static Scheduler* in_use = &real;
  return in_use;
}

} // namespace

Scheduler& scheduler() {
  return *current();
}

ScopedScheduler::ScopedScheduler(Scheduler& s) : previous_(current()) {
  current() = &s;
}
ScopedScheduler::~ScopedScheduler() {
  current() = previous_;
}

Scheduler::Handle VirtualScheduler::schedule(std::chrono::milliseconds delay,
                                             std::function<void()> fn) {
  const Handle id = next_++;
  due_.emplace(Key{now_ + delay, id}, std::move(fn));
  return id;
}

void VirtualScheduler::cancel(Handle h) {
  std::erase_if(due_, [h](const auto& entry) { return entry.first.id == h; });
}

void VirtualScheduler::advance(std::chrono::milliseconds by) {
  const auto until = now_ + by;
  // A callback may schedule or cancel others: take one due entry at a time.
  while (!due_.empty() && due_.begin()->first.at <= until) {
    auto node = due_.extract(due_.begin());
    // The clock stops at each due time, so delays set inside a callback count from there: in
    // `advance(100)`, a callback due at 30 that schedules 50 more sees it run at 80, within the
    // same call.
    now_ = node.key().at;
    node.mapped()();
  }
  now_ = until;
}

KitTimer::~KitTimer() {
  disarm();
}

void KitTimer::setInterval(int ms) {
  if (ms == interval_) {
    return;
  }
  interval_ = ms;
  emit intervalChanged();
  if (running_) {
    // A new interval starts the whole wait again; time already waited is not credited.
    disarm();
    arm();
  }
}

void KitTimer::setRunning(bool on) {
  if (on == running_) {
    return;
  }
  running_ = on;
  if (on) {
    arm();
  } else {
    disarm();
  }
  emit runningChanged();
}

void KitTimer::setRepeat(bool on) {
  if (on != repeat_) {
    repeat_ = on;
    emit repeatChanged();
  }
}

void KitTimer::restart() {
  disarm();
  if (running_) {
    arm();
  } else {
    setRunning(true);
  }
}

void KitTimer::arm() {
  armed_on_ = &scheduler();
  QPointer<KitTimer> self(this);
  pending_ = armed_on_->schedule(std::chrono::milliseconds(interval_), [self] {
    if (self) {
      self->fire();
    }
  });
}

void KitTimer::disarm() {
  if (pending_ != 0 && armed_on_ != nullptr) {
    armed_on_->cancel(pending_);
  }
  pending_ = 0;
  armed_on_ = nullptr;
}

void KitTimer::fire() {
  pending_ = 0;
  armed_on_ = nullptr;
  if (repeat_) {
    arm();
  } else {
    running_ = false;
    emit runningChanged();
  }
  // Emitted last, once the timer is rearmed or stopped, so a handler that calls `stop()` or
  // `restart()` has the final say.
  emit triggered();
}

} // namespace client::kit
#include "moc_scheduler.cpp"
