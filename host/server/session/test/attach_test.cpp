// Attaching stored agent sessions and connecting agents: the outcome table of resume and load,
// the status of a failed attach, the option restore and the concurrency the engine promises.
#include "engine_fixture.h"

#include "log/log.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace server::session::test {
namespace {

using Kind = server::ServerError::Kind;
using Missing = AttachAgentSessionError::Missing;
using Unavailable = AttachAgentSessionError::Unavailable;

// The two refusals differ in what they prove. This one is the agent saying it does not know the
// session, so it can lead to `Missing`; `kBroken` says nothing about the session and can only lead
// to `Unavailable`.
const Json kNotFound = {{"error", {{"code", -32002}, {"message", "Resource not found: s1"}}}};
const Json kBroken = {{"error", {{"code", -32603}, {"message", "broken"}}}};
// The two capabilities are announced in different shapes: load is a top-level boolean, while
// resume counts as offered by the mere presence of an object under `sessionCapabilities`, even an
// empty one.
const Json kBothCaps = {{"loadSession", true},
                        {"sessionCapabilities", {{"resume", Json::object()}}}};
const Json kResumeOnly = {{"sessionCapabilities", {{"resume", Json::object()}}}};
const Json kLoadOnly = {{"loadSession", true}};

class AttachTest : public EngineTest {};

// Pins the order of the two requests: resume goes first when offered, and load follows a failed
// resume when offered, whether the resume was refused or never answered. A load is not sent after
// a resume that worked.
TEST_F(AttachTest, OutcomesOfResumeAndLoad) {
  // `CannotOpen` and `LoadFailed` are both `Unavailable` to the caller and differ only in the
  // message, so each needs its own text check.
  enum class Want { Session, Missing, CannotOpen, LoadFailed };
  struct Case {
    std::string name;
    Json caps;
    std::optional<Json> resume; // none: the default answer
    std::optional<Json> load;
    Want want;
    std::size_t resumes;
    std::size_t loads;
    std::string load_error = ""; // the load-failure text's tail
  };
  // Reading a row: "resume times out, load works" announces both capabilities, leaves the resume
  // unanswered and has no load script, so the default load answer makes the session live after 1
  // resume and 1 load. "resume not found, no load" sends 1 resume and 0 loads, and the agent's
  // single refusal is enough for `Missing`.
  const std::vector<Case> cases = {
      {"resumed", kBothCaps, std::nullopt, std::nullopt, Want::Session, 1, 0},
      {"resume fails, load works", kBothCaps, kBroken, std::nullopt, Want::Session, 1, 1},
      {"resume times out, load works", kBothCaps, Json{{"silent", true}}, std::nullopt,
       Want::Session, 1, 1},
      {"no resume capability, load works", kLoadOnly, std::nullopt, std::nullopt, Want::Session, 0,
       1},
      {"both say not found", kBothCaps, kNotFound, kNotFound, Want::Missing, 1, 1},
      {"resume not found, no load", kResumeOnly, kNotFound, std::nullopt, Want::Missing, 1, 0},
      {"neither offered", Json::object(), std::nullopt, std::nullopt, Want::CannotOpen, 0, 0},
      {"resume fails, no load", kResumeOnly, kBroken, std::nullopt, Want::CannotOpen, 1, 0},
      {"resume fails, load fails", kBothCaps, kBroken, kBroken, Want::LoadFailed, 1, 1,
       "ACP protocol error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own manager, and the engine keeps the handle it was built with. Dropping
    // the engine as well keeps the attach below from running against the previous case's manager.
    manager_ = acp::manager::ConnectionManager::create(fast_options());
    engine_.reset();
    // The index comes from the element's address, so `c` must stay a reference into `cases`; with
    // a copy the subtraction would be meaningless. The third case gets `fake-2`, and its session
    // becomes `s1-fake-2`.
    auto id = "fake-" + std::to_string(&c - cases.data());
    Json script = {{"initialize", initialize_with(c.caps)}};
    // A missing entry is left out of the script instead of being written as null, which is what
    // selects the fake agent's default answer.
    if (c.resume)
      script["session/resume"] = *c.resume;
    if (c.load)
      script["session/load"] = *c.load;
    add_agent(id, fake(script, id));
    auto row = store_session("s1-" + id, id);
    auto attached = run(engine().attach_agent_session(row));
    switch (c.want) {
    case Want::Session:
      ASSERT_TRUE(attached) << attached.error().debug();
      EXPECT_EQ(attached->session_id(), row.id);
      // Success also means that the manager can find the session under its stored id, not just
      // that a handle came back.
      EXPECT_TRUE(run(manager_->get_session(row.id)));
      break;
    case Want::Missing:
      ASSERT_FALSE(attached);
      EXPECT_TRUE(attached.error().is_missing());
      EXPECT_EQ(attached.error().debug(), "Missing");
      break;
    case Want::CannotOpen:
      ASSERT_FALSE(attached);
      // The text is the same whether neither request was offered or a resume failed with no load
      // to fall back on; the resume's own error is not part of it.
      EXPECT_EQ(attached.error(),
                AttachAgentSessionError(Unavailable{"agent `" + id +
                                                    "` does not support opening existing "
                                                    "session `" +
                                                    row.id + "`"}));
      break;
    case Want::LoadFailed:
      ASSERT_FALSE(attached);
      ASSERT_FALSE(attached.error().is_missing());
      // `rfind` with position 0 can match only at the start, so a result of 0 means "begins with".
      // What follows `ACP protocol error: ` is left open.
      EXPECT_EQ(std::get<Unavailable>(attached.error().value())
                    .message.rfind("failed to open session `" + row.id + "` on agent `" + id +
                                       "`: " + c.load_error,
                                   0),
                0u)
          << attached.error().debug();
      break;
    }
    // The counts tell apart paths with the same outcome: "resumed" expects 1 and 0, "no resume
    // capability, load works" expects 0 and 1, and both end in a session.
    EXPECT_EQ(received("session/resume", id).size(), c.resumes);
    EXPECT_EQ(received("session/load", id).size(), c.loads);
    // Must run while `manager_` still points at this case's manager, because the next round
    // overwrites it.
    run(manager_->disconnect_all());
  }
}

TEST_F(AttachTest, ResumeTimeoutIsLoggedWithItsTextAndLoadDrainsTheReplay) {
  // The number of updates here must match the `replay_updates` value expected below: three chunks,
  // `old 0` to `old 2`, give "3".
  Json replay = Json::array();
  for (int i = 0; i < 3; ++i)
    replay.push_back(acp::test::text_chunk("agent_message_chunk", "old " + std::to_string(i)));
  add_fake({{"initialize", initialize_with(kBothCaps)},
            {"session/resume", {{"silent", true}}},
            {"session/load", {{"updates", replay}}}});
  auto capture = logging::capture_for_tests("debug");
  auto attached = run(engine().attach_agent_session(store_session("s1")));
  ASSERT_TRUE(attached) << attached.error().debug();
  bool resume_warning = false;
  bool drained = false;
  for (const auto& e : capture->events()) {
    // Captured fields are compared in their logged form: text carries its own quotes, while a
    // number such as the 3 below is bare.
    if (e.message == "failed to resume session; trying load")
      resume_warning = e.field("error") == "\"agent request timed out: session/resume\"";
    if (e.message == "drained replayed session/load updates")
      drained = e.field("replay_updates") == "3";
  }
  EXPECT_TRUE(resume_warning);
  EXPECT_TRUE(drained);
  // The replay reached no subscriber: the live session's event log is empty.
  EXPECT_EQ(attached->info().title, std::nullopt);
}

// The connect fails with a NotFound status, yet the result is `Unavailable`: only the agent's own
// answer about the session may yield `Missing`. The status is embedded in the form `error_text`
// describes, a code description followed by the quoted message.
TEST_F(AttachTest, AConnectFailureIsUnavailableWithTheStatusText) {
  auto row = store_session("s1", "ghost");
  auto attached = run(engine().attach_agent_session(row));
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(),
            AttachAgentSessionError(Unavailable{
                "failed to connect agent `ghost` while opening session `s1`: code: 'Some "
                "requested entity was not found', message: \"agent `ghost` not found in "
                "registry\""}));
}

TEST_F(AttachTest, AnAlreadyLiveSessionIsReturnedWithoutAnyRequest) {
  add_fake({{"initialize", initialize_with(kBothCaps)}});
  auto row = store_session("s1");
  auto first = run(engine().attach_agent_session(row));
  ASSERT_TRUE(first);
  auto second = run(engine().attach_agent_session(row));
  ASSERT_TRUE(second);
  // Identity matters here, not just an equal id: attaching afresh would create another session
  // object, which would then get its own metadata watcher.
  EXPECT_TRUE(second->same_as(*first));
  EXPECT_EQ(received("session/resume").size(), 1u);
}

TEST_F(AttachTest, ConcurrentAttachesOfOneSessionSendOneResume) {
  // The delay keeps the first attach waiting for its answer while the second one starts, so the
  // second has to wait at the session's attach lock and then finds the session live.
  add_fake({{"initialize", initialize_with(kBothCaps)}, {"session/resume", {{"delay_ms", 100}}}});
  allow_slow_restores();
  auto row = store_session("s1");
  auto [a, b] = run(
      [](SessionServer engine, db::SessionRow row)
          -> rt::Task<std::pair<std::expected<acp::connection::Session, AttachAgentSessionError>,
                                std::expected<acp::connection::Session, AttachAgentSessionError>>> {
        auto ex = co_await rt::this_executor;
        // Both tasks are spawned before either is joined; joining the first before spawning the
        // second would run them in turn and test nothing concurrent.
        auto h1 = rt::spawn(ex, engine.attach_agent_session(row));
        auto h2 = rt::spawn(ex, engine.attach_agent_session(row));
        auto r1 = co_await h1.join();
        auto r2 = co_await h2.join();
        co_return std::pair{std::move(*r1), std::move(*r2)};
      }(engine(), row));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->same_as(*b));
  EXPECT_EQ(received("session/resume").size(), 1u);
  // A load here would mean that the delayed resume had been taken for a failure.
  EXPECT_EQ(received("session/load").size(), 0u);
}

