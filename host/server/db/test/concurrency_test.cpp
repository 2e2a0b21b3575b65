#include "fixtures.h"
#include "server/db/sync_db.h"
#include "server/db/turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using server::db::SyncDb;
using server::db::Turns;
using server::db::test::RawDb;
using server::db::test::TempDir;

// Several clients at once on one file, each doing what a prompt turn and a terminal do to the
// store: create a session, store messages (each also moving the session's update time), read
// them back, list the sessions, open and end a terminal. None may be refused because another
// connection of the same store holds the file. The busy timeout is short so that a caller left
// to SQLite's sleep-and-retry fails within the test's time rather than after seconds.
TEST(DbConcurrencyTest, ConcurrentCallersNeverSeeTheFileLocked) {
  TempDir tmp;
  server::db::DbOptions options;
  options.busy_timeout = 200ms;
  auto opened = SyncDb::open(tmp / "varo.db", options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  SyncDb& db = **opened;

  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  std::mutex m;
  std::vector<std::string> failures;
  auto check = [&](const auto& result, const std::string& what) {
    if (!result) {
      std::lock_guard lock(m);
      failures.push_back(what + ": " + result.error().to_string());
    }
  };

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      for (int r = 0; r < kRounds; ++r) {
        std::string id = "s" + std::to_string(t) + "-" + std::to_string(r);
        check(db.create_session(id, "demo", "/ws", "/ws", "[]"), "create_session " + id);
        check(db.insert_message(id + "-u", id, 1, R"([{"text":"hi"}])"), "insert_message " + id);
        check(db.get_messages(id), "get_messages " + id);
        check(db.insert_message(id + "-a", id, 2, R"([{"text":"hello"}])"), "insert_message " + id);
        check(db.update_session_title(id, "title"), "update_session_title " + id);
        check(db.list_sessions(std::nullopt), "list_sessions " + id);
        check(db.create_terminal_session(id + "-t", "shell", "/ws", "/ws", "sh", std::nullopt),
              "create_terminal_session " + id);
        check(db.set_terminal_exit_reason(id + "-t", "exited"), "set_terminal_exit_reason " + id);
      }
    });
  }
  go = true;
  for (auto& thread : threads) {
    thread.join();
  }

  EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, first "
                                << (failures.empty() ? "" : failures.front());
  RawDb raw(tmp / "varo.db");
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM messages"), std::to_string(kThreads * kRounds * 2));
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sessions"), std::to_string(kThreads * kRounds * 2));
}

Turns::Deadline in(std::chrono::milliseconds ms) {
  return std::chrono::steady_clock::now() + ms;
}

TEST(DbTurnsTest, ReadersShareAWriterIsAloneAndLaterReadersWaitBehindIt) {
  Turns turns;
  auto first = turns.read(in(10s));
  auto second = turns.read(in(10s));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(turns.write(in(20ms)));
  EXPECT_EQ(turns.waiting_count(), 0u); // the writer that gave up left the queue

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    auto turn = turns.write(in(10s));
    EXPECT_TRUE(turn);
    wrote = true;
  });
  while (turns.waiting_count() < 1) {
    std::this_thread::yield();
  }
  // Readers are in, but a reader that comes after the waiting writer waits behind it: a steady
  // stream of readers cannot keep a writer out.
  EXPECT_FALSE(turns.read(in(20ms)));
  EXPECT_FALSE(wrote.load());
  first.reset();
  second.reset();
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(turns.read(in(10s)));
  EXPECT_TRUE(turns.write(in(10s)));
}

// A turn taken without waiting starts only where a waiting reader would have started at once.
TEST(DbTurnsTest, TryReadStartsBesideReadersButNeverBesideOrBeforeAWriter) {
  Turns turns;
  {
    auto reader = turns.read(in(10s));
    ASSERT_TRUE(reader);
    EXPECT_TRUE(turns.try_read());
  }
  {
    auto writer = turns.write(in(10s));
    ASSERT_TRUE(writer);
    EXPECT_FALSE(turns.try_read());
  }
  auto reader = turns.read(in(10s));
  std::thread writer([&] { EXPECT_TRUE(turns.write(in(10s))); });
  while (turns.waiting_count() < 1) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(turns.try_read()); // a writer waits: later readers queue behind it
  reader.reset();
  writer.join();
  EXPECT_TRUE(turns.try_read());
}

// read_without_waiting runs a read in place when nothing stands in its way, and otherwise gives
// up at once, leaving no trace: nothing written, every connection back with its busy timeout.
TEST(DbReadWithoutWaitingTest, RunsInPlaceOnlyWhenNothingWouldWait) {
  TempDir tmp;
  auto opened = SyncDb::open(tmp / "varo.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  SyncDb& db = **opened;
  ASSERT_TRUE(db.create_session("s", "demo", "/ws", "/ws", "[]"));
  auto read = [](SyncDb& s) { return s.get_session("s"); };
  auto write = [](SyncDb& s) { return s.update_session_title("s", "changed"); };

  auto in_place = db.read_without_waiting(read);
  ASSERT_TRUE(in_place);
  ASSERT_TRUE(*in_place && **in_place);
  EXPECT_EQ((**in_place)->id, "s");

  EXPECT_FALSE(db.read_without_waiting(write));
  EXPECT_EQ(db.get_session("s").value()->title, std::nullopt);

  {
    // Every connection leased elsewhere: the read would have to wait for one.
    std::vector<server::db::Pool::Lease> leases;
    for (std::size_t i = 0; i < db.pool().options().max_connections; ++i) {
      leases.push_back(std::move(db.pool().acquire().value()));
    }
    EXPECT_FALSE(db.read_without_waiting(read));
  }

  // Another process holds the file: the read gives up instead of sleeping through the busy
  // timeout, and the connection it used waits as usual afterwards.
  RawDb raw(tmp / "varo.db");
  raw.exec("BEGIN EXCLUSIVE");
  EXPECT_FALSE(db.read_without_waiting(read));
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    raw.exec("COMMIT");
  });
  auto waited = db.get_session("s");
  release.join();
  ASSERT_TRUE(waited) << waited.error().to_string();
  EXPECT_TRUE(*waited);
}

// What a caller does as a message is committed comes before any reader of the store in this
// process can see the message (the file already holds it), and does not happen at all for a
// message that was not stored.
TEST(DbInsertMessageTest, CommittedStepRunsBeforeAnyReaderSeesTheMessage) {
  TempDir tmp;
  auto opened = SyncDb::open(tmp / "varo.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  SyncDb& db = **opened;
  ASSERT_TRUE(db.create_session("s", "demo", "/ws", "/ws", "[]"));
  auto read = [](SyncDb& s) { return s.get_messages("s"); };

  int calls = 0;
  bool reader_kept_out = false;
  std::vector<std::string> in_file;
  auto stored = db.insert_message("m", "s", 2, "[]", [&] {
    ++calls;
    std::thread([&] { reader_kept_out = !db.read_without_waiting(read); }).join();
    RawDb raw(tmp / "varo.db");
    in_file = raw.column("SELECT id FROM messages");
  });
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(reader_kept_out);
  EXPECT_EQ(in_file, std::vector<std::string>{"m"});
  EXPECT_EQ(db.get_messages("s").value().size(), 1u);

  EXPECT_FALSE(db.insert_message("x", "ghost", 2, "[]", [&] { ++calls; }));
  EXPECT_FALSE(db.insert_message("m", "s", 2, "[]", [&] { ++calls; })); // the id is taken
  EXPECT_EQ(calls, 1);
}

} // namespace
