/*
 * Runs PromptRoad against scripted agents, a real connection manager and a SQLite file, with only
 * the link to the engine faked, and checks what the streams, the store and the agent each see. A
 * test usually calls start to connect an agent and store its session row, builds a road, sends
 * requests through it and reads the returned streams to their end. It then compares the streamed
 * events with the stored messages and with the requests the agent received. A turn goes on without
 * its reader, so tests that do not read to the end poll the store for the reply.
 */
#include "server/session/prompt_road.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "acp/test/agent_harness.h"
#include "log/log.h"
#include "rt/broadcast.h"
#include "server/convert/stored.h"
#include "server/session/session_streams.h"
#include "test_support/eventually.h"

namespace server::session {
namespace {

using Kind = server::ServerError::Kind;

using namespace std::chrono_literals;
using acp::test::Json;
namespace pb = varo::session::v1;
namespace ap = acp::protocol;

// Compared for exact equality with both the streamed and the stored reply. It quotes the prompt,
// so it holds for the prompt "hello" alone and has to change together with the demo agent's text.
const std::string kDemoReplyToHello =
    "Varo Demo Agent received: \"hello\"\n\nThis is a deterministic ACP response for app review "
    "and onboarding. No LLM or external AI provider was called.";

pb::ContentBlock text_block(const std::string& text) {
  pb::ContentBlock block;
  block.mutable_text()->set_text(text);
  return block;
}

// The blocks are taken by value and moved into the request. An empty vector is allowed and gives a
// request without a prompt, which SendPromptRefusals relies on.
pb::SendPromptRequest prompt_request(const std::string& session_id,
                                     std::vector<pb::ContentBlock> blocks) {
  pb::SendPromptRequest request;
  request.set_session_id(session_id);
  for (auto& b : blocks)
    *request.add_prompt() = std::move(b);
  return request;
}

// True only for a receiver that is open and empty. Another error kind, such as a closed or lagging
// channel, counts as false, so a dead channel cannot pass for a quiet one. If an event is waiting,
// this call takes it.
template <class T> bool nothing_waiting(rt::BroadcastReceiver<T>& rx) {
  auto got = rx.try_recv();
  return !got && got.error().kind == rt::RecvErrorKind::Empty;
}

// (Built outside coroutine bodies: g++ 12 rejects a braced list that becomes a temporary array
// inside one.)
pb::SendPromptRequest text_prompt(const std::string& session_id, const std::string& text) {
  return prompt_request(session_id, {text_block(text)});
}

// Takes the stream by value and returns when the sending side closes, so a test that uses it also
// proves that the stream ends. Use it where no status is expected; a test that expects a failure
// item has to read the stream itself.
template <class Msg> rt::Task<std::vector<Msg>> read_all(Stream<Msg> stream) {
  std::vector<Msg> out;
  while (auto item = co_await stream.recv()) {
    // The coroutines in these tests use EXPECT because the ASSERT macros contain a plain return,
    // which a coroutine body does not allow. Hence the separate check before the item is
    // unwrapped.
    EXPECT_TRUE(item->has_value()) << "a stream carried a status";
    if (*item)
      out.push_back(std::move(**item));
  }
  co_return out;
}

// The text of every agent message chunk, joined.
std::string agent_text(const std::vector<pb::PromptEvent>& events) {
  std::string text;
  for (const auto& e : events)
    if (e.has_agent_message_chunk())
      text += e.agent_message_chunk().content().text().text();
  return text;
}

// Decodes the stored parts and joins the text blocks, passing over parts of other kinds. It is the
// counterpart of agent_text: when both give the same string, the store kept what the client was
// shown.
std::string stored_text(const db::MessageRow& row) {
  std::string text;
  for (const auto& part : convert::read_stored_message_parts(row.parts_json))
    if (const auto* c = std::get_if<convert::StoredMessagePart::Content>(&part.value))
      if (const auto* t = std::get_if<ap::TextContent>(&c->block))
        text += t->text;
  return text;
}

// Fixture with one store, one connection manager and the agents a test has started. A road made by
// road() uses the store and, through its link, the fixture itself, so it has to be gone before
// TearDown; a local variable in the test body is.
class PromptRoadTest : public acp::test::AgentHarness {
public:
  // The harness comes first because dir_ and fast_options belong to it. The two limits are copied
  // into the manager's options here, so a derived fixture must set them in its constructor; a
  // change in a test body comes too late.
  void SetUp() override {
    AgentHarness::SetUp();
    auto opened = run(db::Db::open(dir_ / "varo.db"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_.emplace(std::move(*opened));
    auto options = fast_options();
    options.spawn.permission_timeout = permission_timeout_;
    options.spawn.max_turn_bytes = max_turn_bytes_;
    manager_ = acp::manager::ConnectionManager::create(options);
    list_tx_.emplace(rt::Broadcast<pb::SessionListEvent>::create(64));
  }
  void TearDown() override {
    // The agents are disconnected while the harness is still in place, before its own teardown
    // runs.
    run(manager_->disconnect_all());
    AgentHarness::TearDown();
  }

  // The engine's side of the road, faked: sessions are live only when the manager has them,
  // agents connect only when the test started them, and every call is counted.
  class FakeLink final : public AgentLink {
  public:
    explicit FakeLink(PromptRoadTest& test) : test_(test) {}

    // The method is const, as the interface demands, yet it counts calls through the reference to
    // the fixture. The hook runs after the road has read the row and before the live session is
    // looked up, which lets a test change the store at exactly that moment.
    Reply<acp::connection::Session> live_session(db::SessionRow row) const override {
      ++test_.live_calls_;
      if (test_.on_live_)
        co_await test_.on_live_(row);
      auto live = co_await test_.manager_->get_session(row.id);
      if (!live)
        co_return std::unexpected(
            server::ServerError::failed_precondition("cannot attach " + row.id));
      co_return std::move(*live);
    }
    // Calls are counted before the lookup, so a request for an unknown agent counts as well. The
    // text "no " plus the id is matched word for word by the authenticate test.
    Reply<void> ensure_connected(std::string agent_id) const override {
      ++test_.connect_calls_;
      auto it = test_.agents_.find(agent_id);
      if (it == test_.agents_.end())
        co_return std::unexpected(server::ServerError::not_found("no " + agent_id));
      auto connected =
          co_await test_.manager_->ensure_connected(agent_id, resolver_for(it->second));
      if (!connected)
        co_return std::unexpected(server::ServerError::internal("connect failed"));
      co_return std::expected<void, server::ServerError>{};
    }

  private:
    PromptRoadTest& test_;
  };

  // Each call gives a new road with its own link, while the counters stay in the fixture. A test
  // overrides one option by its name and leaves the others at their defaults.
  PromptRoad road(PromptRoad::Options options = {}) {
    return PromptRoad(manager_, *db_, std::make_shared<const FakeLink>(*this), options);
  }

  // A live session on the agent with its stored row (title as given).
  std::string start(const registry::install::InstalledAgent& agent,
                    std::optional<std::string> title = std::nullopt) {
    // Remembering the agent lets FakeLink connect it again by id. After that the order is fixed:
    // connect, create the session on the agent, then store a row under the id the agent gave.
    agents_[agent.agent_id] = agent;
    // This coroutine lambda captures nothing and receives its data as parameters. Parameters are
    // copied into the coroutine's frame, while captures stay in the closure object and would
    // dangle if the coroutine outlived it. The other coroutine lambdas passed to run keep to the
    // same form.
    return run([](PromptRoadTest* self, registry::install::InstalledAgent agent,
                  std::optional<std::string> title) -> rt::Task<std::string> {
      auto connected =
          co_await self->manager_->ensure_connected(agent.agent_id, resolver_for(agent));
      EXPECT_TRUE(connected);
      std::vector<std::string> no_dirs;
      auto session =
          co_await self->manager_->create_session(agent.agent_id, "/tmp", std::move(no_dirs));
      EXPECT_TRUE(session);
      std::string id = session->session_id();
      // The job owns copies of its strings, so it does not depend on this frame. The title is
      // written only when the row was created, and the result handed back is that of the creation.
      auto create = [id, agent_id = agent.agent_id, title](db::SyncDb& s) {
        auto row = s.create_session(id, agent_id, "", "/tmp", "");
        if (row && title)
          (void)s.update_session_title(id, *title);
        return row;
      };
      auto stored = co_await self->db_->run(std::move(create));
      EXPECT_TRUE(stored);
      co_return id;
    }(this, agent, std::move(title)));
  }

  // The returned Session is a handle on shared state, not a snapshot. A handle taken before a
  // prompt shows the turn's later progress, which several tests poll.
  acp::connection::Session live(const std::string& id) {
    auto s = run(manager_->get_session(id));
    EXPECT_TRUE(s);
    return *s;
  }

  // A failed read marks the test as failed and gives an empty list, so callers need not check for
  // an error but should check the size before indexing.
  std::vector<db::MessageRow> messages(const std::string& id) {
    auto rows = run(db_->run([id](db::SyncDb& s) { return s.get_messages(id); }));
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<db::MessageRow>{};
  }

  // Waits for at least n rows. A test that needs an exact number has to check the size itself
  // afterwards.
  bool wait_for_messages(const std::string& id, std::size_t n) {
    return test_support::eventually([&] { return messages(id).size() >= n; });
  }

  // Long enough that requests do not expire while a test answers them;
  // PromptRoadShortPermissionTest shortens it.
  std::chrono::milliseconds permission_timeout_ = 20s;
  std::size_t max_turn_bytes_ = acp::connection::TurnEvents::kMaxHeldBytes;
  std::optional<db::Db> db_;
  std::shared_ptr<acp::manager::ConnectionManager> manager_;
  std::optional<rt::BroadcastSender<pb::SessionListEvent>> list_tx_;
  std::map<std::string, registry::install::InstalledAgent> agents_;
  // Empty by default, in which case FakeLink skips it.
  std::function<rt::Task<void>(const db::SessionRow&)> on_live_;
  // Counts attempts, refused ones included, so that a test can tell which checks come before the
  // link is asked.
  int live_calls_ = 0;
  int connect_calls_ = 0;
};

// ---- SendPrompt and the turn task --------------------------------------------------------------

// With the usual quiet period after the answer, and with none, where the turn takes only what
// has already arrived.
TEST_F(PromptRoadTest, DemoTurnStreamsUserChunksFirstDoneLastAndStoresBothMessages) {
  const auto id = start(demo());
  const std::vector<std::chrono::milliseconds> quiet_periods = {kTurnDrainQuiet, 0ms};
  for (std::size_t turn = 0; turn < quiet_periods.size(); ++turn) {
    SCOPED_TRACE(testing::Message() << "quiet period " << quiet_periods[turn].count() << " ms");
    // Both turns run on the same session but on separate roads, since the quiet period is fixed
    // when a road is built.
    auto r = road({.turn_drain_quiet = quiet_periods[turn]});
    auto events = run([](PromptRoad& r, std::string id) -> rt::Task<std::vector<pb::PromptEvent>> {
      auto stream = co_await r.send_prompt(text_prompt(id, "hello"));
      EXPECT_TRUE(stream);
      co_return co_await read_all(std::move(*stream));
    }(r, id));

    // The smallest complete turn is the user's chunk, one agent chunk and the closing event.
    ASSERT_GE(events.size(), 3u);
    ASSERT_TRUE(events.front().has_user_message_chunk());
    ASSERT_TRUE(events.back().has_prompt_done());
    EXPECT_EQ(events.back().prompt_done().stop_reason(), pb::STOP_REASON_END_TURN);
    // A reader that keeps up gets consecutive numbers. One that falls behind does not, as
    // AStalledReaderHoldsNeitherItsTurnNorTheNextPrompt shows.
    for (std::size_t i = 1; i < events.size(); ++i)
      EXPECT_EQ(events[i].seq(), events[i - 1].seq() + 1);
    EXPECT_EQ(agent_text(events), kDemoReplyToHello);

    auto rows = messages(id);
    // The rows of both turns pile up in one session. The second pass (turn = 1) expects 4 rows and
    // finds its question at index 2 and its answer at index 3.
    ASSERT_EQ(rows.size(), 2 * (turn + 1));
    const auto& user = rows[2 * turn];
    const auto& agent = rows[2 * turn + 1];
    EXPECT_EQ(user.role, db::kMessageRoleUser);
    // The streamed message id is the stored row's id, for the question here and for the answer
    // below, so a client can match live events with history.
    EXPECT_EQ(user.id, events.front().user_message_chunk().message_id());
    EXPECT_EQ(stored_text(user), "hello");
    EXPECT_EQ(agent.role, db::kMessageRoleAgent);
    EXPECT_EQ(agent.id, events.back().prompt_done().message_id());
    EXPECT_EQ(stored_text(agent), kDemoReplyToHello);
  }
  // The session was started without a title, so the road took one from the prompt's text.
  EXPECT_EQ(live(id).info().title, "hello");
}

TEST_F(PromptRoadTest, ClientLeavingMidTurnStillGetsTheWholeReplyStored) {
  auto agent = demo();
  // Spreads the reply over time, so that the turn is still running when the client leaves after
  // the first chunk.
  agent.env["VARO_DEMO_CHUNK_DELAY_MS"] = "3";
  const auto id = start(agent);
  auto capture = logging::capture_for_tests("debug");
  auto r = road();
  run([](PromptRoad& r, std::string id) -> rt::Task<void> {
    // The stream is local to this coroutine. Its destruction when the coroutine ends is what the
    // road sees as the client leaving.
    auto stream = co_await r.send_prompt(text_prompt(id, "hello"));
    EXPECT_TRUE(stream);
    // Read up to the first agent chunk, then go away.
    while (auto item = co_await stream->recv()) {
      if ((*item)->has_agent_message_chunk())
        break;
    }
  }(r, id));

  ASSERT_TRUE(wait_for_messages(id, 2));
  auto rows = messages(id);
  EXPECT_EQ(rows[1].role, db::kMessageRoleAgent);
  EXPECT_EQ(stored_text(rows[1]), kDemoReplyToHello);
  // Adds up the comparisons as 0 or 1. More chunks follow the client's departure, yet the message
  // must be logged once and not for each of them.
  int dropped = 0;
  for (const auto& e : capture->events())
    dropped += e.message == "prompt stream receiver dropped; continuing until turn completion";
  EXPECT_EQ(dropped, 1);
}

TEST_F(PromptRoadTest, AgentExitingMidTurnEndsStreamsAndStoresThePartialReply) {
  const auto id = start(
      fake({{"session/prompt",
             {{"updates", {acp::test::text_chunk("agent_message_chunk", "part")}}, {"exit", 0}}}}));
  auto capture = logging::capture_for_tests("debug");
  auto r = road();
  auto [prompt_events, session_events] =
      run([](PromptRoad& r, std::string id)
              -> rt::Task<std::pair<std::vector<pb::PromptEvent>, std::vector<pb::SessionEvent>>> {
        // Subscribed before the prompt is sent, so the session stream also covers the start of the
        // turn.
        pb::SubscribeSessionRequest sub;
        sub.set_session_id(id);
        auto session_stream = co_await r.subscribe_session(sub);
        EXPECT_TRUE(session_stream);
        auto stream = co_await r.send_prompt(text_prompt(id, "go"));
        EXPECT_TRUE(stream);
        // Both reads return only if both streams close after the agent's exit; a stream left open
        // would hang the test here.
        auto p = co_await read_all(std::move(*stream));
        auto s = co_await read_all(std::move(*session_stream));
        co_return std::pair{std::move(p), std::move(s)};
      }(r, id));

  // Without an answer from the agent there is no closing event. Its absence tells the client that
  // the turn was broken off, though the partial text was delivered and is stored.
  for (const auto& e : prompt_events)
    EXPECT_FALSE(e.has_prompt_done());
  EXPECT_EQ(agent_text(prompt_events), "part");
  ASSERT_TRUE(wait_for_messages(id, 2));
  EXPECT_EQ(stored_text(messages(id)[1]), "part");
  EXPECT_TRUE(
      capture->contains("prompt stream ended before done event; persisting partial agent message"));
  EXPECT_FALSE(session_events.empty()); // at least the snapshot and the turn start
}

TEST_F(PromptRoadTest, SecondPromptWhileATurnRunsIsRefusedAndNothingIsStoredOrSent) {
  // The delay holds the first turn open long enough for the second prompt to arrive in the middle
  // of it.
  const auto id = start(fake({{"session/prompt", {{"delay_ms", 400}}}}));
  auto r = road();
  run([](PromptRoad& r, std::string id) -> rt::Task<void> {
    auto first = co_await r.send_prompt(text_prompt(id, "one"));
    EXPECT_TRUE(first);
    auto second = co_await r.send_prompt(text_prompt(id, "two"));
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().kind(), Kind::FailedPrecondition);
      EXPECT_EQ(second.error().to_string(),
                "session `" + id + "` already has a prompt turn running");
    }
    auto events = co_await read_all(std::move(*first));
    EXPECT_TRUE(!events.empty() && events.back().has_prompt_done());
    // Once the turn is over, the next prompt goes through.
    auto third = co_await r.send_prompt(text_prompt(id, "three"));
    EXPECT_TRUE(third);
    if (third)
      (void)co_await read_all(std::move(*third));
  }(r, id));
  auto rows = messages(id);
  ASSERT_EQ(rows.size(), 2u); // user "one", user "three"; the fake agent answers without text
  EXPECT_EQ(stored_text(rows[0]), "one");
  EXPECT_EQ(stored_text(rows[1]), "three");
  // The prompts "one" and "three" reached the agent. The refused "two" was turned away before both
  // the store and the agent.
  EXPECT_EQ(received("session/prompt").size(), 2u);
}

// Client A stops reading while the agent answers far more than the stream holds. The turn does
// not wait for A: once the agent's answer is complete and stored, client B's prompt is taken
// while A has still read nothing, and A's stream holds no more than its queue's room. A then
// reads its whole turn in order, none of B's, and the history reads question, answer, question,
// answer.
TEST_F(PromptRoadTest, AStalledReaderHoldsNeitherItsTurnNorTheNextPrompt) {
  constexpr int kChunks = 300;
  Json updates = Json::array();
  std::string expected;
  for (int i = 0; i < kChunks; ++i) {
    // Each chunk carries its own number, so a lost, repeated or reordered chunk changes the joined
    // text.
    updates.push_back(acp::test::text_chunk("agent_message_chunk", "c" + std::to_string(i)));
    expected += "c" + std::to_string(i);
  }
  const auto id = start(fake({{"session/prompt", {{"updates", updates}}}}));
  auto r = road();
  // The stream stays in scope unread until B is finished. Dropping it would turn this into the
  // case of a client that leaves, not one that stalls.
  auto a = run(r.send_prompt(text_prompt(id, "one")));
  ASSERT_TRUE(a);
  // A's reply is stored although A has read nothing.
  ASSERT_TRUE(wait_for_messages(id, 2));

  auto b_events = run([](PromptRoad& r, std::string id) -> rt::Task<std::vector<pb::PromptEvent>> {
    auto b = co_await r.send_prompt(text_prompt(id, "two"));
    EXPECT_TRUE(b) << (b ? "" : b.error().to_string());
    if (!b)
      co_return std::vector<pb::PromptEvent>{};
    co_return co_await read_all(std::move(*b));
  }(r, id));
  ASSERT_FALSE(b_events.empty());
  ASSERT_TRUE(b_events.back().has_prompt_done());
  EXPECT_EQ(agent_text(b_events), expected);

  // What waits for A is its queue, no more than its room, charged to the agent while it waits;
  // the rest of its turn is read from the turn, the chunks A had not taken coming together.
  auto live = run(manager_->get_session(id));
  ASSERT_TRUE(live && live->budget());
  // Measured while A's items still wait, so that the next lines can see how much is released by
  // taking them.
  const std::size_t charged = live->budget()->held();
  // Takes what is queued at this moment without waiting. The predicate accepts each item, so
  // nothing already queued stays behind.
  auto queued = a->try_recv_while([](const auto&) { return true; });
  EXPECT_LE(queued.size(), kStreamCapacity);
  std::size_t queued_bytes = 0;
  for (const auto& item : queued)
    queued_bytes += item ? item->ByteSizeLong() : 0;
  EXPECT_GT(queued_bytes, 0u);
  // Taking the items must release exactly their serialized size. If the budget held 5000 bytes and
  // the queued items add up to 1200, it must hold 3800 afterwards.
  EXPECT_EQ(charged - live->budget()->held(), queued_bytes);
  std::vector<pb::PromptEvent> a_events;
  for (auto& item : queued)
    if (item)
      a_events.push_back(std::move(*item));
  // The stream goes on after its queue has been emptied. These later events are appended to the
  // queued ones, so the checks below cover A's turn as a whole.
  for (auto& e : run(read_all(std::move(*a))))
    a_events.push_back(std::move(e));

  ASSERT_GE(a_events.size(), 3u);
  ASSERT_TRUE(a_events.front().has_user_message_chunk());
  EXPECT_EQ(a_events.front().user_message_chunk().content().text().text(), "one");
  ASSERT_TRUE(a_events.back().has_prompt_done());
  // With the user's chunk at number s, the 300 agent chunks take s+1 to s+300 and the closing
  // event s+301, which is s + kChunks + 1.
  EXPECT_EQ(a_events.back().seq(), a_events.front().seq() + kChunks + 1);
  // The numbers must rise but may jump, because chunks that A had not taken arrive joined in one
  // event. The joined text, compared below, shows that nothing was lost.
  for (std::size_t i = 1; i < a_events.size(); ++i)
    EXPECT_GT(a_events[i].seq(), a_events[i - 1].seq()) << i;
  EXPECT_EQ(agent_text(a_events), expected);
  const auto a_id = a_events.back().prompt_done().message_id();
  const auto b_id = b_events.back().prompt_done().message_id();

  const auto rows = messages(id);
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<std::pair<int, std::string>> history = {{db::kMessageRoleUser, "one"},
                                                            {db::kMessageRoleAgent, expected},
                                                            {db::kMessageRoleUser, "two"},
                                                            {db::kMessageRoleAgent, expected}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].role, history[i].first) << i;
    EXPECT_EQ(stored_text(rows[i]), history[i].second) << i;
  }
  // Each closing event names the answer of its own turn, so A's late reading did not pick up B's
  // message id.
  EXPECT_EQ(rows[1].id, a_id);
  EXPECT_EQ(rows[3].id, b_id);
}

