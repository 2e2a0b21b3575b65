// The option-schema probe against real agent processes started through a real install.
#include "server/option_probe/option_probe.h"

#include "registry/install.h"

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "log/log.h"
#include "server/convert/stored.h"
#include "test_support/eventually.h"

namespace server::registry_service::test {
namespace {

using Json = nlohmann::json;

// A test writes what the agent should answer, installs a package that starts it, runs the probe
// and then reads the results. The probe hands nothing back, so they are read from the cache row,
// the log lines and the agent's own record.
class OptionProbe : public RegistryFixture {
protected:
  // Packages start the scriptable fake agent with `script`.
  void fake_agent(Json script) {
    // Tells the agent where to record what it is sent; a test can read that file afterwards to see
    // which calls reached it.
    script["record"] = (calls_ / "agent.jsonl").string();
    std::ofstream(calls_ / "script.json") << script.dump();
    // The agent path is a string literal from the build, joined to its neighbours at compile time.
    // `exec` puts the agent in the shell's place, so the process the manager started is the agent
    // itself. This also overwrites any `agent.sh` written earlier.
    agent_script("exec '" ACP_FAKE_AGENT_PATH "' '" + (calls_ / "script.json").string() + "'\n");
  }

  void probe(const ::registry::Agent& agent) {
    run(option_probe::probe_agent_option_schema(manager_, *db_, agent));
  }
  // The install that comes before a probe.
  void install_then_probe(const ::registry::Agent& agent) {
    // Installs through the library and not through the service, whose install starts a probe of
    // its own and would add log lines.
    auto installed = run(::registry::install::install_agent(agent));
    ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
    probe(agent);
  }

  // Two answers are kept apart: a store that fails marks the test as failed, while a row that does
  // not exist is a plain empty result.
  std::optional<db::AgentOptionCacheRow> cache_row(const std::string& id) {
    auto row = run(db_->run([id](db::SyncDb& s) { return s.get_agent_option_cache(id); }));
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }

  std::vector<std::string> probe_lines(const logging::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      if (e.message.starts_with("option probe: ")) {
        EXPECT_EQ(e.target, "server::session");
        out.push_back(e.message);
      }
    }
    return out;
  }

  // nlohmann reads a braced list of string-first pairs as an object and other lists as arrays.
  // `Json::array` is spelled out so that the single option stays inside an array.
  static Json options() {
    return Json::array(
        {{{"id", "model"},
          {"name", "Model"},
          {"type", "select"},
          {"currentValue", "fast"},
          {"options",
           {{{"value", "fast"}, {"name", "Fast"}}, {{"value", "deep"}, {"name", "Deep"}}}}}});
  }
  static Json modes() {
    return {
        {"currentModeId", "ask"},
        {"availableModes", {{{"id", "ask"}, {"name", "Ask"}}, {{"id", "code"}, {"name", "Code"}}}}};
  }
};

TEST_F(OptionProbe, SeedsOptionsModesAndVersionAndDiscardsTheSession) {
  fake_agent({{"initialize",
               {{"result",
                 {{"protocolVersion", 1},
                  {"agentCapabilities", {{"sessionCapabilities", {{"close", Json::object()}}}}}}}}},
              {"session/new",
               {{"result",
                 {{"sessionId", "probe-1"}, {"modes", modes()}, {"configOptions", options()}}}}}});
  auto agent = npm_agent("fake", "@acme/fake@1.0.0");
  // Set apart from the 1.0.0 in the package spec, so the check on the cached row shows that the
  // version comes from the index entry.
  agent.version = "3.2.1";
  auto capture = logging::capture_for_tests("debug");
  install_then_probe(agent);

  auto row = cache_row("fake");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->agent_version, "3.2.1");
  const auto stored = convert::stored_session_config_options(row->config_options_json);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "model");
  auto stored_modes = convert::read_stored_modes(row->modes_json);
  ASSERT_TRUE(stored_modes.has_value());
  EXPECT_EQ(stored_modes->current_mode_id, "ask");
  // The list is compared whole, so a warning or a failed discard next to the success would fail
  // the test.
  EXPECT_EQ(probe_lines(*capture),
            std::vector<std::string>{"option probe: agent option cache seeded"});

  // The session lived in the temporary folder, was closed again, and no session row exists.
  const std::string log = slurp(calls_ / "agent.jsonl");
  EXPECT_NE(log.find(fs::temp_directory_path().string()), std::string::npos);
  // The script above announces that the agent can close sessions, and its record shows that the
  // probe asked it to.
  EXPECT_NE(log.find("session/close"), std::string::npos);
  auto sessions = run(db_->run([](db::SyncDb& s) { return s.list_sessions(std::nullopt); }));
  ASSERT_TRUE(sessions.has_value());
  EXPECT_TRUE(sessions->empty());
  // The connection stays for later sessions.
  EXPECT_TRUE(manager_->is_connected("fake"));
}

