#include "fixtures.h"
#include "log/log.h"
#include "server/db/sync_db.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using server::db::kSessionKindAgent;
using server::db::kSessionKindTerminal;
using server::db::SessionRow;
using server::db::SyncDb;
using server::db::test::RawDb;
using server::db::test::TempDir;

using DbSessionsTest = server::db::test::OpenDbTest;

std::vector<std::string> ids_of(const std::vector<SessionRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    ids.push_back(row.id);
  }
  return ids;
}

TEST_F(DbSessionsTest, CreatedRowsReadBackAsReturned) {
  auto agent = db().create_session("a1", "demo", "/ws", "/ws/wt", R"([{"id":"model"}])");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->kind, kSessionKindAgent);
  EXPECT_EQ(agent->created_at, agent->updated_at);
  EXPECT_FALSE(agent->title);
  EXPECT_EQ(db().get_session("a1").value(), *agent);

  auto plain = db().create_terminal_session("t1", "shell", "/ws", "/ws", "zsh", std::nullopt);
  auto cmd = db().create_terminal_session("t2", "claude", "/ws", "/ws", "Claude Code",
                                          std::string("claude --resume"));
  ASSERT_TRUE(plain && cmd);
  EXPECT_EQ(plain->config_options_json, "[]");
  EXPECT_EQ(plain->title, "zsh");
  EXPECT_FALSE(plain->command);
  EXPECT_EQ(cmd->command, "claude --resume");
  EXPECT_EQ(db().get_session("t1").value(), *plain);
  EXPECT_EQ(db().get_session("t2").value(), *cmd);

  auto duplicate = db().create_session("a1", "other", "/x", "/x", "[]");
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().to_string().find("UNIQUE constraint failed"), std::string::npos);
}

TEST_F(DbSessionsTest, KindFilteredReads) {
  ASSERT_TRUE(db().create_session("agent", "demo", "/ws", "/ws", "[]"));
  ASSERT_TRUE(db().create_terminal_session("term", "shell", "/ws", "/ws", "t", std::nullopt));
  struct Case {
    const char* id;
    bool any, acp, terminal;
  };
  const Case cases[] = {
      {"agent", true, true, false},
      {"term", true, false, true},
      {"unknown", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(db().get_session(c.id).value().has_value(), c.any);
    EXPECT_EQ(db().get_acp_session(c.id).value().has_value(), c.acp);
    EXPECT_EQ(db().get_terminal_session(c.id).value().has_value(), c.terminal);
  }
}

TEST_F(DbSessionsTest, ListSessionsNewestUpdateFirstWithAgentFilter) {
  ASSERT_TRUE(db().create_session("s1", "alpha", "/ws", "/ws", "[]"));
  ASSERT_TRUE(db().create_session("s2", "beta", "/ws", "/ws", "[]"));
  ASSERT_TRUE(db().create_session("s3", "alpha", "/ws", "/ws", "[]"));
  ASSERT_TRUE(db().create_terminal_session("t1", "alpha", "/ws", "/ws", "t", std::nullopt));
  raw().exec("UPDATE sessions SET updated_at = CASE id WHEN 's1' THEN '2025-01-03T00:00:00.000Z' "
             "WHEN 's2' THEN '2025-01-04T00:00:00.000Z' WHEN 's3' THEN "
             "'2025-01-01T00:00:00.000Z' ELSE '2025-01-02T00:00:00.000Z' END");
  struct Case {
    std::optional<std::string> agent;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"s2", "s1", "t1", "s3"}},
      {"alpha", {"s1", "t1", "s3"}},
      {"beta", {"s2"}},
      {"Alpha", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent.value_or("<all>"));
    auto rows = db().list_sessions(c.agent);
    ASSERT_TRUE(rows);
    EXPECT_EQ(ids_of(*rows), c.ids);
  }
}

