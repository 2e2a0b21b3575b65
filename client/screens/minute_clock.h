// The one clock the session lists' ages read. Its `minute` steps as the wall clock's minute
// does, from one timer for the whole app that sleeps until the next minute begins: the ages of
// every row tick with it, without a timer per row, and two devices on one clock show the same.
//
//   MinuteClock clock;
//   QObject::connect(&clock, &MinuteClock::minuteChanged, rows, [&] { rows.refreshAges(); });
#pragma once

#include <chrono>
#include <functional>

#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace client::screens {

class MinuteClock : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screens' context")
  // Whole minutes since the epoch; a binding that reads it follows the ages.
  Q_PROPERTY(qint64 minute READ minute NOTIFY minuteChanged)

public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    Clock now = [] { return std::chrono::system_clock::now(); };
    // How long a "minute" is: tests step it in milliseconds.
    std::chrono::milliseconds minute{std::chrono::minutes(1)};
  };

  explicit MinuteClock(QObject* parent = nullptr);
  MinuteClock(Options options, QObject* parent = nullptr);

  [[nodiscard]] qint64 minute() const { return minute_; }
  [[nodiscard]] std::chrono::system_clock::time_point now() const { return options_.now(); }
  // Reads the clock and sleeps until its next minute; what the timer runs.
  void step();

  // The phone row's subtitle: `head` (agent and worktree, " · " between) and the age of a row
  // updated at `updatedSecs` seconds since the epoch (negative: none). `minute` is this clock's:
  // a binding that passes it follows the age.
  Q_INVOKABLE QString tileSubtitle(const QString& head, double updatedSecs, qint64 minute) const;

signals:
  void minuteChanged();

private:
  Options options_;
  QTimer timer_;
  qint64 minute_ = 0;
};

} // namespace client::screens
