// Store throughput next to raw SQLite in the same run.
//
//   insert_message: one message per call, as the server stores prompts and replies (the insert
//   and the session's updated_at bump in one transaction, the bump in a savepoint), through the
//   synchronous core and through the awaitable handle, next to the bare C API running the same
//   statements on the same pragmas.
//   get_session of one small row from a task on the runtime: awaited through the blocking pool
//   (two thread hand-offs) next to the same call made inline on the task's own thread.
//   list_sessions over 10,000 sessions and get_messages of a 10,000-message session, next to
//   the same queries through the C API copying every column into strings.
//
// Every benchmark alternates the store and the raw side call by call, so that load from other
// work on the machine (and a disk whose sync time drifts) weighs on both alike. The counters
// give each side's mean wall time per call (raw, store) and their ratio (store_over_raw).
//
// The database lives in VARO_BENCH_DIR when set (try /dev/shm to take the disk's sync time out
// and see the CPU overhead alone), else in a fresh temporary folder.

#include "rt/runtime.h"
#include "server/db/db.h"
#include "util/time.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using server::db::SyncDb;

constexpr int kRows = 10'000;
constexpr const char* kParts = R"([{"type":"text","text":"Here is the change you asked for."}])";

fs::path bench_root() {
  static fs::path root = [] {
    const char* base = std::getenv("VARO_BENCH_DIR");
    std::string tmpl =
        ((base != nullptr ? fs::path(base) : fs::temp_directory_path()) / "varo-bench-XXXXXX")
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::abort();
    }
    return fs::path(tmpl);
  }();
  return root;
}

fs::path fresh_db(const std::string& name) {
  fs::path path = bench_root() / name;
  fs::remove(path);
  fs::remove(path.string() + "-journal");
  return path;
}

std::shared_ptr<SyncDb> open_store(const fs::path& path) {
  auto db = SyncDb::open(path);
  if (!db) {
    fmt::print(stderr, "open failed: {}\n", db.error().to_string());
    std::abort();
  }
  return *db;
}

