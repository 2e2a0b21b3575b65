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

namespace acp::connection {
namespace {

namespace fs = std::filesystem;
using protocol::Json;

constexpr const char* kSdkPackage = "@agentclientprotocol/sdk@2.12.1";

struct Command {
  int status = -1;
  std::string output;
};

Command run(const std::string& command) {
  Command out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p)
    return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
    out.output.append(buf.data(), n);
  out.status = ::pclose(p);
  return out;
}

bool have(const char* tool) {
  return run(std::string("command -v ") + tool + " >/dev/null").status == 0;
}

// Installs the SDK once (test processes run in parallel: the first one installs under a lock)
// and puts our scripts next to its node_modules so that their imports resolve.
std::optional<std::string> prepare_sdk(fs::path& dir) {
  dir = ACP_INTEROP_CACHE;
  fs::create_directories(dir);
  int lock = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
    return "cannot lock the SDK cache";
  std::optional<std::string> problem;
  if (!fs::exists(dir / "node_modules/@agentclientprotocol/sdk/package.json")) {
    auto r = run("npm install --prefix '" + dir.string() + "' --no-audit --no-fund --silent " +
                 kSdkPackage);
    if (r.status != 0)
      problem = "npm install failed: " + r.output;
  }
  if (!problem) {
    for (const char* script : {"client_drives_demo.mjs", "sdk_agent.mjs"})
      fs::copy_file(fs::path(ACP_INTEROP_SCRIPTS) / script, dir / script,
                    fs::copy_options::overwrite_existing);
  }
  ::close(lock);
  return problem;
}

#define REQUIRE_SDK(dir)                                                                           \
  if (!have("npm") || !have("node"))                                                               \
    GTEST_SKIP() << "npm and node are needed for the interoperability tests";                      \
  if (auto problem = prepare_sdk(dir))                                                             \
  FAIL() << *problem

TEST(AcpInterop, SdkClientDrivesTheDemoAgent) {
  fs::path dir;
  REQUIRE_SDK(dir);
  auto r =
      run("node '" + (dir / "client_drives_demo.mjs").string() + "' '" ACP_DEMO_AGENT_PATH "'");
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