// The agent's answer has come and the turn task waits out its drain: a prompt sent now must not
// store its question before the previous answer.
TEST_F(PromptRoadTest, PromptDuringTheDrainIsRefusedUntilTheReplyIsStored) {
  const auto id = start(fake(
      {{"session/prompt", {{"updates", {acp::test::text_chunk("agent_message_chunk", "hi")}}}}}));
  auto session = live(id);
  // A drain that never ends by time within the test; the session's end finishes it.
  auto r = road({.turn_drain_quiet = std::chrono::hours(1)});
  auto refused = run([](PromptRoad& r, acp::connection::Session session,
                        std::string id) -> rt::Task<std::optional<ServerError>> {
    auto a = co_await r.send_prompt(text_prompt(id, "one"));
    EXPECT_TRUE(a);
    // The agent has answered, so the session no longer reports a running turn, but the road is
    // still draining. The refusal of the next prompt therefore cannot rest on the session's flag
    // alone.
    EXPECT_TRUE(co_await acp::test::eventually([&] { return !session.is_turn_running(); }));
    auto b = co_await r.send_prompt(text_prompt(id, "two"));
    if (b)
      co_return std::nullopt;
    co_return b.error();
  }(r, session, id));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), Kind::FailedPrecondition);
  auto rows = messages(id);
  // One row shows two things: the answer is not stored yet, and the refused question was not
  // stored ahead of it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(stored_text(rows[0]), "one");
  EXPECT_EQ(received("session/prompt").size(), 1u);
}