TEST_F(OptionProbe, WithoutModesTheStoredModesStay) {
  // The row from an earlier probe: no options, version 0.9 and some stored modes. The agent below
  // answers with options but no modes, so options and version must change and the modes must stay.
  ASSERT_TRUE(run(db_->run([](db::SyncDb& s) {
                return s.upsert_agent_option_cache("fake", "[]", "0.9", std::string("{\"x\":1}"));
              })).has_value());
  fake_agent({{"session/new", {{"result", {{"sessionId", "p"}, {"configOptions", options()}}}}}});
  install_then_probe(npm_agent("fake", "@acme/fake@1.0.0"));
  auto row = cache_row("fake");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->modes_json, "{\"x\":1}");
  EXPECT_EQ(row->agent_version, "1.0.0");
  EXPECT_EQ(convert::stored_session_config_options(row->config_options_json).size(), 1u);
}

TEST_F(OptionProbe, FailuresAreLoggedAndLeaveTheCacheAlone) {
  struct Case {
    const char* name;
    std::string agent_sh;
    Json script;
    std::vector<std::string> lines;
    bool cached;
  };
  // The cases fail at three successive steps: connecting, creating the session and closing it. The
  // first two end the probe without a cache row. A failed close comes after the answer is in hand,
  // so the row is still written, and its line is logged before the success.
  const Case cases[] = {
      {"agent cannot start",
       "exit 3\n",
       Json::object(),
       {"option probe: failed to connect agent"},
       false},
      {"session/new refused",
       "",
       {{"session/new", {{"error", {{"code", -32603}, {"message", "no"}}}}}},
       {"option probe: failed to create probe session"},
       false},
      {"close fails",
       "",
       {{"initialize",
         {{"result",
           {{"protocolVersion", 1},
            {"agentCapabilities", {{"sessionCapabilities", {{"close", Json::object()}}}}}}}}},
        {"session/close", {{"error", {{"code", -32603}, {"message", "cannot close"}}}}}},
       {"option probe: failed to discard probe session", "option probe: agent option cache seeded"},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id for each case, so no connection, install or cache row of an earlier case can play
    // a part.
    const std::string id = "agent" + std::to_string(++n);
    fake_agent(c.script);
    // Has to come after `fake_agent`, which writes `agent.sh` too. An empty `agent_sh` keeps the
    // scripted agent.
    if (!c.agent_sh.empty())
      agent_script(c.agent_sh);
    auto capture = logging::capture_for_tests("debug");
    install_then_probe(npm_agent(id, "@acme/" + id + "@1.0.0"));
    EXPECT_EQ(probe_lines(*capture), c.lines);
    for (const auto& e : capture->events()) {
      if (e.message == "option probe: failed to discard probe session") {
        EXPECT_EQ(e.level, logging::Level::Debug);
      }
      // The prefix stops after the `c` on purpose: it matches both `connect` and `create` but not
      // `discard`, whose line is at debug level.
      if (e.message.starts_with("option probe: failed to c")) {
        EXPECT_EQ(e.level, logging::Level::Warn);
        EXPECT_EQ(e.field("agent_id"), "\"" + id + "\"");
        EXPECT_FALSE(e.field("error").empty());
      }
    }
    EXPECT_EQ(cache_row(id).has_value(), c.cached);
  }
}

// An agent uninstalled before its probe ran stays uninstalled: the probe never installs.
TEST_F(OptionProbe, AnAgentNoLongerOnDiskIsNotInstalledAgain) {
  fake_agent({{"session/new", {{"result", {{"sessionId", "p"}, {"configOptions", options()}}}}}});
  auto agent = npm_agent("gone", "@acme/gone@1.0.0");
  auto capture = logging::capture_for_tests("debug");
  // No install comes first. The agent is ready to answer, so the failed connection is down to the
  // package not being on disk.
  probe(agent);
  EXPECT_EQ(probe_lines(*capture),
            std::vector<std::string>{"option probe: failed to connect agent"});
  EXPECT_FALSE(::registry::install::resolve_installed(agent).has_value());
  EXPECT_FALSE(manager_->is_connected("gone"));
  EXPECT_FALSE(cache_row("gone").has_value());
}

TEST_F(OptionProbe, TheDemoAgentAnswersThroughAnInstall) {
  agent_script("exec '" ACP_DEMO_AGENT_PATH "'\n");
  set_index({npm_agent("demo-npm", "@acme/demo@1.0.0")});
  auto capture = logging::capture_for_tests("info");
  varo::registry::v1::InstallRequest request;
  request.set_agent_id("demo-npm");
  auto r = run(server_->install(request));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->agent().installed());
  // The install answers without waiting for its probe, which runs on its own afterwards, so the
  // test polls for the probe's last line before it reads the row.
  ASSERT_TRUE(test_support::eventually([&] {
    for (const auto& e : capture->events())
      if (e.message == "option probe: agent option cache seeded")
        return true;
    return false;
  }));
  auto row = cache_row("demo-npm");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->agent_version, "1.0.0");
}

} // namespace
} // namespace server::registry_service::test
