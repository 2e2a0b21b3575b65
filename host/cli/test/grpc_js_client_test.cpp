// The served binary driven by a client we did not write: @grpc/grpc-js from npm, loading the
// repository's .proto files, pinned to the fingerprint of the pairing URL. The script
// (grpc_js_client.mjs) prints one JSON line per step; these cases check each step's facts.
#include "running.h"
#include "test_support/npm.h"
#include "test_support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using JsonValue = nlohmann::json;
using cli::test::dead_proxy_env;
using cli::test::query_value;
using cli::test::Running;

constexpr int kUnauthenticated = 16;
constexpr int kUnavailable = 14;
constexpr int kNotFound = 5;

constexpr const char* kPrompt = "hello from grpc-js";
constexpr const char* kDemoReply =
    "Varo Demo Agent received: \"hello from grpc-js\"\n\n"
    "This is a deterministic ACP response for app review and onboarding. No LLM or external AI "
    "provider was called.";

// The steps the script reported, by name, with everything it printed for failure messages.
class Steps {
public:
  explicit Steps(std::string output) : output_(std::move(output)) {
    std::istringstream lines(output_);
    for (std::string line; std::getline(lines, line);) {
      auto j = JsonValue::parse(line, nullptr, false);
      if (j.is_object() && j.contains("step"))
        steps_[j["step"].get<std::string>()] = j;
    }
  }
  // The facts of a step that succeeded; an empty object and a failure otherwise.
  JsonValue ok(const std::string& name) const {
    auto it = steps_.find(name);
    if (it == steps_.end()) {
      ADD_FAILURE() << "step " << name << " missing; the script printed:\n" << output_;
      return JsonValue::object();
    }
    if (!it->second.value("ok", false)) {
      ADD_FAILURE() << "step " << name << " failed: " << it->second.dump(2);
      return JsonValue::object();
    }
    return it->second;
  }
  const std::string& output() const { return output_; }

private:
  std::string output_;
  std::map<std::string, JsonValue> steps_;
};

class GrpcJsClient : public testing::Test {
protected:
  void SetUp() override {
    if (!test_support::have_tool("npm") || !test_support::have_tool("node"))
      GTEST_SKIP() << test_support::peer_missing("npm and node are needed for the grpc-js client");
    // npm's own retries against an unreachable registry outlast the test's time limit (over two
    // minutes per case); one short retry tells a missing network apart soon enough. Both bounds
    // of the wait before it: npm refuses to run with the upper one below its default lower one.
    // Settings the caller made win.
    ::setenv("npm_config_fetch_retries", "1", 0);
    ::setenv("npm_config_fetch_retry_mintimeout", "2000", 0);
    ::setenv("npm_config_fetch_retry_maxtimeout", "5000", 0);
    npm_dir_ = GRPC_JS_CACHE;
    if (auto problem = test_support::npm_install_once(
            npm_dir_, {"@grpc/grpc-js@1.14.7", "@grpc/proto-loader@0.8.1"},
            {"node_modules/@grpc/grpc-js/package.json",
             "node_modules/@grpc/proto-loader/package.json"},
            {fs::path(GRPC_JS_SCRIPT)}))
      GTEST_SKIP() << test_support::peer_missing("the grpc-js client cannot be installed: " +
                                                 *problem);
  }

  std::map<std::string, std::string> env(bool demo) const {
    std::map<std::string, std::string> e{{"HOME", (root_ / "home").string()},
                                         {"VARO_HOME", data_.string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"SHELL", "/bin/sh"},
                                         {"NO_COLOR", "1"}};
    e.merge(dead_proxy_env());
    if (demo)
      e["VARO_DEMO"] = "1";
    return e;
  }

  // Starts a server and reads its ready line.
  std::unique_ptr<Running> start(bool demo, const char* name) {
    auto server = std::make_unique<Running>(
        std::vector<std::string>{"serve", "--host", "127.0.0.1", "--port", "0", "--ready-json"},
        env(demo), root_ / (std::string(name) + ".err"));
    auto line = server->read_line();
    EXPECT_TRUE(line) << server->err();
    ready_ = line ? JsonValue::parse(*line, nullptr, false) : JsonValue();
    EXPECT_TRUE(ready_.is_object()) << (line ? *line : "") << server->err();
    return server;
  }

