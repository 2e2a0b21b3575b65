// The engine object: listing, the session-list stream, opening, change summaries and deletion.
#include "engine_fixture.h"

#include <algorithm>
#include <fstream>

#include "acp/session/bounds.h"
#include "log/log.h"
#include "rt/time.h"
#include "server/session/prompt_road.h"
#include "server/session/routes.h"
#include "test_support/eventually.h"

namespace server::session::test {
namespace {

using Kind = server::ServerError::Kind;

// Runs the engine's list, stream, open, change and delete calls against a real store and scripted
// agents. Rows are mostly written straight to the store, so a test decides what exists before the
// engine is built on first use; tests that need a live session create one through the engine.
// Effects are then read from three sides: the reply, the manager's live sessions and the stored
// row. Work that goes on in the background after a reply is polled for, and agents or streams are
// held at a chosen point where the order of two calls matters.
class SessionEngineTest : public EngineTest {
public:
  // Runs raw SQL on a connection leased from the store's own pool, for states that the store's
  // methods do not offer. The lambda names its return type because it returns both an unexpected
  // string and an empty success.
  void exec_sql(std::string sql) {
    auto done = run(db_->run([sql](db::SyncDb& s) -> std::expected<void, std::string> {
      auto lease = s.pool().acquire();
      if (!lease)
        return std::unexpected(lease.error().to_string());
      auto r = (*lease)->exec(sql.c_str());
      if (!r)
        return std::unexpected(r.error().to_string());
      return {};
    }));
    ASSERT_TRUE(done) << done.error();
  }
  // Replaces the clock's values so that a test controls the sort order. The strings are stored
  // unchecked, which lets a test plant a time that cannot be parsed.
  void set_times(const std::string& id, const std::string& created, const std::string& updated) {
    exec_sql("UPDATE sessions SET created_at = '" + created + "', updated_at = '" + updated +
             "' WHERE id = '" + id + "'");
  }
  // Writes only the row. No terminal process is started, which is enough for the engine to treat
  // the session as a terminal.
  void store_terminal(const std::string& id) {
    auto r = run(db_->run([id](db::SyncDb& s) {
      return s.create_terminal_session(id, "preset", "", "/tmp", "shell", std::nullopt);
    }));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // A live demo-agent session created through the engine.
  std::string create_demo_session() {
    add_agent("demo", demo());
    pb::CreateSessionRequest req;
    req.set_agent_id("demo");
    auto created = call(engine().create_session(req));
    EXPECT_TRUE(created) << created.error().to_string();
    // An empty id stands for failure, because ASSERT cannot be used in a function that returns a
    // value. Callers check for it before going on.
    return created ? created->session().id() : "";
  }
};

// Keeps the order of the reply, so a comparison with a list also tests the sorting.
std::vector<std::string> ids_of(const pb::ListSessionsResponse& r) {
  std::vector<std::string> out;
  for (const auto& s : r.sessions())
    out.push_back(s.id());
  return out;
}

TEST_F(SessionEngineTest, ListsStoredSessionsNewestFirstWithTheAgentFilter) {
  store_session("a1", "fake");
  store_session("b1", "other");
  store_terminal("term-1");
  // All three share one creation time and differ in the update time: second 3 for a1, 2 for term-1
  // and 1 for b1. The expected order a1, term-1, b1 can therefore come only from updated_at.
  set_times("a1", "2025-01-01T00:00:01.000Z", "2025-01-01T00:00:03.000Z");
  set_times("b1", "2025-01-01T00:00:01.000Z", "2025-01-01T00:00:01.000Z");
  set_times("term-1", "2025-01-01T00:00:01.000Z", "2025-01-01T00:00:02.000Z");

  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> want;
  };
  // An empty filter string means the same as no filter, and a filter that matches nothing gives an
  // empty list and not an error.
  const std::vector<Case> cases = {
      {std::nullopt, {"a1", "term-1", "b1"}},
      {"", {"a1", "term-1", "b1"}},
      {"fake", {"a1"}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    pb::ListSessionsRequest req;
    if (c.filter)
      req.set_agent_id(*c.filter);
    auto listed = call(engine().list_sessions(req));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(ids_of(*listed), c.want) << (c.filter ? *c.filter : "(none)");
  }
  auto listed = call(engine().list_sessions({}));
  EXPECT_EQ(listed->sessions(1).kind(), pb::SESSION_KIND_TERMINAL);
}

TEST_F(SessionEngineTest, ListingReadsStoredTimesLeniently) {
  store_session("ok");
  store_session("bad");
  set_times("ok", "2025-01-02T03:04:05.678Z", "2025-01-02T03:04:05.999Z");
  // One time of this row is unreadable and the other is valid. Only the unreadable field may be
  // missing from the reply, and the row itself must still be listed.
  set_times("bad", "yesterday", "2025-01-02T03:04:05.000Z");
  auto listed = call(engine().list_sessions({}));
  ASSERT_TRUE(listed);
  for (const auto& s : listed->sessions()) {
    if (s.id() == "ok") {
      // The stored 03:04:05.678 on 2 January 2025 UTC comes back as whole seconds: midnight is
      // 1735776000, and 3 hours, 4 minutes and 5 seconds add 11045. The 678 milliseconds are
      // dropped, so nanos is zero.
      EXPECT_EQ(s.created_at().seconds(), 1735787045);
      EXPECT_EQ(s.created_at().nanos(), 0);
    } else {
      EXPECT_FALSE(s.has_created_at());
      EXPECT_TRUE(s.has_updated_at());
    }
  }
  auto none = call(engine().list_sessions([] {
    pb::ListSessionsRequest r;
    r.set_agent_id("nobody");
    return r;
  }()));
  EXPECT_EQ(none->sessions_size(), 0);
}

// However many sessions hold the most their agents may offer, the listing stays within what a
// client takes (64 MiB): every session is listed, the first ones with their options.
TEST_F(SessionEngineTest, ListingStaysWithinWhatAClientTakes) {
  namespace sb = acp::session;
  // Each choice is filled close to its limits. The value is a running number followed by
  // kMaxIdBytes - 8 letters, which keeps it unique and within the limit for numbers of up to eight
  // digits.
  std::string choices;
  for (std::size_t i = 0; i < sb::kMaxChoicesPerOption; ++i)
    choices += std::string(i ? "," : "") + R"({"value":")" + std::to_string(i) +
               std::string(sb::kMaxIdBytes - 8, 'v') + R"(","name":")" +
               std::string(sb::kMaxIdBytes, 'n') + R"(","description":")" +
               std::string(sb::kMaxTextBytes, 'd') + R"("})";
  // Two options with the full number of choices make up the large payload that each stored session
  // carries.
  std::string options;
  for (int i = 0; i < 2; ++i)
    options += std::string(i ? "," : "") + R"({"id":"o)" + std::to_string(i) +
               R"(","name":"O","current_value":"0","options":[)" + choices + "]}";
  constexpr int kSessions = 30;
  for (int i = 0; i < kSessions; ++i)
    store_session("s" + std::to_string(i), "fake", "[" + options + "]");

  auto listed = call(engine().list_sessions({}));
  ASSERT_TRUE(listed) << listed.error().to_string();
  // 64 << 20 is 67108864 bytes, and ByteSizeLong gives the encoded size of the whole reply, not
  // only of the options.
  EXPECT_LT(listed->ByteSizeLong(), std::size_t{64} << 20);
  // The size limit may cost sessions their options but not their place in the list, so the count
  // must be exact.
  ASSERT_EQ(listed->sessions_size(), kSessions);
  int with_options = 0;
  for (const auto& session : listed->sessions())
    with_options += session.config_options_size() > 0;
  // The number with options must lie strictly between none and all. If all 30 kept them, the
  // stored data would be too small to reach the limit and the test would prove nothing, so raise
  // kSessions in that case.
  EXPECT_GT(with_options, 0);
  EXPECT_LT(with_options, kSessions);
  // A session keeps its options whole or not at all: the first one still has both options, and the
  // second of these has its full number of choices.
  EXPECT_EQ(listed->sessions(0).config_options_size(), 2);
  EXPECT_EQ(listed->sessions(0).config_options(1).options_size(),
            static_cast<int>(sb::kMaxChoicesPerOption));
}

