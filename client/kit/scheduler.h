// Every delay of the kit (tooltip and reveal delays, scrollbar fades, debounces) goes through one
// scheduler, so tests replace wall-clock time with virtual time:
//
//   VirtualScheduler clock;
//   ScopedScheduler use(clock);
//   ... a tooltip's pointer enters ...
//   clock.advance(std::chrono::milliseconds(500));  // the tooltip shows
//
// QML uses it through `KitTimer`, a timer with the properties of QtQuick's Timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace client::kit {

class Scheduler {
public:
  using Handle = std::uint64_t;
  virtual ~Scheduler() = default;
  // Runs `fn` once, `delay` from now, on this thread; the handle cancels it.
  virtual Handle schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel(Handle h) = 0;
};

// The scheduler in use (the Qt event loop's timers unless a test installed another).
Scheduler& scheduler();

// Installs `s` for its lifetime, then restores the previous one.
class ScopedScheduler {
public:
  explicit ScopedScheduler(Scheduler& s);
  ~ScopedScheduler();
  ScopedScheduler(const ScopedScheduler&) = delete;
  ScopedScheduler& operator=(const ScopedScheduler&) = delete;

private:
  Scheduler* previous_;
};

// Time that moves only when told; due callbacks run in order of their due time, then of
// scheduling.
class VirtualScheduler final : public Scheduler {
public:
  Handle schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel(Handle h) override;
  void advance(std::chrono::milliseconds by);
  std::chrono::milliseconds now() const { return now_; }
  std::size_t pending() const { return due_.size(); }

private:
  struct Key {
    std::chrono::milliseconds at;
    Handle id;
    auto operator<=>(const Key&) const = default;
  };
  std::chrono::milliseconds now_{0};
  Handle next_ = 1;
  std::map<Key, std::function<void()>> due_;
};

// A QML timer over the scheduler in use: `interval`, `running`, `repeat`, `triggered()`,
// `start()`, `stop()` and `restart()` as QtQuick's Timer has them.
class KitTimer : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  Q_PROPERTY(bool repeat READ repeat WRITE setRepeat NOTIFY repeatChanged)

public:
  explicit KitTimer(QObject* parent = nullptr) : QObject(parent) {}
  ~KitTimer() override;

  int interval() const { return interval_; }
  void setInterval(int ms);
  bool running() const { return running_; }
  void setRunning(bool on);
  bool repeat() const { return repeat_; }
  void setRepeat(bool on);

  Q_INVOKABLE void start() { setRunning(true); }
  Q_INVOKABLE void stop() { setRunning(false); }
  Q_INVOKABLE void restart();

signals:
  void triggered();
  void intervalChanged();
  void runningChanged();
  void repeatChanged();

private:
  void arm();
  void disarm();
  void fire();

  int interval_ = 1000;
  bool running_ = false;
  bool repeat_ = false;
  Scheduler::Handle pending_ = 0;
  Scheduler* armed_on_ = nullptr;
};

} // namespace client::kit
