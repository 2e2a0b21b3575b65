// The session engine against real parts: a connection manager with millisecond limits, scripted
// fake agents and the demo agent found through a registry index, and a store on a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "acp/test/agent_harness.h"
#include "server/db/db.h"
#include "server/session/session_server.h"

namespace server::session::test {

using acp::test::Json;
using namespace std::chrono_literals;

class EngineTest : public acp::test::AgentHarness {
public:
  void SetUp() override {
    AgentHarness::SetUp();
    home_ = dir_ / "home";
    ::setenv("VARO_HOME", home_.c_str(), 1);
    auto opened = run(db::Db::open(dir_ / "varo.db"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::make_shared<db::Db>(std::move(*opened));
    manager_ = acp::manager::ConnectionManager::create(fast_options());
    registry_ = std::make_shared<Registry>();
    list_tx_ = session_list_events();
    // Starting a fake agent under the sanitizers on a loaded machine can take seconds; the tests
    // of this limit set their own.
    options_.open_attach_timeout = 10s;
    options_.demo_enabled = [] { return false; };
    options_.resolver = [agents = installed_](registry::Agent agent) {
      auto it = agents->find(agent.id);
      if (it == agents->end())
        return resolver_for({.agent_id = agent.id, .command = "/nonexistent/agent"});
      return resolver_for(it->second);
    };
    options_.remove_terminal = [removed = removed_terminals_](const std::string& id) {
      removed->push_back(id);
    };
  }

  void TearDown() override {
    if (manager_)
      run(manager_->disconnect_all());
    engine_.reset();
    ::unsetenv("VARO_HOME");
    AgentHarness::TearDown();
  }

  // For an agent that answers its resume late on purpose: the usual limit (300 ms) leaves a late
  // answer too little room on a loaded machine, where it then times out and the attach fails.
  // Call before the engine's first use.
  void allow_slow_restores() {
    auto options = fast_options();
    options.restore.restore_timeout = 30s;
    manager_ = acp::manager::ConnectionManager::create(options);
  }

  // The engine, built on first use so a test can change the options first.
  SessionServer& engine() {
    if (!engine_)
      engine_.emplace(manager_, *db_, registry_, nullptr, list_tx_, options_);
    return *engine_;
  }

  // Lists the agent in the registry, served by `agent`.
  void add_agent(const std::string& id, registry::install::InstalledAgent agent) {
    (*installed_)[id] = std::move(agent);
    run([](std::shared_ptr<Registry> r, std::string id) -> rt::Task<void> {
      auto w = co_await r->write();
      w->agents.push_back({.id = id, .name = id, .version = "1.0.0"});
    }(registry_, id));
  }
  void add_fake(Json script, const std::string& id = "fake") { add_agent(id, fake(script, id)); }

  // A stored agent session row.
  db::SessionRow store_session(const std::string& id, const std::string& agent_id = "fake",
                               const std::string& options_json = "[]") {
    auto cwd = dir_.string();
    auto row = run(db_->run(
        [=](db::SyncDb& s) { return s.create_session(id, agent_id, "", cwd, options_json); }));
    EXPECT_TRUE(row) << row.error().to_string();
    return *row;
  }
  std::optional<db::SessionRow> stored(const std::string& id) {
    auto row = run(db_->run([id](db::SyncDb& s) { return s.get_session(id); }));
    EXPECT_TRUE(row);
    return *row;
  }
  void store_message(const std::string& session_id, const std::string& id,
                     const std::string& parts_json) {
    auto m = run(db_->run([=](db::SyncDb& s) {
      return s.insert_message(id, session_id, db::kMessageRoleUser, parts_json);
    }));
    ASSERT_TRUE(m) << m.error().to_string();
  }

  template <class T> T call(rt::Task<T> task) { return run(std::move(task)); }

  std::filesystem::path home_;
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<acp::manager::ConnectionManager> manager_;
  std::shared_ptr<Registry> registry_;
  SessionListSender list_tx_ = session_list_events();
  SessionServerOptions options_;
  std::shared_ptr<std::map<std::string, registry::install::InstalledAgent>> installed_ =
      std::make_shared<std::map<std::string, registry::install::InstalledAgent>>();
  std::shared_ptr<std::vector<std::string>> removed_terminals_ =
      std::make_shared<std::vector<std::string>>();
  std::optional<SessionServer> engine_;
};

// A select option in ACP JSON form.
inline Json select_option(const std::string& id, const std::string& current,
                          std::vector<std::string> values) {
  Json choices = Json::array();
  for (const auto& v : values)
    choices.push_back({{"value", v}, {"name", v}});
  return {{"id", id},
          {"name", id},
          {"type", "select"},
          {"currentValue", current},
          {"options", choices}};
}

// Capabilities of a fake agent's initialize answer.
inline Json initialize_with(Json capabilities, Json auth_methods = Json::array()) {
  return {{"result",
           {{"protocolVersion", 1},
            {"agentCapabilities", std::move(capabilities)},
            {"authMethods", std::move(auth_methods)}}}};
}

} // namespace server::session::test