// An earlier version stored whatever id an agent answered session/new with: three of 30 MiB
// made every listing larger than any client takes. Such rows are left out, never cut (a cut id
// names another session), here and after a restart; the agent's own sessions stay listed.
TEST_F(SessionEngineTest, StoredSessionIdsLongerThanAnAgentMayGiveAreNotListed) {
  const std::size_t max_id = acp::session::FieldBounds{}.session_id;
  store_session("kept");
  // An id of exactly the longest accepted length is still listed, which fixes the limit as
  // inclusive.
  store_session(std::string(max_id, 'k'));
  // 30 << 20 is 31457280 bytes for each id, so the three together would exceed 64 MiB on their
  // own.
  for (char c : {'a', 'b', 'c'})
    store_session(std::string(std::size_t{30} << 20, c));
  for (int restart = 0; restart < 2; ++restart) {
    // engine() builds a new server on its next call, while the store and its rows stay as they
    // are.
    if (restart)
      engine_.reset(); // a new engine over the same store
    auto listed = call(engine().list_sessions({}));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_LT(listed->ByteSizeLong(), std::size_t{1} << 20);
    std::vector<std::string> ids = ids_of(*listed);
    // Sorted because the two rows are stored one right after the other, and their order is not
    // what this test is about.
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"kept", std::string(max_id, 'k')}));
  }
}

