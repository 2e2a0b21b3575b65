#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "server/error/error.h"
#include "server/security/fingerprint.h"
#include "server/security/security_state.h"
#include "util/files.h"
#include "util/time.h"

namespace {

TEST(SecurityState, PreparesIdentityAndPairingInTheDataFolder) {
  server::security::test::TempDir dir;
  const auto home = dir.path() / "home";
  auto state = server::security::SecurityState::prepare(
      home, {.connect_host = "10.0.0.5",
             .port = 50051,
             .relay = server::relay_client::RelayPairInfo{"wss://r", "h1"}});
  ASSERT_TRUE(state) << state.error().to_string();

  const auto cert = util::read_file(home / "tls" / "server.crt");
  ASSERT_TRUE(cert);
  EXPECT_EQ(server::security::certificate_fingerprint(*cert).value_or(""), state->fingerprint());
  const auto config = state->tls_config();
  EXPECT_EQ(config.cert_pem, *cert);
  EXPECT_EQ(config.key_pem, util::read_file(home / "tls" / "server.key").value_or("?"));
  EXPECT_EQ(server::security::test::file_mode(home / "pairing.json"), 0600U);
  EXPECT_FALSE(std::filesystem::exists(home / "device_tokens.json"));

  const auto url = state->pair_url();
  EXPECT_TRUE(
      url.starts_with("varo://pair?host=10.0.0.5&port=50051&authority=varo.local&fingerprint=" +
                      state->fingerprint() + "&token="))
      << url;
  EXPECT_TRUE(url.ends_with("&relay=wss%3A%2F%2Fr&host_id=h1")) << url;
  EXPECT_EQ(state->pair_expires_at(), state->pairing()->pair_expires_at());

  // A second start in the same folder keeps the fingerprint and the pairing token.
  auto again =
      server::security::SecurityState::prepare(home, {.connect_host = "10.0.0.5", .port = 50051});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint(), state->fingerprint());
  EXPECT_EQ(util::unix_seconds(again->pair_expires_at()),
            util::unix_seconds(state->pair_expires_at()));
}

TEST(SecurityState, FailuresCarryTheSecurityErrorText) {
  server::security::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "tls");
  std::ofstream(dir.path() / "pairing.json") << R"({"token": "t"})";
  auto state =
      server::security::SecurityState::prepare(dir.path(), {.connect_host = "h", .port = 1});
  ASSERT_FALSE(state);
  EXPECT_EQ(
      server::ServerError::security(state.error()).to_string(),
      "security setup failed: failed to serialize pairing state: missing field \"expires_at\"");
}

} // namespace
