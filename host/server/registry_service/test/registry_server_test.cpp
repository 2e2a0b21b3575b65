// The registry service against a real installer (stand-in npm), a real store, real agent
// processes and a loopback registry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "log/log.h"
#include "registry/install.h"
#include "server/demo/demo.h"
#include "server/error/status.h"
#include "server/registry_service/registry_cache.h"
#include "test_support/eventually.h"

namespace server::registry_service::test {
namespace {

namespace pb = varo::registry::v1;

// The outcome of a call reduced to two values that compare easily; code 0 with an empty message
// stands for success.
struct Answer {
  int code = 0;
  std::string message;
};
// The number comes from the same conversion to a status that `to_status` provides, and the text
// straight from the error. In gRPC's numbering 3 is an invalid argument, 5 is not found and 13 is
// internal.
template <class R> Answer answer_of(const std::expected<R, server::ServerError>& r) {
  if (r)
    return {};
  return {static_cast<int>(server::to_status(r.error()).error_code()), r.error().to_string()};
}

class RegistryService : public RegistryFixture {
protected:
  RegistryService() { agent_script("exec '" ACP_DEMO_AGENT_PATH "'\n"); }

  std::expected<pb::InstallResponse, server::ServerError> install(const std::string& id) {
    pb::InstallRequest r;
    r.set_agent_id(id);
    return run(server_->install(r));
  }
  std::expected<pb::UninstallResponse, server::ServerError> uninstall(const std::string& id) {
    pb::UninstallRequest r;
    r.set_agent_id(id);
    return run(server_->uninstall(r));
  }
  // A failed call marks the test as failed and gives an empty response, so callers can chain on
  // the result without checking it.
  pb::ListResponse list() {
    auto r = run(server_->list({}));
    EXPECT_TRUE(r.has_value());
    return r ? *r : pb::ListResponse{};
  }
  std::optional<pb::Agent> listed(const std::string& id) {
    for (const auto& a : list().agents())
      if (a.id() == id)
        return a;
    return std::nullopt;
  }
  // An install's probe runs on its own; tests that go on with the agent wait for it first.
  void wait_for_probe(const logging::Capture& capture, std::size_t probes = 1) {
    // A probe ends in one of these three lines, so their sum is the number of finished probes. The
    // count covers the whole capture: after a second install in the same capture, ask for 2. The
    // ASSERT leaves only this helper, and the test itself goes on.
    ASSERT_TRUE(test_support::eventually([&] {
      return capture.count("option probe: agent option cache seeded") +
                 capture.count("option probe: failed to connect agent") +
                 capture.count("option probe: failed to create probe session") >=
             probes;
    }));
  }
  void sql(const std::string& statement) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open((home_ / "varo.db").c_str(), &handle), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    // sqlite3_exec allocates the message and leaves it to the caller to free; when there was no
    // error it is null, which sqlite3_free accepts.
    sqlite3_free(error);
    sqlite3_close(handle);
  }
};

TEST_F(RegistryService, ListAnswersWhateverIndexStartUpLoaded) {
  // No refresh has run, and the list still succeeds: it answers from the shared index, placeholder
  // included.
  set_index({}, "loading");
  auto placeholder = list();
  EXPECT_EQ(placeholder.registry_version(), "loading");
  EXPECT_EQ(placeholder.agents_size(), 0);

  ::registry::Agent full = npm_agent("full", "@acme/full@1.0.0");
  full.repository = "https://example.com/r";
  full.authors = {"one", "two"};
  full.license = "MIT";
  // Optional fields are filled in on one agent and left out on the other, so the checks below
  // cover both a value carried over and one that must read as absent.
  full.distribution.binary["linux-x86_64"] =
      ::registry::BinaryTarget{"https://example.com/a.tgz", "./a", {"--acp"}, {{"K", "V"}}, {}};
  set_index({full, npm_agent("bare", "@acme/bare@1.0.0")}, "9");
  auto r = list();
  EXPECT_EQ(r.registry_version(), "9");
  ASSERT_EQ(r.agents_size(), 2);
  const auto& a = r.agents(0);
  EXPECT_EQ(a.id(), "full");
  EXPECT_EQ(a.name(), "Agent full");
  EXPECT_EQ(a.version(), "1.0.0");
  EXPECT_EQ(a.description(), "test agent");
  EXPECT_EQ(a.repository(), "https://example.com/r");
  // Fields the index does not name must be absent in the answer, not present and empty.
  EXPECT_FALSE(a.has_website());
  EXPECT_FALSE(a.has_icon());
  EXPECT_EQ(a.license(), "MIT");
  EXPECT_EQ(a.authors_size(), 2);
  const auto& bin = a.distribution().binary().at("linux-x86_64");
  EXPECT_EQ(bin.archive(), "https://example.com/a.tgz");
  EXPECT_EQ(bin.cmd(), "./a");
  EXPECT_EQ(bin.args(0), "--acp");
  EXPECT_EQ(bin.env().at("K"), "V");
  EXPECT_EQ(a.distribution().npx().package(), "@acme/full@1.0.0");
  EXPECT_FALSE(a.distribution().has_uvx());
  EXPECT_FALSE(a.installed());
  EXPECT_FALSE(a.has_installed_version());
  EXPECT_EQ(r.agents(1).id(), "bare");
  EXPECT_FALSE(r.agents(1).has_repository());
}

TEST_F(RegistryService, InstallStateMatrix) {
  // One real install of 1.0.0 serves all the cases; they differ only in the index entry they ask
  // about and in the demo setting.
  set_index({npm_agent("a", "@acme/a@1.0.0")});
  auto capture = logging::capture_for_tests("info");
  ASSERT_TRUE(install("a").has_value());
  // The probe has to be over before the cases start to change the environment of this process.
  wait_for_probe(*capture);
  struct Case {
    const char* name;
    bool demo;
    ::registry::Agent agent;
    bool installed;
    std::optional<std::string> installed_version;
    bool update_available;
  };
  ::registry::Agent demo_agent = demo::registry_index().agents[0];
  // The installed version comes from disk and the package on offer from the index entry. With
  // 1.0.0 on disk and 2.0.0 in the entry, the answer is installed 1.0.0 with an update available.
  // Demo mode reports the demo agent as installed with nothing on disk, and changes nothing for
  // other agents.
  const Case cases[] = {
      {"never installed", false, npm_agent("b", "@acme/b@1.0.0"), false, std::nullopt, false},
      {"installed as named", false, npm_agent("a", "@acme/a@1.0.0"), true, "1.0.0", false},
      {"index names a newer package", false, npm_agent("a", "@acme/a@2.0.0"), true, "1.0.0", true},
      {"demo agent in demo mode, nothing on disk", true, demo_agent, true, "0.1.3", false},
      {"demo agent outside demo mode", false, demo_agent, false, std::nullopt, false},
      {"other agents in demo mode read the disk", true, npm_agent("a", "@acme/a@1.0.0"), true,
       "1.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting is made anew before each conversion, since the cases switch it on and off in
    // turn.
    if (c.demo)
      ::setenv("VARO_DEMO", "1", 1);
    else
      ::unsetenv("VARO_DEMO");
    auto a = agent_to_proto(c.agent);
    EXPECT_EQ(a.installed(), c.installed);
    // An absent version is compared as an empty optional, so a version that is present but blank
    // would not pass for it.
    EXPECT_EQ(a.has_installed_version() ? std::optional(a.installed_version()) : std::nullopt,
              c.installed_version);
    EXPECT_EQ(a.update_available(), c.update_available);
  }
  ::unsetenv("VARO_DEMO");

  // Installing what the index now names brings it up to date.
  set_index({npm_agent("a", "@acme/a@2.0.0")});
  auto updated = install("a");
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  EXPECT_TRUE(updated->agent().installed());
  EXPECT_FALSE(updated->agent().update_available());
  // This follows the package spec: the entry's own version field still says 1.0.0.
  EXPECT_EQ(updated->agent().installed_version(), "2.0.0");
  // The capture has been running since the first install, so its probe is counted here as well.
  wait_for_probe(*capture, 2);
}

TEST_F(RegistryService, SyncReplacesTheIndexAndWritesTheCache) {
  set_index({npm_agent("old", "@acme/old@1.0.0")}, "1");
  ::registry::RegistryIndex fresh{
      "2", {npm_agent("x", "@acme/x@1.0.0"), npm_agent("y", "@acme/y@1.0.0")}};
  serve_index(fresh);
  auto capture = logging::capture_for_tests("info");
  // Planted so that the empty fetch error below shows that a sync that works clears it.
  failure_->set("an earlier refresh failed");
  auto r = run(server_->sync({}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->registry_version(), "2");
  EXPECT_EQ(list().fetch_error(), "");
  ASSERT_EQ(r->agents_size(), 2);
  EXPECT_EQ(r->agents(1).id(), "y");
  // The answer of the sync and a listing made afterwards must agree, which shows that the shared
  // index was replaced too.
  EXPECT_EQ(list().registry_version(), "2");
  EXPECT_EQ(load_cached_registry_from(home_ / "registry" / "registry.json"), fresh);
  EXPECT_EQ(capture->count("syncing registry from CDN"), 1u);
  bool synced = false;
  for (const auto& e : capture->events()) {
    if (e.message == "registry synced") {
      synced = true;
      EXPECT_EQ(e.target, "server::registry");
      EXPECT_EQ(e.field("agents"), "2");
      EXPECT_EQ(e.field("version"), "\"2\"");
    }
  }
  EXPECT_TRUE(synced);
}

TEST_F(RegistryService, AFailedSyncKeepsTheOldIndexAndCache) {
  ::registry::RegistryIndex old{"1", {npm_agent("old", "@acme/old@1.0.0")}};
  // Cache file and index start out equal, so each pass of the loop can check that neither one
  // moved.
  write_registry_cache(old);
  set_index(old.agents, old.version);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string prefix;
  };
  const Case cases[] = {
      {"not an index", 200, "{\"version\": 3}",
       "failed to sync registry: failed to parse registry: "},
      {"an error page", 500, "<html/>", "failed to sync registry: failed to parse registry: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_body(c.status, c.body);
    auto capture = logging::capture_for_tests("info");
    auto a = answer_of(run(server_->sync({})));
    // Internal, for a reply with status 200 as well: what counts is that the body is no index.
    EXPECT_EQ(a.code, 13);
    EXPECT_TRUE(a.message.starts_with(c.prefix)) << a.message;
    EXPECT_EQ(capture->count("failed to sync registry"), 1u);
    EXPECT_EQ(list().registry_version(), "1");
    // The listing reports the bare fetch failure, and the sync's answer puts its own prefix in
    // front of the same text.
    EXPECT_EQ("failed to sync registry: " + list().fetch_error(), a.message);
    EXPECT_EQ(load_cached_registry_from(home_ / "registry" / "registry.json"), old);
  }

  // Nothing listening at all: the fetch error's text.
  RegistryServer unreachable(
      shared_, manager_, *db_,
      {.fetch = {.url = "http://127.0.0.1:1/registry/v1/latest/registry.json", .timeout = 2s}});
  // This second server shares the index but was given no failure record of the fixture's. Nothing
  // listens at its address, so the message speaks of fetching and not of parsing.
  auto a = answer_of(run(unreachable.sync({})));
  EXPECT_EQ(a.code, 13);
  EXPECT_TRUE(a.message.starts_with("failed to sync registry: failed to fetch registry: "))
      << a.message;
  EXPECT_EQ(list().registry_version(), "1");
}

TEST_F(RegistryService, DemoModeSyncAnswersTheBuiltInIndexWithoutNetworkOrCache) {
  ::setenv("VARO_DEMO", "true", 1);
  // A different index is on offer, so an answer that came from the network would show by its
  // version, and the hit count would not be 0.
  serve_index({"net", {npm_agent("x", "@acme/x@1.0.0")}});
  auto capture = logging::capture_for_tests("info");
  auto r = run(server_->sync({}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->registry_version(), "demo");
  ASSERT_EQ(r->agents_size(), 1);
  EXPECT_EQ(r->agents(0).name(), "Varo Demo Agent");
  EXPECT_TRUE(r->agents(0).installed());
  EXPECT_FALSE(r->agents(0).update_available());
  EXPECT_EQ(r->agents(0).installed_version(), "0.1.3");
  EXPECT_EQ(http_.hits("/registry/v1/latest/registry.json"), 0);
  EXPECT_FALSE(fs::exists(home_ / "registry"));
  // The demo agent reads as installed although there is no agents folder at all.
  EXPECT_FALSE(fs::exists(home_ / "agents"));
  EXPECT_EQ(capture->count("demo mode enabled, syncing bundled demo registry"), 1u);
  // The built-in index has also become the shared one, so later listings show it.
  EXPECT_EQ(list().agents(0).id(), "varo-demo-agent");
}

TEST_F(RegistryService, InstallAndUninstallRefuseBadIds) {
  set_index({npm_agent("a", "@acme/a@1.0.0")});
  // A folder on disk for an agent the index does not name. An id is looked up in the index before
  // the disk is touched, so uninstall must refuse it and leave the folder.
  fs::create_directories(home_ / "agents" / "ghost");
  const std::pair<std::string, Answer> cases[] = {
      {"", {3, "agent_id is required"}},
      {"nope", {5, "agent `nope` not found in registry"}},
      {"ghost", {5, "agent `ghost` not found in registry"}},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    // Install and uninstall share the lookup, so each id must get the same code and text from
    // both.
    for (const auto& got : {answer_of(install(id)), answer_of(uninstall(id))}) {
      EXPECT_EQ(got.code, expected.code);
      EXPECT_EQ(got.message, expected.message);
    }
  }
  EXPECT_TRUE(fs::exists(home_ / "agents" / "ghost"));
  // A refused install is turned down before npm is started.
  EXPECT_TRUE(npm_log().empty());
  auto found = run(server_->find_agent("a"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "a");
}

TEST_F(RegistryService, InstallDisconnectsARunningAgentFirstAndProbesAfter) {
  set_index({npm_agent("a", "@acme/a@1.0.0")});
  // The agent runs (from an earlier install) when the update comes.
  auto capture = logging::capture_for_tests("debug");
  ASSERT_TRUE(install("a").has_value());
  wait_for_probe(*capture);
  // The probe leaves its connection open, which gives the second install a running agent to deal
  // with.
  ASSERT_TRUE(manager_->is_connected("a"));
  set_index({npm_agent("a", "@acme/a@1.1.0")});
  // A new capture, so that the lines and the probe of the first install are not counted with the
  // second.
  auto second = logging::capture_for_tests("debug");
  auto r = install("a");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->agent().installed());
  std::vector<std::string> order;
  for (const auto& e : second->events()) {
    // The target is checked along with this text, so that only the service's own line is taken.
    // The other three are told apart by their message.
    if ((e.message == "installing agent" && e.target == "server::registry") ||
        e.message == "disconnecting from agent" || e.message == "npm installing agent package" ||
        e.message == "agent installed successfully")
      order.push_back(e.message);
  }
  // The agent must be disconnected before npm starts, or a process of the old version would go on
  // running while its package is being replaced.
  EXPECT_EQ(order, (std::vector<std::string>{"installing agent", "disconnecting from agent",
                                             "npm installing agent package",
                                             "agent installed successfully"}));
  wait_for_probe(*second);
  auto row = run(db_->run([](db::SyncDb& s) { return s.get_agent_option_cache("a"); }));
  ASSERT_TRUE(row.has_value() && row->has_value());
  // The row holds the version field of the index entry, which `npm_agent` leaves at 1.0.0, and not
  // the 1.1.0 of the package.
  EXPECT_EQ((*row)->agent_version, "1.0.0");
}

TEST_F(RegistryService, AFailedInstallAnswersTheTaskText) {
  set_index({npm_agent("a", "@acme/a@1.0.0"), npm_agent("b", "-rf")});
  // Replaces the fixture's npm for this test with one that fails, so no install here can succeed.
  // The second agent's package also looks like a command-line option.
  registry::test::write_script(root_ / "bin" / "npm", "echo 'npm ERR! gone' >&2\nexit 1\n");
  auto capture = logging::capture_for_tests("info");
  for (const char* id : {"a", "b"}) {
    SCOPED_TRACE(id);
    auto a = answer_of(install(id));
    EXPECT_EQ(a.code, 13);
    // The message names the agent before the cause; only this part is fixed, since the rest
    // depends on how the install failed.
    EXPECT_TRUE(a.message.starts_with(std::string("failed to install agent `") + id + "`: "))
        << a.message;
  }
  EXPECT_EQ(capture->count("failed to install agent"), 2u);
  EXPECT_EQ(capture->count("agent installed successfully"), 0u);
}

TEST_F(RegistryService, DemoAgentInstallResolvesWithoutDownloadOrProbe) {
  ::setenv("VARO_DEMO", "yes", 1);
  // Puts the built-in index in place directly, so the install is tested without a sync before it.
  run(shared_->replace(demo::registry_index()));
  auto capture = logging::capture_for_tests("info");
  auto r = install("varo-demo-agent");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->agent().installed());
  EXPECT_EQ(r->agent().installed_version(), "0.1.3");
  // The install succeeds and is logged as one, yet nothing is written to disk and npm is not run.
  EXPECT_FALSE(fs::exists(home_ / "agents"));
  EXPECT_TRUE(npm_log().empty());
  EXPECT_EQ(capture->count("agent installed successfully"), 1u);
  EXPECT_FALSE(manager_->is_connected("varo-demo-agent"));

  // Uninstall has no demo check: the demo agent still reads as installed.
  auto u = uninstall("varo-demo-agent");
  ASSERT_TRUE(u.has_value()) << u.error().to_string();
  EXPECT_TRUE(u->agent().installed());
  EXPECT_EQ(capture->count("option probe: agent option cache seeded"), 0u);
}

TEST_F(RegistryService, UninstallRemovesTheFolderAndTheCachedRows) {
  set_index({npm_agent("a", "@acme/a@1.0.0"), npm_agent("never", "@acme/never@1.0.0")});
  auto capture = logging::capture_for_tests("info");
  ASSERT_TRUE(install("a").has_value());
  // A probe still running could write its cache row after the uninstall had removed it.
  wait_for_probe(*capture);
  for (const char* id : {"a", "never"}) {
    SCOPED_TRACE(id);
    const std::string agent = id;
    // Fills three tables for the agent, so there is something to remove even for the one that was
    // not installed. `TRY` leaves the function at the first statement that fails, and the
    // assertion then reports it.
    ASSERT_TRUE(run(db_->run([agent](db::SyncDb& s) -> db::DbResult<void> {
                  TRY(s.upsert_agent_option_cache(agent, "[]", "1", std::nullopt));
                  TRY(s.upsert_workspace_command_cache(agent, "/w", "[]"));
                  return s.set_agent_user_default(agent, "model", "fast");
                })).has_value());
    // For `never` nothing is on disk; uninstalling it still succeeds and still clears its rows.
    auto r = uninstall(id);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(r->agent().installed());
    EXPECT_FALSE(fs::exists(home_ / "agents" / id));
    EXPECT_FALSE(manager_->is_connected(id));
    // All three reads happen in one job on the store. Each gives a result of its own, so the
    // checks below first reach into that result and then ask whether a row is in it.
    auto rows = run(db_->run([agent](db::SyncDb& s) {
      return std::tuple{s.get_agent_option_cache(agent), s.get_workspace_command_cache(agent, "/w"),
                        s.get_agent_user_defaults(agent)};
    }));
    EXPECT_FALSE(std::get<0>(rows)->has_value());
    EXPECT_FALSE(std::get<1>(rows)->has_value());
    EXPECT_TRUE(std::get<2>(rows)->empty());
  }
  EXPECT_EQ(capture->count("agent uninstalled successfully"), 2u);
}

TEST_F(RegistryService, AFailedCacheCleanUpOnlyWarns) {
  set_index({npm_agent("a", "@acme/a@1.0.0")});
  // With this table gone the clean-up fails after the uninstall's main work. The caller still gets
  // a success, and the failure shows only as a warning.
  sql("DROP TABLE agent_option_cache");
  auto capture = logging::capture_for_tests("warn");
  auto r = uninstall("a");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(capture->count("failed to delete agent option data"), 1u);
  EXPECT_TRUE(capture->events().front().field("error").starts_with("database error: "));
}

TEST_F(RegistryService, AnInstallRunsToItsEndWhenTheCallerGoesAway) {
  set_index({npm_agent("a", "@acme/a@1.0.0")});
  // npm logs its start and then waits for as long as this file exists, which keeps the install in
  // the middle of its work until the test lets go.
  std::ofstream(calls_ / "hold") << "";
  auto capture = logging::capture_for_tests("info");
  pb::InstallRequest request;
  request.set_agent_id("a");
  auto call = rt::spawn(runtime_.executor(), server_->install(request));
  // Waits until npm has started; aborting sooner could end the call before there was an install to
  // outlive it.
  ASSERT_TRUE(test_support::eventually([this] { return !npm_log().empty(); }));
  call.abort();
  auto joined = run(call.join());
  // The call itself ends as aborted although npm is still waiting on the hold file.
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind(), rt::JoinError::Aborted);

  fs::remove(calls_ / "hold");
  ASSERT_TRUE(test_support::eventually([this] {
    return ::registry::install::resolve_installed(npm_agent("a", "@acme/a@1.0.0")).has_value();
  }));
  // The `end` line shows that npm was not killed along with the call.
  EXPECT_EQ(npm_log(), (std::vector<std::string>{"start @acme/a@1.0.0", "end @acme/a@1.0.0"}));
  // The steps after the task belong to the call that went away.
  EXPECT_EQ(capture->count("agent installed successfully"), 0u);
  // The lock must come free once the install is over, or later installs and starts of this agent
  // would wait forever.
  ASSERT_TRUE(test_support::eventually([this] { return !manager_->agent_lock("a")->is_locked(); }));
}

TEST_F(RegistryService, InstallsAndUninstallsOfOneAgentTakeTurns) {
  set_index({npm_agent("a", "@acme/a@1.0.0")});
  // Keeps the first install inside npm, so the second one arrives while the first is at work.
  std::ofstream(calls_ / "hold") << "";
  auto capture = logging::capture_for_tests("info");
  pb::InstallRequest request;
  request.set_agent_id("a");
  auto first = rt::spawn(runtime_.executor(), server_->install(request));
  ASSERT_TRUE(test_support::eventually([this] { return !npm_log().empty(); }));
  // The install holds the lock agent starts take.
  EXPECT_TRUE(manager_->agent_lock("a")->is_locked());

  // The first install has already taken its entry and goes on with 1.0.0; the second finds 2.0.0.
  // The two specs tell their npm runs apart in the log.
  set_index({npm_agent("a", "@acme/a@2.0.0")});
  auto second = rt::spawn(runtime_.executor(), server_->install(request));
  pb::UninstallRequest removal;
  removal.set_agent_id("a");
  // Both calls log this line before they run npm, so two of them mean that the second call is
  // under way as well.
  ASSERT_TRUE(test_support::eventually([&] {
    std::size_t calls = 0;
    for (const auto& e : capture->events())
      calls += e.message == "installing agent" && e.target == "server::registry";
    return calls == 2;
  }));
  // Only the first `start` line is there: the second install has not reached npm.
  EXPECT_EQ(npm_log().size(), 1u);

  fs::remove(calls_ / "hold");
  auto one = run(first.join());
  ASSERT_TRUE(one.has_value() && one->has_value());
  auto two = run(second.join());
  ASSERT_TRUE(two.has_value() && two->has_value())
      << (two && !*two ? (*two).error().to_string() : "");
  // Each start is followed by its own end. Had the two runs overlapped, a second start would stand
  // between them.
  EXPECT_EQ(npm_log(), (std::vector<std::string>{"start @acme/a@1.0.0", "end @acme/a@1.0.0",
                                                 "start @acme/a@2.0.0", "end @acme/a@2.0.0"}));
  wait_for_probe(*capture, 2);
  EXPECT_TRUE(run(server_->uninstall(removal)).has_value());
}

TEST_F(RegistryService, ListChecksDisksOffTheIndexLockAndOffTheWorkers) {
  // A manifest that is a FIFO holds List's disk check until the test writes it.
  const auto folder = home_ / "agents" / "slow" / "acme-slow-1.0.0";
  fs::create_directories(folder / "node_modules" / ".bin");
  std::ofstream(folder / "node_modules" / ".bin" / "slow") << "#!/bin/sh\n";
  ASSERT_EQ(::mkfifo((folder / "install.json").c_str(), 0600), 0);

  // With one worker, a disk check that blocked it would hold up everything else on this runtime,
  // so the calls below would not finish.
  rt::Runtime single(rt::RuntimeOptions{.workers = 1});
  auto shared = make_shared_index({"1", {npm_agent("slow", "@acme/slow@1.0.0")}});
  RegistryServer server(shared, manager_, *db_);
  // Opening the FIFO for writing returns once List's disk check opened it for reading; holding
  // it open keeps that check waiting for the content.
  std::atomic<int> writer{-1};
  std::thread opener([&] { writer = ::open((folder / "install.json").c_str(), O_WRONLY); });
  auto listing = rt::spawn(single.executor(), server.list({}));
  const bool reached = test_support::eventually([&] { return writer.load() >= 0; });
  if (!reached) {
    // Release the opener so the test can end.
    const int reader = ::open((folder / "install.json").c_str(), O_RDONLY | O_NONBLOCK);
    // The line above opens the reading end without blocking, which lets the opener's own open
    // return, so this join ends. A thread still joinable when it is destroyed would end the whole
    // program.
    opener.join();
    ::close(reader);
    FAIL() << "List never read the manifest";
  }
  opener.join();
  // The only worker is free, and the index can be replaced meanwhile.
  single.block_on(shared->replace({"2", {}}));
  // The replaced index is empty, so not found proves that the new one is in force, while the
  // listing is still waiting on the FIFO.
  auto found = single.block_on(server.find_agent("slow"));
  EXPECT_EQ(answer_of(found).code, 5);
  EXPECT_FALSE(listing.is_finished());

  const std::string manifest =
      R"({"package": "@acme/slow@1.0.0", "bin": "node_modules/.bin/slow"})";
  // The reader sees the end of the manifest only once the writing end is closed, so the close that
  // follows is what lets the listing finish.
  ASSERT_EQ(::write(writer, manifest.data(), manifest.size()),
            static_cast<ssize_t>(manifest.size()));
  ::close(writer);
  auto r = single.block_on(listing.join());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->registry_version(), "1"); // the index as it was when List read it
  ASSERT_EQ((*r)->agents_size(), 1);
  // The manifest written above names the package of the entry and a bin that exists, so the agent
  // counts as installed.
  EXPECT_TRUE((*r)->agents(0).installed());
}

} // namespace
} // namespace server::registry_service::test
