// The session list against a scripted session service: loading, the list stream and its return
// after failures, the session operations, the reload after a reconnect, and the list going.
#include <map>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

#include "client/core/connection_store.h"
#include "client/core/services.h"
#include "client/core/session_list_state.h"
#include "client/core/session_states.h"
#include "client/core/test/memory_stores.h"
#include "client/core/test/qt_app.h"
#include "client/core/test/scripted_scopes.h"
#include "client/core/test/scripted_stream.h"
#include "client/core/test/state_test_support.h"

namespace client::core {
namespace {

using test::Answers;
using test::failure;
using test::pumpFor;
using test::pumpUntil;
using Sessions = std::vector<spb::Session>;

// The tests sort by `seconds`, which becomes `updated_at`: a higher number means a newer session,
// nearer the top of the list. The id and the times are chosen so that each expected order has one
// reading.
spb::Session sessionRow(const char* id, qint64 seconds, const char* title = "") {
  spb::Session s;
  s.set_id(id);
  s.set_title(title);
  s.mutable_updated_at()->set_seconds(seconds);
  return s;
}

// Plays the server's side of the list. The four session operations log their name and arguments in
// `calls`, while listing and subscribing leave no entry there: they are counted by `list.calls`
// and by the size of `streams`. A test can therefore read an empty `calls` as "no operation was
// requested".
class ScriptedListService : public SessionService {
public:
  QCoro::Task<Result<Sessions>> listSessions() override { return list.next(); }
  // Every subscription appends a stream, so the size of `streams` counts the subscriptions and
  // `back()` is the current one. A reference into the vector holds only until the next
  // subscription.
  ResponseStream<spb::SessionListEvent> subscribeSessionList() override {
    streams.emplace_back();
    return streams.back().stream();
  }
  // The options are kept apart from the log because an entry in `calls` holds plain strings only.
  QCoro::Task<Result<spb::Session>>
  createSession(QString agentId, QString workspacePath, QString worktreePath,
                std::map<QString, QString> desiredConfigOptions) override {
    calls.push_back({"create", agentId, workspacePath, worktreePath});
    options = std::move(desiredConfigOptions);
    return create.next();
  }
  // Draws on the same `create` answers as `createSession` and logs the preset where that one logs
  // the agent, so one table of cases can check both.
  QCoro::Task<Result<spb::Session>> createTerminalSession(QString workspacePath,
                                                          QString worktreePath, QString presetId,
                                                          std::optional<QString> in) override {
    calls.push_back({"terminal", presetId, workspacePath, worktreePath});
    input = std::move(in);
    return create.next();
  }
  QCoro::Task<Done> deleteSession(QString sessionId) override {
    calls.push_back({"delete", sessionId});
    return remove.next();
  }
  QCoro::Task<Done> killTerminal(QString sessionId) override {
    calls.push_back({"kill", sessionId});
    return kill.next();
  }

  // An answer put in `ready` beforehand is given to the next request. With none ready the request
  // is held until the test releases it by its index, which is how the tests look at the list while
  // a request is in flight.
  Answers<Result<Sessions>> list;
  Answers<Result<spb::Session>> create;
  Answers<Done> remove;
  Answers<Done> kill;
  std::vector<test::ScriptedStream<spb::SessionListEvent>> streams;
  std::vector<std::vector<QString>> calls;
  std::map<QString, QString> options;
  // Optional, so that a terminal made without any input can be told from one given text.
  std::optional<QString> input;
};

// Stands in for the per-session states and notes which ids the list reports as missing and which
// it removes.
class FakeStates : public SessionStates {
public:
  void markMissing(const QString& sessionId) override { missing.push_back(sessionId); }
  // Looks at the list at the very moment of the call, because afterwards nothing would show which
  // of the two went first. Without a list set, `stillListed` comes out false.
  void removeSession(const QString& sessionId) override {
    removed.push_back(sessionId);
    // The state must go while the session is still listed.
    stillListed = list && std::ranges::any_of(list->sessions(), [&](const auto& s) {
                    return s.id() == sessionId.toStdString();
                  });
  }
  std::vector<QString> missing;
  std::vector<QString> removed;
  // Borrowed, not owned: `remake` points it at each new list.
  const SessionListState* list = nullptr;
  bool stillListed = false;
};

// The service and the states are declared before the list that uses them, so they are destroyed
// after it. The members are public because the case tables reach them through a `ListFixture&`.
struct ListFixture : ::testing::Test {
  ScriptedListService service;
  FakeStates states;
  std::unique_ptr<SessionListState> list;
  std::unique_ptr<QAbstractItemModelTester> tester;