TEST_F(DbSessionsTest, MessagesComeBackInStoringOrderEvenWithEqualTimes) {
  ASSERT_TRUE(db().create_session("s", "demo", "/ws", "/ws", "[]"));
  ASSERT_TRUE(db().create_session("other", "demo", "/ws", "/ws", "[]"));
  // Ids deliberately out of alphabetical order, and all sharing one created_at below.
  const std::vector<std::string> ids = {"m-z", "m-a", "m-q", "m-b"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto row =
        db().insert_message(ids[i], "s", i % 2 == 0 ? 1 : 2, R"([{"text":")" + ids[i] + "\"}]");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->session_id, "s");
  }
  ASSERT_TRUE(db().insert_message("elsewhere", "other", 1, "[]"));
  raw().exec("UPDATE messages SET created_at = '2025-01-01T00:00:00.000Z'");

  auto messages = db().get_messages("s");
  ASSERT_TRUE(messages);
  std::vector<std::string> got;
  for (const auto& m : *messages) {
    got.push_back(m.id);
  }
  EXPECT_EQ(got, ids);
  EXPECT_EQ((*messages)[1].role, 2);
  EXPECT_EQ((*messages)[1].parts_json, R"([{"text":"m-a"}])");
  EXPECT_EQ(db().get_messages("no-such-session").value().size(), 0u);
}

TEST_F(DbSessionsTest, InsertMessageMovesTheSessionUpdateTime) {
  ASSERT_TRUE(db().create_session("s", "demo", "/ws", "/ws", "[]"));
  raw().exec("UPDATE sessions SET updated_at = '2000-01-01T00:00:00.000Z'");
  auto message = db().insert_message("m", "s", 1, "[]");
  ASSERT_TRUE(message);
  auto row = db().get_session("s").value().value();
  EXPECT_GE(row.updated_at, message->created_at);
  EXPECT_NE(row.created_at, "2000-01-01T00:00:00.000Z");
}

// A session deleted while its turn ran is no server fault: the caller is told, and the log
// keeps its error level for real failures.
TEST_F(DbSessionsTest, InsertMessageForAnUnknownSessionFailsAndStoresNothing) {
  auto capture = logging::capture_for_tests();
  auto message = db().insert_message("m", "ghost", 1, "[]");
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().to_string(), "database error: FOREIGN KEY constraint failed");
  EXPECT_TRUE(capture->contains("message not inserted: its session has no row"));
  for (const auto& e : capture->events())
    EXPECT_NE(e.level, logging::Level::Error) << e.message;
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(DbSessionsTest, AFailedUpdateTimeBumpStillStoresTheMessage) {
  ASSERT_TRUE(db().create_session("s", "demo", "/ws", "/ws", "[]"));
  raw().exec("CREATE TRIGGER no_bump BEFORE UPDATE OF updated_at ON sessions "
             "BEGIN SELECT RAISE(ABORT, 'bump refused'); END");
  auto capture = logging::capture_for_tests();
  auto message = db().insert_message("m", "s", 2, "[]");
  ASSERT_TRUE(message) << message.error().to_string();
  EXPECT_TRUE(capture->contains("failed to bump session updated_at"));
  EXPECT_TRUE(capture->contains("bump refused"));
  EXPECT_EQ(db().get_messages("s").value().size(), 1u);
}

using DbMessagesTest = server::db::test::ImpatientDbTest;