TEST_F(SessionEngineTest, LiveSessionsAreListedWithTheAgentTitleUnlessItIsBlank) {
  auto id = create_demo_session();
  ASSERT_FALSE(id.empty());
  // Changes the row only. The live session does not learn of this title, so the two sources can
  // disagree.
  ASSERT_TRUE(run(db_->run([id](db::SyncDb& s) { return s.update_session_title(id, "Stored"); })));
  auto live = run(manager_->get_session(id));
  ASSERT_TRUE(live);
  struct Case {
    std::optional<std::string> live_title;
    std::string want;
  };
  // A missing title and one of only spaces both fall back to the stored title. Without the blank
  // case, an agent that sends spaces would leave a session in the list with no readable name.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "Stored"}, {"   ", "Stored"}, {"Agent title", "Agent title"}}) {
    // Changes the live session's information directly, as if the agent had reported a new title,
    // and leaves the title in the row to the listing to weigh against it.
    live->update_info([&](acp::session::SessionInfo& info) { info.title = c.live_title; });
    auto listed = call(engine().list_sessions({}));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->sessions_size(), 1);
    EXPECT_EQ(listed->sessions(0).title(), c.want);
    EXPECT_EQ(listed->sessions(0).agent_id(), "demo");
  }
}

// ---- the session-list stream ----

TEST_F(SessionEngineTest, SessionListStreamCarriesOnlyLaterEventsInOrder) {
  // Deleted before there is a subscriber. Its removal event must be neither an error now nor
  // replayed later, and the first event read below being s1 proves the second part.
  store_session("before");
  pb::DeleteSessionRequest del;
  del.set_session_id("before");
  ASSERT_TRUE(call(engine().delete_session(del))); // nobody subscribed: no error

  auto stream = call(engine().subscribe_session_list({}));
  ASSERT_TRUE(stream);
  store_session("s1");
  store_session("s2");
  for (auto id : {"s1", "s2"}) {
    del.set_session_id(id);
    ASSERT_TRUE(call(engine().delete_session(del)));
  }
  // Both deletions are finished before the first read, so the events have to wait in the stream
  // and come out in the order they were published.
  for (auto id : {"s1", "s2"}) {
    auto item = run(stream->recv());
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->session_removed().session_id(), id);
  }
}

TEST_F(SessionEngineTest, LaggingListSubscriberLosesItsStreamWithoutAnErrorStatus) {
  auto capture = logging::capture_for_tests("warn");
  auto stream = call(engine().subscribe_session_list({}));
  ASSERT_TRUE(stream);
  // The forwarder fills the client's queue of 64, then falls behind the broadcast's 64.
  for (int i = 0; i < 200; ++i) {
    pb::SessionListEvent e;
    e.mutable_session_removed()->set_session_id("s" + std::to_string(i));
    // Sends on the same channel the engine publishes to, which is far quicker than deleting 200
    // real sessions. The two buffers hold 64 each, so about 128 events fit and 200 must overflow
    // them.
    list_tx_.send(e);
  }
  int received = 0;
  // The loop ends when the stream does. An item that holds a status would fail the ASSERT, since a
  // client that lags should see a plain end of stream.
  while (auto item = run(stream->recv())) {
    ASSERT_TRUE(*item) << "the stream must end without a status";
    ++received;
  }
  // Only an upper bound is checked, because the exact number depends on how far the forwarder got
  // before it fell behind.
  EXPECT_LT(received, 200);
  int warnings = 0;
  for (const auto& e : capture->events())
    warnings += e.message == "session list stream lagged; ending stream";
  EXPECT_EQ(warnings, 1);
}