  static void stop(Running& server) {
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(60s), 0) << server.err();
  }

  std::string pairing_url() const { return ready_.value("pairing_url", ""); }

  Steps run_script(const std::string& scenario, JsonValue extra = JsonValue::object()) {
    extra["proto_dir"] = VARO_PROTO_DIR;
    extra["scenario"] = scenario;
    extra["port"] = ready_.value("port", 0);
    extra["pairing_url"] = pairing_url();
    const auto config = root_ / (scenario + ".json");
    std::ofstream(config) << extra.dump();
    auto r = test_support::run_shell("node '" + (npm_dir_ / "grpc_js_client.mjs").string() + "' '" +
                                     config.string() + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    return Steps(std::move(r.output));
  }

  static void expect_refusals(const Steps& steps, const std::map<std::string, int>& codes) {
    for (const auto& [name, code] : codes) {
      const auto facts = steps.ok(name);
      EXPECT_EQ(facts.value("code", -1), code) << name << ": " << facts.dump();
    }
  }

  // The pinned client refused the server before sending its token.
  static void expect_wrong_pin_refused(const Steps& steps) {
    const auto facts = steps.ok("refuse_wrong_pin");
    EXPECT_TRUE(facts.value("precheck_refused", false)) << facts.dump();
    EXPECT_EQ(facts.value("code", -1), kUnavailable) << facts.dump();
    EXPECT_TRUE(facts.value("probe_listed", false)) << facts.dump();
    EXPECT_FALSE(facts.value("probe_token_seen", true)) << "the token reached the server";
  }

  static void expect_terminal_path(const Steps& steps, const std::string& terminal_id) {
    EXPECT_EQ(steps.ok("create_terminal").value("kind", ""), "SESSION_KIND_TERMINAL");
    const auto attached = steps.ok("attach_terminal");
    EXPECT_TRUE(attached.value("echoed", false));
    EXPECT_TRUE(attached.value("ran", false));
    const auto killed = steps.ok("kill_terminal");
    EXPECT_TRUE(killed.value("exited", false));
    EXPECT_TRUE(killed.value("listed_with_exit", false));
    EXPECT_FALSE(steps.ok("delete_terminal_session").value("still_listed", true));
    EXPECT_TRUE(terminal_id.starts_with("term-")) << terminal_id;
  }

  // Every kind of session-list event was seen for `id`.
  static void expect_list_events(const Steps& steps, const std::string& id) {
    const auto events = steps.ok("session_list_events").value("events", JsonValue::array());
    for (const char* kind : {"session_created", "session_updated", "session_removed"}) {
      bool seen = false;
      for (const auto& e : events)
        seen = seen || (e.value("kind", "") == kind && e.value("id", "") == id);
      EXPECT_TRUE(seen) << kind << " of " << id << " missing from " << events.dump();
    }
  }

  static bool contains(const JsonValue& list, const std::string& value) {
    for (const auto& v : list)
      if (v == value)
        return true;
    return false;
  }

  test_support::TempDir tmp_{"varo-grpc-js"};
  fs::path root_ = fs::canonical(tmp_.path());
  fs::path data_ = root_ / "data";
  fs::path npm_dir_;
  JsonValue ready_;
};

