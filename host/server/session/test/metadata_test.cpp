// The metadata watcher and the persistence operations it shares.
#include "engine_fixture.h"

#include "log/log.h"
#include "rt/runtime.h"
#include "test_support/eventually.h"

namespace server::session::test {
namespace {

// Adds what the watcher tests share: a live session, polling, and ways to count watched sessions
// and log messages. The watcher runs as a task of its own, so its effects are polled for instead
// of being read straight after an event is sent.
class MetadataTest : public EngineTest {
public:
  // A live demo-agent session created through the engine (its watcher runs).
  acp::connection::Session live_demo_session() {
    add_agent("demo", demo());
    pb::CreateSessionRequest req;
    req.set_agent_id("demo");
    auto created = call(engine().create_session(req));
    // EXPECT is used because gtest's ASSERT macros only work in functions that return void.
    EXPECT_TRUE(created) << created.error().to_string();
    auto live = run(manager_->get_session(created->session().id()));
    EXPECT_TRUE(live);
    return *live;
  }
  // Polls from the test's thread, so the predicate may run tasks of its own.
  static bool eventually(const std::function<bool()>& pred) {
    return test_support::eventually(pred);
  }
  // The lock pointer is passed as an argument, not captured, so the coroutine frame owns its
  // reference and does not depend on the lambda object staying alive.
  std::size_t watched() {
    return run(
        [](std::shared_ptr<rt::RwLock<SessionServer::WatchedSessions>> w) -> rt::Task<std::size_t> {
          co_return (co_await w->read())->size();
        }(engine().metadata_watchers()));
  }
  // Counts events whose whole message is equal to the given one; each comparison adds 0 or 1.
  static int count(const logging::Capture& c, std::string_view message) {
    int n = 0;
    for (const auto& e : c.events())
      n += e.message == message;
    return n;
  }
};

TEST_F(MetadataTest, OneWatcherPerSessionObjectHoweverOftenItIsAsked) {
  // Capturing starts before the session is created, so the start logged during creation is counted
  // as well.
  auto capture = logging::capture_for_tests("info");
  auto live = live_demo_session();
  // Creation has already started a watcher, so these two concurrent requests are the second and
  // third for the same session object. Both are joined before anything is counted, so a late
  // duplicate cannot be missed.
  run([](SessionServer engine, acp::connection::Session s) -> rt::Task<void> {
    auto ex = co_await rt::this_executor;
    auto a = rt::spawn(ex, engine.ensure_session_metadata_watcher(s));
    auto b = rt::spawn(ex, engine.ensure_session_metadata_watcher(s));
    (void)co_await a.join();
    (void)co_await b.join();
  }(engine(), live));
  EXPECT_EQ(count(*capture, "started session metadata persistence watcher"), 1);
  EXPECT_EQ(watched(), 1u);
}

TEST_F(MetadataTest, TitleUpdatesAreStoredAndAnnounced) {
  auto live = live_demo_session();
  auto id = live.session_id();
  auto before = stored(id)->updated_at;
  // Subscribed before the updates are sent, so that no announcement of theirs can be missed.
  auto stream = call(engine().subscribe_session_list({}));
  auto capture = logging::capture_for_tests("debug");
  live.send_session_event(acp::protocol::SessionInfoUpdate{}); // no title: nothing stored
  live.set_local_title("Fix the bug");
  ASSERT_TRUE(eventually([&] { return stored(id)->title == "Fix the bug"; }));
  // Equal times are accepted, since creation and update may fall within the same clock step.
  EXPECT_GE(stored(id)->updated_at, before);
  // The untitled update was sent first, so had it been announced, it would arrive here ahead of
  // the title.
  auto event = run(stream->recv());
  ASSERT_TRUE(event && *event);
  EXPECT_EQ((*event)->session_updated().title(), "Fix the bug");
  EXPECT_FALSE(stream->try_recv()); // the untitled update announced nothing
  EXPECT_EQ(count(*capture, "session info update had no title"), 1);
  EXPECT_TRUE(capture->contains("source=\"metadata_watcher\""));
}

TEST_F(MetadataTest, OptionUpdatesReachTheRowAndTheAgentCacheKeepingVersionAndModes) {
  auto live = live_demo_session();
  auto id = live.session_id();
  // Seeds a version and modes that the option update below does not carry, so their survival shows
  // that the write replaces only the options.
  ASSERT_TRUE(run(db_->run([](db::SyncDb& s) {
    return s.upsert_agent_option_cache("demo", "[]", std::string("2.0"), std::string("{\"m\":1}"));
  })));
  acp::protocol::SessionConfigOption option{
      .id = "model",
      .name = "Model",
      .kind = acp::protocol::SessionConfigSelect{
          .current_value = "slow",
          .options = std::vector<acp::protocol::SessionConfigSelectOption>{
              {.value = "slow", .name = "Slow"}}}};
  live.send_session_event(acp::protocol::ConfigOptionUpdate{.config_options = {option}});
  ASSERT_TRUE(eventually(
      [&] { return stored(id)->config_options_json.find("slow") != std::string::npos; }));
  // The session row and the agent cache are checked separately, since seeing one written does not
  // prove the other is. The inner check covers a cache entry that is absent.
  ASSERT_TRUE(eventually([&] {
    auto cache = run(db_->run([](db::SyncDb& s) { return s.get_agent_option_cache("demo"); }));
    return *cache && (*cache)->config_options_json.find("slow") != std::string::npos;
  }));
  auto cache = run(db_->run([](db::SyncDb& s) { return s.get_agent_option_cache("demo"); }));
  EXPECT_EQ((*cache)->agent_version, "2.0");
  EXPECT_EQ((*cache)->modes_json, "{\"m\":1}");
}

TEST_F(MetadataTest, CommandsAreCachedOnlyForProjectSessionsAndNeverEmptied) {
  store_session("chat");
  ASSERT_TRUE(run(db_->run([cwd = dir_.string()](db::SyncDb& s) {
    return s.create_session("proj", "fake", "/ws", cwd, "[]");
  })));
  std::vector<acp::protocol::AvailableCommand> commands = {{.name = "plan", .description = "P"}};
  run(persist_workspace_commands(*db_, "chat", "fake", commands, kSourceMetadataWatcher));
  run(persist_workspace_commands(*db_, "proj", "fake", commands, kSourceMetadataWatcher));
  // The empty list comes after a stored one on purpose: "plan" must still be in the cache
  // afterwards.
  run(persist_workspace_commands(*db_, "proj", "fake", {}, kSourceMetadataWatcher));
  // No session row was created under this id, so there is no workspace to find through it; the
  // call only has to finish normally.
  run(persist_workspace_commands(*db_, "ghost", "fake", commands, kSourceMetadataWatcher));
  auto cached =
      run(db_->run([](db::SyncDb& s) { return s.get_workspace_command_cache("fake", "/ws"); }));
  ASSERT_TRUE(cached && *cached);
  EXPECT_NE((*cached)->find("plan"), std::string::npos);
  auto chat =
      run(db_->run([](db::SyncDb& s) { return s.get_workspace_command_cache("fake", ""); }));
  EXPECT_FALSE(*chat);
}

TEST_F(MetadataTest, ARowUpdateForAMissingRowPublishesNothing) {
  auto rx = list_tx_.subscribe();
  // Captures at the most detailed level, so the loop below can show that the session code logged
  // nothing at all for the missing row.
  auto capture = logging::capture_for_tests("trace");
  run(publish_session_row_updated(*db_, list_tx_, "ghost"));
  // One look without waiting is enough, because the publishing task has already run to its end.
  EXPECT_FALSE(rx.try_recv());
  for (const auto& e : capture->events())
    EXPECT_NE(e.target, "server::session") << e.line;
}

TEST_F(MetadataTest, ALaggingWatcherStoresOneSnapshot) {
  auto live = live_demo_session();
  auto id = live.session_id();
  auto capture = logging::capture_for_tests("info");
  // Set before the flood, so the title event may be among those the watcher loses; the title then
  // has to reach the row through the snapshot.
  live.set_local_title("Snapshot title");
  // Many more events than the watcher's 64 slots, each needing a store write.
  for (int i = 0; i < 300; ++i)
    live.send_session_event(acp::protocol::ConfigOptionUpdate{});
  ASSERT_TRUE(eventually(
      [&] { return capture->contains("session metadata watcher lagged; persisting snapshot"); }));
  // The source field tells a write made from the snapshot apart from one made for an ordinary
  // event.
  ASSERT_TRUE(eventually([&] { return capture->contains("source=\"watcher_lag_snapshot\""); }));
  EXPECT_EQ(stored(id)->title, "Snapshot title");
}

TEST_F(MetadataTest, TheWatcherEndsWithItsSessionAndANewAttachStartsAnother) {
  auto capture = logging::capture_for_tests("debug");
  auto live = live_demo_session();
  auto id = live.session_id();
  // Copied while the session is live, because attaching again below needs the row.
  auto row = *stored(id);
  EXPECT_EQ(watched(), 1u);
  live = acp::connection::Session::create({.session_id = "unrelated"}); // let the handle go
  run(manager_->disconnect_all());
  // Waiting for zero matters: the count of 1 after attaching then has to come from a new watcher,
  // not from the old one still listed.
  ASSERT_TRUE(eventually([&] { return watched() == 0; }));
  EXPECT_TRUE(capture->contains("stopped session metadata persistence watcher"));

  auto attached = run(engine().attach_agent_session(row));
  ASSERT_TRUE(attached) << attached.error().debug();
  EXPECT_EQ(watched(), 1u);
  // One start comes from creating the session and one from attaching it again.
  EXPECT_EQ(count(*capture, "started session metadata persistence watcher"), 2);
}

// A session attached again right after it was forgotten, while the watcher of its previous live
// object may still be winding down, gets a watcher of its own, so its changes are stored; the old
// object's watcher ends with it.
TEST_F(MetadataTest, ASessionAttachedAgainBeforeTheOldWatcherEndsIsWatched) {
  auto first = live_demo_session();
  auto id = first.session_id();
  auto row = *stored(id);
  // The test still holds the first handle here, so the old live object outlasts its removal from
  // the manager and the two objects can overlap.
  ASSERT_TRUE(run(manager_->delete_session(id)));
  auto again = run(engine().attach_agent_session(row));
  ASSERT_TRUE(again) << again.error().debug();
  // Without a distinct object the rest would prove nothing, as the first watcher could serve both
  // handles.
  ASSERT_FALSE(again->same_as(first));
  // Polled because the old watcher may still be ending; the count has to settle at the new one
  // alone.
  EXPECT_TRUE(eventually([&] { return watched() == 1u; }));
  again->set_local_title("After re-attach");
  // The title is set on the new object only, so it reaches the row only if that object is being
  // watched.
  EXPECT_TRUE(eventually([&] { return stored(id)->title == "After re-attach"; }));
}

} // namespace
} // namespace server::session::test