TEST_F(PromptRoadTest, AReplyForADeletedSessionIsDroppedQuietly) {
  auto capture = logging::capture_for_tests("debug");
  std::vector<convert::StoredMessagePart> parts{
      convert::StoredMessagePart::content(ap::TextContent{.text = "late"})};
  // Called directly with an id that has no row, which is the state a session deleted during its
  // turn leaves behind. That is an expected outcome, so nothing may be logged as an error.
  EXPECT_FALSE(run(persist_agent_message(*db_, "deleted", "m-1", std::move(parts))));
  EXPECT_TRUE(capture->contains("session was deleted during its turn; agent message not stored"));
  for (const auto& e : capture->events())
    EXPECT_NE(e.level, logging::Level::Error) << e.message;
}

// ---- A store that refuses the reply -------------------------------------------------------------

// Makes every later store of an agent reply fail as a full disk makes it fail, through the store's
// own file (every connection of its pool sees the change).
void refuse_agent_replies(const std::filesystem::path& db_path) {
  // Opens a connection of its own, apart from the store's pool. The trigger becomes part of the
  // database file, so it goes on working after this connection is closed.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // Waits up to 5000 ms for a lock held by the store's own connections instead of failing at once
  // with a busy error.
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  // The trigger's condition must match the role number of agent messages. User messages still go
  // in, which is why each case below ends with the prompt as its one stored row. The text given to
  // RAISE is the error the store reports and the client finally reads.
  const int rc = sqlite3_exec(db,
                              "CREATE TRIGGER refuse_replies BEFORE INSERT ON messages "
                              "WHEN NEW.role = 2 BEGIN "
                              "SELECT RAISE(ABORT, 'database or disk is full'); END",
                              nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  // Accepts a null pointer, so the path without an error needs no check.
  sqlite3_free(error);
  sqlite3_close(db);
}

// Whether the turn closed or failed, the client learns that its reply was not kept: the stream
// ends with status 13 and never with a closing event, after the chunks the agent sent.
TEST_F(PromptRoadTest, AReplyTheStoreRefusesEndsTheStreamWithAFailureInsteadOfDone) {
  struct Case {
    const char* agent; // what the agent does, as its id
    Json reply;
  };
  const std::vector<Case> cases = {
      {"ends-its-turn",
       {{"updates",
         {acp::test::text_chunk("agent_message_chunk", "one "),
          acp::test::text_chunk("agent_message_chunk", "two "),
          acp::test::text_chunk("agent_message_chunk", "three")}}}},
      {"exits-mid-turn",
       {{"updates", {acp::test::text_chunk("agent_message_chunk", "one two three")}}, {"exit", 0}}},
  };
  // Installed once, before both cases, because they share one store.
  refuse_agent_replies(dir_ / "varo.db");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    // The agent id is also scripted as the session id. The two cases thus get separate sessions,
    // and the row counts below do not mix.
    const auto id = start(
        fake({{"session/new", {{"result", {{"sessionId", c.agent}}}}}, {"session/prompt", c.reply}},
             c.agent));
    auto capture = logging::capture_for_tests("debug");
    auto r = road();
    auto items = run(
        [](PromptRoad& r, std::string id) -> rt::Task<std::vector<StreamItem<pb::PromptEvent>>> {
          std::vector<StreamItem<pb::PromptEvent>> out;
          auto stream = co_await r.send_prompt(text_prompt(id, "go"));
          EXPECT_TRUE(stream);
          if (!stream)
            co_return out;
          // Reads the raw items, because read_all would report the expected status as a failure.
          while (auto item = co_await stream->recv())
            out.push_back(std::move(*item));
          co_return out;
        }(r, id));

    ASSERT_FALSE(items.empty());
    std::vector<pb::PromptEvent> events;
    // Covers everything but the last item, which must be the status. Writing the bound as i + 1
    // also avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      ASSERT_TRUE(items[i].has_value()) << "a failure before the end";
      events.push_back(*items[i]);
    }
    EXPECT_EQ(agent_text(events), "one two three");
    for (const auto& e : events)
      EXPECT_FALSE(e.has_prompt_done());
    const auto& last = items.back();
    ASSERT_FALSE(last.has_value()) << "the stream ended as if the reply were stored";
    EXPECT_EQ(last.error().kind(), Kind::Internal);
    EXPECT_TRUE(last.error().to_string().starts_with("the agent's reply could not be stored: "))
        << last.error().to_string();
    // The store's own reason is passed on to the client after the fixed opening words.
    EXPECT_NE(last.error().to_string().find("database or disk is full"), std::string::npos)
        << last.error().to_string();
    EXPECT_TRUE(capture->contains("failed to persist agent message"));
    EXPECT_EQ(messages(id).size(), 1u);                // the prompt alone
    if (auto still = run(manager_->get_session(id))) { // an agent that exited took it along
      EXPECT_FALSE(still->is_turn_running());
    }
  }
}

