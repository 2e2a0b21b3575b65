// Interoperability with real peers built on the official ACP TypeScript SDK (installed from npm
// into a cache folder under the build tree on first use).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "acp/connection/agent_connection.h"
#include "rt/runtime.h"
#include "test_support/npm.h"

namespace acp::connection {
namespace {

namespace fs = std::filesystem;
using protocol::Json;

constexpr const char* kSdkPackage = "@agentclientprotocol/sdk@2.12.1";

using test_support::Command;
using test_support::have_tool;
using test_support::run_shell;

// Installs the SDK once and puts our scripts next to its node_modules.
std::optional<std::string> prepare_sdk(fs::path& dir) {
  dir = ACP_INTEROP_CACHE;
  return test_support::npm_install_once(dir, {kSdkPackage},
                                        {"node_modules/@agentclientprotocol/sdk/package.json"},
                                        {fs::path(ACP_INTEROP_SCRIPTS) / "client_drives_demo.mjs",
                                         fs::path(ACP_INTEROP_SCRIPTS) / "sdk_agent.mjs"});
}

#define REQUIRE_SDK(dir)                                                                           \
  if (!have_tool("npm") || !have_tool("node"))                                                     \
    GTEST_SKIP() << test_support::peer_missing(                                                    \
        "npm and node are needed for the interoperability tests");                                 \
  if (auto problem = prepare_sdk(dir))                                                             \
  FAIL() << *problem

TEST(AcpInterop, SdkClientDrivesTheDemoAgent) {
  fs::path dir;
  REQUIRE_SDK(dir);
  auto r = run_shell("node '" + (dir / "client_drives_demo.mjs").string() +
                     "' '" ACP_DEMO_AGENT_PATH "'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("OK"), std::string::npos) << r.output;
}

TEST(AcpInterop, OurClientInitializesAnSdkAgent) {
  fs::path dir;
  REQUIRE_SDK(dir);
  rt::Runtime runtime({.workers = 2});
  auto conn = runtime.block_on(spawn_agent(
      {.agent_id = "sdk", .command = "node", .args = {(dir / "sdk_agent.mjs").string()}},
      {.initialize_timeout = std::chrono::seconds(30)}));
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto& c = **conn;
  ASSERT_EQ(c.auth_methods.size(), 1u);
  EXPECT_EQ(c.auth_methods[0].id, "token");
  EXPECT_FALSE(c.agent_capabilities.load_session);
  EXPECT_TRUE(c.agent_capabilities.session_capabilities.close.has_value());

  auto created = runtime.block_on(c.connection.request_as<protocol::NewSessionResponse>(
      "session/new", protocol::NewSessionRequest{.cwd = "/tmp"}));
  ASSERT_TRUE(created) << created.error().to_string();
  auto stream = c.connection.open_session(created->session_id).value();
  auto done = runtime.block_on(c.connection.request_as<protocol::PromptResponse>(
      "session/prompt",
      protocol::PromptRequest{.session_id = created->session_id,
                              .prompt = {protocol::TextContent{.text = "ping"}}}));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->stop_reason, protocol::StopReason::EndTurn);
  auto update = runtime.block_on(stream.next());
  ASSERT_TRUE(update);
  auto note = protocol::parse<protocol::SessionNotification>(update->params);
  ASSERT_TRUE(note);
  auto* chunk = std::get_if<protocol::AgentMessageChunk>(&note->update);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(std::get<protocol::TextContent>(chunk->chunk.content).text, "echo: ping");
  runtime.block_on(c.shutdown());
  EXPECT_TRUE(c.is_closed());
}

} // namespace
} // namespace acp::connection
