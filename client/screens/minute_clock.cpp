#include "client/screens/minute_clock.h"

#include <QDateTime>

#include "client/screens/phone_screens.h"

namespace client::screens {

MinuteClock::MinuteClock(QObject* parent) : MinuteClock(Options{}, parent) {}

MinuteClock::MinuteClock(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  timer_.setSingleShot(true);
  // A few seconds past the minute is soon enough for an age, and lets the system batch the wake.
  timer_.setTimerType(Qt::CoarseTimer);
  QObject::connect(&timer_, &QTimer::timeout, this, &MinuteClock::step);
  step();
}

void MinuteClock::step() {
  using namespace std::chrono;
  const auto since = duration_cast<milliseconds>(options_.now().time_since_epoch());
  const qint64 period = options_.minute.count();
  const qint64 next = since.count() / period;
  // Just past the start of the next minute, so the step that follows reads the new one.
  timer_.start(milliseconds(period - since.count() % period + 1));
  if (next != minute_) {
    minute_ = next;
    emit minuteChanged();
  }
}

QString MinuteClock::tileSubtitle(const QString& head, double updatedSecs, qint64) const {
  std::optional<QDateTime> updated;
  if (updatedSecs >= 0) {
    updated = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(updatedSecs), Qt::UTC);
  }
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.now().time_since_epoch())
          .count();
  return joinTileSubtitle(head,
                          phoneTimeAgo(updated, QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC)));
}

} // namespace client::screens