TEST_F(SessionEngineTest, ListForwarderStopsWhenTheClientGoesAway) {
  {
    auto stream = call(engine().subscribe_session_list({}));
    ASSERT_TRUE(stream);
    // The one receiver belongs to the forwarder that serves this stream. It is counted while the
    // stream is alive, so that the later zero means something.
    EXPECT_EQ(list_tx_.receiver_count(), 1u);
  }
  // Dropping the stream at the end of the block only signals the forwarder, which gives up its
  // receiver a little later. Hence the polling.
  EXPECT_TRUE(test_support::eventually([&] { return list_tx_.receiver_count() == 0; }));
}

// ---- opening ----

TEST_F(SessionEngineTest, OpenGetChangesAndDeleteRefuseEmptyAndUnknownIds) {
  struct Case {
    std::string id;
    Kind code;
    std::string message;
  };
  // An empty id is a malformed request and an unknown one is a missing session. Clients tell the
  // two apart by the kind, so it is checked along with the text.
  for (const auto& c : std::vector<Case>{{"", Kind::InvalidArgument, "session_id is required"},
                                         {"ghost", Kind::NotFound, "session `ghost` not found"}}) {
    pb::OpenSessionRequest open;
    open.set_session_id(c.id);
    open.set_wait_for_agent(true);
    pb::GetSessionChangesRequest changes;
    changes.set_session_id(c.id);
    pb::DeleteSessionRequest del;
    del.set_session_id(c.id);
    // All three methods must refuse with the same kind and the same words, so their errors are
    // gathered and compared in one loop.
    std::vector<server::ServerError> got = {call(engine().open_session(open)).error(),
                                            call(engine().get_session_changes(changes)).error(),
                                            call(engine().delete_session(del)).error()};
    for (const auto& status : got) {
      EXPECT_EQ(status.kind(), c.code);
      EXPECT_EQ(status.to_string(), c.message);
    }
  }
}

TEST_F(SessionEngineTest, OpeningATerminalSessionServesTheRowAlone) {
  store_terminal("term-1");
  // No agent stands behind a terminal session, so asking to wait for one must make no difference:
  // the answer comes at once and says that nothing is attached.
  for (bool wait : {false, true}) {
    pb::OpenSessionRequest req;
    req.set_session_id("term-1");
    req.set_wait_for_agent(wait);
    auto opened = call(engine().open_session(req));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->session().kind(), pb::SESSION_KIND_TERMINAL);
    EXPECT_EQ(opened->messages_size(), 0);
    EXPECT_FALSE(opened->agent_attached());
  }
}

TEST_F(SessionEngineTest, OpeningWithoutWaitingAnswersAtOnceAndAttachesInTheBackground) {
  add_agent("demo", demo());
  store_session("demo-s1", "demo");
  ASSERT_TRUE(run(db_->run([](db::SyncDb& s) { return s.update_session_title("demo-s1", "T"); })));
  store_message("demo-s1", "m1", R"([{"type":"content","content":{"type":"text","text":"hi"}}])");
  pb::OpenSessionRequest req;
  req.set_session_id("demo-s1");
  auto opened = call(engine().open_session(req));
  ASSERT_TRUE(opened) << opened.error().to_string();
  // The reply is built from the store before the attach is done, so it carries the title and the
  // messages but reports no agent yet.
  EXPECT_FALSE(opened->agent_attached());
  EXPECT_EQ(opened->session().title(), "T");
  ASSERT_EQ(opened->messages_size(), 1);
  EXPECT_EQ(opened->messages(0).message_id(), "m1");
  // The connection comes up before the stored session is restored on it, so this is only the first
  // of two stages to wait for.
  EXPECT_TRUE(run(acp::test::eventually([&] { return manager_->is_connected("demo"); }, 10s)));
  bool live = false;
  // Waits for the session itself to become live. With up to 5000 rounds of 2 ms, the pauses alone
  // allow about 10 seconds.
  for (int i = 0; i < 5000 && !live; ++i) {
    live = run(manager_->get_session("demo-s1")).has_value();
    if (!live)
      run(rt::sleep(2ms));
  }
  EXPECT_TRUE(live);
  // Now live: the answer says so and starts nothing.
  auto again = call(engine().open_session(req));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->agent_attached());
}

TEST_F(SessionEngineTest, OpeningWithWaitingAttachesTheStoredSession) {
  add_agent("demo", demo());
  store_session("demo-s2", "demo");
  pb::OpenSessionRequest req;
  req.set_session_id("demo-s2");
  // With this flag the reply is held until the attach is done. The manager can therefore be asked
  // right after it, without the polling that the background open needs.
  req.set_wait_for_agent(true);
  auto opened = call(engine().open_session(req));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE(opened->agent_attached());
  EXPECT_EQ(opened->session().agent_id(), "demo");
  EXPECT_TRUE(run(manager_->get_session("demo-s2")));
}

