#pragma once
// A bounded pool of SQLite connections for callers on blocking threads. At most
// `max_connections` are open; a caller that finds none free waits, first come first served, up
// to `acquire_timeout`. Idle connections close after `idle_timeout`, every connection is
// replaced after `max_lifetime`, and a connection is checked before it is handed out.
//
//   Pool pool(open_connection, PoolOptions{});
//   auto lease = pool.acquire();        // std::expected<Pool::Lease, sqlite::Error>
//   if (lease) (*lease)->exec("...");   // returned to the pool when the lease goes

#include "server/db/sqlite.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace server::db {

struct PoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
};

inline constexpr std::string_view kPoolTimedOut =
    "pool timed out while waiting for an open connection";

class Pool {
  struct Entry {
    sqlite::Connection connection;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point last_used;
  };

public:
  using Connector = std::function<sqlite::Result<sqlite::Connection>()>;

  class Lease {
  public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    sqlite::Connection& operator*() { return entry_->connection; }
    sqlite::Connection* operator->() { return &entry_->connection; }

  private:
    friend class Pool;
    Lease(Pool* pool, Entry entry) : pool_(pool), entry_(std::move(entry)) {}
    Pool* pool_;
    std::optional<Entry> entry_;
  };

  Pool(Connector connector, PoolOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Leases must be gone before the pool.
  ~Pool() = default;

  [[nodiscard]] std::expected<Lease, sqlite::Error> acquire();
  // An idle connection fit for use, only when nobody waits for one; never opens one.
  [[nodiscard]] std::optional<Lease> try_acquire_idle();

  // Connections open now, leased or idle.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t idle_count() const;
  // Callers queued for a connection.
  [[nodiscard]] std::size_t waiting_count() const;
  [[nodiscard]] const PoolOptions& options() const { return options_; }

private:
  struct Waiter {
    std::condition_variable ready;
    std::optional<Entry> handed; // a released connection passed straight to this waiter
    bool may_open = false;       // a slot freed by a closed connection, passed to this waiter
  };

  void release(Entry entry);
  // Opens a connection in a slot already counted in open_.
  [[nodiscard]] std::expected<Entry, sqlite::Error> open_in_slot();
  // Gives up a counted slot: to the first waiter, or back to the free count.
  void pass_slot_locked();
  [[nodiscard]] bool expired(const Entry& entry, std::chrono::steady_clock::time_point now) const;
  // Whether a connection back from its user may serve the next one: idle, writable and within its
  // life.
  [[nodiscard]] bool reusable(const Entry& entry, std::chrono::steady_clock::time_point now) const;
  // Moves expired idle connections into `out`, to be closed outside the lock.
  void take_expired_locked(std::chrono::steady_clock::time_point now, std::vector<Entry>& out);

  Connector connector_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::deque<Entry> idle_; // most recently used at the back
  std::list<Waiter*> waiters_;
  std::size_t open_ = 0; // connections open or being opened, leased or idle
};

} // namespace server::db
