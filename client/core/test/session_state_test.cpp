// The per-session state against a scripted session service and a clock driven by hand: loading
// and merging, the session's event stream, prompt turns with their re-attach and cancel timers,
// permissions, controls, the state going with answers in flight, and the store of states.
#include <map>
#include <string>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "client/core/session_state.h"
#include "client/core/session_state_store.h"
#include "client/core/test/fake_session_service.h"
#include "client/core/test/qt_app.h"
#include "client/core/test/scripted_scopes.h"

namespace client::core {
namespace {

using namespace std::chrono_literals;
using test::FakeSessionService;
using Status = SessionState::ActivityStatus;

// Every timer of the states under test runs on this clock; `advance` fires what falls due, in
// order, and lets the Qt loop deliver what the firing caused.
struct ManualClock {
  // `order` grows with every start and settles which of two timers due at the same moment fires
  // first: the one started earlier.
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order;
    std::function<void()> fire;
  };
  std::chrono::steady_clock::time_point now{};
  // One entry for each pending timer, keyed by the timer's id. An empty map therefore means that
  // nothing at all is scheduled, which several tests check.
  std::map<int, Entry> timers;
  int nextId = 0;
  std::uint64_t nextOrder = 0;

  void advance(std::chrono::microseconds by);
};

// A handle on one entry of the clock. It shares ownership of the clock, so it can still cancel
// itself in its destructor whatever the order in which the test's objects go.
class ManualTimer final : public ThrottleTimer {
public:
  explicit ManualTimer(std::shared_ptr<ManualClock> clock)
      : clock_(std::move(clock)), id_(++clock_->nextId) {}
  ~ManualTimer() override { cancel(); }
  std::chrono::steady_clock::time_point now() const override { return clock_->now; }
  // Writes over the timer's own entry, so a restart replaces the earlier deadline and callback
  // instead of adding a second firing. The new order number puts it behind others due at the same
  // moment.
  void start(std::chrono::microseconds delay, std::function<void()> fire) override {
    clock_->timers[id_] = {clock_->now + delay, ++clock_->nextOrder, std::move(fire)};
  }
  void cancel() override { clock_->timers.erase(id_); }
  bool pending() const override { return clock_->timers.contains(id_); }

private:
  std::shared_ptr<ManualClock> clock_;
  int id_;
};

// Fires one timer at a time and searches the map again after each, because a callback may start or
// cancel any timer. The map is sorted by id, not by time, hence the full scan. A callback that
// keeps restarting its timer with no delay would never let this return.
void ManualClock::advance(std::chrono::microseconds by) {
  const auto until = now + by;
  for (;;) {
    auto next = timers.end();
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->second.due <= until &&
          (next == timers.end() || it->second.due < next->second.due ||
           (it->second.due == next->second.due && it->second.order < next->second.order))) {
        next = it;
      }
    }
    if (next == timers.end()) {
      break;
    }
    // The time stands at the timer's own deadline while it fires, so what the callback starts
    // counts from there. A timer of 4 ms that restarts itself fires at 4 and 8 within an advance
    // of 10, and is left due at 12.
    now = next->second.due;
    // The callback is moved out and the entry erased before the call: the callback may start the
    // same timer again, and erasing afterwards would drop that new entry.
    auto fire = std::move(next->second.fire);
    timers.erase(next);
    fire();
    // Lets queued deliveries run before the next timer is chosen, since they too can start or
    // cancel timers that fall due within this advance.
    test::settle(8);
  }
  now = until;
}

// --- message builders ------------------------------------------------------------------------

spb::ContentBlock text(const std::string& t) {
  spb::ContentBlock b;
  b.mutable_text()->set_text(t);
  return b;
}

spb::Message message(spb::MessageRole role, const std::string& id, const std::string& t) {
  spb::Message m;
  m.set_role(role);
  m.set_message_id(id);
  *m.add_parts()->mutable_content() = text(t);
  return m;
}
// The default texts matter to tests that compare text: a stored user message that was given none
// reads "u".
spb::Message user(const std::string& id, const std::string& t = "u") {
  return message(spb::MESSAGE_ROLE_USER, id, t);
}
spb::Message agent(const std::string& id, const std::string& t = "a") {
  return message(spb::MESSAGE_ROLE_AGENT, id, t);
}

// A session with the modes "ask" (current) and "code" and one option, "model" set to "small".
spb::Session record(const std::string& id = "s1", bool withModes = true) {
  spb::Session s;
  s.set_id(id);
  s.set_agent_id("demo");
  // Merely calling `mutable_modes()` creates the field, so a record without modes must not touch
  // it.
  if (withModes) {
    s.mutable_modes()->set_current_mode_id("ask");
    auto* m = s.mutable_modes()->add_available_modes();
    m->set_id("ask");
    m = s.mutable_modes()->add_available_modes();
    m->set_id("code");
  }
  auto* o = s.add_config_options();
  o->set_id("model");
  o->set_current_value("small");
  return s;
}

// The answer to a load. With `attached` false the state has to wait for the agent before it can
// follow events.
OpenedSession opened(std::vector<spb::Message> messages, bool attached = true) {
  return {.session = record(), .messages = std::move(messages), .agentAttached = attached};
}

// `seq` numbers the events within one turn. The tests count it by hand because a re-attach asks
// for the number after the last one seen.
spb::PromptEvent agentText(std::uint64_t seq, const std::string& t) {
  spb::PromptEvent e;
  e.set_seq(seq);
  *e.mutable_agent_message_chunk()->mutable_content() = text(t);
  return e;
}
spb::PromptEvent userChunk(std::uint64_t seq, const std::string& id, const std::string& t) {
  spb::PromptEvent e;
  e.set_seq(seq);
  *e.mutable_user_message_chunk()->mutable_content() = text(t);
  e.mutable_user_message_chunk()->set_message_id(id);
  return e;
}
// Without an id the reply it closes stays unnamed, and a later load has to match it in another
// way.
spb::PromptEvent promptDone(std::uint64_t seq, std::optional<std::string> id = std::nullopt) {
  spb::PromptEvent e;
  e.set_seq(seq);
  e.mutable_prompt_done()->set_stop_reason(spb::STOP_REASON_END_TURN);
  if (id) {
    e.mutable_prompt_done()->set_message_id(*id);
  }
  return e;
}
spb::PromptEvent toolCall(std::uint64_t seq, const std::string& id, const std::string& title) {
  spb::PromptEvent e;
  e.set_seq(seq);
  e.mutable_tool_call()->set_tool_call_id(id);
  e.mutable_tool_call()->set_title(title);
  e.mutable_tool_call()->set_kind(spb::TOOL_KIND_EDIT);
  return e;
}
spb::PromptEvent permission(std::uint64_t seq, const std::string& pid,
                            const std::string& toolCallId, const std::string& title = "") {
  spb::PromptEvent e;
  e.set_seq(seq);
  auto* p = e.mutable_permission_request();
  p->set_permission_id(pid);
  p->mutable_tool_call()->set_tool_call_id(toolCallId);
  // A title left out stays unset, so that the state has to find it in the tool call the request
  // refers to.
  if (!title.empty()) {
    p->mutable_tool_call()->set_title(title);
  }
  p->add_options()->set_option_id("allow");
  return e;
}