TEST_F(SessionEngineTest, OpenWaitingForASilentAgentTimesOutKeepsTheRowAndFreesTheLock) {
  // The agent announces both ways of restoring a session and answers neither. The attach thus has
  // two requests to try, and no answer can end the wait early.
  add_fake(
      {{"initialize", initialize_with({{"loadSession", true},
                                       {"sessionCapabilities", {{"resume", Json::object()}}}})},
       {"session/resume", {{"silent", true}}},
       {"session/load", {{"silent", true}}}});
  auto row = store_session("s1");
  // Must be set before the first call of engine(), which hands the options to the server as it
  // builds it. The default in the fixture is 10 seconds.
  options_.open_attach_timeout = 100ms;
  auto capture = logging::capture_for_tests("warn");
  pb::OpenSessionRequest req;
  req.set_session_id("s1");
  req.set_wait_for_agent(true);
  auto opened = call(engine().open_session(req));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), Kind::FailedPrecondition);
  EXPECT_EQ(opened.error().to_string(),
            "timed out opening session `s1`; the agent did not finish restoring it");
  EXPECT_TRUE(capture->contains("stored session restore timed out"));
  EXPECT_TRUE(capture->contains("timeout_ms=100"));
  // A timeout says nothing about whether the session still exists, so the row must survive for a
  // later attempt.
  EXPECT_TRUE(stored("s1"));
  // The abandoned attach left the session's lock free: the next attach runs to its own end
  // (both restore requests time out after the manager's limit) instead of waiting forever.
  auto next = run(rt::timeout(5s, engine().attach_agent_session(row)));
  // Two results are nested here. The outer one is empty when the 5 seconds ran out, which would
  // mean the attach is stuck on the lock. The inner one is the outcome of the attach itself, and
  // that has to be a failure.
  ASSERT_TRUE(next) << "the attach lock was never released";
  ASSERT_FALSE(*next);
  // The message names session/load because the load is tried after the resume has timed out, and
  // the last error is the one reported.
  EXPECT_EQ(next->error(),
            AttachAgentSessionError(AttachAgentSessionError::Unavailable{
                "failed to open session `s1` on agent `fake`: agent request timed out: "
                "session/load"}));
}

// ---- change summaries ----

TEST_F(SessionEngineTest, ChangesFoldCompletedEditsAndRefuseTerminalSessions) {
  // The first edit takes /a.txt from "one" to "two", and the second takes it from "other" to
  // "three". The two fold into one change that ends at "three". Because "other" is not the "two"
  // the first edit left behind, the file was altered in between, and the change is marked
  // discontinuous.
  store_session("s1");
  store_message(
      "s1", "m1",
      R"([{"type":"tool_call","tool_call":{"toolCallId":"c","title":"t","kind":"edit","status":"completed","content":[{"type":"diff","path":"/a.txt","oldText":"one","newText":"two"}]}}])");
  store_message(
      "s1", "m2",
      R"([{"type":"tool_call","tool_call":{"toolCallId":"d","title":"t","kind":"edit","status":"completed","content":[{"type":"diff","path":"/a.txt","oldText":"other","newText":"three"}]}}])");
  pb::GetSessionChangesRequest req;
  req.set_session_id("s1");
  auto changes = call(engine().get_session_changes(req));
  ASSERT_TRUE(changes) << changes.error().to_string();
  ASSERT_EQ(changes->changes_size(), 1);
  EXPECT_EQ(changes->changes(0).path(), "/a.txt");
  EXPECT_EQ(changes->changes(0).new_text(), "three");
  EXPECT_TRUE(changes->changes(0).discontinuous());

  // A session without messages has no changes, which is an empty answer and not an error.
  store_session("quiet");
  req.set_session_id("quiet");
  EXPECT_EQ(call(engine().get_session_changes(req))->changes_size(), 0);

  store_terminal("term-1");
  req.set_session_id("term-1");
  auto refused = call(engine().get_session_changes(req));
  ASSERT_FALSE(refused);
  // The terminal session exists, so the refusal concerns its state and not a missing id. An
  // unknown id gives NotFound instead.
  EXPECT_EQ(refused.error().kind(), Kind::FailedPrecondition);
  EXPECT_EQ(refused.error().to_string(), "changes are only available for agent sessions");
}

// ---- deletion ----