// A reader holding the file keeps the message's commit from finishing: the insert reports the
// failure, leaves nothing behind, and the store's next write goes through.
TEST_F(DbMessagesTest, AMessageWhoseCommitIsRefusedIsNotStored) {
  ASSERT_TRUE(db().create_session("s", "demo", "/ws", "/ws", "[]"));
  RawDb reader = raw();
  reader.exec("BEGIN");
  ASSERT_EQ(reader.value("SELECT COUNT(*) FROM messages"), "0");
  auto capture = logging::capture_for_tests();
  auto refused = db().insert_message("m1", "s", 1, "[]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "database error: database is locked");
  EXPECT_TRUE(capture->contains("failed to insert message"));
  reader.exec("COMMIT");
  ASSERT_TRUE(db().insert_message("m2", "s", 1, "[]"));
  EXPECT_EQ(reader.column("SELECT id FROM messages"), (std::vector<std::string>{"m2"}));
}

TEST_F(DbSessionsTest, DeleteSessionTakesItsMessagesAndReportsWhetherItExisted) {
  ASSERT_TRUE(db().create_session("s", "demo", "/ws", "/ws", "[]"));
  ASSERT_TRUE(db().create_session("keep", "demo", "/ws", "/ws", "[]"));
  for (auto id : {"m1", "m2", "m3"}) {
    ASSERT_TRUE(db().insert_message(id, "s", 1, "[]"));
  }
  ASSERT_TRUE(db().insert_message("k1", "keep", 1, "[]"));
  auto capture = logging::capture_for_tests();
  EXPECT_EQ(db().delete_session("s").value(), true);
  EXPECT_EQ(db().delete_session("s").value(), false);
  EXPECT_EQ(db().delete_session("never").value(), false);
  EXPECT_FALSE(capture->contains("failed to delete session"));
  EXPECT_EQ(raw().column("SELECT id FROM messages"), (std::vector<std::string>{"k1"}));
}

TEST_F(DbSessionsTest, SweepMarksOnlyRunningTerminalSessions) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> terminals; // id, exit reason
    int agents;
    std::uint64_t swept;
  };
  const std::vector<Case> cases = {
      {"empty file", {}, 0, 0},
      {"agents only", {}, 2, 0},
      {"mixed", {{"t1", std::nullopt}, {"t2", "1"}, {"t3", std::nullopt}, {"t4", "unknown"}}, 1, 2},
      {"all ended", {{"t1", "restart"}, {"t2", "130"}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = SyncDb::open(tmp / "varo.db").value();
    for (int i = 0; i < c.agents; ++i) {
      ASSERT_TRUE(db->create_session("a" + std::to_string(i), "demo", "/w", "/w", "[]"));
    }
    for (const auto& [id, reason] : c.terminals) {
      ASSERT_TRUE(db->create_terminal_session(id, "shell", "/w", "/w", "t", std::nullopt));
      if (reason) {
        ASSERT_TRUE(db->set_terminal_exit_reason(id, *reason));
      }
    }
    RawDb raw(tmp / "varo.db");
    raw.exec("UPDATE sessions SET updated_at = 'before'");
    EXPECT_EQ(db->sweep_terminal_sessions().value(), c.swept);
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sessions WHERE updated_at != 'before'"), "0");
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sessions WHERE kind = 1 AND exit_reason IS NOT NULL"),
              "0");
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sessions WHERE kind = 2 AND exit_reason IS NULL"),
              "0");
    for (const auto& [id, reason] : c.terminals) {
      EXPECT_EQ(db->get_session(id).value()->exit_reason, reason.value_or("restart"));
    }
    EXPECT_EQ(db->sweep_terminal_sessions().value(), 0u);
  }
}

TEST_F(DbSessionsTest, ExitReasonWritesTouchTerminalSessionsOnly) {
  ASSERT_TRUE(db().create_session("agent", "demo", "/ws", "/ws", "[]"));
  ASSERT_TRUE(db().create_terminal_session("term", "shell", "/ws", "/ws", "t", std::nullopt));
  raw().exec("UPDATE sessions SET updated_at = 'before'");

  ASSERT_TRUE(db().set_terminal_exit_reason("agent", "1"));
  ASSERT_TRUE(db().clear_terminal_exit_reason("agent"));
  ASSERT_TRUE(db().set_terminal_exit_reason("missing", "1"));
  auto agent = db().get_session("agent").value().value();
  EXPECT_FALSE(agent.exit_reason);
  EXPECT_EQ(agent.updated_at, "before");

  ASSERT_TRUE(db().set_terminal_exit_reason("term", "130"));
  auto term = db().get_session("term").value().value();
  EXPECT_EQ(term.exit_reason, "130");
  EXPECT_NE(term.updated_at, "before");
  ASSERT_TRUE(db().clear_terminal_exit_reason("term"));
  EXPECT_FALSE(db().get_session("term").value()->exit_reason);
}

TEST_F(DbSessionsTest, UpdatesSetTheirColumnAndTheUpdateTime) {
  ASSERT_TRUE(db().create_session("s", "demo", "/ws", "/ws", "[]"));
  struct Case {
    const char* name;
    std::function<server::db::DbResult<void>(SyncDb&)> update;
    std::function<bool(const SessionRow&)> check;
  };
  const std::vector<Case> cases = {
      {"title", [](SyncDb& d) { return d.update_session_title("s", "New title"); },
       [](const SessionRow& r) { return r.title == "New title"; }},
      {"config options", [](SyncDb& d) { return d.update_session_config_options("s", "[1]"); },
       [](const SessionRow& r) { return r.config_options_json == "[1]"; }},
      {"update time", [](SyncDb& d) { return d.update_session_updated_at("s"); },
       [](const SessionRow&) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("UPDATE sessions SET updated_at = 'before'");
    ASSERT_TRUE(c.update(db()));
    auto row = db().get_session("s").value().value();
    EXPECT_TRUE(c.check(row));
    EXPECT_NE(row.updated_at, "before");
    EXPECT_NE(row.created_at, "before");
  }
  // No row: nothing to change, and not an error.
  EXPECT_TRUE(db().update_session_title("missing", "x"));
}

TEST_F(DbSessionsTest, ValuesOfTheWrongTypeAreReadErrorsNamingTheColumn) {
  ASSERT_TRUE(db().create_session("s", "demo", "/ws", "/ws", "[]"));
  raw().exec("UPDATE sessions SET kind = 'agent' WHERE id = 's'");
  auto row = db().get_session("s");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().to_string(),
            R"(database error: column "kind": expected INTEGER, found TEXT)");
  // Other rows and the store itself are unaffected.
  EXPECT_TRUE(db().create_session("t", "demo", "/ws", "/ws", "[]"));
  EXPECT_EQ(db().get_session("t").value()->id, "t");
}

