/*
 * Starts the composition root, server::Server, in a temporary home folder and checks what prepare
 * leaves behind. The fixture points VARO_HOME at a folder that does not exist yet, and each test
 * then calls its prepare helper to run the real startup. The tests cover the files and their
 * modes, the state the services share, the repair of terminal sessions left open, and the errors
 * returned when startup fails.
 */
#include "server/server.h"

#include "log/log.h"
#include "server/security/test/fixtures.h"
#include "test_support/file_mode.h"
#include "util/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace pb = varo::pairing::v1;
using server::Server;
using server::ServerError;
using server::db::SyncDb;

class ServerRoot : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("VARO_HOME", home_.c_str(), 1); }

  // Can be called more than once per test; each call starts from whatever home_ holds at that
  // moment.
  std::expected<Server, ServerError> prepare() {
    return runtime_.block_on(Server::prepare(
        {.security = {.connect_host = "10.0.0.5", .port = 50051, .clock = clock_.fn()}}));
  }

  server::security::test::TempDir dir_;
  // Initialized from dir_, so it has to stay declared after it. Only the path is made here, not
  // the folder.
  std::filesystem::path home_ = dir_.path() / "home";
  server::security::test::ManualClock clock_{1'700'000'000};
  rt::Runtime runtime_{{.workers = 1}};
};

TEST_F(ServerRoot, PreparesStoreAndSecurityInTheDataFolder) {
  // Started before prepare, or the startup messages would be missed.
  auto capture = logging::capture_for_tests("info");
  auto root = prepare();
  ASSERT_TRUE(root) << root.error().to_string();

  EXPECT_TRUE(capture->contains("initializing database"));
  // 0600 lets the owner read and write and nobody else.
  EXPECT_EQ(test_support::file_mode(home_ / "varo.db"), 0600U);
  EXPECT_EQ(test_support::file_mode(home_ / "tls" / "server.key"), 0600U);
  EXPECT_EQ(test_support::file_mode(home_ / "pairing.json"), 0600U);
  EXPECT_EQ(root->security().identity().cert_pem,
            util::read_file(home_ / "tls" / "server.crt").value_or("?"));
  // Ends at the "&" because the parameters after the port are not compared here.
  EXPECT_TRUE(root->security().pair_url().starts_with("varo://pair?host=10.0.0.5&port=50051&"));

  auto presets = [](SyncDb& s) { return s.list_terminal_presets(); };
  auto listed = runtime_.block_on(root->db().run(presets));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->size(), 3U);
}

TEST_F(ServerRoot, ServicesShareOnePairingStateAndTracker) {
  auto root = prepare();
  ASSERT_TRUE(root) << root.error().to_string();
  pb::PairRequest request;
  request.set_pairing_token(server::security::test::stored_pairing(home_)->token);
  request.set_device_name("phone");
  auto paired = runtime_.block_on(root->pairing().pair(request));
  ASSERT_TRUE(paired) << paired.error().to_string();

  const server::security::Metadata md{"Bearer " + paired->device_token()};
  EXPECT_TRUE(root->auth().call(md));
  // Has to stay alive through the checks below: the online count and the online flag depend on
  // this open guard.
  auto guard = root->presence().enter(md);
  ASSERT_TRUE(guard);
  EXPECT_EQ(root->tracker()->online_count(), 1U);
  const auto list = root->devices().list_devices(md);
  ASSERT_EQ(list.devices_size(), 1);
  EXPECT_EQ(list.devices(0).device_name(), "phone");
  EXPECT_TRUE(list.devices(0).current());
  EXPECT_TRUE(list.devices(0).online());
}

TEST_F(ServerRoot, TerminalSessionsLeftRunningAreMarkedEndedByRestart) {
  {
    // The inner scope drops this direct handle before prepare opens the same file. The row it
    // leaves has no end recorded, so startup takes the session for one that was still running.
    auto db = SyncDb::open(home_ / "varo.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->create_terminal_session("t1", "shell", "/w", "/w", "sh", std::nullopt));
  }
  auto capture = logging::capture_for_tests("info");
  auto root = prepare();
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_TRUE(capture->contains("marked orphaned terminal sessions as ended by restart"));
  auto read = [](SyncDb& s) { return s.get_terminal_session("t1"); };
  auto row = runtime_.block_on(root->db().run(read));
  // Two layers: the query succeeded, and it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->exit_reason, "restart");
}

TEST_F(ServerRoot, FailuresComeBackAsServerErrors) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
    ServerError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"database path is a folder",
       [](const auto& home) { std::filesystem::create_directories(home / "varo.db"); },
       ServerError::Kind::Database, "database error: unable to open database file"},
      {"pairing file without expiry",
       [](const auto& home) {
         // Needed because the loop has just removed home, and ofstream does not create folders.
         std::filesystem::create_directories(home);
         std::ofstream(home / "pairing.json") << R"({"token": "t"})";
       },
       ServerError::Kind::Security,
       "security setup failed: failed to serialize pairing state: missing field \"expires_at\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the damage of the previous case, so each error comes from its own spoil step.
    std::filesystem::remove_all(home_);
    c.spoil(home_);
    auto root = prepare();
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().kind(), c.kind);
    EXPECT_EQ(root.error().to_string(), c.text);
  }
}

} // namespace