TEST_F(PromptRoadTest, SendPromptRefusals) {
  const auto id = start(fake(Json::object()));
  // Creates a row that exists in the store but is a terminal session. A prompt for it is refused
  // with the same message as for an unknown id.
  run([](PromptRoadTest* self) -> rt::Task<void> {
    (void)co_await self->db_->run([](db::SyncDb& s) {
      return s.create_terminal_session("term-1", "preset", "", "/tmp", "shell", std::nullopt);
    });
  }(this));
  auto r = road();
  // A block whose kind is not set. Such blocks do not count as content, so a prompt made of two of
  // them is treated as empty.
  pb::ContentBlock no_kind;
  struct Case {
    std::string name;
    pb::SendPromptRequest request;
    Kind code;
    std::string message;
  };
  // The id is not trimmed: an empty one is an invalid argument, while two spaces are looked up as
  // they stand and not found.
  const std::vector<Case> cases = {
      {"empty id", prompt_request("", {text_block("x")}), Kind::InvalidArgument,
       "session_id is required"},
      {"blank id", prompt_request("  ", {text_block("x")}), Kind::NotFound,
       "session `  ` not found"},
      {"unknown", prompt_request("nope", {text_block("x")}), Kind::NotFound,
       "session `nope` not found"},
      {"terminal session", prompt_request("term-1", {text_block("x")}), Kind::NotFound,
       "session `term-1` not found"},
      {"no prompt", prompt_request(id, {}), Kind::InvalidArgument, "prompt must not be empty"},
      {"only kindless blocks", prompt_request(id, {no_kind, no_kind}), Kind::InvalidArgument,
       "prompt must not be empty"},
  };
  for (const auto& c : cases) {
    auto got = run(r.send_prompt(c.request));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.code) << c.name;
    EXPECT_EQ(got.error().to_string(), c.message) << c.name;
  }
  EXPECT_EQ(live_calls_, 2); // the empty prompts were checked after the session was made live
  EXPECT_TRUE(messages(id).empty());
  EXPECT_TRUE(received("session/prompt").empty());
}

TEST_F(PromptRoadTest, FailedUserMessageStoreSendsNothingAndLeavesNoTurnRunning) {
  const auto id = start(fake(Json::object()));
  // The row vanishes between the lookup and the store: the message insert then fails.
  on_live_ = [this](const db::SessionRow& row) -> rt::Task<void> {
    // Copies the id into the job, so the delete does not depend on the row reference. Only the
    // stored row goes; the manager keeps its live session, and so the road gets as far as storing
    // the message.
    auto remove = [id = row.id](db::SyncDb& s) { return s.delete_session(id); };
    (void)co_await db_->run(std::move(remove));
  };
  auto r = road();
  auto got = run(r.send_prompt(prompt_request(id, {text_block("x")})));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::Internal);
  EXPECT_TRUE(got.error().to_string().starts_with("failed to persist user message: database "
                                                  "error: "))
      << got.error().to_string();
  // The failed store must leave the session free, or later prompts would be refused as if a turn
  // were running. The lookup works because the manager still holds the session.
  EXPECT_FALSE(live(id).is_turn_running());
  EXPECT_TRUE(received("session/prompt").empty());
}

TEST(FallbackTitle, Table) {
  auto image = ap::ContentBlock(ap::ImageContent{.data = "AAAA", .mime_type = "image/png"});
  auto text = [](std::string t) { return ap::ContentBlock(ap::TextContent{.text = std::move(t)}); };
  std::string long_text(300, 'a');
  // Each é takes two bytes in UTF-8, so this string has 300 characters in 600 bytes and tells a
  // limit in characters from one in bytes.
  std::string multibyte;
  for (int i = 0; i < 300; ++i)
    multibyte += "\xc3\xa9"; // é
  struct Case {
    const char* name;
    std::vector<ap::ContentBlock> prompt;
    std::optional<std::string> title;
  };
  // The title is the first text block that is not blank, with its ends trimmed and inner runs of
  // whitespace reduced to one space. Non-breaking and ideographic spaces count as blank too. The
  // cut is at 256 characters, so the é string keeps 256 * 2 = 512 bytes.
  const std::vector<Case> cases = {
      {"image then spaced text", {image, text("  \n hello   world \n")}, "hello world"},
      {"blank text passed over", {text(" \t\n "), text("second")}, "second"},
      {"no text at all", {image}, std::nullopt},
      {"only blank text", {text("\u00a0 \u3000")}, std::nullopt},
      {"300 characters", {text(long_text)}, std::string(256, 'a')},
      {"multi-byte characters count once", {text(multibyte)}, multibyte.substr(0, 512)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fallback_title(c.prompt), c.title) << c.name;
}

TEST_F(PromptRoadTest, FallbackTitleOnlyForSessionsWithoutOne) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> live_title;
  };
  // A stored title of spaces counts as no title. For "Kept" the live session is expected to have
  // none, because the road neither replaces the stored title nor copies it to the live session.
  const std::vector<Case> cases = {
      {"   ", "hello"}, {std::nullopt, "hello"}, {"Kept", std::nullopt}};
  auto r = road();
  for (const auto& c : cases) {
    const auto id = start(demo(), c.stored);
    run([](PromptRoad& r, std::string id) -> rt::Task<void> {
      auto stream = co_await r.send_prompt(text_prompt(id, "hello"));
      EXPECT_TRUE(stream);
      (void)co_await read_all(std::move(*stream));
    }(r, id));
    EXPECT_EQ(live(id).info().title, c.live_title) << c.stored.value_or("<none>");
  }
}