// An event with nothing but its number: it changes no data and only moves on the point from which
// the stream is resumed. These numbers are separate from those of a turn's events.
spb::SessionEvent sessionEvent(std::uint64_t seq) {
  spb::SessionEvent e;
  e.set_seq(seq);
  return e;
}
// The start of the turn is fixed at 1, and that is the event number from which the state then asks
// to attach.
spb::SessionEvent turnStarted(std::uint64_t seq) {
  auto e = sessionEvent(seq);
  e.mutable_turn_started()->set_start_seq(1);
  return e;
}
// `lastSeq` is the number of the turn's last event, which the state compares with the last one it
// saw.
spb::SessionEvent turnDone(std::uint64_t seq, std::uint64_t lastSeq) {
  auto e = sessionEvent(seq);
  e.mutable_turn_done()->set_last_seq(lastSeq);
  return e;
}

grpc::Status lost() {
  return {grpc::StatusCode::UNAVAILABLE, "connection reset"};
}

// A message still without an id shows as a bare "u:" or "a:", which is how the tests recognise an
// unconfirmed prompt or a partial reply.
std::vector<std::string> ids(const std::vector<spb::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    out.push_back((m.role() == spb::MESSAGE_ROLE_USER ? "u:" : "a:") + m.message_id());
  }
  return out;
}

// Joins the text parts and skips all others, so the result does not depend on how many chunks the
// text came in.
std::string textOf(const spb::Message& m) {
  std::string out;
  for (const auto& p : m.parts()) {
    if (p.has_content() && p.content().has_text()) {
      out += p.content().text().text();
    }
  }
  return out;
}

// --- fixture ---------------------------------------------------------------------------------

class SessionStateTest : public ::testing::Test {
protected:
  // The lambda holds its own pointer to the clock, so every timer made from these options runs on
  // the clock the test advances, not on real time.
  SessionState::Options options() {
    return {.makeTimer = [clock = clock]() -> std::unique_ptr<ThrottleTimer> {
      return std::make_unique<ManualTimer>(clock);
    }};
  }
  void SetUp() override {
    state =
        std::make_unique<SessionState>(fake, QStringLiteral("s1"), &connection.store, options());
  }
  // The state goes first, so that what the fake finishes afterwards finds no state to change.
  // Tests with several cases call this and `SetUp` by hand and put a new fake in between, which
  // sets all request counts back to zero.
  void TearDown() override {
    state.reset();
    fake->finishAll();
    test::settle(8);
  }

