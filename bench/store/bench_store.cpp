// Store throughput next to raw SQLite in the same run.
//
//   insert_message: one message per call, as the server stores prompts and replies (the insert
//   and the session's updated_at bump, each committing on its own), through the synchronous core,
//   through the awaitable handle, and with the bare C API on the same pragmas.
//   list_sessions over 10,000 sessions and get_messages of a 10,000-message session.
//
// The database lives in VARO_BENCH_DIR when set (try /dev/shm to take the disk's sync time out
// and see the CPU overhead alone), else in a fresh temporary folder.

#include "rt/runtime.h"
#include "server/store/db.h"
#include "util/time.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// The same two autocommit statements the store runs, prepared once, with the store's pragmas.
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
    must(sqlite3_step(insert_), db_, "insert");
    sqlite3_reset(insert_);
    std::string now = util::format_utc_millis(std::chrono::system_clock::now());
    sqlite3_bind_text(bump_, 1, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(bump_, 2, "s", 1, SQLITE_STATIC);
    must(sqlite3_step(bump_), db_, "bump");
    sqlite3_reset(bump_);
  }

private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* bump_ = nullptr;
};

void BM_InsertMessage_RawSqlite(benchmark::State& state) {
  auto path = fresh_db("raw.db");
  open_store(path)->create_session("s", "demo", "/ws", "/ws", "[]").value();
  RawInserter raw(path);
  std::int64_t n = 0;
  for (auto _ : state) {
    raw.insert(fmt::format("m{}", n++));
  }
  state.SetItemsProcessed(state.iterations());
}

// Raw and store inserts alternate, each on its own file, so that a disk whose sync time drifts
// (other work on the machine) weighs on both alike; the counters give each side's mean.
void BM_InsertMessage_Paired(benchmark::State& state) {
  auto raw_path = fresh_db("paired-raw.db");
  open_store(raw_path)->create_session("s", "demo", "/ws", "/ws", "[]").value();
  RawInserter raw(raw_path);
  auto store = open_store(fresh_db("paired-store.db"));
  store->create_session("s", "demo", "/ws", "/ws", "[]").value();
  using Clock = std::chrono::steady_clock;
  Clock::duration raw_time{};
  Clock::duration store_time{};
  std::int64_t n = 0;
  for (auto _ : state) {
    std::string id = fmt::format("m{}", n);
    // Who goes first alternates: on a journaling file system the second sync of a pair can
    // also pay for the first one's metadata.
    bool raw_first = n++ % 2 == 0;
    auto time_raw = [&] {
      auto t0 = Clock::now();
      raw.insert(id);
      raw_time += Clock::now() - t0;
    };
    if (raw_first) {
      time_raw();
    }
    auto t0 = Clock::now();
    if (!store->insert_message(id, "s", 2, kParts)) {
      state.SkipWithError("store insert failed");
      break;
    }
    store_time += Clock::now() - t0;
    if (!raw_first) {
      time_raw();
    }
  }
  auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(n);
  };
  state.counters["raw_us"] = us(raw_time);
  state.counters["store_us"] = us(store_time);
  state.counters["store_over_raw"] = us(store_time) / us(raw_time);
}

void BM_InsertMessage_Store(benchmark::State& state) {
  auto db = open_store(fresh_db("store.db"));
  db->create_session("s", "demo", "/ws", "/ws", "[]").value();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto row = db->insert_message(fmt::format("m{}", n++), "s", 2, kParts);
    if (!row) {
      state.SkipWithError(row.error().to_string().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The measuring loop itself runs as a task on the runtime, so each call is one await that
// hops to the blocking pool and back, as a server task's await does.
rt::Task<void> insert_loop(benchmark::State& state, server::db::Db db) {
  std::int64_t n = 0;
  for (auto _ : state) {
    auto row = co_await db.insert_message(fmt::format("m{}", n++), "s", 2, kParts);
    if (!row) {
      state.SkipWithError(row.error().to_string().c_str());
      break;
    }
  }
}

void BM_InsertMessage_StoreAsync(benchmark::State& state) {
  rt::Runtime runtime;
  server::db::Db db(open_store(fresh_db("async.db")));
  db.sync().create_session("s", "demo", "/ws", "/ws", "[]").value();
  runtime.block_on(insert_loop(state, db));
  state.SetItemsProcessed(state.iterations());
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

void BM_ListSessions10k_Store(benchmark::State& state) {
  auto db = open_store(filled_db());
  for (auto _ : state) {
    auto rows = db->list_sessions(std::nullopt);
    if (!rows || rows->size() != kRows) {
      state.SkipWithError("wrong row count");
      break;
    }
    benchmark::DoNotOptimize(rows->data());
  }
}

void BM_GetMessages10k_Store(benchmark::State& state) {
  auto db = open_store(filled_db());
  for (auto _ : state) {
    auto rows = db->get_messages("big");
    if (!rows || rows->size() != kRows) {
      state.SkipWithError("wrong row count");
      break;
    }
    benchmark::DoNotOptimize(rows->data());
  }
}

// The same query with the C API, copying each row's columns into strings as the store does.
void raw_read(benchmark::State& state, const char* sql, const char* bind) {
  sqlite3* db = nullptr;
  must(sqlite3_open_v2(filled_db().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                       nullptr),
       db, "open");
  sqlite3_stmt* stmt = nullptr;
  must(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, "prepare");
  for (auto _ : state) {
    if (bind != nullptr) {
      sqlite3_bind_text(stmt, 1, bind, -1, SQLITE_STATIC);
    }
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      int n = sqlite3_column_count(stmt);
      row.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(text != nullptr ? text : "");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(stmt);
    if (rows.size() != kRows) {
      state.SkipWithError("wrong row count");
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void BM_ListSessions10k_RawSqlite(benchmark::State& state) {
  raw_read(state,
           "SELECT id, agent_id, workspace_path, cwd, title, config_options_json, created_at, "
           "updated_at, kind, command, exit_reason FROM sessions ORDER BY updated_at DESC",
           nullptr);
}

void BM_GetMessages10k_RawSqlite(benchmark::State& state) {
  raw_read(state,
           "SELECT id, session_id, role, parts_json, created_at FROM messages WHERE session_id = "
           "? ORDER BY rowid ASC",
           "big");
}

BENCHMARK(BM_InsertMessage_RawSqlite)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_InsertMessage_Store)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_InsertMessage_StoreAsync)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_InsertMessage_Paired)->Unit(benchmark::kMicrosecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_ListSessions10k_RawSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListSessions10k_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetMessages10k_RawSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetMessages10k_Store)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's mean time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_InsertMessage_Store/min_time:2.000/real_time",
         "BM_InsertMessage_RawSqlite/min_time:2.000/real_time"},
        {"BM_InsertMessage_StoreAsync/min_time:2.000/real_time",
         "BM_InsertMessage_RawSqlite/min_time:2.000/real_time"},
        {"BM_ListSessions10k_Store/real_time", "BM_ListSessions10k_RawSqlite/real_time"},
        {"BM_GetMessages10k_Store/real_time", "BM_GetMessages10k_RawSqlite/real_time"},
    };
    fmt::print("\nstore time / raw SQLite time (1.00 = no overhead):\n");
    for (const auto& [store, raw] : pairs) {
      auto s = times_.find(store);
      auto r = times_.find(raw);
      if (s != times_.end() && r != times_.end() && r->second > 0) {
        fmt::print("  {:<45} {:.2f}x\n", store, s->second / r->second);
      }
    }
  }

private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  benchmark::Shutdown();
  return 0;
}