// ---- AttachPrompt and CancelPrompt -------------------------------------------------------------

TEST_F(PromptRoadTest, TwoAttachReadersBothGetTheRestOfTheTurn) {
  Json updates = Json::array();
  for (int i = 0; i < 6; ++i)
    updates.push_back(acp::test::text_chunk("agent_message_chunk", "c" + std::to_string(i)));
  // The pause of 30 ms between updates keeps the turn running while the two readers attach.
  const auto id =
      start(fake({{"session/prompt", {{"updates", updates}, {"update_delay_ms", 30}}}}));
  auto r = road();
  auto [sent, a, b] = run([](PromptRoad& r,
                             std::string id) -> rt::Task<std::tuple<std::vector<pb::PromptEvent>,
                                                                    std::vector<pb::PromptEvent>,
                                                                    std::vector<pb::PromptEvent>>> {
    auto stream = co_await r.send_prompt(text_prompt(id, "x"));
    EXPECT_TRUE(stream);
    // The starting number is left at its default of 0, which asks for the turn from its first
    // event.
    pb::AttachPromptRequest from_start;
    from_start.set_session_id(id);
    auto first = co_await r.attach_prompt(from_start);
    auto second = co_await r.attach_prompt(from_start);
    EXPECT_TRUE(first && second);
    auto ex = co_await rt::this_executor;
    // The two readers run as tasks of their own, so all three streams are drained side by side.
    auto ja = rt::spawn(ex, read_all(std::move(*first)));
    auto jb = rt::spawn(ex, read_all(std::move(*second)));
    auto s = co_await read_all(std::move(*stream));
    co_return std::tuple{std::move(s), (co_await ja.join()).value(), (co_await jb.join()).value()};
  }(r, id));
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a.back().has_prompt_done());
  EXPECT_EQ(agent_text(a), "c0c1c2c3c4c5");
  ASSERT_EQ(a.size(), b.size());
  // Compares whole serialized events and not just the text, so the numbers and message ids have to
  // agree as well.
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(a[i].SerializeAsString(), b[i].SerializeAsString());
  EXPECT_EQ(a.back().prompt_done().message_id(), sent.back().prompt_done().message_id());
  // The attached readers came after the prompt was sent and still received as many events as the
  // sender, the user's chunk included.
  EXPECT_EQ(sent.size(), a.size());
}

class PromptRoadSmallTurnTest : public PromptRoadTest {
public:
  // One byte more than kMaxRunBytes, so a single chunk already exceeds that limit.
  static constexpr std::size_t kChunk = acp::connection::TurnEvents::kMaxRunBytes + 1;
  // Set in the constructor because SetUp copies the value into the manager's options. Room for 16
  // chunk texts against the 200 chunks sent below forces the turn to let go of its early events.
  PromptRoadSmallTurnTest() { max_turn_bytes_ = 16 * kChunk; }
};

// Reads up to and including the first event that says a gap, or to the stream's end.
rt::Task<std::vector<pb::PromptEvent>> read_through_gap(Stream<pb::PromptEvent>& stream) {
  // The stream is borrowed, not taken, so the caller can go on reading from the same place after
  // the gap.
  std::vector<pb::PromptEvent> out;
  while (auto item = co_await stream.recv()) {
    EXPECT_TRUE(item->has_value()) << "a stream carried a status";
    if (!*item)
      continue;
    out.push_back(std::move(**item));
    if (out.back().skipped() > 0)
      break;
  }
  co_return out;
}

// Reads until the event numbered `seq` has come, or to the stream's end.
rt::Task<std::vector<pb::PromptEvent>> read_through_seq(Stream<pb::PromptEvent>& stream,
                                                        std::uint64_t seq) {
  // Borrows the stream as well. The test with >= stops the loop even if the wanted number itself
  // is passed over.
  std::vector<pb::PromptEvent> out;
  while (auto item = co_await stream.recv()) {
    EXPECT_TRUE(item->has_value()) << "a stream carried a status";
    if (!*item)
      continue;
    out.push_back(std::move(**item));
    if (out.back().seq() >= seq)
      break;
  }
  co_return out;
}

// An agent that replies at a length past what its turn holds. A reader that falls that far behind
// (the sender that paused, a device that attaches from the start) is told how many events it
// missed, goes on with what the turn still holds while the turn runs, and is not given the
// closing event: its stream ends once the reply is stored, for it to read the reply from there.
// One that keeps up gets the turn to its closing event. The stored reply ends with the store's
// cut.
TEST_F(PromptRoadSmallTurnTest, ReadersThatFallBehindTheTurnAreToldAndFollowItToItsEnd) {
  constexpr std::uint64_t kChunks = 200;
  // The agent holds back its answer until this file exists. That gives the test control over how
  // long the turn runs, without relying on timing.
  const auto gate = dir_ / "gate";
  const auto id = start(
      fake({{"session/prompt",
             {{"flood",
               {{"update", acp::test::text_chunk("agent_message_chunk", std::string(kChunk, 'r'))},
                {"times", kChunks}}},
              {"until_file", gate.string()}}}}));
  // The limit for the stored reply is separate from what the turn holds: 4 chunks here against 16
  // there.
  auto r = road({.max_reply_bytes = 4 * kChunk});
  // The sender reads nothing until the agent has sent its whole reply.
  auto sent = run(r.send_prompt(text_prompt(id, "go")));
  ASSERT_TRUE(sent);
  auto session = live(id);
  // The expected count is the 200 agent chunks plus the user's own. Waiting for it ensures that
  // the early events are gone before the readers start.
  ASSERT_TRUE(
      test_support::eventually([&] { return session.turn_status().event_count == kChunks + 1; }));

  auto attach = [&](std::uint64_t from) {
    pb::AttachPromptRequest request;
    request.set_session_id(id);
    request.set_from_seq(from);
    auto stream = run(r.attach_prompt(request));
    EXPECT_TRUE(stream);
    return std::move(*stream);
  };
  const auto status = session.turn_status();
  // The user's chunk has the number start_seq, so the 200 agent chunks end at start_seq + 200.
  const auto last_seq = status.start_seq + kChunks;

  // Each reader, while the turn still runs: the events it got in order, then one that says the
  // gap before it, then what the turn holds up to its latest event.
  auto late_attach = attach(status.start_seq);
  // Starts at the newest event, which the turn still holds, so this reader has no gap and may
  // receive the closing event.
  auto following = attach(last_seq);
  struct Reader {
    std::string name;
    Stream<pb::PromptEvent>* stream;
  };
  for (const auto& reader : {Reader{"sender", &*sent}, Reader{"late attach", &late_attach}}) {
    SCOPED_TRACE(reader.name);
    auto got = run(read_through_gap(*reader.stream));
    ASSERT_FALSE(got.empty());
    const auto& gapped = got.back();
    ASSERT_GT(gapped.skipped(), 0u);
    // The number the reader would have expected next: the turn's first if the gap comes at once,
    // otherwise one past the event before it. If that event was 7 and 5 were skipped, the expected
    // number is 8 and the event after the gap must be 8 + 5 = 13.
    const auto before = got.size() == 1 ? status.start_seq : got[got.size() - 2].seq() + 1;
    EXPECT_EQ(gapped.seq(), before + gapped.skipped());
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_EQ(got[i].seq(), status.start_seq + i);
      EXPECT_EQ(got[i].skipped(), 0u);
    }
    // Shows that a gap does not end the stream: the reader goes on to the turn's latest event.
    auto rest = run(read_through_seq(*reader.stream, last_seq));
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().seq(), last_seq);
    // The gate file does not exist yet, so both readers were told of their gap while the turn was
    // open and not as part of its end.
    EXPECT_TRUE(session.is_turn_running());
  }

  // Creates the file the agent waits for. The temporary stream is closed at the end of this
  // statement.
  std::ofstream(gate).put('\n');
  // The stream of a reader that missed part of the turn ends with the reply stored, no closing
  // event before.
  for (auto* stream : {&*sent, &late_attach}) {
    for (const auto& e : run(read_all(std::move(*stream))))
      EXPECT_FALSE(e.has_prompt_done());
    // Needs no polling: the stream's end is the signal that the reply is in the store, so a reader
    // with a gap can fetch it right away.
    EXPECT_EQ(messages(id).size(), 2u);
  }
  // From the latest event on: the rest of the turn, to its closing event.
  const auto followed = run(read_all(std::move(following)));
  // Exactly the last chunk and the closing event, because this reader asked for the turn from
  // last_seq on.
  ASSERT_EQ(followed.size(), 2u);
  EXPECT_EQ(followed.front().seq(), last_seq);
  EXPECT_EQ(followed.front().skipped(), 0u);
  EXPECT_TRUE(followed.back().has_prompt_done());

  const auto rows = messages(id);
  ASSERT_EQ(rows.size(), 2u);
  const auto reply = stored_text(rows[1]);
  EXPECT_TRUE(reply.starts_with("rrrr"));
  // The notice about the cut is found inside the stored text, so the limit of 4 chunks covers the
  // notice as well as the kept part of the reply.
  EXPECT_LE(reply.size(), 4 * kChunk);
  EXPECT_NE(reply.find("[The reply is cut here"), std::string::npos);
}

