#pragma once
// The store handle the server shares: sessions, messages, projects, terminal presets, option and
// command caches and user option defaults in one SQLite file. A query is written once, as a
// method of SyncDb, and awaited through run(), which calls it on the runtime's blocking pool;
// copies of a Db share one pool.
//
//   auto db = co_await server::db::Db::open(home / "varo.db");
//   if (!db) co_return std::unexpected(db.error());
//   auto rows = co_await db->run([](server::db::SyncDb& s) { return s.list_sessions({}); });
//   // DbResult<std::vector<SessionRow>>

#include "rt/runtime.h"
#include "server/db/sync_db.h"

#include <concepts>
#include <filesystem>
#include <memory>
#include <type_traits>
#include <utility>

namespace server::db {

class Db {
public:
  // Opens or creates the database at `path` on the blocking pool; see SyncDb::open.
  [[nodiscard]] static rt::Task<DbResult<Db>> open(std::filesystem::path path,
                                                   DbOptions options = {});
  // Wraps an open core, for callers that opened it synchronously.
  explicit Db(std::shared_ptr<SyncDb> core) : core_(std::move(core)) {}

  // Runs `fn(SyncDb&)` on the blocking pool of the awaiting task's runtime and gives back what it
  // returns. The job owns `fn` and a share of the core, so a caller that stops waiting leaves
  // nothing dangling behind. Not a coroutine on purpose: g++ 12 destroys a temporary argument of
  // a coroutine twice when the call sits in a co_await. That is not enough for a capturing
  // lambda written inside the co_await expression, whose captures g++ 12 can still free twice:
  // name the closure first (`auto read = [id](SyncDb& s) {...}; co_await
  // db.run(std::move(read));`).
  template <std::invocable<SyncDb&> Fn>
  [[nodiscard]] rt::Task<std::invoke_result_t<Fn&, SyncDb&>> run(Fn fn) const {
    return rt::spawn_blocking([core = core_, fn = std::move(fn)]() mutable { return fn(*core); });
  }

  // Like run(), for a lookup of a few small rows: it runs on the awaiting task's own thread when
  // the store lets it start without waiting (SyncDb::read_without_waiting), else on the blocking
  // pool. The pool's two thread hand-offs cost several times what such a read does. `fn` may be
  // called twice, so it must only read. Called eagerly: the read is done before the co_await.
  template <std::invocable<SyncDb&> Fn>
  [[nodiscard]] rt::Task<std::invoke_result_t<Fn&, SyncDb&>> read(Fn fn) const {
    if (auto now = core_->read_without_waiting(fn))
      return ready(std::move(*now));
    return run(std::move(fn));
  }

private:
  template <class T> static rt::Task<T> ready(T value) { co_return value; }

  std::shared_ptr<SyncDb> core_;
};

} // namespace server::db