void must(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fmt::print(stderr, "{}: {}\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

// The same statements and transaction the store runs, prepared once, with the store's pragmas.
class RawInserter {
public:
  explicit RawInserter(const fs::path& path) {
    must(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
         db_, "open");
    sqlite3_busy_timeout(db_, 5000);
    must(sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), db_, "pragma");
    must(sqlite3_prepare_v2(db_,
                            "INSERT INTO messages (id, session_id, role, parts_json, created_at) "
                            "VALUES (?, ?, ?, ?, ?)",
                            -1, &insert_, nullptr),
         db_, "prepare");
    must(sqlite3_prepare_v2(db_, "UPDATE sessions SET updated_at = ? WHERE id = ?", -1, &bump_,
                            nullptr),
         db_, "prepare");
  }
  RawInserter(const RawInserter&) = delete;
  RawInserter& operator=(const RawInserter&) = delete;
  ~RawInserter() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(bump_);
    sqlite3_close(db_);
  }

  // Times are taken as the store takes them: SQLite skips an update that writes the value a
  // row already holds, so a constant time would make the baseline commit only half as often.
  void insert(const std::string& id) {
    std::string created_at = util::format_utc_millis(std::chrono::system_clock::now());
    sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 2, "s", 1, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 3, 2);
    sqlite3_bind_text(insert_, 4, kParts, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 5, created_at.data(), static_cast<int>(created_at.size()),
                      SQLITE_TRANSIENT);
    must(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_, "begin");
    must(sqlite3_step(insert_), db_, "insert");
    sqlite3_reset(insert_);
    must(sqlite3_exec(db_, "SAVEPOINT bump", nullptr, nullptr, nullptr), db_, "savepoint");
    std::string now = util::format_utc_millis(std::chrono::system_clock::now());
    sqlite3_bind_text(bump_, 1, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(bump_, 2, "s", 1, SQLITE_STATIC);
    must(sqlite3_step(bump_), db_, "bump");
    sqlite3_reset(bump_);
    must(sqlite3_exec(db_, "RELEASE bump", nullptr, nullptr, nullptr), db_, "release");
    must(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
  }

private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* bump_ = nullptr;
};

// Wall time of each side, alternating which goes first: on a journaling file system the
// second sync of a pair can also pay for the first one's metadata.
class Pairs {
public:
  using Clock = std::chrono::steady_clock;

  template <class Raw, class Store> void run(Raw&& raw, Store&& store) {
    bool raw_first = n_++ % 2 == 0;
    if (raw_first) {
      raw_ += timed(raw);
    }
    store_ += timed(store);
    if (!raw_first) {
      raw_ += timed(raw);
    }
  }

  void add_raw(Clock::duration d) { raw_ += d; }
  void add_store(Clock::duration d) { store_ += d; }
  void count() { ++n_; }

  // Means per call in `unit` (1 = seconds, 1e3 = ms, 1e6 = us).
  void report(benchmark::State& state, double unit) const {
    if (n_ == 0) {
      return;
    }
    auto mean = [&](Clock::duration d) {
      return std::chrono::duration<double>(d).count() * unit / static_cast<double>(n_);
    };
    state.counters["raw"] = mean(raw_);
    state.counters["store"] = mean(store_);
    state.counters["store_over_raw"] = mean(store_) / mean(raw_);
    state.counters["store_calls_per_s"] =
        static_cast<double>(n_) / std::chrono::duration<double>(store_).count();
  }

  template <class F> static Clock::duration timed(F&& f) {
    auto t0 = Clock::now();
    f();
    return Clock::now() - t0;
  }

private:
  Clock::duration raw_{};
  Clock::duration store_{};
  std::int64_t n_ = 0;
};

void BM_InsertMessage(benchmark::State& state) {
  auto raw_path = fresh_db("insert-raw.db");
  open_store(raw_path)->create_session("s", "demo", "/ws", "/ws", "[]").value();
  RawInserter raw(raw_path);
  auto store = open_store(fresh_db("insert-store.db"));
  store->create_session("s", "demo", "/ws", "/ws", "[]").value();
  Pairs pairs;
  std::int64_t n = 0;
  for (auto _ : state) {
    std::string id = fmt::format("m{}", n++);
    pairs.run([&] { raw.insert(id); },
              [&] {
                if (!store->insert_message(id, "s", 2, kParts)) {
                  state.SkipWithError("store insert failed");
                }
              });
  }
  pairs.report(state, 1e6);
}

// The measuring loop runs as a task on the runtime, so each store call is one await that hops
// to the blocking pool and back, as a server task's await does.
rt::Task<void> insert_async_loop(benchmark::State& state, server::db::Db db, RawInserter& raw,
                                 Pairs& pairs) {
  std::int64_t n = 0;
  for (auto _ : state) {
    std::string id = fmt::format("m{}", n);
    bool raw_first = n++ % 2 == 0;
    if (raw_first) {
      pairs.add_raw(Pairs::timed([&] { raw.insert(id); }));
    }
    auto t0 = Pairs::Clock::now();
    auto insert = [id](SyncDb& s) { return s.insert_message(id, "s", 2, kParts); };
    auto row = co_await db.run(std::move(insert));
    pairs.add_store(Pairs::Clock::now() - t0);
    if (!row) {
      state.SkipWithError(row.error().to_string().c_str());
      break;
    }
    if (!raw_first) {
      pairs.add_raw(Pairs::timed([&] { raw.insert(id); }));
    }
    pairs.count();
  }
}

void BM_InsertMessageAsync(benchmark::State& state) {
  rt::Runtime runtime;
  auto raw_path = fresh_db("async-raw.db");
  open_store(raw_path)->create_session("s", "demo", "/ws", "/ws", "[]").value();
  RawInserter raw(raw_path);
  auto store = open_store(fresh_db("async-store.db"));
  store->create_session("s", "demo", "/ws", "/ws", "[]").value();
  server::db::Db db(store);
  Pairs pairs;
  runtime.block_on(insert_async_loop(state, db, raw, pairs));
  pairs.report(state, 1e6);
}

// One small row read from a task on the runtime, alternately through the blocking pool and inline
// on the task's thread: what the two hand-offs cost against the read itself.
rt::Task<void> lookup_loop(benchmark::State& state, server::db::Db db, SyncDb& store,
                           Pairs& pairs) {
  std::int64_t n = 0;
  for (auto _ : state) {
    bool inline_first = n++ % 2 == 0;
    auto inline_read = [&] {
      if (!store.get_session("s")) {
        state.SkipWithError("inline read failed");
      }
    };
    if (inline_first) {
      pairs.add_raw(Pairs::timed(inline_read));
    }
    auto t0 = Pairs::Clock::now();
    auto read = [](SyncDb& s) { return s.get_session("s"); };
    auto row = co_await db.run(std::move(read));
    pairs.add_store(Pairs::Clock::now() - t0);
    if (!row || !*row) {
      state.SkipWithError("pooled read failed");
      break;
    }
    if (!inline_first) {
      pairs.add_raw(Pairs::timed(inline_read));
    }
    pairs.count();
  }
}

// Counters: raw = inline on the task's thread, store = awaited through the blocking pool.
void BM_GetSessionPoolVsInline(benchmark::State& state) {
  rt::Runtime runtime;
  auto store = open_store(fresh_db("lookup.db"));
  store->create_session("s", "demo", "/ws", "/ws", "[]").value();
  server::db::Db db(store);
  Pairs pairs;
  runtime.block_on(lookup_loop(state, db, *store, pairs));
  pairs.report(state, 1e6);
}

// A file with 10,000 sessions and one session of 10,000 messages, written in one transaction.
fs::path filled_db() {
  static fs::path path = [] {
    fs::path p = fresh_db("filled.db");
    open_store(p);
    sqlite3* db = nullptr;
    must(sqlite3_open(p.c_str(), &db), db, "open");
    must(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* session = nullptr;
    sqlite3_stmt* message = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO sessions (id, agent_id, workspace_path, cwd, title, "
                       "config_options_json, created_at, updated_at, kind) VALUES (?, ?, "
                       "'/Users/dev/projects/app', '/Users/dev/projects/app', ?, "
                       "'[{\"id\":\"model\",\"value\":\"fast\"}]', ?, ?, 1)",
                       -1, &session, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (id, session_id, role, parts_json, created_at) "
                       "VALUES (?, 'big', ?, ?, ?)",
                       -1, &message, nullptr);
    for (int i = 0; i < kRows; ++i) {
      std::string id = i == 0 ? "big" : fmt::format("session-{:05}", i);
      std::string title = fmt::format("Refactor module {}", i);
      std::string at =
          fmt::format("2025-01-01T00:{:02}:{:02}.{:03}Z", i / 6000 % 60, i / 100 % 60, i % 1000);
      sqlite3_bind_text(session, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(session, 2, i % 3 == 0 ? "claude" : "demo", -1, SQLITE_STATIC);
      sqlite3_bind_text(session, 3, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(session, 4, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(session, 5, at.c_str(), -1, SQLITE_TRANSIENT);
      must(sqlite3_step(session), db, "session");
      sqlite3_reset(session);
    }
    for (int i = 0; i < kRows; ++i) {
      std::string id = fmt::format("message-{:05}", i);
      sqlite3_bind_text(message, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(message, 2, i % 2 + 1);
      sqlite3_bind_text(message, 3, kParts, -1, SQLITE_STATIC);
      sqlite3_bind_text(message, 4, "2025-01-01T00:00:00.000Z", -1, SQLITE_STATIC);
      must(sqlite3_step(message), db, "message");
      sqlite3_reset(message);
    }
    sqlite3_finalize(session);
    sqlite3_finalize(message);
    must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    return p;
  }();
  return path;
}

// The same query through the C API, copying each row's columns into strings as the store does.
class RawReader {
public:
  RawReader(const fs::path& path, const char* sql) {
    must(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
         db_, "open");
    must(sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr), db_, "prepare");
  }
  RawReader(const RawReader&) = delete;
  RawReader& operator=(const RawReader&) = delete;
  ~RawReader() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }

  std::size_t read(const char* bind) {
    if (bind != nullptr) {
      sqlite3_bind_text(stmt_, 1, bind, -1, SQLITE_STATIC);
    }
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      std::vector<std::string> row;
      int n = sqlite3_column_count(stmt_);
      row.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        row.emplace_back(text != nullptr ? text : "");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(stmt_);
    benchmark::DoNotOptimize(rows.data());
    return rows.size();
  }

private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

template <class StoreRead>
void paired_read(benchmark::State& state, const char* sql, const char* bind, StoreRead store_read) {
  RawReader raw(filled_db(), sql);
  auto store = open_store(filled_db());
  Pairs pairs;
  for (auto _ : state) {
    std::size_t raw_rows = 0;
    std::size_t store_rows = 0;
    pairs.run([&] { raw_rows = raw.read(bind); }, [&] { store_rows = store_read(*store); });
    if (raw_rows != kRows || store_rows != kRows) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
  pairs.report(state, 1e3);
}

void BM_ListSessions10k(benchmark::State& state) {
  paired_read(state,
              "SELECT id, agent_id, workspace_path, cwd, title, config_options_json, created_at, "
              "updated_at, kind, command, exit_reason FROM sessions ORDER BY updated_at DESC",
              nullptr, [](SyncDb& db) {
                auto rows = db.list_sessions(std::nullopt);
                benchmark::DoNotOptimize(rows);
                return rows ? rows->size() : 0;
              });
}

void BM_GetMessages10k(benchmark::State& state) {
  paired_read(state,
              "SELECT id, session_id, role, parts_json, created_at FROM messages WHERE "
              "session_id = ? ORDER BY rowid ASC",
              "big", [](SyncDb& db) {
                auto rows = db.get_messages("big");
                benchmark::DoNotOptimize(rows);
                return rows ? rows->size() : 0;
              });
}

BENCHMARK(BM_InsertMessage)->Unit(benchmark::kMicrosecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_InsertMessageAsync)->Unit(benchmark::kMicrosecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_GetSessionPoolVsInline)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ListSessions10k)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GetMessages10k)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  benchmark::Shutdown();
  return 0;
}