TEST_F(PromptRoadTest, AttachPromptWithoutARunningTurn) {
  const auto id = start(fake(Json::object()));
  // Adds a row for a session that the manager has never held, to set it apart from the live but
  // idle one.
  run([](PromptRoadTest* self) -> rt::Task<void> {
    (void)co_await self->db_->run(
        [](db::SyncDb& s) { return s.create_session("stored-only", "fake", "", "/tmp", ""); });
  }(this));
  auto r = road();
  struct Case {
    std::string id;
    std::optional<Kind> code;
    std::string message;
  };
  // A session without a running turn is no error, whether it is live or merely stored. Only an
  // empty id and an id without a row are refused.
  const std::vector<Case> cases = {
      {"", Kind::InvalidArgument, "session_id is required"},
      {"nobody", Kind::NotFound, "session `nobody` not found"},
      {"stored-only", std::nullopt, ""},
      {id, std::nullopt, ""}, // live, between turns
  };
  for (const auto& c : cases) {
    pb::AttachPromptRequest request;
    request.set_session_id(c.id);
    auto got = run(r.attach_prompt(request));
    if (c.code) {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().kind(), *c.code);
      EXPECT_EQ(got.error().to_string(), c.message);
    } else {
      ASSERT_TRUE(got) << c.id;
      // The read returns, so the stream closes by itself instead of waiting for a later turn.
      EXPECT_TRUE(run(read_all(std::move(*got))).empty()) << c.id;
    }
  }
}

TEST_F(PromptRoadTest, CancelPromptSendsCancelEvenWhenIdle) {
  const auto id = start(fake(Json::object()));
  auto r = road();
  pb::CancelPromptRequest request;
  request.set_session_id(id);
  ASSERT_TRUE(run(r.cancel_prompt(request)));
  // In ACP session/cancel is a notification without a reply, so the test has to poll until the
  // agent has recorded it.
  ASSERT_TRUE(run(acp::test::eventually([&] { return received("session/cancel").size() == 1; })));
  EXPECT_EQ(received("session/cancel")[0]["sessionId"], id);

  request.set_session_id("");
  auto empty = run(r.cancel_prompt(request));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "session_id is required");
  // This id has neither a row nor a live session. The failure comes back as Internal with the
  // cancel prefix, unlike the NotFound that attaching to an unknown session gives.
  request.set_session_id("gone");
  auto gone = run(r.cancel_prompt(request));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Kind::Internal);
  EXPECT_EQ(gone.error().to_string(), "failed to cancel prompt: session not found: gone");
}

// ---- SubscribeSession and SubscribeSessionList
// ---------------------------------------------------

ap::SessionInfoUpdate titled(int i) {
  // A small event that is easy to send in bulk. Its number in the title tells one from the next.
  return ap::SessionInfoUpdate{.title = "t" + std::to_string(i), .updated_at = {}, .meta = {}};
}

rt::Task<std::vector<pb::SessionEvent>> read_until(Stream<pb::SessionEvent> s,
                                                   std::uint64_t until) {
  std::vector<pb::SessionEvent> out;
  // Stops at the first event that reaches the wanted number, or earlier if the stream closes.
  // Callers therefore check the last number themselves.
  while (out.empty() || out.back().seq() < until) {
    auto item = co_await s.recv();
    if (!item)
      break;
    out.push_back(**item);
  }
  co_return out;
}

std::uint64_t latest_seq(const acp::connection::Session& session) {
  // The log cannot serve a replay from 0, and that answer carries the latest number. If the
  // backlog were of another kind, std::get would throw and the test would fail.
  return std::get<acp::connection::SessionEventBacklog::Unavailable>(
             session.session_event_backlog(0).answer)
      .latest_seq;
}

TEST_F(PromptRoadTest, SubscribeSessionReplaysFromAnyPointWithoutRepeatsOrGaps) {
  const auto id = start(fake(Json::object()));
  auto session = live(id);
  // More than the 128 events the log retains, so that the oldest have already dropped out and the
  // cases before the range are real.
  for (int i = 0; i < 140; ++i)
    session.send_session_event(titled(i));
  enum class From { Zero, Next, Inside, Oldest, BeforeOldest, Beyond };
  struct Case {
    const char* name;
    From from;
  };
  const std::vector<Case> cases = {
      {"from 0", From::Zero},
      {"from the next number", From::Next},
      {"inside the retained range", From::Inside},
      {"the oldest retained", From::Oldest},
      {"before the retained range", From::BeforeOldest},
      {"beyond the next number", From::Beyond},
  };
  auto r = road();
  for (const auto& c : cases) {
    // Read anew for each case, because each one sends another live event and moves the retained
    // range on by one.
    const auto latest = latest_seq(session);
    // The range holds 128 events with both ends included. With a latest number of 140 the oldest
    // is 13.
    const auto oldest = latest - 127;
    std::uint64_t from = 0;
    std::optional<std::uint64_t> first_retained; // none: a snapshot comes first
    switch (c.from) {
    case From::Zero:
      break;
    case From::Next:
      // Nothing needs to be replayed here, so the first event expected is the live one sent after
      // subscribing.
      from = latest + 1;
      first_retained = from;
      break;
    case From::Inside:
      from = latest - 10;
      first_retained = from;
      break;
    case From::Oldest:
      from = oldest;
      first_retained = from;
      break;
    case From::BeforeOldest:
      // One number too old is enough for a snapshot: the missing event cannot be replayed, and
      // leaving it out silently would be a gap.
      from = oldest - 1;
      break;
    case From::Beyond:
      // A number that has not been given out yet is answered with a snapshot too, not with an
      // error.
      from = latest + 5;
      break;
    }
    pb::SubscribeSessionRequest request;
    request.set_session_id(id);
    request.set_from_seq(from);
    auto stream = run(r.subscribe_session(request));
    ASSERT_TRUE(stream) << c.name;
    // Serves as an end mark and as a check of the join between backlog and live events: it must
    // come exactly once, right after the backlog.
    session.send_session_event(titled(1000)); // one live event after subscribing
    auto events = run(read_until(std::move(*stream), latest + 1));
    ASSERT_FALSE(events.empty()) << c.name;
    std::size_t i = 0;
    if (!first_retained) {
      // The events of a snapshot all carry the latest number. They are passed over here, and the
      // first event after them must be latest + 1.
      while (i < events.size() && events[i].seq() == latest)
        ++i;
      EXPECT_GT(i, 0u) << c.name << ": no snapshot";
      ASSERT_LT(i, events.size()) << c.name;
      EXPECT_EQ(events[i].seq(), latest + 1) << c.name;
      ++i;
    } else {
      EXPECT_EQ(events[0].seq(), *first_retained) << c.name;
      i = 1;
    }
    for (; i < events.size(); ++i)
      EXPECT_EQ(events[i].seq(), events[i - 1].seq() + 1) << c.name << " at " << i;
    EXPECT_EQ(events.back().seq(), latest + 1) << c.name;
  }
}