// ---- the status of a failed attach (the stored session is kept) ----

TEST_F(AttachTest, AFailedAttachAnswersItsStatusAndKeepsTheStoredSession) {
  store_session("s1");
  store_message("s1", "m1", "[]");
  auto capture = logging::capture_for_tests("warn");
  struct Case {
    AttachAgentSessionError error;
    Kind code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Unavailable{"agent `fake` does not support opening existing session `s1`"},
       Kind::FailedPrecondition, "agent `fake` does not support opening existing session `s1`"},
      {Missing{"Resource not found: s1"}, Kind::NotFound, "session `s1` is no longer available"},
  };
  for (const auto& c : cases) {
    // Turning the error into a status must not touch the row, hence the check after each case. For
    // `Missing`, the agent's text is replaced by a general message.
    auto status = engine().session_attach_error("s1", c.error);
    EXPECT_EQ(status.kind(), c.code);
    EXPECT_EQ(status.to_string(), c.message);
    EXPECT_TRUE(stored("s1"));
  }
  // The client's message for `Missing` omits the agent's text, so the log has to carry it.
  EXPECT_TRUE(capture->contains("Resource not found: s1"));
}

// An agent that does not know the session: OpenSession answers 5, and the transcript stays
// readable (opening without waiting serves the row and its messages).
TEST_F(AttachTest, OpenOfASessionTheAgentDoesNotKnowKeepsTheTranscript) {
  // Both requests must refuse: with both capabilities announced, a load that worked would attach
  // the session despite the refused resume.
  add_fake({{"initialize", initialize_with(kBothCaps)},
            {"session/resume", kNotFound},
            {"session/load", kNotFound}});
  store_session("s1");
  store_message("s1", "m1", R"([{"type":"content","content":{"type":"text","text":"hi"}}])");
  pb::OpenSessionRequest req;
  req.set_session_id("s1");
  req.set_wait_for_agent(true);
  auto opened = call(engine().open_session(req));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), Kind::NotFound);
  EXPECT_EQ(opened.error().to_string(), "session `s1` is no longer available");
  // The same request without waiting does not report the attach failure: it serves the stored row
  // and its one message, and `agent_attached` tells the client that no live session stands behind
  // them.
  req.set_wait_for_agent(false);
  auto again = call(engine().open_session(req));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->messages_size(), 1);
  EXPECT_FALSE(again->agent_attached());
}