TEST_F(SessionEngineTest, DeletingALiveAgentSessionForgetsItEverywhereAndTellsSubscribers) {
  auto id = create_demo_session();
  ASSERT_FALSE(id.empty());
  store_message(id, "m1", "[]");
  // Subscribed after the creation, so the first event on this stream is the removal and not the
  // announcement of the new session.
  auto stream = call(engine().subscribe_session_list({}));
  pb::DeleteSessionRequest req;
  req.set_session_id(id);
  ASSERT_TRUE(call(engine().delete_session(req)));
  // The live session and the row are kept in different places and have to be removed from both. A
  // session left in the manager would still be usable without a row.
  EXPECT_FALSE(run(manager_->get_session(id)));
  EXPECT_FALSE(stored(id));
  auto event = run(stream->recv());
  ASSERT_TRUE(event && *event);
  EXPECT_EQ((*event)->session_removed().session_id(), id);
}

// Reads what is left of a stream; true when it ended with OK within a bound (a stream that
// outlives what it follows would otherwise hold the test).
template <class Msg> rt::Task<bool> read_to_end(Stream<Msg>& stream, std::vector<Msg>& out) {
  for (;;) {
    // The limit applies to each item and not to the whole stream, so a long stream that keeps
    // delivering is not cut off.
    auto item = co_await rt::timeout(5s, stream.recv());
    // The result has three layers: empty for a timeout, an empty item for the end of the stream,
    // and an item that holds either a message or a status. A status fails the test, but reading
    // goes on until the end.
    if (!item)
      co_return false;
    if (!*item)
      co_return true;
    EXPECT_TRUE(**item) << "a stream carried a status";
    if (**item)
      out.push_back(***item);
  }
}

// Deleting a session while its agent works on a prompt and waits for a permission: the agent is
// told to stop, the turn ends cancelled, the session's streams end with OK, its metadata watcher
// stops, and the reply of a session without a row is no error.
TEST_F(SessionEngineTest, DeletingDuringATurnCancelsItAndEndsEverythingOfTheSession) {
  Json permission = {
      {"toolCall", {{"toolCallId", "t1"}, {"title", "Edit"}}},
      {"options", {{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}}}};
  // The agent sends one piece of text and then asks for a permission. Nobody answers it, so the
  // turn stays open until the deletion ends it.
  add_fake({{"session/prompt",
             {{"updates", {acp::test::text_chunk("agent_message_chunk", "working")}},
              {"permissions", {permission}}}}});
  pb::CreateSessionRequest create;
  create.set_agent_id("fake");
  auto created = call(engine().create_session(create));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string id = created->session().id();
  // Started after the creation and at debug level, so that it holds the log of the turn and the
  // deletion, down to the watcher's message about stopping.
  auto capture = logging::capture_for_tests("debug");

  struct Seen {
    std::vector<pb::PromptEvent> prompt;
    bool prompt_ended = false;
    bool events_ended = false;
  };
  // The coroutine gets the engine and the id as parameters, which are kept in its own frame.
  // Captures would live in the temporary lambda object instead.
  auto seen = run([](SessionServer& engine, std::string id) -> rt::Task<Seen> {
    Seen seen;
    const auto& road = engine.prompt_road();
    pb::SubscribeSessionRequest subscribe;
    subscribe.set_session_id(id);
    // Subscribed before the prompt is sent, so that this stream is open during the whole turn and
    // its end can be put down to the deletion.
    auto events = co_await road->subscribe_session(subscribe);
    pb::SendPromptRequest prompt;
    prompt.set_session_id(id);
    prompt.add_prompt()->mutable_text()->set_text("go");
    auto stream = co_await road->send_prompt(prompt);
    EXPECT_TRUE(events && stream);
    if (!events || !stream)
      co_return seen;
    // Reads up to the permission request and then stops, because that event shows that the agent
    // is in the middle of its turn. Deleting earlier could meet a prompt that has not reached the
    // agent yet.
    while (auto item = co_await stream->recv()) {
      if (!*item)
        break;
      seen.prompt.push_back(**item);
      if ((*item)->has_permission_request())
        break;
    }
    pb::DeleteSessionRequest del;
    del.set_session_id(id);
    auto deleted = co_await engine.delete_session(del);
    EXPECT_TRUE(deleted);
    // Continues in the same list, so its last entry is the last event of the whole turn, whether
    // it arrived before or after the deletion.
    seen.prompt_ended = co_await read_to_end(*stream, seen.prompt);
    std::vector<pb::SessionEvent> session_events;
    seen.events_ended = co_await read_to_end(*events, session_events);
    co_return seen;
  }(engine(), id));

  // Guards the calls of back() below, which are undefined on an empty list.
  ASSERT_FALSE(seen.prompt.empty());
  EXPECT_TRUE(seen.prompt_ended);
  // The client must see a regular end of the turn with a reason. A stream that just stopped would
  // leave it guessing whether the agent is still at work.
  ASSERT_TRUE(seen.prompt.back().has_prompt_done());
  EXPECT_EQ(seen.prompt.back().prompt_done().stop_reason(), pb::STOP_REASON_CANCELLED);
  EXPECT_TRUE(seen.events_ended);
  // Exactly one cancel, so the deletion does not tell the agent twice.
  EXPECT_EQ(received("session/cancel").size(), 1u);
  EXPECT_FALSE(run(manager_->get_session(id)));
  EXPECT_FALSE(stored(id));
  // The watcher stops on its own time, possibly after the delete call has answered, so its log
  // message is polled for.
  EXPECT_TRUE(test_support::eventually([&] {
    for (const auto& e : capture->events())
      if (e.message == "stopped session metadata persistence watcher")
        return true;
    return false;
  }));
  // Saving the end of the turn finds no row any more. That is expected here and must not be logged
  // as an error.
  for (const auto& e : capture->events())
    EXPECT_NE(e.level, logging::Level::Error) << e.message;
}

