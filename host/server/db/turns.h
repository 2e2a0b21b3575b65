#pragma once
// Turns to read and write the store's file within this process, handed out in arrival order:
// readers side by side, a writer alone. SQLite itself gives a caller that finds the file locked
// no place in a queue, only sleep-and-retry until the busy timeout, so a steady stream of
// statements on other connections can keep one caller out until it fails with "database is
// locked". Waiting here instead, woken as soon as the turn is free, leaves SQLite's busy timeout
// to cover other processes only.
//
//   auto turn = turns.read(deadline);   // std::optional<Turns::Turn>; none at the deadline
//   if (!turn) return timed out;
//   ... run the query; the turn ends with `turn` ...

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

namespace server::db {

class Turns {
  struct Waiter {
    bool writes;
  };

public:
  class Turn {
  public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

  private:
    friend class Turns;
    Turn(Turns* turns, bool writes) : turns_(turns), writes_(writes) {}
    Turns* turns_;
    bool writes_;
  };

  using Deadline = std::chrono::steady_clock::time_point;

  Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;
  // Turns must be gone before this.
  ~Turns() = default;

  // None when the deadline passes first.
  [[nodiscard]] std::optional<Turn> read(Deadline deadline) { return take(false, deadline); }
  [[nodiscard]] std::optional<Turn> write(Deadline deadline) { return take(true, deadline); }
  // A reader's turn only if it can start at once: nobody queued, no writer.
  [[nodiscard]] std::optional<Turn> try_read();

  // Callers queued for a turn.
  [[nodiscard]] std::size_t waiting_count() const;

private:
  [[nodiscard]] std::optional<Turn> take(bool writes, Deadline deadline);
  void end(bool writes);
  // Whether the first in the queue may start now.
  [[nodiscard]] bool front_may_start_locked() const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Waiter> queue_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

} // namespace server::db