TEST_F(PromptRoadTest, LaggingSubscriberIsRepairedWithoutRepeatsOrReordering) {
  struct Case {
    const char* name;
    int burst;
    bool snapshot_certain; // the log cannot reach back to what the reader last got
  };
  const auto agent = fake(Json::object());
  // After 140 events the 128 retained ones may or may not reach back to the reader's place,
  // depending on how much was forwarded during the burst, so either repair is accepted. After 300
  // a snapshot has to occur.
  for (const Case c : {Case{"within the log", 140, false}, Case{"beyond the log", 300, true}}) {
    const auto id = start(agent);
    auto session = live(id);
    auto capture = logging::capture_for_tests("warn");
    const auto before = latest_seq(session);
    auto r = road();
    pb::SubscribeSessionRequest request;
    request.set_session_id(id);
    // Asks for the next number, so the stream opens without a snapshot and one seen later must
    // come from the repair.
    request.set_from_seq(before + 1);
    auto stream = run(r.subscribe_session(request));
    ASSERT_TRUE(stream);
    // One event read first, so the reader stands at a known number when the burst comes.
    session.send_session_event(titled(-1));
    auto first = run(stream->recv());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->seq(), before + 1);
    for (int i = 0; i < c.burst; ++i)
      session.send_session_event(titled(i));
    const std::uint64_t last = before + 1 + c.burst;
    auto events = run(read_until(std::move(*stream), last));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().seq(), last) << c.name;
    std::uint64_t prev = before + 1;
    bool in_snapshot = false;
    bool snapshot = false;
    for (const auto& e : events) {
      // A jump in the numbers marks the start of a snapshot, and repeats are allowed only inside
      // it. With prev at 5, the sequence 40, 40, 41 passes: the first 40 is the jump, the second
      // is skipped, and 41 follows directly and ends the snapshot. A repeat outside a snapshot
      // fails the check below.
      if (e.seq() == prev && in_snapshot)
        continue; // events of one snapshot share their number
      EXPECT_GT(e.seq(), prev) << c.name;
      in_snapshot = e.seq() != prev + 1;
      snapshot = snapshot || in_snapshot;
      prev = e.seq();
    }
    if (c.snapshot_certain) {
      EXPECT_TRUE(snapshot) << c.name;
    }
    EXPECT_TRUE(capture->contains("session event stream lagged; recovering from replay log"))
        << c.name;
  }
}

TEST(DeliverSessionBacklog, ReplaysRetainedEventsAndAdvancesTheLastNumber) {
  rt::Runtime runtime;
  auto session = acp::connection::Session::create({.session_id = "s", .agent_id = "a", .cwd = "/"});
  for (int i = 0; i < 10; ++i)
    session.send_session_event(titled(i));
  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> seqs;
    std::uint64_t last;
  };
  // With events 1 to 10 in the log, 4 replays 4 to 10. The next number, 11, has nothing to deliver
  // and leaves the last number at its initial 0. Both 0 and 12 lie outside what can be replayed
  // and give a snapshot at 10.
  const std::vector<Case> cases = {
      {4, {4, 5, 6, 7, 8, 9, 10}, 10}, {11, {}, 0}, {0, {10}, 10}, {12, {10}, 10}};
  for (const auto& c : cases) {
    auto [seqs, last] = runtime.block_on(
        [](acp::connection::Session session,
           std::uint64_t from) -> rt::Task<std::pair<std::vector<std::uint64_t>, std::uint64_t>> {
          // Nothing reads until the delivery is finished, so the queue must have room for the
          // whole backlog.
          auto [tx, rx] = rt::BoundedQueue<StreamItem<pb::SessionEvent>>::create(kStreamCapacity);
          std::uint64_t last = 0;
          auto backlog = session.session_event_backlog(from);
          EXPECT_TRUE(co_await deliver_session_backlog(backlog, tx, session, last));
          { auto done = std::move(tx); }
          std::vector<std::uint64_t> seqs;
          // The loop ends because the sender was moved into a scope of its own and destroyed
          // there; with tx still alive it would wait forever.
          while (auto item = co_await rx.recv()) {
            // A snapshot may consist of several events with one number, so repeats are folded and
            // the table can list it as a single 10.
            if (seqs.empty() || seqs.back() != (*item)->seq())
              seqs.push_back((*item)->seq());
          }
          co_return std::pair{std::move(seqs), last};
        }(session, c.from));
    EXPECT_EQ(seqs, c.seqs) << c.from;
    EXPECT_EQ(last, c.last) << c.from;
  }
}

// A client that leaves the event stream of a session where nothing happens must not leave the
// stream's task (and its hold on the session) behind until the next event.
TEST_F(PromptRoadTest, AbandonedSessionStreamOfAnIdleSessionEndsWithItsCall) {
  const auto id = start(fake(Json::object()));
  auto session = live(id);
  auto r = road();
  // Compared with a baseline rather than with zero, as the session may have receivers of its own.
  const auto before = session.session_event_receivers();
  {
    pb::SubscribeSessionRequest request;
    request.set_session_id(id);
    auto stream = run(r.subscribe_session(request));
    ASSERT_TRUE(stream);
    EXPECT_EQ(session.session_event_receivers(), before + 1);
  }
  // The stream was destroyed at the end of the block above. Its task notices this on its own time,
  // so the count is polled; no event is sent that could wake the task.
  EXPECT_TRUE(
      test_support::eventually([&] { return session.session_event_receivers() == before; }));
}

TEST_F(PromptRoadTest, SubscribeSessionRefusals) {
  auto r = road();
  pb::SubscribeSessionRequest request;
  auto empty = run(r.subscribe_session(request));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "session_id is required");
  request.set_session_id("term-1");
  auto gone = run(r.subscribe_session(request));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Kind::NotFound);
  EXPECT_EQ(gone.error().to_string(), "session `term-1` not found or not connected");
}

// ---- RespondPermission -------------------------------------------------------------------------