TEST_F(SessionEngineTest, DeletingATerminalSessionRemovesItsTerminal) {
  store_terminal("term-1");
  pb::DeleteSessionRequest req;
  req.set_session_id("term-1");
  ASSERT_TRUE(call(engine().delete_session(req)));
  // The fixture's remove_terminal callback notes each id in this list, so the comparison also
  // shows that it was called once and for no other session.
  EXPECT_EQ(*removed_terminals_, std::vector<std::string>{"term-1"});
  EXPECT_FALSE(stored("term-1"));
}

TEST_F(SessionEngineTest, DeletingAnUnknownSessionPublishesNothing) {
  auto stream = call(engine().subscribe_session_list({}));
  pb::DeleteSessionRequest req;
  req.set_session_id("ghost");
  auto deleted = call(engine().delete_session(req));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), Kind::NotFound);
  // A subscriber that was told of this removal would drop a session the server never had, so a
  // failed deletion must stay silent.
  EXPECT_FALSE(stream->try_recv());
}

// DeleteSession while an attach of the same session has the agent restoring it: the agent holds
// its answer until the delete has either run to its end or is waiting for the attach. The agent
// must not keep a session without a row: the delete closes what the attach opened. Whether the
// attach runs in the background or is waited for, the outcome is the same; an attach that comes
// after the delete asks the agent for nothing.
TEST_F(SessionEngineTest, DeletingASessionWhileItIsAttachedLeavesNothingOpenOnTheAgent) {
  // The resume answer is held back until this file exists, which lets the test decide when the
  // attach may finish.
  const auto gate = dir_ / "resume-gate";
  add_fake(
      {{"initialize", initialize_with({{"sessionCapabilities",
                                        {{"resume", Json::object()}, {"close", Json::object()}}}})},
       {"session/resume", {{"until_file", gate.string()}}}});
  // Replaces the manager, so it has to run before the loop below calls engine() for the first
  // time. The server would otherwise keep the manager with the short limit.
  allow_slow_restores();
  for (const bool wait_for_agent : {true, false}) {
    SCOPED_TRACE(wait_for_agent ? "waiting open" : "background open");
    // The previous round left the file behind. With it in place the agent would answer at once,
    // and the deletion would no longer meet an attach in progress.
    std::filesystem::remove(gate);
    const std::string id = wait_for_agent ? "s-wait" : "s-background";
    store_session(id);
    // The recorded requests add up over both rounds, so the checks compare with the counts taken
    // here and not with fixed numbers.
    const auto resumes = received("session/resume").size();
    const auto closes = received("session/close").size();
    auto capture = logging::capture_for_tests("debug");
    auto deleted = run([](SessionEngineTest* self, std::string id, bool wait_for_agent,
                          std::filesystem::path gate, logging::Capture* capture) -> rt::Task<bool> {
      auto ex = co_await rt::this_executor;
      pb::OpenSessionRequest open;
      open.set_session_id(id);
      open.set_wait_for_agent(wait_for_agent);
      // Runs beside the rest of the coroutine. Awaiting it here would block for good in the
      // waiting case, because the gate is opened further down.
      auto opening = rt::spawn(ex, self->engine().open_session(open));
      // (Predicates named before the co_await: g++ 12 can free a capture of a lambda built inside
      // its operand twice.)
      const auto resumes = self->received("session/resume").size();
      const auto restoring = [&] { return self->received("session/resume").size() > resumes; };
      // Goes on only once the agent has the resume request. Before that the deletion could win the
      // race and the attach would ask for nothing, which is the separate case at the end of this
      // test.
      EXPECT_TRUE(co_await acp::test::eventually(restoring));
      pb::DeleteSessionRequest del;
      del.set_session_id(id);
      auto deleting = rt::spawn(ex, self->engine().delete_session(del));
      // Accepts both ways a deletion may deal with a running attach: finishing beside it, or
      // logging that it waits. Waiting for the end alone would hang in the second case, since the
      // attach cannot finish while the gate is closed.
      const auto delete_ran_or_waits = [&] {
        return deleting.is_finished() ||
               capture->contains("session is being attached; deleting it once the attach is done");
      };
      EXPECT_TRUE(co_await acp::test::eventually(delete_ran_or_waits));
      // Creating the file is enough to release the agent. Its content does not matter.
      std::ofstream open_gate(gate);
      open_gate.close();
      // The outcome of the deletion counts, and that of the opening is dropped, as the session may
      // vanish before or after the open has its answer. Both are joined so that no task outlives
      // the locals it refers to.
      auto result = co_await deleting.join();
      (void)co_await opening.join();
      co_return result&&* result;
    }(this, id, wait_for_agent, gate, capture.get()));
    EXPECT_TRUE(deleted);
    EXPECT_EQ(received("session/resume").size(), resumes + 1);
    EXPECT_FALSE(stored(id));
    // The agent records the close before it answers; the manager forgets the session after.
    EXPECT_TRUE(test_support::eventually([&] {
      // One more close than before the round shows that the session opened by the attach was
      // closed on the agent, and closed once. A missing close would leave the agent with a session
      // that no client can reach.
      return received("session/close").size() == closes + 1 && !run(manager_->get_session(id));
    }));
  }

  // An attach that takes the session's lock after the delete finds no row and asks nothing.
  const auto row = store_session("s-late");
  pb::DeleteSessionRequest del;
  del.set_session_id("s-late");
  ASSERT_TRUE(call(engine().delete_session(del)));
  const auto resumes = received("session/resume").size();
  // The caller still holds its copy of the row from before the deletion. The attach must look in
  // the store again and not trust that copy.
  auto attached = call(engine().attach_agent_session(row));
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), AttachAgentSessionError(AttachAgentSessionError::Deleted{}));
  // The client gets the same text as for an id that never existed, so a lost race looks like any
  // other missing session.
  EXPECT_EQ(engine().session_attach_error("s-late", attached.error()).to_string(),
            "session `s-late` not found");
  EXPECT_EQ(received("session/resume").size(), resumes);
  EXPECT_FALSE(run(manager_->get_session("s-late")));
}