  void SetUp() override { remake(); }
  // The tester watches a model taken from the list, so it goes first. Tests and `remake` call this
  // too; a second call finds empty pointers and does nothing.
  void TearDown() override {
    tester.reset();
    list.reset();
  }

  // A fresh list over a fresh script.
  void remake(std::chrono::milliseconds delay = std::chrono::hours(1),
              ConnectionStore* store = nullptr) {
    // The old list must be gone before its streams are cleared from the script. Only the streams
    // and the count of listings start anew: the `calls` log, the held requests and what `states`
    // noted carry over, so a test that loops compares with earlier counts or clears them itself.
    TearDown();
    service.streams.clear();
    service.list.calls = 0;
    // The constructor subscribes at once, so the streams have to be cleared before this line. With
    // the default delay of an hour a stream that ends does not return within a test.
    list = std::make_unique<SessionListState>(service, &states, store,
                                              SessionListState::Options{.resubscribeDelay = delay});
    states.list = list.get();
    // The tester checks the model's contract as rows come, go and move. `Fatal` stops the program
    // at the first breach, where other modes would only report it.
    tester = std::make_unique<QAbstractItemModelTester>(
        list->sessionsModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  }
  // The answer is made ready first, so the load finishes without a release. A true result says
  // that the load ran to its end, not that the listing succeeded: a refused listing passes here as
  // well and shows only in `error()`.
  void load(Result<Sessions> answer) {
    service.list.ready.push_back(std::move(answer));
    ASSERT_TRUE(QCoro::waitFor(list->loadSessions()));
  }
  spb::SessionListEvent created(spb::Session s) {
    spb::SessionListEvent e;
    *e.mutable_session_created() = std::move(s);
    return e;
  }
  spb::SessionListEvent updated(spb::Session s) {
    spb::SessionListEvent e;
    *e.mutable_session_updated() = std::move(s);
    return e;
  }
  spb::SessionListEvent removed(const char* id) {
    spb::SessionListEvent e;
    e.mutable_session_removed()->set_session_id(id);
    return e;
  }
};

TEST_F(ListFixture, LoadStartsAfterTheCurrentEventSortsNewestFirstAndKeepsTheListOnFailure) {
  EXPECT_EQ(service.streams.size(), 1U); // followed from construction, not loaded
  EXPECT_EQ(service.list.calls, 0);

  auto task = list->loadSessions();
  EXPECT_EQ(service.list.calls, 0); // deferred start
  EXPECT_FALSE(list->isLoading());
  // Nothing is ready, so the request stays held and the loading flag can be seen while it is on.
  ASSERT_TRUE(pumpUntil([&] { return service.list.heldCount() == 1; }));
  EXPECT_TRUE(list->isLoading());
  // The times 10, 30 and 20 come unsorted and must show as b, c, a.
  service.list.release(0, Sessions{sessionRow("a", 10), sessionRow("b", 30), sessionRow("c", 20)});
  ASSERT_TRUE(QCoro::waitFor(task));
  EXPECT_FALSE(list->isLoading());
  EXPECT_EQ(test::ids(list->sessions()), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(list->sessionsModel()->rowCount(), 3);
  const auto* model = list->sessionsModel();
  // Reads the id by its role name, the way a view bound to the model does, so a renamed role fails
  // here.
  EXPECT_EQ(model->index(0).data(model->roleNames().key("id")), "b");

  load(std::unexpected(failure(13, "listing failed")));
  EXPECT_EQ(list->error(), "listing failed");
  EXPECT_FALSE(list->isLoading());
  EXPECT_EQ(test::ids(list->sessions()), (std::vector<std::string>{"b", "c", "a"}));

  // A good load replaces the whole list, so a and b go, and it clears the error left by the failed
  // one.
  load(Sessions{sessionRow("c", 40)});
  EXPECT_FALSE(list->error());
  EXPECT_EQ(test::ids(list->sessions()), std::vector<std::string>{"c"});
}

TEST_F(ListFixture, StreamEventsUpsertSortAndRemove) {
  load(Sessions{sessionRow("a", 10), sessionRow("b", 20)});
  // The reference stays valid because no second subscription makes the vector grow during this
  // test.
  const auto& stream = service.streams.back();
  stream.push(updated(sessionRow("new", 15, "added by update"))); // not listed yet: added
  stream.push(updated(sessionRow("a", 30, "renamed")));
  stream.push(created(sessionRow("c", 5)));
  stream.push(spb::SessionListEvent{}); // nothing set: nothing happens
  // The fourth row is c, the last addition pushed, so the updates before it are applied by then.
  // The empty event comes after it and has been passed once the removal of b, pushed later still,
  // shows.
  ASSERT_TRUE(pumpUntil([&] { return list->sessions().size() == 4; }));
  // From b 20, a 10: new at 15 goes between them, a moves to the top with 30, and c with 5 goes
  // last.
  EXPECT_EQ(test::ids(list->sessions()), (std::vector<std::string>{"a", "b", "new", "c"}));
  EXPECT_EQ(list->sessions().front().title(), "renamed");

  stream.push(removed("b"));
  ASSERT_TRUE(pumpUntil([&] { return list->sessions().size() == 3; }));
  EXPECT_EQ(test::ids(list->sessions()), (std::vector<std::string>{"a", "new", "c"}));
  // A removal told by the stream marks the session's state as missing and keeps it, unlike a
  // delete asked for here, which removes the state.
  EXPECT_EQ(states.missing, std::vector<QString>{"b"});
  EXPECT_TRUE(states.removed.empty());
}

// The model tester walks every row after each move, so the list is kept to a thousand rows: the
// batches are counted in updates, not in the time they take.
TEST_F(ListFixture, ABurstOfUpdatesOverManySessionsLetsTheEventLoopRunBetweenBatches) {
  constexpr int kListed = 1'000;
  constexpr int kUpdates = 40;
  // 1000 / 40 = 25, so the updates go to s0, s25, s50 and so on up to s975, spread over the whole
  // list.
  constexpr int kStride = kListed / kUpdates;
  static_assert(kUpdates > static_cast<int>(kStreamItemsPerEvent), "a burst of several batches");
  Sessions many;
  for (int i = 0; i < kListed; ++i) {
    many.push_back(sessionRow(("s" + std::to_string(i)).c_str(), i));
  }
  load(many);
  int applied = 0;
  QObject::connect(list.get(), &SessionListState::sessionChanged, [&] { ++applied; });
  std::vector<std::string> expected;
  for (int i = 0; i < kUpdates; ++i) {
    const std::string id = "s" + std::to_string(i * kStride);
    // Update i carries the time 1000 + i, newer than every row so far, so each one moves its row
    // to the top. Inserting at the front of `expected` follows that and ends with s975 first and
    // s0 fortieth.
    service.streams.back().push(updated(sessionRow(id.c_str(), kListed + i, "busy")));
    expected.insert(expected.begin(), id);
  }
  // The -1 stands until the timer runs, so a timer that never ran fails the first check below.
  int appliedWhenTheTimerRan = -1;
  // A zero timer fires when the event loop gets its turn. A count between 0 and 40 at that moment
  // proves the burst was cut into batches; 40 would mean that it was applied in one go.
  QTimer::singleShot(0, [&] { appliedWhenTheTimerRan = applied; });
  ASSERT_TRUE(pumpUntil([&] { return applied == kUpdates; }));
  EXPECT_GT(appliedWhenTheTimerRan, 0);
  EXPECT_LT(appliedWhenTheTimerRan, kUpdates);

  // The rows not updated keep their old order, newest first, below the forty. The second condition
  // never holds with these constants, since 999 / 25 is 39; it matters when the count of rows is
  // not a multiple of the updates.
  for (int i = kListed - 1; i >= 0; --i) {
    if (i % kStride != 0 || i / kStride >= kUpdates) {
      expected.push_back("s" + std::to_string(i));
    }
  }
  EXPECT_EQ(test::ids(list->sessions()), expected);
  const std::string second = "s" + std::to_string(kStride);
  // s25 was the second row updated and only s0 lies below it among the forty, so it stands at row
  // 38.
  EXPECT_EQ(list->rowOf(second), kUpdates - 2);
  EXPECT_EQ(list->find(second)->title(), "busy");
  EXPECT_EQ(list->find("gone"), nullptr);
}

TEST_F(ListFixture, AnUpdateAmongEqualTimesGoesAfterThemAndAnUnchangedOneStaysQuiet) {
  load(Sessions{sessionRow("a", 5), sessionRow("b", 5), sessionRow("c", 5), sessionRow("d", 1)});
  QSignalSpy changed(list->sessionsModel(), &QAbstractItemModel::dataChanged);
  QSignalSpy moved(list->sessionsModel(), &QAbstractItemModel::rowsMoved);
  const auto& stream = service.streams.back();
  // Nothing in a differs, but its row still goes behind b and c, which have the same time. That is
  // one move and no `dataChanged`.
  stream.push(updated(sessionRow("a", 5)));
  ASSERT_TRUE(pumpUntil([&] { return moved.size() == 1; }));
  EXPECT_EQ(test::ids(list->sessions()), (std::vector<std::string>{"b", "c", "a", "d"}));
  EXPECT_EQ(changed.size(), 0);
  // Here the time is the same and the title is not: d keeps its place, so the data changes and the
  // count of moves stays at one.
  stream.push(updated(sessionRow("d", 1, "renamed")));
  ASSERT_TRUE(pumpUntil([&] { return changed.size() == 1; }));
  EXPECT_EQ(moved.size(), 1);
  EXPECT_EQ(list->sessions().back().title(), "renamed");
}

TEST_F(ListFixture, FailedOrEndedStreamComesBackWithAReloadAndShowsNothing) {
  remake(std::chrono::milliseconds(30));
  // The answer must be ready before the stream ends, since the return of the stream asks for the
  // list by itself.
  service.list.ready.push_back(Sessions{sessionRow("a", 1)});
  service.streams.back().end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  ASSERT_TRUE(pumpUntil([&] { return service.streams.size() == 2 && service.list.calls == 1; }));
  EXPECT_TRUE(service.streams[0].cancelled());
  ASSERT_TRUE(pumpUntil([&] { return list->sessions().size() == 1; }));
  EXPECT_FALSE(list->error()); // the stream's failure is not shown

  // A normal end comes back just the same.
  service.list.ready.push_back(Sessions{sessionRow("a", 1), sessionRow("b", 2)});
  service.streams.back().end();
  ASSERT_TRUE(pumpUntil([&] { return service.streams.size() == 3 && service.list.calls == 2; }));
  ASSERT_TRUE(pumpUntil([&] { return list->sessions().size() == 2; }));
}

TEST_F(ListFixture, AnErrorFollowedByTheEndStartsOneTimer) {
  remake(std::chrono::milliseconds(40));
  service.list.ready.push_back(Sessions{});
  // A copy, not a reference: it still names the first stream after the second subscription has
  // grown the vector.
  const auto first = service.streams.back();
  first.end(grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
  QCoreApplication::processEvents(); // the error is handled before the end arrives
  first.end();
  ASSERT_TRUE(pumpUntil([&] { return service.streams.size() == 2; }));
  // 150 ms is more than three times the delay of 40 ms, so a second timer would have opened a
  // third stream and loaded again by now.
  pumpFor(std::chrono::milliseconds(150));
  EXPECT_EQ(service.streams.size(), 2U);
  EXPECT_EQ(service.list.calls, 1);
}

TEST_F(ListFixture, CreateOperationsUpsertTheNewSessionOrShowAndReturnTheFailure) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<Result<spb::Session>>(SessionListState&)> call;
    std::vector<QString> expectedCall;
  };
  const std::vector<Case> cases{
      {"agent",
       [](SessionListState& l) {
         return l.createSession("demo", "/w/repo", "/w/repo/.worktrees/x", {{"model", "fast"}});
       },
       {"create", "demo", "/w/repo", "/w/repo/.worktrees/x"}},
      {"terminal",
       [](SessionListState& l) { return l.createTerminalSession("shell", "/w/repo", "", "ls\n"); },
       {"terminal", "shell", "/w/repo", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.calls.clear();
    remake();
    // "made" is already listed with an old time, so the answer to the create must replace that row
    // and lift it to the top, not add a second one.
    load(Sessions{sessionRow("old", 10), sessionRow("made", 1, "stale")});

    service.create.ready.push_back(sessionRow("made", 50, "fresh"));
    auto made = QCoro::waitFor(c.call(*list));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->id(), "made");
    EXPECT_EQ(service.calls.back(), c.expectedCall);
    EXPECT_EQ(test::ids(list->sessions()), (std::vector<std::string>{"made", "old"}));
    EXPECT_EQ(list->sessions().front().title(), "fresh");

    // The failure has to reach both sides: the caller through the result and the user through
    // `error()`, with the rows left as they were.
    service.create.ready.push_back(std::unexpected(failure(9, "agent is not installed")));
    auto refused = QCoro::waitFor(c.call(*list));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().request());
    EXPECT_EQ(list->error(), "agent is not installed");
    EXPECT_EQ(list->sessions().size(), 2U);
  }
  // Each of these is set by one of the two creating calls only, so both can be checked after the
  // loop.
  EXPECT_EQ(service.input, "ls\n");
  EXPECT_EQ(service.options, (std::map<QString, QString>{{"model", "fast"}}));
  service.create.ready.push_back(sessionRow("bare", 2));
  // The input still holds the text of the earlier call, so an empty optional here shows that "no
  // input" was really passed on.
  QCoro::waitFor(list->createTerminalSession("shell", "", "", std::nullopt));
  EXPECT_FALSE(service.input);
}

TEST_F(ListFixture, DeleteDisposesTheStateBeforeTheSessionLeavesAndFailureKeepsIt) {
  load(Sessions{sessionRow("a", 10), sessionRow("b", 20)});
  service.remove.ready.push_back(Done{});
  EXPECT_TRUE(QCoro::waitFor(list->deleteSession("a")));
  EXPECT_EQ(states.removed, std::vector<QString>{"a"});
  EXPECT_TRUE(states.stillListed);
  EXPECT_EQ(test::ids(list->sessions()), std::vector<std::string>{"b"});

  // Without the server's consent nothing is disposed of: the removed count stays at the one from
  // the first delete, and b stays listed.
  service.remove.ready.push_back(std::unexpected(failure(5, "session not found")));
  EXPECT_FALSE(QCoro::waitFor(list->deleteSession("b")));
  EXPECT_EQ(list->error(), "session not found");
  EXPECT_EQ(states.removed.size(), 1U);
  EXPECT_EQ(test::ids(list->sessions()), std::vector<std::string>{"b"});
}

TEST_F(ListFixture, KillReloadsTheListWhateverTheOutcome) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    // The fixture is not remade between the rounds, so the count is compared with the one before.
    const int before = service.list.calls;
    service.kill.ready.push_back(fails ? Done(std::unexpected(failure(13, "kill failed")))
                                       : Done{});
    service.list.ready.push_back(Sessions{sessionRow("t", 5)});
    QCoro::waitFor(list->killTerminalSession("t"));
    EXPECT_EQ(service.calls.back(), (std::vector<QString>{"kill", "t"}));
    EXPECT_EQ(service.list.calls, before + 1);
    // The reload clears the kill's error as any request does.
    EXPECT_FALSE(list->error());
  }
}

spb::Session ended(spb::Session s) {
  s.mutable_terminal_exit()->set_exit_code(137);
  return s;
}

// Puts what the next tests compare into one string for each row: the id, then " ended" if the
// process has exited, then the title, as in "t ended" or "made fresh".
std::vector<std::string> shown(const SessionListState& list) {
  std::vector<std::string> out;
  for (const auto& s : list.sessions()) {
    out.push_back(s.id() + (s.has_terminal_exit() ? " ended" : "") +
                  (s.title().empty() ? "" : " " + s.title()));
  }
  return out;
}

// Each answer was read on the server before the change that reaches the list while the reload is
// in flight. For the session concerned the change wins over the answer; the rest of the answer
// applies.
TEST_F(ListFixture, AReloadNeverUndoesWhatWasLearntAfterItWasAsked) {
  struct Case {
    const char* name;
    std::function<void(ListFixture&)> meanwhile; // while the reload is in flight
    Sessions answer;                             // read on the server before that
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"the streamed exit of a killed process stays",
       [](ListFixture& f) { f.service.streams.back().push(f.updated(ended(sessionRow("t", 5)))); },
       {sessionRow("t", 5)},
       {"t ended"}},
      {"a process run again loses its mark",
       [](ListFixture& f) { f.service.streams.back().push(f.updated(sessionRow("t", 6))); },
       {ended(sessionRow("t", 5))},
       {"t"}},
      {"a session the stream removed stays gone",
       [](ListFixture& f) { f.service.streams.back().push(f.removed("a")); },
       {sessionRow("t", 5), sessionRow("a", 4)},
       {"t"}},
      {"a session made here stays",
       [](ListFixture& f) {
         f.service.create.ready.push_back(sessionRow("made", 9, "fresh"));
         ASSERT_TRUE(QCoro::waitFor(f.list->createSession("demo", "", "", {})));
       },
       {sessionRow("t", 5)},
       {"made fresh", "t"}},
      {"a session deleted here stays gone",
       [](ListFixture& f) { f.list->removeSessionLocal("a"); },
       {sessionRow("t", 5), sessionRow("a", 4)},
       {"t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remake();
    load(Sessions{sessionRow("t", 5), sessionRow("a", 4)});
    // Requests held in earlier rounds stay counted, so the index of this reload is the count
    // before it was asked.
    const std::size_t held = service.list.heldCount();
    auto reload = list->loadSessions();
    ASSERT_TRUE(pumpUntil([&] { return service.list.heldCount() == held + 1; }));
    c.meanwhile(*this);
    pumpFor(std::chrono::milliseconds(5)); // the stream's items are handled
    service.list.release(held, c.answer);
    ASSERT_TRUE(QCoro::waitFor(reload));
    EXPECT_EQ(shown(*list), c.expected);
  }
}

TEST_F(ListFixture, ALoadShowsWhatWasLearntBeforeItAndNoAnswerOlderThanOneShown) {
  load(Sessions{sessionRow("a", 4)});
  // Learnt before the loads are asked, so it does not shield the row: the newer answer replaces
  // "streamed" with "renamed".
  service.streams.back().push(updated(sessionRow("a", 5, "streamed")));
  ASSERT_TRUE(pumpUntil([&] { return list->sessions().front().title() == "streamed"; }));
  auto older = list->loadSessions();
  auto newer = list->loadSessions();
  ASSERT_TRUE(pumpUntil([&] { return service.list.heldCount() == 2; }));
  service.list.release(1, Sessions{sessionRow("a", 6, "renamed")});
  ASSERT_TRUE(QCoro::waitFor(newer));
  EXPECT_EQ(shown(*list), std::vector<std::string>{"a renamed"});
  // The older request, index 0, answers last and is dropped whole: a keeps its title and b is not
  // added.
  service.list.release(0, Sessions{sessionRow("a", 5, "streamed"), sessionRow("b", 1)});
  ASSERT_TRUE(QCoro::waitFor(older));
  EXPECT_EQ(shown(*list), std::vector<std::string>{"a renamed"});
}

TEST_F(ListFixture, RemoveSessionLocalDropsEveryEntryWithThatIdWithoutARequest) {
  load(Sessions{sessionRow("a", 10), sessionRow("b", 20)});
  list->removeSessionLocal("a");
  list->removeSessionLocal("unknown");
  EXPECT_EQ(test::ids(list->sessions()), std::vector<std::string>{"b"});
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(ListFixture, WhenTheListGoesItsStreamEndsAndLateAnswersAreDropped) {
  // The delay is short so that a timer outliving the list would open a stream within the 80 ms
  // waited at the end.
  remake(std::chrono::milliseconds(20));
  auto task = list->deleteSession("a");
  auto load = list->loadSessions();
  ASSERT_TRUE(pumpUntil([&] { return service.list.heldCount() == 1; }));
  ASSERT_EQ(service.remove.heldCount(), 1U);
  TearDown();
  EXPECT_TRUE(service.streams.back().cancelled());
  const auto subscriptions = service.streams.size();
  // Under the address sanitizer a touch of the deleted list would fail here.
  service.remove.release(0, Done{});
  service.list.release(0, Sessions{sessionRow("late", 1)});
  // Both tasks still finish for their callers although the list is gone. Only the effects on the
  // list and on the states are left out.
  EXPECT_TRUE(QCoro::waitFor(task)); // the server did delete it
  EXPECT_TRUE(states.removed.empty());
  EXPECT_TRUE(QCoro::waitFor(load));
  pumpFor(std::chrono::milliseconds(80)); // no timer returns to the stream
  EXPECT_EQ(service.streams.size(), subscriptions);
}

using test::MemoryCredentials;
using test::MemoryPrefs;

TEST_F(ListFixture, ASuccessfulReconnectReloadsTheList) {
  // The reload after a reconnect, through a real connection store over scripted scope operations.
  auto reconnecting = std::make_shared<test::ScriptedScopes>();
  reconnecting->answerOnProbe = 1;
  ConnectionStore store(
      std::make_shared<ConnectionHistoryService>(std::make_shared<MemoryPrefs>(),
                                                 std::make_shared<MemoryCredentials>()),
      reconnecting, ConnectionStore::Options{.reconnectDelays = {std::chrono::milliseconds(1)}});
  const PairingLink link{.host = QStringLiteral("10.0.0.1"),
                         .port = 50051,
                         .authority = QStringLiteral("varo.local"),
                         .fingerprint = QStringLiteral("aa"),
                         .token = QStringLiteral("pair")};
  ASSERT_TRUE(QCoro::waitFor(store.connect(link, link.toUrl())));
  // The list is made when the store is already connected, and that alone asks for nothing. The
  // long delay leaves the reconnect as the only cause of a load.
  remake(std::chrono::hours(1), &store);
  EXPECT_EQ(service.list.calls, 0);

  service.list.ready.push_back(Sessions{sessionRow("back", 3)});
  // Returns once the reconnect is through, so the store's generation already reads 1 on the next
  // check; the list takes that change as its sign to reload.
  ASSERT_TRUE(QCoro::waitFor(store.handleConnectionLost(
      GrpcRequestException::from(GrpcError{14, QStringLiteral("unreachable")}))));
  ASSERT_EQ(store.reconnectGeneration(), 1);
  ASSERT_TRUE(pumpUntil([&] { return list->sessions().size() == 1; }));
  EXPECT_EQ(service.list.calls, 1);
  EXPECT_EQ(service.streams.size(), 1U); // the stream returns by its own rule
}

} // namespace
} // namespace client::core