TEST_F(GrpcJsClient, DemoModeWholePathAndRefusals) {
  auto server = start(true, "demo");
  ASSERT_TRUE(ready_.value("demo", false));
  const auto steps = run_script("demo");

  EXPECT_EQ(steps.ok("pin").value("fingerprint", ""), query_value(pairing_url(), "fingerprint"));
  expect_refusals(
      steps, {{"refuse_no_token", kUnauthenticated}, {"refuse_forged_token", kUnauthenticated}});
  EXPECT_EQ(steps.ok("pair").value("device_token", "").size(), 64u);
  EXPECT_EQ(steps.ok("list_sessions").value("count", -1), 0);
  EXPECT_TRUE(
      contains(steps.ok("registry").value("agents", JsonValue::array()), "varo-demo-agent"));

  const auto created = steps.ok("create_session");
  const std::string id = created.value("id", "");
  EXPECT_EQ(created.value("agent_id", ""), "varo-demo-agent");
  EXPECT_EQ(created.value("kind", ""), "SESSION_KIND_ACP");

  const auto turn = steps.ok("send_prompt");
  EXPECT_EQ(turn.value("reply", ""), kDemoReply);
  EXPECT_EQ(turn.value("last", ""), "prompt_done");
  EXPECT_EQ(turn.value("stop_reason", ""), "STOP_REASON_END_TURN");

  const auto messages = steps.ok("open_session").value("messages", JsonValue::array());
  const JsonValue expected =
      JsonValue::array({{{"role", "MESSAGE_ROLE_USER"}, {"text", kPrompt}},
                        {{"role", "MESSAGE_ROLE_AGENT"}, {"text", kDemoReply}}});
  EXPECT_EQ(messages, expected);

  const std::string terminal_id = steps.ok("create_terminal").value("id", "");
  expect_terminal_path(steps, terminal_id);
  EXPECT_FALSE(steps.ok("delete_session").value("still_listed", true));
  expect_list_events(steps, id);
  expect_list_events(steps, terminal_id);

  expect_wrong_pin_refused(steps);
  steps.ok("end");
  stop(*server);
}

// Normal mode offers no demo agent; the terminal path needs none. After a restart with the
// earlier pairing token expired on disk, that token is refused while the device token of the
// earlier run still works.
TEST_F(GrpcJsClient, NormalModeAndAnExpiredPairingToken) {
  auto first = start(false, "normal");
  ASSERT_FALSE(ready_.value("demo", true));
  const auto first_url = pairing_url();
  const auto steps = run_script("normal");

  EXPECT_EQ(steps.ok("pin").value("fingerprint", ""), query_value(first_url, "fingerprint"));
  expect_refusals(steps, {{"refuse_no_token", kUnauthenticated},
                          {"refuse_forged_token", kUnauthenticated},
                          {"refuse_demo_agent", kNotFound}});
  const std::string device_token = steps.ok("pair").value("device_token", "");
  EXPECT_EQ(device_token.size(), 64u);
  EXPECT_EQ(steps.ok("list_sessions").value("count", -1), 0);
  EXPECT_FALSE(
      contains(steps.ok("registry").value("agents", JsonValue::array()), "varo-demo-agent"));
  const std::string terminal_id = steps.ok("create_terminal").value("id", "");
  expect_terminal_path(steps, terminal_id);
  expect_list_events(steps, terminal_id);
  expect_wrong_pin_refused(steps);
  steps.ok("end");
  stop(*first);

  // The token's expiry as stored, moved into the past: the way it is found after its lifetime.
  const auto pairing_file = data_ / "pairing.json";
  auto stored = JsonValue::parse(util::read_file(pairing_file).value_or(""), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  ASSERT_EQ(stored.value("token", ""), query_value(first_url, "token"));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  stored["expires_at"] = now - 60;
  std::ofstream(pairing_file) << stored.dump(2);

  auto second = start(false, "restarted");
  EXPECT_NE(query_value(pairing_url(), "token"), query_value(first_url, "token"));
  EXPECT_EQ(query_value(pairing_url(), "fingerprint"), query_value(first_url, "fingerprint"));
  const auto after =
      run_script("restarted", {{"old_pairing_token", query_value(first_url, "token")},
                               {"device_token", device_token}});
  expect_refusals(after, {{"refuse_expired_pairing_token", kUnauthenticated}});
  EXPECT_EQ(after.ok("earlier_device_token").value("count", -1), 0);
  after.ok("pair");
  after.ok("end");
  stop(*second);
}

} // namespace