// The session service's routes bind every method to the engine's own prompt road and terminal
// bodies; without a terminal manager the terminal methods are not served.
TEST_F(SessionEngineTest, RoutesBindTheEnginesBodiesAndTerminalsNeedAManager) {
  // An empty request is enough here: the refusal comes from the checks of the prompt road itself,
  // which shows that it is in place without a session or an agent.
  auto sent = call(engine().prompt_road()->send_prompt({}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Kind::InvalidArgument);
  EXPECT_EQ(sent.error().to_string(), "session_id is required");
  // The fixture passes a null pointer when it builds the server, so there are no terminal bodies
  // to bind.
  EXPECT_EQ(engine().terminal_rpcs(), nullptr);

  const auto route = routes(engine());
  EXPECT_EQ(route.name, "varo.session.v1.SessionService");
  EXPECT_EQ(route.decode_limit, proto::kSessionDecodeLimit);
  std::vector<std::string> names;
  for (const auto& m : route.methods) {
    names.push_back(m.name);
  }
  // The comparison covers the order as well as the names, so a method that is added, removed or
  // moved in the routes needs the same edit here. No terminal method may appear in this list.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "ListAuthMethods", "Authenticate", "CreateSession", "GetNewSessionDefaults",
                       "OpenSession", "GetSessionChanges", "ListSessions", "DeleteSession",
                       "SendPrompt", "AttachPrompt", "CancelPrompt", "SubscribeSession",
                       "SubscribeSessionList", "RespondPermission", "SetConfigOption", "SetMode"}));
}

} // namespace
} // namespace server::session::test