// ---- the option restore ----

TEST_F(AttachTest, StoredOptionValuesThatDifferAreSentBack) {
  // The agent reports `model` as `fast` and `effort` as `low`, while the stored values are `slow`
  // and `low`. Only `model` differs, so one request goes out. The stored `gone` is an option the
  // agent does not list.
  Json options = Json::array({select_option("model", "fast", {"fast", "slow"}),
                              select_option("effort", "low", {"low", "high"})});
  add_fake({{"initialize", initialize_with(kBothCaps)},
            {"session/resume", {{"result", {{"configOptions", options}}}}}});
  auto stored_options =
      R"([{"id":"model","name":"model","current_value":"slow","options":[{"value":"fast","name":"fast"},{"value":"slow","name":"slow"}]},)"
      R"({"id":"effort","name":"effort","current_value":"low","options":[]},)"
      R"({"id":"gone","name":"gone","current_value":"x","options":[]},)"
      R"({"id":"flag","name":"flag","current_value":"","options":[]}])";
  auto capture = logging::capture_for_tests("warn");
  auto attached = run(engine().attach_agent_session(store_session("s1", "fake", stored_options)));
  // An option that cannot be restored costs a warning, not the attach.
  ASSERT_TRUE(attached) << attached.error().debug();
  auto sets = received("session/set_config_option");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["configId"], "model");
  EXPECT_EQ(sets[0]["value"], "slow");
  // The live session's own option list must show the restored value too, not the `fast` that the
  // resume answer carried.
  EXPECT_EQ(find_select_config_current_value(attached->info().config_options, "model"), "slow");
  int warnings = 0;
  for (const auto& e : capture->events())
    if (e.message == "failed to restore persisted session config option") {
      ++warnings;
      // `gone` is refused before anything is sent: the single request counted above was for
      // `model`.
      EXPECT_EQ(e.field("config_id"), "\"gone\"");
      EXPECT_EQ(e.field("error"),
                "\"agent does not support capability: session/set_config_option\"");
    }
  EXPECT_EQ(warnings, 1);
}