TEST(DbChronoTest, MillisecondsAreCutNeverRounded) {
  using namespace std::chrono;
  struct Case {
    sys_days day;
    microseconds time_of_day;
    const char* text;
  };
  const Case cases[] = {
      {2025y / 3 / 4, hours(5) + minutes(6) + seconds(7) + microseconds(8900),
       "2025-03-04T05:06:07.008Z"},
      {2024y / 12 / 31, hours(23) + minutes(59) + seconds(59) + microseconds(999900),
       "2024-12-31T23:59:59.999Z"},
      {2024y / 2 / 29, microseconds(0), "2024-02-29T00:00:00.000Z"},
      {1970y / 1 / 1, microseconds(1), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::db::chrono_text(c.day + c.time_of_day), c.text);
  }
  auto now = server::db::chrono_now();
  ASSERT_EQ(now.size(), 24u);
  EXPECT_EQ(now.back(), 'Z');
}

} // namespace

// Ids, names, paths and commands reach the store from clients; its own log events carry only the
// start of each, whether the operation succeeds or fails.
TEST_F(DbSessionsTest, LogEventsCarryOnlyTheStartOfLongClientTexts) {
  const std::string big(1 << 20, 'q');
  struct Case {
    const char* name;
    std::function<bool(SyncDb&)> run; // whether the operation succeeded
    bool succeeds;
  };
  const Case cases[] = {
      {"create session",
       [&](SyncDb& s) { return s.create_session(big, big, big, big, "[]").has_value(); }, true},
      {"create it again",
       [&](SyncDb& s) { return s.create_session(big, big, big, big, "[]").has_value(); }, false},
      {"create terminal session",
       [&](SyncDb& s) {
         return s.create_terminal_session("t" + big, big, big, big, big, big).has_value();
       },
       true},
      {"message of an unknown session",
       [&](SyncDb& s) { return s.insert_message(big, "m" + big, 1, "[]").has_value(); }, false},
      {"message", [&](SyncDb& s) { return s.insert_message("m" + big, big, 1, "[]").has_value(); },
       true},
      {"delete session", [&](SyncDb& s) { return s.delete_session(big).has_value(); }, true},
      {"register project", [&](SyncDb& s) { return s.insert_project(big, big).has_value(); }, true},
      {"register it again", [&](SyncDb& s) { return s.insert_project(big, big).has_value(); },
       false},
      {"unregister project", [&](SyncDb& s) { return s.remove_project(big).has_value(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = logging::capture_for_tests("trace");
    EXPECT_EQ(c.run(db()), c.succeeds);
    ASSERT_FALSE(capture->lines().empty());
    for (const auto& line : capture->lines()) {
      EXPECT_LT(line.size(), 4096U) << line.substr(0, 200);
    }
  }
}

// A default string_view has no data pointer at all; it is still text, never SQL NULL.
TEST_F(DbSessionsTest, EmptyTextsAreStoredAsEmptyTextNeverNull) {
  const std::string_view none;
  ASSERT_EQ(none.data(), nullptr);
  auto created = db().create_session("s", none, none, none, none);
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(db().update_session_title("s", none));

  auto row = db().get_session("s");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->agent_id, "");
  EXPECT_EQ((*row)->config_options_json, "");
  EXPECT_EQ((*row)->title, std::optional<std::string>(""));
  EXPECT_EQ(raw().value("SELECT typeof(title) || typeof(cwd) FROM sessions"), "texttext");
}