  // Loaded with the agent attached and the session's event stream open.
  void loadReady(std::vector<spb::Message> messages = {}) {
    state->loadSession();
    fake->opens.last().reply(opened(std::move(messages)));
    test::settle(8);
    ASSERT_TRUE(state->isAgentReady());
  }
  // Returns once the prompt is on its way, not when the turn is over. The turn's events then come
  // through `pushPrompt`, its end through `promptDone` or the end of the stream.
  void send(const QString& t = QStringLiteral("hello")) {
    auto ok = QCoro::waitFor(state->sendMessage(t));
    ASSERT_TRUE(ok);
  }
  // This and the two helpers below push to the newest stream of their kind, so the stream must
  // have been opened before. The settling lets the state handle the event before the next check.
  void pushPrompt(const spb::PromptEvent& e) {
    fake->sends.back().stream.push(e);
    test::settle(8);
  }
  void pushAttach(const spb::PromptEvent& e) {
    fake->attaches.back().stream.push(e);
    test::settle(8);
  }
  void pushSession(const spb::SessionEvent& e) {
    fake->subscribes.back().stream.push(e);
    test::settle(8);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeSessionService> fake = std::make_shared<FakeSessionService>();
  // The connection store whose reconnect generation the state follows.
  test::ScriptedStore connection;
  // Declared last so that it is destroyed first: it uses the fake and the connection store above.
  std::unique_ptr<SessionState> state;
};

// --- loading ---------------------------------------------------------------------------------

TEST_F(SessionStateTest, LoadMergesWhatArrivedMeanwhileWithoutDuplicates) {
  struct Case {
    const char* name;
    std::vector<spb::PromptEvent> duringLoad; // on the turn started elsewhere
    std::vector<spb::Message> loaded;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"reply without id is the stored reply",
       {agentText(1, "hi"), promptDone(2)},
       {user("u1"), agent("a1"), agent("a2")},
       {"u:u1", "a:a1", "a:a2"}},
      {"reply whose id is stored is not duplicated",
       {agentText(1, "hi"), promptDone(2, "a2")},
       {user("u1"), agent("a1"), agent("a2")},
       {"u:u1", "a:a1", "a:a2"}},
      {"reply not stored yet is kept",
       {agentText(1, "hi"), promptDone(2, "a3")},
       {user("u1"), agent("a1")},
       {"u:u1", "a:a1", "a:a3"}},
      {"message from another device is kept",
       {userChunk(1, "x", "from phone")},
       {user("u1"), agent("a1")},
       {"u:u1", "a:a1", "u:x"}},
      {"message from another device already stored",
       {userChunk(1, "x", "from phone")},
       {user("u1"), agent("a1"), user("x")},
       {"u:u1", "a:a1", "u:x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fake = std::make_shared<FakeSessionService>();
    SetUp();
    loadReady({user("u1"), agent("a1")});
    // A turn started elsewhere makes the state attach to it, which gives a stream for events to
    // arrive on while the second load is still unanswered.
    pushSession(turnStarted(1));
    ASSERT_EQ(fake->attaches.size(), 1u);
    state->loadSession();
    // In the first case the state holds u1, a1 and a streamed reply without an id when the answer
    // brings u1, a1, a2. The unnamed reply is taken for a2 and not shown twice. With the id "a3"
    // and no such message stored, it is kept at the end instead.
    for (const auto& e : c.duringLoad) {
      pushAttach(e);
    }
    fake->opens.last().reply(opened(c.loaded));
    test::settle(8);
    EXPECT_EQ(ids(state->messages()), c.expected);
  }
}

TEST_F(SessionStateTest, LoadFailuresShowTheErrorAndStatusFiveMarksMissing) {
  struct Case {
    int code;
    bool missing;
  };
  // Both codes show the message they came with; only 5 also marks the session as missing.
  for (const auto& c : {Case{5, true}, Case{13, false}}) {
    SCOPED_TRACE(c.code);
    // Clears the mark of the round before, so that each code is judged by itself.
    state->setMissing(false);
    state->loadSession();
    EXPECT_TRUE(state->isLoading());
    fake->opens.last().fail(c.code, QStringLiteral("session `s1` not found"));
    EXPECT_FALSE(state->isLoading());
    EXPECT_EQ(state->error(), QStringLiteral("session `s1` not found"));
    EXPECT_EQ(state->isMissing(), c.missing);
    EXPECT_FALSE(state->session());
    // With no record loaded and an error shown, the session counts as failed, not as idle.
    EXPECT_EQ(state->activityStatus(), Status::Failed);
  }
  // A later good load clears both.
  state->loadSession();
  fake->opens.last().reply(opened({user("u1")}));
  EXPECT_FALSE(state->isMissing());
  EXPECT_FALSE(state->error());
}

// The client's own refusal of a history for its size is named as such, never in grpc's words,
// and offers a retry; the server's own status 8 is shown as it said it.
TEST_F(SessionStateTest, AHistoryRefusedForItsSizeSaysSoAndRetries) {
  struct Case {
    QString message;
    QString shown;
    bool refused;
  };
  const QString tooLarge = SessionState::kHistoryTooLargeText;
  const QString server = QStringLiteral("too many requests without a device token at once");
  // The status is 8 in all three cases, so the code alone cannot tell them apart: the wording of
  // the message decides whether the load counts as refused for its size.
  for (const auto& c :
       {Case{QStringLiteral("Buffers full"), tooLarge, true},
        Case{QStringLiteral("Received message larger than max (67108865 vs. 67108864)"), tooLarge,
             true},
        Case{server, server, false}}) {
    SCOPED_TRACE(c.message.toStdString());
    state->loadSession();
    fake->opens.last().fail(8, c.message);
    EXPECT_EQ(state->error(), c.shown);
    EXPECT_EQ(state->loadRefused(), c.refused);
  }
  state->loadSession();
  fake->opens.last().fail(8, QStringLiteral("Buffers full"));
  ASSERT_TRUE(state->loadRefused());
  // Counted just before the retry, since the cases above have already opened several loads.
  const auto before = fake->opens.size();
  state->retryLoad();
  ASSERT_EQ(fake->opens.size(), before + 1);
  // The refusal and its text go when the retry starts, not when its answer comes, so the screen
  // shows loading and no stale error.
  EXPECT_FALSE(state->loadRefused());
  EXPECT_FALSE(state->error());
  EXPECT_TRUE(state->isLoading());
  fake->opens.last().reply(opened({user("u1")}));
  test::settle(8);
  EXPECT_TRUE(state->session());
  EXPECT_FALSE(state->loadRefused());
}

// A load whose session left the screen is cancelled, so it holds the channel no longer than the
// view it was for; it runs again when the session is shown again.
TEST_F(SessionStateTest, LeavingTheViewCancelsTheRunningLoad) {
  state->enterView();
  state->loadSession();
  // Each load brings its own stop token, kept in the order of the loads. The test reads from it
  // whether the state asked for the request to be stopped.
  ASSERT_EQ(fake->openStops.size(), 1u);
  state->leaveView();
  EXPECT_TRUE(fake->openStops.at(0).stop_requested());
  EXPECT_FALSE(state->isLoading());
  // The stopped request still answers, with the status for a cancelled call. That answer comes
  // after the state has given the load up and must change nothing.
  fake->opens.last().fail(1, QStringLiteral("Cancelled"));
  test::settle(8);
  EXPECT_FALSE(state->error()) << "a cancelled load is not a failure to show";

  // Entering the view starts the load again without `loadSession` being called, because the one
  // cancelled on leaving never finished.
  state->enterView();
  ASSERT_EQ(fake->opens.size(), 2u);
  EXPECT_FALSE(fake->openStops.at(1).stop_requested());
  fake->opens.last().reply(opened({user("u1")}));
  test::settle(8);
  EXPECT_EQ(ids(state->messages()), (std::vector<std::string>{"u:u1"}));

  // Leaving with no load running, and returning, loads nothing more.
  state->leaveView();
  state->enterView();
  EXPECT_EQ(fake->opens.size(), 2u);
}

TEST_F(SessionStateTest, OnlyTheLatestOfOverlappingLoadsApplies) {
  // The older answer comes last: it must not overwrite the newer messages.
  state->loadSession();
  state->loadSession();
  ASSERT_EQ(fake->opens.size(), 2u);
  EXPECT_TRUE(fake->openStops.at(0).stop_requested()) << "the older load still runs";
  EXPECT_FALSE(fake->openStops.at(1).stop_requested());
  fake->opens.at(1).reply(opened({user("u1"), agent("a1"), user("u2")}));
  // Loading ends with the newest request, although the older one has not answered yet.
  EXPECT_FALSE(state->isLoading());
  fake->opens.at(0).reply(opened({user("u1")}));
  test::settle(8);
  EXPECT_EQ(ids(state->messages()), (std::vector<std::string>{"u:u1", "a:a1", "u:u2"}));
  EXPECT_EQ(fake->subscribes.size(), 1u) << "the older answer subscribes nothing";

  // The older answer first: ignored, and loading goes on until the newer one is in.
  state->loadSession();
  state->loadSession();
  // The requests are counted over the whole test, so 2 and 3 are the older and the newer of this
  // second pair.
  fake->opens.at(2).fail(13, QStringLiteral("old failure"));
  EXPECT_TRUE(state->isLoading());
  EXPECT_FALSE(state->error());
  fake->opens.at(3).reply(opened({user("u9")}));
  EXPECT_FALSE(state->isLoading());
  EXPECT_EQ(ids(state->messages()), (std::vector<std::string>{"u:u9"}));
}

TEST_F(SessionStateTest, WaitsForTheAgentThenFollowsTheEventsFromZero) {
  state->loadSession();
  // The history is stored but no agent is attached, so the state asks to wait for one and
  // subscribes to nothing until then.
  fake->opens.last().reply(opened({}, /*attached=*/false));
  ASSERT_EQ(fake->waits.size(), 1u);
  EXPECT_FALSE(state->isAgentReady());
  EXPECT_TRUE(fake->subscribes.empty());
  auto ready = record();
  ready.set_title("ready now");
  // The answer to the wait is a whole record and replaces the one from the load, here seen by its
  // title.
  fake->waits.last().reply(ready);
  EXPECT_TRUE(state->isAgentReady());
  EXPECT_EQ(state->session()->title(), "ready now");
  ASSERT_EQ(fake->subscribes.size(), 1u);
  // The arguments are the session and the first event number wanted. No event was seen yet, so it
  // starts from 0.
  EXPECT_EQ(fake->subscribes[0].args, (QStringList{"s1", "0"}));

  // A failed wait with status 5: the stored session is gone.
  state->loadSession();
  fake->opens.last().reply(opened({}, false));
  fake->waits.last().fail(5, QStringLiteral("session `s1` is no longer available"));
  EXPECT_TRUE(state->isMissing());
  EXPECT_FALSE(state->isAgentReady());
  EXPECT_EQ(state->error(), QStringLiteral("session `s1` is no longer available"));
}

// --- the session's event stream --------------------------------------------------------------

TEST_F(SessionStateTest, MetadataEventsFoldIntoCopiesOfTheRecord) {
  // On screen from the start, since the return of the stream at the end of this test depends on
  // it.
  state->enterView();
  state->loadSession();
  fake->opens.last().reply(
      {.session = record("s1", /*withModes=*/false), .messages = {}, .agentAttached = true});
  // A copy taken by value, compared again after the updates have changed the state's own record.
  const spb::Session before = *state->session();
  spb::SessionEvent mode = sessionEvent(1);
  mode.mutable_current_mode_update()->set_mode_id("code");
  // The update must not create the modes field on a record without one, or the screen would offer
  // a choice with nothing in it.
  pushSession(mode);
  EXPECT_FALSE(state->session()->has_modes()) << "no modes, nothing to switch";

  spb::SessionEvent info = sessionEvent(2);
  info.mutable_session_info_update()->set_title("Renamed");
  info.mutable_session_info_update()->mutable_updated_at()->set_seconds(42);
  pushSession(info);
  EXPECT_EQ(state->session()->title(), "Renamed");
  EXPECT_EQ(state->session()->updated_at().seconds(), 42);

  spb::SessionEvent options = sessionEvent(3);
  // The update carries the whole list of options and replaces the old one: "model" is gone
  // afterwards and "effort" is the only entry.
  options.mutable_config_option_update()->add_config_options()->set_id("effort");
  pushSession(options);
  ASSERT_EQ(state->session()->config_options_size(), 1);
  EXPECT_EQ(state->session()->config_options(0).id(), "effort");

  spb::SessionEvent commands = sessionEvent(4);
  commands.mutable_available_commands_update()->add_available_commands()->set_name("review");
  pushSession(commands);
  ASSERT_EQ(state->session()->available_commands_size(), 1);
  EXPECT_EQ(before.config_options(0).id(), "model") << "the earlier copy is untouched";

  // The stream ends: after 2 s, on screen, the state waits for the agent and resubscribes from
  // the next sequence number.
  fake->subscribes.back().stream.end(lost());
  test::settle(8);
  EXPECT_EQ(state->error(), QString::fromLatin1(kConnectionLostText));
  // One millisecond short of the two seconds nothing has been asked yet; the next one starts the
  // wait for the agent, and only its answer opens the second stream.
  clock->advance(1999ms);
  EXPECT_TRUE(fake->waits.calls.empty());
  clock->advance(1ms);
  ASSERT_EQ(fake->waits.size(), 1u);
  EXPECT_FALSE(state->isAgentReady());
  fake->waits.last().reply(*state->session());
  ASSERT_EQ(fake->subscribes.size(), 2u);
  // The last event seen had number 4, so the stream goes on from 5 and none is lost or repeated.
  EXPECT_EQ(fake->subscribes[1].args, (QStringList{"s1", "5"}));
}

TEST_F(SessionStateTest, TurnDoneReloadsOnlyWhenPartOfTheTurnWasMissed) {
  loadReady({user("u1")});
  // Followed turn: ends with seq 3, then the turnDone for it changes nothing.
  send();
  pushPrompt(agentText(1, "a"));
  pushPrompt(agentText(2, "b"));
  pushPrompt(promptDone(3, "a1"));
  // The state saw the turn up to 3 and the event names 3 as the last, so nothing was missed and no
  // load follows.
  pushSession(turnDone(1, 3));
  EXPECT_EQ(fake->opens.size(), 1u);
  // While a turn is followed any turnDone is ignored.
  send();
  // The 99 is far beyond what was seen, yet the running turn still has its own stream to deliver
  // the rest.
  pushSession(turnDone(2, 99));
  EXPECT_EQ(fake->opens.size(), 1u);
  pushPrompt(promptDone(1));
  // Idle, and the turn went further than this state saw: reload.
  pushSession(turnDone(3, 5));
  EXPECT_EQ(fake->opens.size(), 2u);
}

TEST_F(SessionStateTest, ReconnectRecoveryDependsOnScreenAndTurn) {
  struct Case {
    const char* name;
    bool inView;
    bool running;
    std::size_t opens;      // after the reconnect
    std::size_t subscribes; // after the reconnect
    bool agentReady;
  };
  // The counts include the one load and the one subscription made by `loadReady`: 1 means nothing
  // new was asked after the reconnect, 2 means one more.
  const std::vector<Case> cases = {
      {"off screen and idle drops its stream", false, false, 1, 1, false},
      {"on screen and idle reloads", true, false, 2, 2, true},
      {"turn followed resubscribes from the next event", false, true, 1, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fake = std::make_shared<FakeSessionService>();
    SetUp();
    if (c.inView) {
      state->enterView();
    }
    loadReady({user("u1")});
    // Sets the last session event seen to 7, so the running case has to resume from 8.
    pushSession(sessionEvent(7));
    if (c.running) {
      send();
    }
    // An error from before the reconnect, which has to be gone afterwards in all three cases.
    state->setError(QStringLiteral("old"));
    connection.bumpReconnectGeneration();
    test::settle(8);
    // Only the case that reloads has a new request to answer, and it subscribes again only after
    // that answer.
    if (c.opens == 2) {
      fake->opens.last().reply(opened({user("u1")}));
    }
    EXPECT_FALSE(state->error());
    EXPECT_EQ(fake->opens.size(), c.opens);
    EXPECT_EQ(fake->subscribes.size(), c.subscribes);
    EXPECT_EQ(state->isAgentReady(), c.agentReady);
    if (c.running) {
      EXPECT_EQ(fake->subscribes.back().args, (QStringList{"s1", "8"}));
    }
    if (!c.inView && !c.running) {
      EXPECT_TRUE(fake->subscribes.back().stream.cancelled());
      // Shown again: reloads.
      state->enterView();
      EXPECT_EQ(fake->opens.size(), 2u);
    }
  }
}

// --- prompt turns ----------------------------------------------------------------------------

TEST_F(SessionStateTest, SendRefusesWithoutARecordWhileLoadingOrWithNothingToSend) {
  // The refusals are tried in the order a user could meet them: no record, a load in progress,
  // then nothing to send. None of them leaves a message or opens a stream.
  EXPECT_FALSE(QCoro::waitFor(state->sendMessage(QStringLiteral("x"))));
  EXPECT_EQ(state->error(), SessionState::kNotLoadedText);
  state->loadSession();
  EXPECT_FALSE(QCoro::waitFor(state->sendMessage(QStringLiteral("x"))));
  EXPECT_EQ(state->error(), SessionState::kStillLoadingText);
  fake->opens.last().reply(opened({}));
  EXPECT_FALSE(QCoro::waitFor(state->sendMessage(QString())));
  EXPECT_TRUE(state->messages().empty());
  EXPECT_TRUE(fake->sends.empty());
  EXPECT_FALSE(state->isRunning());
}

TEST_F(SessionStateTest, CreatedSessionSendsTextAndImagesAndTheEchoGivesTheIds) {
  // Prompted before it was ever loaded: only the record is needed.
  state->setSession(record());
  const std::vector<ComposerAttachment> images = {
      {"a.png", "image/png", QByteArray("\x89PNG-a", 6)},
      {"b.jpg", "image/jpeg", QByteArray("\xff\xd8-b", 4)}};
  ASSERT_TRUE(QCoro::waitFor(state->sendMessage(QStringLiteral("look"), images)));
  ASSERT_EQ(fake->sentPrompts.size(), 1u);
  const auto& blocks = fake->sentPrompts[0];
  // The text comes first and the images follow in the order they were given, one block each.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].text().text(), "look");
  EXPECT_EQ(blocks[1].image().mime_type(), "image/png");
  EXPECT_EQ(blocks[2].image().data(), std::string("\xff\xd8-b", 4));
  // The prompt is shown at once, before the server has confirmed anything, and has no id until the
  // echo brings one.
  ASSERT_EQ(state->messages().size(), 1u);
  EXPECT_EQ(state->messages()[0].parts_size(), 3);
  EXPECT_TRUE(state->isRunning());
  EXPECT_EQ(state->activityStatus(), Status::Running);

  // One echo chunk per block: the first names the optimistic message, the rest add nothing.
  pushPrompt(userChunk(1, "m-user", "look"));
  pushPrompt(userChunk(2, "m-user", "img"));
  pushPrompt(userChunk(3, "m-user", "img"));
  ASSERT_EQ(state->messages().size(), 1u);
  // The echo repeats what is already shown, so it only fills in the id. Adding its chunks as well
  // would leave six parts instead of three.
  EXPECT_EQ(state->messages()[0].message_id(), "m-user");
  EXPECT_EQ(state->messages()[0].parts_size(), 3);
  pushPrompt(agentText(4, "seen"));
  // The turn ends with this event while its stream is still open; the refresh of the file changes
  // waits for the stream itself to end.
  pushPrompt(promptDone(5, "m-agent"));
  EXPECT_EQ(ids(state->messages()), (std::vector<std::string>{"u:m-user", "a:m-agent"}));
  EXPECT_FALSE(state->isRunning());
  EXPECT_TRUE(state->streamingParts().empty());
  // The end of the SendPrompt stream refreshes the file changes.
  const auto refreshes = fake->changes.size();
  fake->sends.back().stream.end();
  test::settle(8);
  EXPECT_EQ(fake->changes.size(), refreshes + 1);
}

TEST_F(SessionStateTest, ChunksFromAnotherDeviceFormOneMessage) {
  loadReady({user("u1"), agent("a1")});
  pushSession(turnStarted(1));
  ASSERT_EQ(fake->attaches.size(), 1u);
  // The attach starts at the number given by the turn's start event, so the turn is followed from
  // its first event.
  EXPECT_EQ(fake->attaches[0].args, (QStringList{"s1", "1"}));
  EXPECT_FALSE(state->isRunning()) << "running only once the first item arrived";
  pushAttach(userChunk(1, "x", "first "));
  EXPECT_TRUE(state->isRunning());
  // The same id as the chunk before, so it is added to that message as a second part. The texts
  // stay separate parts and read "first second" together.
  pushAttach(userChunk(2, "x", "second"));
  pushAttach(agentText(3, "reply"));
  pushAttach(promptDone(4, "ax"));
  EXPECT_EQ(ids(state->messages()), (std::vector<std::string>{"u:u1", "a:a1", "u:x", "a:ax"}));
  EXPECT_EQ(textOf(state->messages()[2]), "first second");
  EXPECT_EQ(state->messages()[2].parts_size(), 2);
  EXPECT_TRUE(state->unread()) << "arrived while the session was not on screen";
  state->enterView();
  EXPECT_FALSE(state->unread());
  // A turn that had already finished: the attach ends without items and nothing changes.
  pushSession(turnStarted(2));
  fake->attaches.back().stream.end();
  test::settle(8);
  EXPECT_FALSE(state->isRunning());
  // The count is still the one from `loadReady`: an attach that delivered nothing does not lead to
  // a reload either.
  EXPECT_EQ(fake->opens.size(), 1u);
}

TEST_F(SessionStateTest, StreamingPartsArePublishedAtMostEvery33Ms) {
  loadReady();
  send();
  int published = 0;
  // Clearing the parts at the end of a turn emits the same signal, so only the publications that
  // carry parts are counted.
  QObject::connect(state.get(), &SessionState::streamingPartsChanged, [&] {
    if (!state->streamingParts().empty()) {
      ++published;
    }
  });
  // The first chunk is published at once, at 0 ms. The other nine arrive by 9 ms and are held
  // back, and the loop leaves the clock at 10.
  for (int i = 0; i < 10; ++i) {
    pushPrompt(agentText(static_cast<std::uint64_t>(i + 1), std::to_string(i)));
    clock->advance(1ms);
  }
  ASSERT_EQ(published, 1);
  ASSERT_EQ(state->streamingParts().size(), 1u);
  EXPECT_EQ(state->streamingParts()[0].content().text().text(), "0");
  // 10 + 22 is 32 ms, one short of the interval. The next millisecond publishes everything held
  // back in a single step.
  clock->advance(22ms);
  EXPECT_EQ(published, 1);
  clock->advance(1ms); // 33 ms after the first
  EXPECT_EQ(published, 2);
  EXPECT_EQ(state->streamingParts()[0].content().text().text(), "0123456789");
  // The end of the turn drops a pending flush: nothing stale follows.
  pushPrompt(agentText(11, "x"));
  pushPrompt(promptDone(12));
  clock->advance(100ms);
  EXPECT_TRUE(state->streamingParts().empty());
  EXPECT_EQ(textOf(state->messages().back()), "0123456789x");
}

TEST_F(SessionStateTest, PromptRejectedBeforeItsFirstEventGoesBackToTheComposer) {
  loadReady({user("u1"), agent("a1")});
  const std::vector<ComposerAttachment> images = {{"a.png", "image/png", "png"}};
  // Blank text is accepted here because an image goes with it.
  ASSERT_TRUE(QCoro::waitFor(state->sendMessage(QStringLiteral("  "), images)));
  // The stream ends before any event, so the server never took the prompt: the optimistic message
  // is withdrawn, and the text with its blanks and the images are kept for the composer.
  fake->sends.back().stream.end({grpc::StatusCode::INVALID_ARGUMENT, "prompt must not be empty"});
  test::settle(8);
  EXPECT_FALSE(state->isRunning());
  EXPECT_EQ(ids(state->messages()), (std::vector<std::string>{"u:u1", "a:a1"}));
  ASSERT_TRUE(state->failedSend());
  EXPECT_EQ(*state->failedSend(), (FailedSend{QStringLiteral("  "), images}));
  EXPECT_EQ(state->error(), QStringLiteral("prompt must not be empty"));
  EXPECT_EQ(state->failedSendVariant().value("text").toString(), "  ");
  state->clearFailedSend();
  EXPECT_FALSE(state->failedSend());
}

TEST_F(SessionStateTest, BrokenPromptStreamReattachesAt400And800Ms) {
  loadReady({user("u1")});
  send();
  pushPrompt(agentText(1, "par"));
  pushPrompt(agentText(2, "tial"));
  // A lost connection: the error and the end each schedule one re-attach.
  fake->sends.back().stream.end(lost());
  test::settle(8);
  // Losing the stream does not end the turn, which may still be running on the server.
  EXPECT_TRUE(state->isRunning());
  clock->advance(399ms);
  EXPECT_TRUE(fake->attaches.empty());
  clock->advance(1ms);
  ASSERT_EQ(fake->attaches.size(), 1u);
  // Events 1 and 2 were seen, so both attempts ask for 3.
  EXPECT_EQ(fake->attaches[0].args, (QStringList{"s1", "3"}));
  clock->advance(399ms);
  // The two attempts were scheduled together, with delays of 400 and 800 ms from the same moment,
  // so the second comes 400 ms after the first.
  EXPECT_EQ(fake->attaches.size(), 1u);
  clock->advance(1ms);
  ASSERT_EQ(fake->attaches.size(), 2u);
  EXPECT_EQ(fake->attaches[1].args, (QStringList{"s1", "3"}));
  EXPECT_TRUE(fake->attaches[0].stream.cancelled()) << "the second replaces the first";
  pushAttach(agentText(3, "!"));
  pushAttach(promptDone(4, "a1"));
  EXPECT_FALSE(state->isRunning());
  // What the second attach delivers is added to the text from the broken stream: "par", "tial" and
  // "!" make one reply.
  EXPECT_EQ(textOf(state->messages().back()), "partial!");
  EXPECT_FALSE(state->error()) << "the connection-loss text of the failed stream is not shown";
}

TEST_F(SessionStateTest, BrokenAttachStreamResynchronisesAtOnce) {
  loadReady({user("u1")});
  send();
  pushPrompt(agentText(1, "partial"));
  fake->sends.back().stream.end(lost());
  test::settle(8);
  // Goes past both scheduled attempts, so the stream that breaks next is the second attach.
  clock->advance(800ms);
  ASSERT_EQ(fake->attaches.size(), 2u);
  // A broken attach is not tried again as a broken prompt stream is: the state gives up following
  // the turn and reads the stored history.
  fake->attaches.back().stream.end(lost());
  test::settle(8);
  EXPECT_FALSE(state->isRunning());
  EXPECT_TRUE(state->streamingParts().empty()) << "the partial reply is dropped";
  EXPECT_EQ(fake->opens.size(), 2u) << "the stored history holds the turn's result";
  // The re-attach scheduled by that error does nothing.
  clock->advance(10s);
  EXPECT_EQ(fake->attaches.size(), 2u);
  fake->opens.last().reply(opened({user("u1"), agent("a1", "stored")}));
  EXPECT_EQ(ids(state->messages()), (std::vector<std::string>{"u:u1", "a:a1"}));
}

// A stream that fell behind the turn says how many events it missed, goes on with what the server
// still held and ends, without the closing event, once the reply is stored: the turn shows as
// running with what follows the gap (nothing spliced onto what came before it), then the stored
// reply, read at once. Alike for the device that sent the prompt and for one that attached late.
TEST_F(SessionStateTest, AStreamThatFellBehindShowsTheTurnRunningThenTheStoredReply) {
  // For the sender the last event before the gap is 2 and the next is 90, so 3 to 89 are missing,
  // which makes the 87 it reports.
  auto gapped = [](std::uint64_t seq, std::uint64_t skipped, const std::string& t) {
    auto e = agentText(seq, t);
    e.set_skipped(skipped);
    return e;
  };
  struct Case {
    std::string name;
    bool sender;
  };
  for (const auto& c : {Case{"sender", true}, Case{"late attach", false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    fake = std::make_shared<FakeSessionService>();
    SetUp();
    loadReady({user("u1"), agent("a1"), user("u2")});
    // The two ways of following the turn differ only in the stream that carries it. These
    // functions hide that, so the same checks run for both.
    std::function<void(const spb::PromptEvent&)> push;
    std::function<void()> end;
    if (c.sender) {
      send();
      push = [&](const spb::PromptEvent& e) { pushPrompt(e); };
      end = [&] { fake->sends.back().stream.end(); };
      push(userChunk(1, "u3", "hello"));
      push(agentText(2, "the start"));
      // Publishes the first text and lets the throttle interval pass, so that what comes after the
      // gap is not held back by it.
      clock->advance(100ms);
    } else {
      pushSession(turnStarted(1));
      ASSERT_EQ(fake->attaches.size(), 1u);
      push = [&](const spb::PromptEvent& e) { pushAttach(e); };
      end = [&] { fake->attaches.back().stream.end(); };
    }
    push(gapped(90, 87, "the end"));
    clock->advance(100ms);
    EXPECT_TRUE(state->isRunning());
    ASSERT_EQ(state->streamingParts().size(), 1u);
    // "the start" is no longer among the streaming parts: joining it to "the end" would show a
    // sentence nobody wrote.
    EXPECT_EQ(state->streamingParts()[0].content().text().text(), "the end");
    push(agentText(91, "!"));
    clock->advance(100ms);
    EXPECT_EQ(state->streamingParts()[0].content().text().text(), "the end!");

    // The stream ends normally but without `promptDone`, so the state cannot take its own text for
    // the whole reply.
    end();
    test::settle(8);
    EXPECT_FALSE(state->isRunning());
    EXPECT_TRUE(state->streamingParts().empty());
    ASSERT_EQ(fake->opens.size(), 2u) << "the stored reply is read at once";
    EXPECT_TRUE(fake->attaches.size() <= 1u);
    std::vector<spb::Message> stored = {user("u1"), agent("a1"), user("u2")};
    // Only the sender added a prompt in this test; the late attach joined a turn whose prompt, u2,
    // was already loaded.
    if (c.sender) {
      stored.push_back(user("u3", "hello"));
    }
    stored.push_back(agent("a9", "the start ... the end!"));
    fake->opens.last().reply(opened(stored));
    test::settle(8);
    ASSERT_FALSE(state->messages().empty());
    EXPECT_EQ(textOf(state->messages().back()), "the start ... the end!");
    // The same number of messages as stored means that neither the prompt nor the partial reply
    // was left in twice.
    EXPECT_EQ(state->messages().size(), stored.size());
    clock->advance(10s);
    EXPECT_EQ(fake->attaches.size(), c.sender ? 0u : 1u) << "nothing re-attaches";
  }
}

// A server that went away mid-turn and came back without the turn: what arrived of the reply stays
// after its prompt, this load and later ones, and the chat says the turn ended abnormally; a
// history with a reply of its own shows that one.
TEST_F(SessionStateTest, AReplyCutWithItsServerIsKeptAndTheAbnormalEndShown) {
  struct Case {
    const char* name;
    std::vector<std::string> streamed; // what arrived of the reply
    std::vector<spb::Message> stored;  // the history the server has afterwards
    std::vector<std::string> shown;
    std::string lastText;
    bool abnormal;
  };
  const Case cases[] = {
      {"stored reply",
       {"par", "tial"},
       {user("u1"), user("u2"), agent("a2", "stored")},
       {"u:u1", "u:u2", "a:a2"},
       "stored",
       false},
      {"prompt only",
       {"par", "tial"},
       {user("u1"), user("u2")},
       {"u:u1", "u:u2", "a:"},
       "partial",
       true},
      {"nothing arrived", {}, {user("u1"), user("u2")}, {"u:u1", "u:u2"}, "u", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fake = std::make_shared<FakeSessionService>();
    SetUp();
    loadReady({user("u1")});
    send(QStringLiteral("u2"));
    std::uint64_t seq = 0;
    // The echo gives the prompt the id "u2", so the load can match it with the stored message.
    pushPrompt(userChunk(++seq, "u2", "u2"));
    for (const auto& t : c.streamed) {
      pushPrompt(agentText(++seq, t));
    }
    fake->sends.back().stream.end(lost());
    test::settle(8);
    // Only the first of the two scheduled attempts is due at 400 ms. The clock stays there, so the
    // one for 800 never runs in this test.
    clock->advance(400ms);
    ASSERT_EQ(fake->attaches.size(), 1u);
    // The server is back without the turn: the attach finds nothing to follow.
    fake->attaches.back().stream.end();
    test::settle(8);
    // An attach that ends empty after a broken prompt stream means that the turn is over, so the
    // state reads the history to learn how it ended.
    EXPECT_FALSE(state->isRunning());
    ASSERT_EQ(fake->opens.size(), 2u);
    fake->opens.last().reply(opened(c.stored));
    test::settle(8);
    // The bare "a:" in the second case is the partial reply: it never got an id and stands after
    // the prompt it answers. In the first case the stored reply takes its place.
    EXPECT_EQ(ids(state->messages()), c.shown);
    EXPECT_EQ(textOf(state->messages().back()), c.lastText);
    EXPECT_EQ(state->error(),
              c.abnormal ? std::optional(SessionState::kTurnCutText) : std::optional<QString>());
    // A later load of the same history keeps it in place, without saying it again.
    state->retryLoad();
    fake->opens.last().reply(opened(c.stored));
    test::settle(8);
    EXPECT_EQ(ids(state->messages()), c.shown);
    EXPECT_EQ(textOf(state->messages().back()), c.lastText);
    EXPECT_FALSE(state->error());
  }
}

TEST_F(SessionStateTest, ReattachLimitEndsTheTurnKeepingThePartialReply) {
  // With the limit at 1 the end that follows the error is the attempt too many.
  TearDown();
  fake = std::make_shared<FakeSessionService>();
  auto opts = options();
  // The error takes the one attempt allowed, so the end that follows it ends the turn at once,
  // with no time passing on the clock.
  opts.maxReattachAttempts = 1;
  state = std::make_unique<SessionState>(fake, QStringLiteral("s1"), &connection.store, opts);
  loadReady({user("u1")});
  send();
  pushPrompt(agentText(1, "partial"));
  fake->sends.back().stream.end(lost());
  test::settle(8);
  EXPECT_FALSE(state->isRunning());
  EXPECT_EQ(state->error(), QStringLiteral("Server connection lost. Please reconnect."));
  // No echo came for the prompt, so both it and the partial reply are still without an id.
  EXPECT_EQ(ids(state->messages()), (std::vector<std::string>{"u:u1", "u:", "a:"}));
  EXPECT_EQ(textOf(state->messages().back()), "partial");
  clock->advance(10s);
  EXPECT_TRUE(fake->attaches.empty()) << "the attempt within the limit finds the turn ended";
  // Reloaded once the server is back, without the turn's reply: the partial one stays.
  state->retryLoad();
  fake->opens.last().reply(opened({user("u1")}));
  test::settle(8);
  // The unconfirmed prompt gives way to the stored history, which does not have it; the partial
  // reply is all that is kept of the turn.
  EXPECT_EQ(ids(state->messages()), (std::vector<std::string>{"u:u1", "a:"}));
  EXPECT_EQ(textOf(state->messages().back()), "partial");
  EXPECT_EQ(state->error(), SessionState::kTurnCutText);
}

TEST_F(SessionStateTest, ReattachOfAnEarlierTurnDoesNothingOnceANewPromptWasSent) {
  loadReady();
  send();
  fake->sends.back().stream.end(lost());
  test::settle(8);
  // The attempts of the first turn are still scheduled for 400 and 800 ms. When they fire they
  // find another turn running and must leave it alone, as attaching would replace its stream.
  send(QStringLiteral("again"));
  clock->advance(10s);
  EXPECT_TRUE(fake->attaches.empty());
  EXPECT_TRUE(state->isRunning());
}

TEST_F(SessionStateTest, CancelFallsBackAfterSixSeconds) {
  loadReady({user("u1")});
  // Idle: nothing is armed.
  state->cancelPrompt();
  fake->cancels.last().reply({});
  EXPECT_TRUE(clock->timers.empty());

  send();
  pushPrompt(agentText(1, "partial"));
  auto cancel = state->cancelPrompt();
  ASSERT_EQ(fake->cancels.size(), 2u);
  // A refusal does not stop the turn on the server, so the fallback is needed here just as much as
  // after a good answer.
  fake->cancels.last().fail(13, QStringLiteral("agent busy"));
  EXPECT_EQ(state->error(), QStringLiteral("agent busy")) << "a failed cancel still arms";
  clock->advance(5999ms);
  EXPECT_TRUE(state->isRunning());
  clock->advance(1ms);
  EXPECT_FALSE(state->isRunning());
  // The fallback ends the turn on this side alone: it drops the stream and keeps the partial text
  // as a message without an id.
  EXPECT_TRUE(fake->sends.back().stream.cancelled());
  EXPECT_EQ(textOf(state->messages().back()), "partial");
  EXPECT_EQ(state->messages().back().message_id(), "");

  // A turn that ends within the 6 s leaves the fallback without effect.
  send();
  state->cancelPrompt();
  fake->cancels.last().reply({});
  pushPrompt(promptDone(1, "a2"));
  // Taken after the second turn has ended, so the single message added by the end is the third
  // prompt.
  const auto before = state->messages().size();
  send();
  clock->advance(6s);
  EXPECT_TRUE(state->isRunning()) << "the next turn is not ended by the old fallback";
  EXPECT_EQ(state->messages().size(), before + 1);
}

// --- permissions -----------------------------------------------------------------------------

TEST_F(SessionStateTest, PermissionsAreReplacedByIdCompletedAndRemoved) {
  loadReady({user("u1")});
  send();
  // p1 names this tool call and brings no title or kind of its own, so both are filled in from
  // here. p2 points to a call that was never seen and keeps its own title.
  pushPrompt(toolCall(1, "t1", "Edit main.cpp"));
  pushPrompt(permission(2, "p1", "t1"));
  pushPrompt(permission(3, "p2", "t9", "Run tests"));
  ASSERT_EQ(state->pendingPermissions().size(), 2u);
  EXPECT_EQ(state->pendingPermissions()[0].tool_call().title(), "Edit main.cpp");
  EXPECT_EQ(state->pendingPermissions()[0].tool_call().kind(), spb::TOOL_KIND_EDIT);
  EXPECT_EQ(state->activityStatus(), Status::WaitingPermission);
  // A question that waits for the user outranks an error in the status, as the turn cannot go on
  // without the answer.
  state->setError(QStringLiteral("shown"));
  EXPECT_EQ(state->activityStatus(), Status::WaitingPermission);

  // Re-sent with the same id: replaces the old one at the end.
  pushPrompt(permission(4, "p1", "t1", "Edit main.cpp again"));
  ASSERT_EQ(state->pendingPermissions().size(), 2u);
  EXPECT_EQ(state->pendingPermissions()[0].permission_id(), "p2");
  EXPECT_EQ(state->pendingPermissions()[1].tool_call().title(), "Edit main.cpp again");

  struct Case {
    const char* name;
    std::optional<int> failure;
    bool removed;
  };
  // The order matters: the first failure must leave p1 in place so that the second can be tried on
  // it. Code 9 says that the request was already settled, so keeping it would offer an answer
  // nobody waits for.
  const std::vector<Case> answers = {
      {"other failure keeps it", 13, false},
      {"answered elsewhere drops it", 9, true},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.name);
    state->respondPermission(QStringLiteral("p1"), QStringLiteral("allow"));
    EXPECT_EQ(fake->permissionAnswers.last().args, (QStringList{"s1", "p1", "allow"}));
    fake->permissionAnswers.last().fail(*c.failure, QStringLiteral("refused"));
    EXPECT_EQ(state->error(), QStringLiteral("refused"));
    const bool present = std::ranges::any_of(
        state->pendingPermissions(), [](const auto& p) { return p.permission_id() == "p1"; });
    EXPECT_EQ(present, !c.removed);
  }
  state->cancelPermission(QStringLiteral("p2"));
  // A cancel goes out as a permission answer too; the fake notes this marker where the chosen
  // option would stand.
  EXPECT_EQ(fake->permissionAnswers.last().args.at(2), QStringLiteral("<cancelled>"));
  fake->permissionAnswers.last().reply({});
  EXPECT_TRUE(state->pendingPermissions().empty());

  // Resolved on another device.
  pushPrompt(permission(5, "p3", "t1"));
  spb::SessionEvent resolved = sessionEvent(1);
  resolved.mutable_permission_resolved()->set_permission_id("p3");
  pushSession(resolved);
  EXPECT_TRUE(state->pendingPermissions().empty());
}

// The tool call lies in the loaded history and not in the running turn, so the search for a title
// has to cover the stored messages as well.
TEST_F(SessionStateTest, PermissionTakesTheTitleOfAStoredToolCall) {
  spb::Message stored;
  stored.set_role(spb::MESSAGE_ROLE_AGENT);
  auto* call = stored.add_parts()->mutable_tool_call();
  call->set_tool_call_id("t7");
  call->set_title("Delete build/");
  call->set_kind(spb::TOOL_KIND_DELETE);
  loadReady({user("u1"), stored});
  send();
  auto request = permission(1, "p1", "t7");
  // The request brings a kind but no title: only the missing one of the two may be taken from the
  // stored call.
  request.mutable_permission_request()->mutable_tool_call()->set_kind(spb::TOOL_KIND_EXECUTE);
  pushPrompt(request);
  ASSERT_EQ(state->pendingPermissions().size(), 1u);
  EXPECT_EQ(state->pendingPermissions()[0].tool_call().title(), "Delete build/");
  EXPECT_EQ(state->pendingPermissions()[0].tool_call().kind(), spb::TOOL_KIND_EXECUTE)
      << "a kind of its own is kept";
}

// --- controls --------------------------------------------------------------------------------

TEST_F(SessionStateTest, ModeAndOptionChangesMergeIntoTheRecord) {
  // Before any load both changes are refused, each with its own text and without a request.
  state->setMode(QStringLiteral("code"));
  EXPECT_EQ(state->error(), SessionState::kNoModesText);
  state->setConfigOption(QStringLiteral("model"), QStringLiteral("large"));
  EXPECT_EQ(state->error(), SessionState::kNotLoadedText);
  loadReady();

  state->setMode(QStringLiteral("code"));
  // The key is marked for as long as its request runs, "mode" for the mode and the option's id for
  // an option, so the screen can lock just that control.
  EXPECT_EQ(state->configUpdating(), std::set<QString>{"mode"});
  spb::SessionModeState answer; // no current id and no list: keep the list, take the request
  fake->modes.last().reply(answer);
  EXPECT_TRUE(state->configUpdating().empty());
  EXPECT_EQ(state->session()->modes().current_mode_id(), "code");
  EXPECT_EQ(state->session()->modes().available_modes_size(), 2);

  state->setMode(QStringLiteral("ask"));
  fake->modes.last().fail(13, QStringLiteral("no"));
  // A failed change leaves the mode last confirmed and frees the control again.
  EXPECT_EQ(state->session()->modes().current_mode_id(), "code");
  EXPECT_TRUE(state->configUpdating().empty());

  state->setConfigOption(QStringLiteral("model"), QStringLiteral("large"));
  EXPECT_EQ(state->configUpdating(), std::set<QString>{"model"});
  std::vector<spb::SessionConfigOption> options(2);
  options[0].set_id("model");
  options[0].set_current_value("small"); // the answer may still hold the old value
  options[1].set_id("effort");
  // The list is taken from the answer, which brings in "effort", but the option just set keeps the
  // requested "large" over the "small" in the answer.
  fake->configs.last().reply(options);
  ASSERT_EQ(state->session()->config_options_size(), 2);
  EXPECT_EQ(state->session()->config_options(0).current_value(), "large");
  EXPECT_TRUE(state->configUpdating().empty());
}

TEST_F(SessionStateTest, OnlyTheNewestFileChangeRefreshApplies) {
  // Without the automatic reply each refresh is held, so the test decides which answer comes
  // first.
  fake->changes.autoReply = nullptr;
  state->refreshFileChanges();
  state->refreshFileChanges();
  ASSERT_EQ(fake->changes.size(), 2u);
  std::vector<spb::SessionFileChange> newer(1);
  newer[0].set_path("b.txt");
  fake->changes.at(1).reply(newer);
  EXPECT_FALSE(state->isLoadingFileChanges());
  // The older refresh fails after the newer one has answered: neither the list nor its error may
  // change.
  fake->changes.at(0).fail(13, QStringLiteral("old"));
  ASSERT_EQ(state->fileChanges().size(), 1u);
  EXPECT_EQ(state->fileChanges()[0].path(), "b.txt");
  EXPECT_FALSE(state->fileChangesError());

  state->refreshFileChanges();
  state->refreshFileChanges();
  // This empty answer belongs to the older of the second pair and is dropped; applying it would
  // have cleared the list.
  fake->changes.at(2).reply({});
  EXPECT_TRUE(state->isLoadingFileChanges()) << "until the later one finishes";
  fake->changes.at(3).fail(13, QStringLiteral("disk gone"));
  EXPECT_EQ(state->fileChangesError(), QStringLiteral("disk gone"));
  // A failed refresh keeps the last good list, here still b.txt.
  EXPECT_EQ(state->fileChanges().size(), 1u);
  EXPECT_FALSE(state->error()) << "file changes never touch the session's error";
}

// --- the state going -------------------------------------------------------------------------

TEST_F(SessionStateTest, WhenTheStateGoesItsStreamsAndTimersEndAndLateAnswersAreDropped) {
  state->enterView();
  loadReady({user("u1")});
  send();
  pushPrompt(agentText(1, "partial"));
  // From here on each line leaves something unfinished, so that the state goes with timers pending
  // and an answer outstanding for every kind of request listed.
  fake->sends.back().stream.end(lost()); // re-attach timers pending
  test::settle(8);
  state->cancelPrompt(); // answer pending
  state->loadSession();  // answer pending
  state->setMode(QStringLiteral("code"));
  state->respondPermission(QStringLiteral("p"), QStringLiteral("o"));
  fake->changes.autoReply = nullptr;
  state->refreshFileChanges();
  // The stream belongs to the fake and outlives the state, so it can be examined and pushed to
  // after the reset.
  auto& events = fake->subscribes.back().stream;
  ASSERT_FALSE(clock->timers.empty());

  state.reset();
  EXPECT_TRUE(events.cancelled());
  EXPECT_TRUE(clock->timers.empty());
  // Under the address sanitizer a touch of the deleted state would fail here.
  fake->cancels.last().reply({});
  fake->opens.last().reply(opened({user("other")}));
  fake->modes.last().reply({});
  fake->permissionAnswers.last().fail(9);
  fake->changes.last().reply({});
  events.push(turnStarted(9));
  // Twenty seconds is longer than every delay used in these tests: 400 and 800 ms, 2 s and 6 s.
  clock->advance(20s);
  test::settle(8);
  EXPECT_TRUE(fake->attaches.empty());
  EXPECT_EQ(fake->subscribes.size(), 1u);
  EXPECT_TRUE(clock->timers.empty());
}

TEST_F(SessionStateTest, AnswersAfterTheStateIsGoneAreDropped) {
  SessionStateStore store(fake, &connection.store, options());
  SessionState* s = store.getSession(QStringLiteral("s2"));
  s->loadSession();
  s->cancelPrompt();
  store.removeSession(QStringLiteral("s2"));
  // Removal only schedules the deletion. This delivers it now, so that the answers below really
  // meet a deleted state.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(store.stateForSession(QStringLiteral("s2")), nullptr);
  // Under the address sanitizer a touch of the deleted state would fail here.
  fake->opens.last().reply(opened({user("u1")}, false));
  fake->cancels.last().reply({});
  clock->advance(10s);
  EXPECT_TRUE(fake->waits.calls.empty());
}

// --- the store -------------------------------------------------------------------------------

TEST_F(SessionStateTest, StoreCreatesOnlyWhereAsked) {
  auto store = std::make_unique<SessionStateStore>(fake, &connection.store, options());
  const QString a = QStringLiteral("a");
  EXPECT_EQ(store->stateForSession(a), nullptr);
  EXPECT_FALSE(store->loadedSessionFor(a));
  store->markMissing(a);
  EXPECT_EQ(store->stateForSession(a), nullptr) << "never created by those";
  // Asking for the unread flag creates the state, unlike the three lookups above. So does asking
  // for the activity status, checked with "b" below.
  EXPECT_FALSE(store->unreadFor(a));
  SessionState* created = store->stateForSession(a);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(store->getSession(a), created);
  EXPECT_EQ(store->activityStatusFor(QStringLiteral("b")), Status::Idle);
  EXPECT_NE(store->stateForSession(QStringLiteral("b")), nullptr);
  EXPECT_TRUE(fake->opens.calls.empty()) << "creation never loads";
  // A state exists by now but holds no record yet, and for this lookup that is the same as having
  // no state.
  EXPECT_FALSE(store->loadedSessionFor(a)) << "not loaded yet";
  created->setSession(record("a"));
  EXPECT_EQ(store->loadedSessionFor(a)->id(), "a");

  // Goes through the interface that the session list uses, to show that the store answers to it in
  // the same way.
  SessionStates& states = *store;
  states.markMissing(a);
  EXPECT_TRUE(created->isMissing());
  // Becomes null by itself when the object is deleted, so it tells a state that has only left the
  // store from one that is gone.
  QPointer<SessionState> watched = created;
  states.removeSession(a);
  EXPECT_EQ(store->stateForSession(a), nullptr);
  EXPECT_FALSE(watched.isNull()) << "deleted once the current event is done";
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(watched.isNull());
  EXPECT_NE(store->getSession(a), nullptr) << "a new one on the next ask";

  QPointer<SessionState> b = store->stateForSession(QStringLiteral("b"));
  // No deferred delivery is needed here: the store deletes its states at once when it goes.
  store.reset();
  EXPECT_TRUE(b.isNull()) << "the states go with their store";
}

} // namespace
} // namespace client::core
