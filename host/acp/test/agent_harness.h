// Test harness: a fresh folder per test, scripted fake agents (see fake_agent.cpp) and the demo
// agent as installed agents, a manager with millisecond limits, and readers of what a fake agent
// received.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/manager/connection_manager.h"
#include "registry/installed_agent.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace acp::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class AgentHarness : public ::testing::Test {
public:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel processes apart; the folder is
    // emptied first in case an earlier process had the same id.
    auto base = std::filesystem::temp_directory_path() /
                ("acp-sessions-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    dir_ = base;
  }
  void TearDown() override {
    // With an error code, a failed cleanup does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The one place that derives the record file's name: fake() writes it into the script and
  // received() reads it back, so both must use the same agent id.
  [[nodiscard]] std::filesystem::path record_path(const std::string& agent_id = "fake") const {
    return dir_ / (agent_id + ".jsonl");
  }

  // A fake agent that follows `script` and records what it receives.
  registry::install::InstalledAgent fake(Json script, const std::string& agent_id = "fake") {
    // Replaces any "record" the test put in its script, or received() would look in the wrong
    // file.
    script["record"] = record_path(agent_id).string();
    auto path = dir_ / (agent_id + "-script.json");
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before an agent can be started with it.
    std::ofstream(path) << script.dump();
    return {.agent_id = agent_id, .command = ACP_FAKE_AGENT_PATH, .args = {path.string()}};
  }

  static registry::install::InstalledAgent demo(const std::string& agent_id = "demo") {
    return {.agent_id = agent_id, .command = ACP_DEMO_AGENT_PATH};
  }

  // A restore that gets no answer gives up after 300 ms, and a replay counts as finished after 30
  // ms without an update. A script that delays its updates by more than 30 ms can therefore
  // outlast the drain.
  static manager::ManagerOptions fast_options() {
    manager::ManagerOptions o;
    o.spawn.initialize_timeout = 10s;
    o.spawn.shutdown_timeout = 2s;
    o.spawn.process = {.after_close = 300ms, .after_term = 300ms};
    o.restore = {.restore_timeout = 300ms, .replay_quiet = 30ms};
    return o;
  }

  // `calls` must outlive the resolver. The coroutine reads its captures through the lambda object,
  // so that object must stay alive until the task has finished.
  static manager::Resolver resolver_for(registry::install::InstalledAgent agent,
                                        int* calls = nullptr) {
    return
        [agent,
         calls]() -> rt::Task<std::expected<registry::install::InstalledAgent, error::AcpError>> {
          if (calls)
            ++*calls;
          co_return agent;
        };
  }

  // Every message the fake agent received with this method, in arrival order.
  [[nodiscard]] std::vector<Json> received(const std::string& method,
                                           const std::string& agent_id = "fake") const {
    std::vector<Json> out;
    std::ifstream in(record_path(agent_id));
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions lets a line the agent is still writing be skipped. A missing
      // file simply gives an empty result.
      auto j = Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("method", "") == method)
        out.push_back(j["params"]);
    }
    return out;
  }

  template <class T> T run(rt::Task<T> task) { return runtime_.block_on(std::move(task)); }

  std::filesystem::path dir_;
  rt::Runtime runtime_;
};

// Polls `pred` every millisecond until it holds or `limit` passes.
template <class P> rt::Task<bool> eventually(P pred, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The deadline is checked only after `pred` has failed, so even a zero limit tests it once.
    if (std::chrono::steady_clock::now() > until)
      co_return false;
    co_await rt::sleep(1ms);
  }
  co_return true;
}

inline Json text_chunk(const std::string& kind, const std::string& text) {
  return {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
}

inline protocol::ContentBlock text_block(std::string t) {
  return protocol::TextContent{.text = std::move(t)};
}

} // namespace acp::test