Json permission_script() {
  // On a prompt this agent asks for permission and then reports the outcome as its reply text. The
  // option ids and names differ in case (allow, Allow), which the "option not offered" case
  // depends on.
  return {{"session/prompt",
           {{"permissions",
             {{{"toolCall", {{"toolCallId", "t1"}, {"title", "Edit"}}},
               {"options",
                {{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                 {{"optionId", "deny"}, {"name", "Deny"}, {"kind", "reject_once"}}}}}}}}}};
}

pb::RespondPermissionRequest answer(const std::string& session, const std::string& permission,
                                    std::optional<std::string> option) {
  pb::RespondPermissionRequest request;
  request.set_session_id(session);
  request.set_permission_id(permission);
  // No option means a cancelled outcome, which is still a valid answer. A request without an
  // outcome has to be made by clearing the field afterwards.
  if (option)
    request.mutable_outcome()->mutable_selected()->set_option_id(*option);
  else
    request.mutable_outcome()->mutable_cancelled();
  return request;
}

TEST_F(PromptRoadTest, PermissionAnswersReachTheAgentOnlyWhenOfferedAndResolveOnce) {
  const auto id = start(fake(permission_script()));
  auto r = road();
  run([](PromptRoad& r, std::string id, PromptRoadTest* self) -> rt::Task<void> {
    auto stream = co_await r.send_prompt(text_prompt(id, "x"));
    EXPECT_TRUE(stream);
    std::string pid;
    // Reads just as far as the permission request, since the turn cannot end before it is
    // answered. The break on a closed stream keeps the loop from running forever.
    while (pid.empty()) {
      auto item = co_await stream->recv();
      if (!item)
        break;
      if ((*item)->has_permission_request())
        pid = (*item)->permission_request().permission_id();
    }
    EXPECT_FALSE(pid.empty());
    auto session = *co_await self->manager_->get_session(id);
    // Subscribed before the refused answers are sent, so an event wrongly published by one of them
    // would be waiting here.
    auto resolved_rx = session.subscribe_session_events();

    struct Case {
      const char* name;
      pb::RespondPermissionRequest request;
      Kind code;
      std::string message;
    };
    // Two different ways to lack an outcome: here the whole field is missing, while no_variant has
    // the field with neither choice set. Each has its own message.
    pb::RespondPermissionRequest no_outcome = answer(id, pid, "allow");
    no_outcome.clear_outcome();
    pb::RespondPermissionRequest no_variant = answer(id, pid, "allow");
    no_variant.mutable_outcome()->clear_outcome();
    // The id must be a decimal number that fits 64 unsigned bits. 18446744073709551616 is 2^64,
    // one past the largest, and is rejected as an identifier; 999999 parses and fails later,
    // because no such request is pending. Options are matched by id, so the display name Allow is
    // refused.
    const std::vector<Case> refusals = {
        {"empty session", answer("", pid, "allow"), Kind::InvalidArgument,
         "session_id is required"},
        {"empty permission", answer(id, "", "allow"), Kind::InvalidArgument,
         "permission_id is required"},
        {"missing outcome", no_outcome, Kind::InvalidArgument, "outcome is required"},
        {"no variant", no_variant, Kind::InvalidArgument, "outcome variant is required"},
        {"minus", answer(id, "-" + pid, "allow"), Kind::InvalidArgument,
         "permission_id `-" + pid + "` is not a valid permission identifier"},
        {"trailing letter", answer(id, pid + "a", "allow"), Kind::InvalidArgument,
         "permission_id `" + pid + "a` is not a valid permission identifier"},
        {"2^64", answer(id, "18446744073709551616", "allow"), Kind::InvalidArgument,
         "permission_id `18446744073709551616` is not a valid permission identifier"},
        {"unknown request", answer(id, "999999", std::nullopt), Kind::FailedPrecondition,
         "no pending permission request `999999` for session `" + id + "`"},
        {"option not offered", answer(id, pid, "Allow"), Kind::InvalidArgument,
         "option `Allow` was not offered by permission request `" + pid + "`"},
    };
    for (const auto& c : refusals) {
      auto got = co_await r.respond_permission(c.request);
      EXPECT_FALSE(got) << c.name;
      if (!got) {
        EXPECT_EQ(got.error().kind(), c.code) << c.name;
        EXPECT_EQ(got.error().to_string(), c.message) << c.name;
      }
    }
    // Combines two errors, an unknown session and a missing outcome. The reply is NotFound, so the
    // session is looked up before the outcome is checked.
    auto missing = answer("nobody", pid, "allow");
    missing.clear_outcome();
    auto not_live = co_await r.respond_permission(missing);
    EXPECT_EQ(not_live.error().kind(), Kind::NotFound);
    // The refused answers have used nothing up: the request is still pending and can be answered
    // properly below.
    EXPECT_EQ(session.pending_permission_count(), 1u);
    EXPECT_TRUE(nothing_waiting(resolved_rx));

    // A leading plus sign is accepted and names the same request, whereas the minus sign above is
    // refused.
    auto ok = co_await r.respond_permission(answer(id, "+" + pid, "allow"));
    EXPECT_TRUE(ok);
    // Read without waiting, so the resolution must already be published when respond_permission
    // returns.
    auto resolved = resolved_rx.try_recv();
    EXPECT_TRUE(resolved &&
                std::holds_alternative<acp::session::PermissionResolved>(resolved->second));
    // The first answer removed the pending entry, so a second one fails like an answer to an
    // unknown request.
    auto again = co_await r.respond_permission(answer(id, pid, "allow"));
    EXPECT_EQ(again.error().kind(), Kind::FailedPrecondition);

    auto rest = co_await read_all(std::move(*stream));
    // The agent's own report shows that it received the chosen option and not merely some answer.
    EXPECT_EQ(agent_text(rest), "permission 0: allow");
  }(r, id, this));
}

class PromptRoadShortPermissionTest : public PromptRoadTest {
public:
  // Set in the constructor, before SetUp passes the value to the manager.
  PromptRoadShortPermissionTest() { permission_timeout_ = 50ms; }
};

TEST_F(PromptRoadShortPermissionTest, AnswerForARequestThatGaveUpPublishesNothing) {
  const auto id = start(fake(permission_script()));
  auto r = road();
  run([](PromptRoad& r, std::string id, PromptRoadTest* self) -> rt::Task<void> {
    auto stream = co_await r.send_prompt(text_prompt(id, "x"));
    EXPECT_TRUE(stream);
    // Nobody answers, so the request expires after 50 ms and the agent is told it was cancelled.
    // That lets the turn end and the read return.
    auto events = co_await read_all(std::move(*stream));
    std::string pid;
    for (const auto& e : events)
      if (e.has_permission_request())
        pid = e.permission_request().permission_id();
    EXPECT_EQ(agent_text(events), "permission 0: cancelled");
    auto session = *co_await self->manager_->get_session(id);
    // Subscribed after the turn, so the events of the expiry itself are not mistaken for a result
    // of the late answer.
    auto rx = session.subscribe_session_events();
    auto late = co_await r.respond_permission(answer(id, pid, "allow"));
    EXPECT_EQ(late.error().kind(), Kind::FailedPrecondition);
    EXPECT_TRUE(nothing_waiting(rx));

    // A request whose waiter is gone while its entry remains.
    auto parked = session.register_permission();
    // The id is kept while the other half of the pair, the waiter, is destroyed in the next step.
    // What remains is an entry with nobody to receive its answer.
    const auto orphan = parked.first;
    { auto dropped = std::move(parked.second); }
    ap::RequestPermissionRequest asked{
        .session_id = id, .tool_call = {}, .options = {}, .meta = {}};
    asked.options.push_back(
        {.option_id = "allow", .name = "Allow", .kind = "allow_once", .meta = {}});
    // Publishes the request with its offered option, so that the answer "allow" counts as offered
    // and gets as far as the closed channel.
    session.push_prompt_event(
        acp::session::PermissionRequest{.permission_id = orphan, .request = asked});
    // Differs from the late answer above: there the entry was gone (FailedPrecondition), here it
    // exists but cannot be delivered to (Internal). Neither may announce a resolution.
    auto closed = co_await r.respond_permission(answer(id, std::to_string(orphan), "allow"));
    EXPECT_EQ(closed.error().kind(), Kind::Internal);
    EXPECT_EQ(closed.error().to_string(),
              "failed to respond to permission: session channel closed");
    EXPECT_TRUE(nothing_waiting(rx));
  }(r, id, this));
}

// ---- Authenticate ------------------------------------------------------------------------------

TEST_F(PromptRoadTest, AuthenticateChecksIdsAndAdvertisedMethodsExactly) {
  // Only registered with the fixture, not started: the agent gets connected when authenticate asks
  // the link for it.
  agents_["fake"] = fake({{"initialize",
                           {{"result",
                             {{"protocolVersion", 1},
                              {"agentCapabilities", Json::object()},
                              {"authMethods", {{{"id", "token"}, {"name", "Token"}}}}}}}}});
  auto r = road();
  struct Case {
    const char* name;
    std::string agent;
    std::string method;
    std::optional<Kind> code;
    std::string message;
  };
  // With both ids empty the complaint is about agent_id, so that one is checked first. Method ids
  // are compared with their case, so TOKEN does not match the advertised token.
  const std::vector<Case> cases = {
      {"both empty", "", "", Kind::InvalidArgument, "agent_id is required"},
      {"method empty", "fake", "", Kind::InvalidArgument, "method_id is required"},
      {"unknown agent", "other", "token", Kind::NotFound, "no other"},
      {"case differs", "fake", "TOKEN", Kind::Internal,
       "failed to authenticate: agent does not support capability: authenticate"},
      {"advertised", "fake", "token", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    pb::AuthenticateRequest request;
    request.set_agent_id(c.agent);
    request.set_method_id(c.method);
    auto got = run(r.authenticate(request));
    if (c.code) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), *c.code) << c.name;
      EXPECT_EQ(got.error().to_string(), c.message) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name;
    }
  }
  // A single request arrived, so the method TOKEN was refused without the agent being asked.
  auto sent = received("authenticate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["methodId"], "token");
  // The two cases with an empty id stop before the link. The unknown agent, the wrong case and the
  // advertised method each ask for a connection, which makes 3.
  EXPECT_EQ(connect_calls_, 3);
}

} // namespace
} // namespace server::session