// ---- connecting agents ----

TEST_F(AttachTest, ConcurrentConnectsOfOneAgentStartOneProcess) {
  // The slow handshake keeps the first connect unfinished while the other two arrive, so they have
  // to share it instead of finding a finished connection.
  add_fake({{"initialize", {{"delay_ms", 100}}}});
  auto results = run([](SessionServer engine) -> rt::Task<std::vector<bool>> {
    auto ex = co_await rt::this_executor;
    std::vector<rt::JoinHandle<std::expected<void, server::ServerError>>> handles;
    for (int i = 0; i < 3; ++i)
      handles.push_back(rt::spawn(ex, engine.ensure_connected("fake")));
    std::vector<bool> out;
    // Two layers are unwrapped: `value()` takes the outcome of the joined task, and `has_value()`
    // asks whether the connect inside it succeeded.
    for (auto& h : handles)
      out.push_back((co_await h.join()).value().has_value());
    co_return out;
  }(engine()));
  EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(received("_pid").size(), 1u);
}

TEST_F(AttachTest, AnAbandonedConnectStillCompletesForTheNextCaller) {
  add_fake({{"initialize", {{"delay_ms", 1000}}}});
  // The caller gives up after 200 ms of a handshake that takes at least 1000 ms, so the timeout
  // wins and the result is empty.
  auto abandoned = run(rt::timeout(200ms, engine().ensure_connected("fake")));
  EXPECT_FALSE(abandoned);
  EXPECT_TRUE(run(acp::test::eventually([&] { return manager_->is_connected("fake"); }, 10s)));
  // Capturing starts only once the background connect is done, so the log holds just the second
  // call's lines. The install message must be absent because that call finds a live connection.
  auto capture = logging::capture_for_tests("info");
  EXPECT_TRUE(run(engine().ensure_connected("fake")));
  EXPECT_FALSE(capture->contains("agent not connected, auto-installing"));
  EXPECT_EQ(received("_pid").size(), 1u);
}

