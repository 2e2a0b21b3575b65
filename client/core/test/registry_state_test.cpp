// The registry state against a scripted registry service: list loads, installs with their busy
// marks, terminal presets, lookups, and answers that arrive after the holder is gone.
#include <QAbstractItemModelTester>
#include <gtest/gtest.h>

#include "client/core/registry_state.h"
#include "client/core/services.h"
#include "client/core/test/fake_registry_service.h"
#include "client/core/test/qt_app.h"
#include "client/core/test/state_test_support.h"

namespace client::core {
namespace {

using test::Answers;
using test::failure;
using test::FakeRegistryService;
using test::pumpUntil;
using Agents = std::vector<rpb::Agent>;
using Presets = std::vector<rpb::TerminalPreset>;

// The id doubles as the name. Without an icon the field stays unset, which is what the lookups
// report as no icon.
rpb::Agent agent(const char* id, bool installed = false, const char* icon = nullptr) {
  rpb::Agent a;
  a.set_id(id);
  a.set_name(id);
  a.set_installed(installed);
  if (icon) {
    a.set_icon(icon);
  }
  return a;
}

rpb::TerminalPreset preset(const char* id, const char* name) {
  rpb::TerminalPreset p;
  p.set_id(id);
  p.set_name(name);
  return p;
}

// Member order matters: the state keeps using the service, and the testers watch models the state
// owns. Being destroyed in reverse order, the testers go first, then the state, then the service.
// A tester in Fatal mode aborts the program as soon as a model breaks the item model rules, so
// every test here also checks the row signals.
struct RegistryFixture : ::testing::Test {
  FakeRegistryService service;
  std::unique_ptr<RegistryState> state = std::make_unique<RegistryState>(service);
  QAbstractItemModelTester agentsTester{state->agentsModel(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal};
  QAbstractItemModelTester installedTester{state->installedAgentsModel(),
                                           QAbstractItemModelTester::FailureReportingMode::Fatal};
  QAbstractItemModelTester presetsTester{state->terminalPresetsModel(),
                                         QAbstractItemModelTester::FailureReportingMode::Fatal};

  // Queues the answer before starting the load, so the wait finds it ready. The assertion leaves
  // only this helper, so the calling test runs on after a failure.
  void loadAgents(Agents agents) {
    service.list.ready.push_back(std::move(agents));
    ASSERT_TRUE(QCoro::waitFor(state->loadAgents()));
  }
  // Reads the ids through the model's role, as a view would, so that they can be compared with the
  // plain list from installedAgents(). The role number is found by its name, not assumed.
  std::vector<std::string> installedRows() {
    std::vector<std::string> out;
    auto* model = state->installedAgentsModel();
    const int agentId = model->roleNames().key("agentId");
    for (int row = 0; row < model->rowCount(); ++row) {
      out.push_back(model->index(row, 0).data(agentId).toString().toStdString());
    }
    return out;
  }
};

// Runs the same three steps for each way of loading: a first list, a failure that must keep it,
// and a new list that must replace it and clear the error. The state is shared between the cases,
// so the agents that the first case leaves are replaced by the second.
TEST_F(RegistryFixture, ListLoadsReplaceTheListOrKeepItAndShowTheFailure) {
  // Each case hides which service queue, list, error and loading flag it uses. Answers are always
  // given as agents, so one loop can drive the presets too.
  struct Case {
    const char* name;
    bool deferred;
    std::function<QCoro::Task<Done>(RegistryState&)> run;
    std::function<void(Result<Agents>)> answer;
    std::function<std::vector<std::string>()> listed;
    std::function<std::optional<QString>()> error;
    std::function<bool()> loading;
    std::function<int()> calls;
  };
  const auto agentIds = [&] { return test::ids(state->agents()); };
  const std::vector<Case> cases{
      {"load agents", true, [](RegistryState& s) { return s.loadAgents(); },
       [&](Result<Agents> a) { service.list.ready.push_back(std::move(a)); }, agentIds,
       [&] { return state->error(); }, [&] { return state->loading(); },
       [&] { return service.list.calls; }},
      {"sync agents", false, [](RegistryState& s) { return s.syncAgents(); },
       [&](Result<Agents> a) { service.sync.ready.push_back(std::move(a)); }, agentIds,
       [&] { return state->error(); }, [&] { return state->loading(); },
       [&] { return service.sync.calls; }},
      {"load presets", true, [](RegistryState& s) { return s.loadTerminalPresets(); },
       [&](Result<Agents> a) {
         if (!a) {
           service.presets.ready.push_back(std::unexpected(a.error()));
           return;
         }
         // Carries the agents' ids over to presets, so the ids one and two are expected here as
         // well; the name is not checked.
         Presets p;
         for (const auto& x : *a) {
           p.push_back(preset(x.id().c_str(), "p"));
         }
         service.presets.ready.push_back(p);
       },
       [&] { return test::ids(state->terminalPresets()); }, [&] { return state->presetsError(); },
       [&] { return state->presetsLoading(); }, [&] { return service.presets.calls; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.answer(Agents{agent("one"), agent("two")});
    const int before = c.calls();
    // The task is kept rather than awaited at once, so the call count can be read before the event
    // loop runs. A sync has reached the service by then, going from 0 calls to 1, while both loads
    // still stand at 0.
    auto task = c.run(*state);
    EXPECT_EQ(c.calls(), c.deferred ? before : before + 1); // the deferred ones start later
    ASSERT_TRUE(QCoro::waitFor(task));
    EXPECT_EQ(c.listed(), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(c.loading());

    // The load itself still completes as a success: the failure shows only in the state's error,
    // here as the connection-lost text instead of the service's own "down".
    c.answer(std::unexpected(failure(14, "down")));
    ASSERT_TRUE(QCoro::waitFor(c.run(*state)));
    EXPECT_EQ(c.error(), kConnectionLostText);
    EXPECT_FALSE(c.loading());
    EXPECT_EQ(c.listed(), (std::vector<std::string>{"one", "two"}));

    // The new list replaces the old one whole, leaving three alone instead of adding it to one and
    // two.
    c.answer(Agents{agent("three")});
    ASSERT_TRUE(QCoro::waitFor(c.run(*state)));
    EXPECT_FALSE(c.error());
    EXPECT_EQ(c.listed(), std::vector<std::string>{"three"});
  }
  // The agents' failures and the presets' failures are kept apart.
  service.presets.ready.push_back(std::unexpected(failure(13, "presets broke")));
  // The agents' error was cleared by the last successful sync, so it would show here if the
  // presets' failure leaked into it. This failure also keeps its own text, unlike the one with
  // code 14.
  ASSERT_TRUE(QCoro::waitFor(state->loadTerminalPresets()));
  EXPECT_EQ(state->presetsError(), "presets broke");
  EXPECT_FALSE(state->error());
}

// An offline start lists no agents without any request failing: the server's failed refresh is
// what says why, until a listing or a sync finds it mended.
TEST_F(RegistryFixture, TheServersFailedRefreshIsNamedUntilARefreshWorks) {
  // Counts the signals, so that a text set again without a change can be told from a real change.
  int changes = 0;
  QObject::connect(state.get(), &RegistryState::fetchFailureChanged, [&] { ++changes; });
  service.fetchError = QStringLiteral("failed to fetch registry: Could not resolve host");
  loadAgents({});
  EXPECT_EQ(state->fetchFailure().toStdString(),
            "The server could not fetch the agent registry (failed to fetch registry: Could not "
            "resolve host). Check its network connection, then sync the registry.");
  EXPECT_FALSE(state->error());
  // The same failure reported twice must not signal twice: the count stays at 1 after two loads.
  loadAgents({});
  EXPECT_EQ(changes, 1);

  // A sync that works empties the text, which is the second change.
  service.sync.ready.push_back(Agents{agent("a")});
  ASSERT_TRUE(QCoro::waitFor(state->syncAgents()));
  EXPECT_EQ(state->fetchFailure(), "");
  EXPECT_EQ(changes, 2);

  // The sync fails as a request, so the new refresh failure isn't picked up from it and the text
  // stays empty. The listing that follows succeeds and brings the timed out text with it.
  service.fetchError = QStringLiteral("failed to fetch registry: timed out");
  service.sync.ready.push_back(std::unexpected(failure(13, "failed to sync registry: down")));
  ASSERT_TRUE(QCoro::waitFor(state->syncAgents()));
  EXPECT_EQ(state->fetchFailure(), "") << "a failed sync shows as the request's own error";
  loadAgents({agent("a")});
  EXPECT_TRUE(state->fetchFailure().contains("timed out"));
}

// Follows one action at a time from the held request to the answer: the agent is busy while the
// call waits, and the answer then takes its place in the list without changing the order a, b, c.
TEST_F(RegistryFixture, InstallAndUninstallReplaceTheAgentInPlaceAndMarkItBusy) {
  loadAgents(Agents{agent("a"), agent("b", true), agent("c")});
  EXPECT_EQ(installedRows(), std::vector<std::string>{"b"});
  struct Case {
    const char* name;
    std::function<QCoro::Task<Result<rpb::Agent>>(QString)> run;
    rpb::Agent answer;
    std::vector<std::string> installed;
  };
  // The cases run in order on one state. Installed starts as b; installing c gives b and c, and
  // uninstalling b then leaves c, so swapping them would break the expected lists.
  const std::vector<Case> cases{
      {"install",
       [&](QString id) { return state->installAgent(id); },
       agent("c", true, "i.svg"),
       {"b", "c"}},
      {"uninstall",
       [&](QString id) { return state->uninstallAgent(id); },
       agent("b", false),
       {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = c.run(QString::fromStdString(c.answer.id()));
    // No answer was queued, so the call is held at the service and the busy mark can be seen
    // before the release.
    ASSERT_TRUE(pumpUntil([&] { return service.action.heldCount() > 0; }));
    EXPECT_TRUE(state->busyAgentIds().contains(QString::fromStdString(c.answer.id())));
    service.action.release(service.action.heldCount() - 1, c.answer);
    auto done = QCoro::waitFor(task);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id(), c.answer.id());
    EXPECT_TRUE(state->busyAgentIds().empty());
    EXPECT_EQ(test::ids(state->agents()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(test::ids(state->installedAgents()), c.installed);
    EXPECT_EQ(installedRows(), c.installed);
  }
  // The agent was loaded without an icon, so this one can only have come with the install's
  // answer.
  EXPECT_EQ(state->iconUrlForAgent("c"), "i.svg");
  EXPECT_EQ(service.actions, (std::vector<QString>{"install c", "uninstall b"}));
}

TEST_F(RegistryFixture, UnknownAgentsAreNotAddedAndFailuresClearOnlyTheirOwnBusyMark) {
  loadAgents(Agents{agent("a"), agent("b")});
  // The answer names an agent the list doesn't hold. The caller gets it, but the list stays as it
  // was.
  service.action.ready.push_back(agent("elsewhere", true));
  auto unknown = QCoro::waitFor(state->installAgent("elsewhere"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->id(), "elsewhere");
  EXPECT_EQ(test::ids(state->agents()), (std::vector<std::string>{"a", "b"}));

  auto first = state->installAgent("a");
  auto second = state->installAgent("b");
  // Both installs must be in flight before either is answered, or the failure of one couldn't show
  // that the other's mark stays.
  ASSERT_TRUE(pumpUntil([&] { return service.action.heldCount() == 2; }));
  EXPECT_EQ(state->busyAgentIdList(), (QStringList{"a", "b"}));
  service.action.release(0, std::unexpected(failure(13, "install failed")));
  auto failed = QCoro::waitFor(first);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "install failed");
  EXPECT_EQ(state->busyAgentIdList(), QStringList{"b"});
  EXPECT_FALSE(state->error()); // install failures go to the caller only
  EXPECT_FALSE(state->loading());
  // The second call keeps index 1 after the first was released.
  service.action.release(1, agent("b", true));
  ASSERT_TRUE(QCoro::waitFor(second));
  EXPECT_TRUE(state->busyAgentIds().empty());
}

TEST_F(RegistryFixture, PresetsAreAppendedReplacedInPlaceAndDeleted) {
  service.presets.ready.push_back(Presets{preset("p1", "Shell"), preset("p2", "Build")});
  ASSERT_TRUE(QCoro::waitFor(state->loadTerminalPresets()));

  service.save.ready.push_back(preset("p3", "New"));
  // An empty id asks for a new preset. It is sent on unchanged, and the answer's id p3, unknown to
  // the list, makes the state append it.
  auto saved = QCoro::waitFor(state->saveTerminalPreset(preset("", "New")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id(), "p3");
  EXPECT_EQ(service.sent.back().id(), "");
  EXPECT_EQ(test::ids(state->terminalPresets()), (std::vector<std::string>{"p1", "p2", "p3"}));

  // An answer with a known id replaces that entry where it stands, so p1 stays first under its new
  // name.
  service.save.ready.push_back(preset("p1", "Renamed"));
  ASSERT_TRUE(QCoro::waitFor(state->saveTerminalPreset(preset("p1", "Renamed"))));
  EXPECT_EQ(test::ids(state->terminalPresets()), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(state->terminalPresets().front().name(), "Renamed");

  // A failed save goes back to the caller and leaves the list alone: p2 keeps the name Build
  // instead of the empty one that was sent.
  service.save.ready.push_back(std::unexpected(failure(3, "name is required")));
  EXPECT_FALSE(QCoro::waitFor(state->saveTerminalPreset(preset("p2", ""))));
  EXPECT_EQ(state->terminalPresets()[1].name(), "Build");

  // The preset goes only once the service has confirmed it: after the failure all three are still
  // listed, and after the success p1 and p3 remain.
  service.remove.ready.push_back(std::unexpected(failure(5, "no such preset")));
  EXPECT_FALSE(QCoro::waitFor(state->deleteTerminalPreset("p2")));
  EXPECT_EQ(state->terminalPresets().size(), 3U);
  service.remove.ready.push_back(Done{});
  EXPECT_TRUE(QCoro::waitFor(state->deleteTerminalPreset("p2")));
  EXPECT_EQ(test::ids(state->terminalPresets()), (std::vector<std::string>{"p1", "p3"}));
}

TEST_F(RegistryFixture, Lookups) {
  // The id plain is listed twice, and the lookup must still find it. It has no icon, so its icon
  // lookup gives nothing, just as for an id that isn't listed.
  loadAgents(Agents{agent("plain"), agent("iconic", false, "https://x/icon.svg"), agent("plain")});
  EXPECT_EQ(state->agentById("plain")->id(), "plain");
  EXPECT_FALSE(state->agentById("missing"));
  EXPECT_EQ(state->iconUrlForAgent("iconic"), "https://x/icon.svg");
  EXPECT_FALSE(state->iconUrlForAgent("plain"));
  EXPECT_FALSE(state->iconUrlForAgent("missing"));
}

// Destroys the state while an install and a load wait for their answers, then answers both. The
// service is declared first and outlives the state, and the tasks must finish without touching the
// destroyed holder.
TEST(RegistryState, AnswersAfterTheHolderIsGoneAreDropped) {
  FakeRegistryService service;
  auto state = std::make_unique<RegistryState>(service);
  auto install = state->installAgent("a");
  auto load = state->loadAgents();
  // The load starts later, from the event loop, so the loop has to run until its call is held;
  // resetting the state earlier would test a load that never reached the service.
  ASSERT_TRUE(pumpUntil([&] { return service.list.heldCount() == 1; }));
  state.reset();
  service.action.release(0, agent("a", true));
  service.list.release(0, Agents{agent("a")});
  EXPECT_TRUE(QCoro::waitFor(install)); // the caller still learns the server's answer
  EXPECT_TRUE(QCoro::waitFor(load));
}

} // namespace
} // namespace client::core