TEST_F(AttachTest, ConnectFailuresAnswerTheirStatus) {
  // The hook must be in place before the first `engine()` call of the test. It has two stages: the
  // outer function receives the registry entry, and the function it returns does the resolving,
  // which fails here.
  options_.resolver = [](registry::Agent) -> acp::manager::Resolver {
    return
        []() -> rt::Task<std::expected<registry::install::InstalledAgent, acp::error::AcpError>> {
          co_return std::unexpected(
              acp::error::AcpError::connection_failed("failed to install agent: no archive"));
        };
  };
  // The write guard lives until this coroutine ends, so the registry is unlocked again before the
  // lookups below.
  run([](std::shared_ptr<Registry> r) -> rt::Task<void> {
    auto w = co_await r->write();
    w->agents.push_back({.id = "broken", .name = "broken"});
  }(registry_));
  struct Case {
    std::string agent_id;
    Kind code;
    std::string message;
  };
  // `Broken` fails although `broken` is registered, so ids match by exact case. The last message
  // is built in layers: the engine's prefix, the error's `connection failed: `, then the
  // resolver's text.
  for (const auto& c : std::vector<Case>{
           {"ghost", Kind::NotFound, "agent `ghost` not found in registry"},
           {"Broken", Kind::NotFound, "agent `Broken` not found in registry"},
           {"varo-demo-agent", Kind::NotFound, "agent `varo-demo-agent` not found in registry"},
           {"broken", Kind::Internal,
            "failed to connect to agent `broken`: connection failed: failed to install agent: "
            "no archive"}}) {
    auto r = run(engine().ensure_connected(c.agent_id));
    ASSERT_FALSE(r) << c.agent_id;
    EXPECT_EQ(r.error().kind(), c.code);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // A failed connect must not leave the agent counted as connected, or the next caller would be
  // answered at once without a working connection.
  EXPECT_FALSE(manager_->is_connected("broken"));
}

TEST_F(AttachTest, DemoModeServesTheDemoAgentWithoutTheRegistry) {
  options_.demo_enabled = [] { return true; };
  options_.demo_agent = [] {
    return std::expected<registry::install::InstalledAgent, std::string>(demo("varo-demo-agent"));
  };
  auto capture = logging::capture_for_tests("info");
  EXPECT_TRUE(run(engine().ensure_connected("varo-demo-agent")));
  EXPECT_TRUE(capture->contains("demo agent connected"));
  // Demo mode does not loosen the lookup for other ids: they still need a registry entry.
  auto other = run(engine().ensure_connected("ghost"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Kind::NotFound);

  options_.demo_agent = [] {
    return std::expected<registry::install::InstalledAgent, std::string>(
        std::unexpected("no executable"));
  };
  // Both steps are needed for the new hook to be reached: a live connection would be returned at
  // once, and an engine keeps the options it was built with.
  run(manager_->disconnect_all());
  engine_.reset();
  auto failed = run(engine().ensure_connected("varo-demo-agent"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "failed to prepare demo agent `varo-demo-agent`: no executable");
}

} // namespace
} // namespace server::session::test
