/*
 * Checks the helpers that prepare the relay settings: cleaning a base URL, splitting a WebSocket
 * URL, judging connection ids and spreading a delay. The first three tests each walk a table of
 * inputs and expected results, and none of the tests opens a socket.
 */
#include "server/relay_client/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace server::relay_client {
namespace {

using namespace std::chrono_literals;

TEST(RelayBaseUrl, TrimsBlanksAndTrailingSlashes) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> base;
  };
  // Blanks and slashes both come off, so " // " ends as nothing and counts as unset, while a blank
  // inside the URL stays.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \t ", std::nullopt},
      {"/", std::nullopt},
      {" // ", std::nullopt},
      {"  wss://relay.example//  ", "wss://relay.example"},
      {"ws://127.0.0.1:9/base/", "ws://127.0.0.1:9/base"},
      {"\nwss://r.example/a b\t", "wss://r.example/a b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base_url_from(c.value), c.base) << c.value.value_or("<unset>");
}

TEST(RelayWsUrl, AcceptsWebSocketUrlsOnly) {
  struct Case {
    std::string url;
    std::optional<WsUrl> parsed;
  };
  // A missing port becomes 80 or 443 by scheme, a missing path becomes "/" even before a query,
  // and fragments and IPv6 brackets are dropped.
  const Case cases[] = {
      {"ws://127.0.0.1:8080/v1/host", WsUrl{false, "127.0.0.1", "8080", "/v1/host"}},
      {"wss://relay.example/v1/host", WsUrl{true, "relay.example", "443", "/v1/host"}},
      {"WSS://relay.example", WsUrl{true, "relay.example", "443", "/"}},
      {"ws://relay.example?x=1", WsUrl{false, "relay.example", "80", "/?x=1"}},
      {"ws://[::1]:9000/p#frag", WsUrl{false, "::1", "9000", "/p"}},
      {"http://relay.example", std::nullopt},
      {"https://relay.example", std::nullopt},
      {"relay.example:443", std::nullopt},
      {"ws:/relay.example", std::nullopt},
      {"ws://", std::nullopt},
      {"ws://:80/x", std::nullopt},
      {"ws://h:0", std::nullopt},
      {"ws://h:65536", std::nullopt},
      {"ws://h:8x", std::nullopt},
      {"ws://user:pw@h", std::nullopt},
      {"ws://[::1/x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_ws_url(c.url);
    if (c.parsed) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.parsed) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().kind(), RelayError::Kind::Config) << c.url;
    }
  }
}

TEST(RelayConnId, OnlyShortUrlSafeIdsPass) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The length limit is inclusive: 128 passes, 129 does not. The last id states its length, since
  // a plain literal would end at the NUL and become the valid "a".
  const Case cases[] = {
      {"a", true},
      {"Az09_-", true},
      {std::string(128, 'x'), true},
      {"", false},
      {std::string(129, 'x'), false},
      {"../host", false},
      {"a/b", false},
      {"a?b", false},
      {"a%2fb", false},
      {"a b", false},
      {"a.b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(valid_conn_id(c.id), c.valid) << c.id;
}

TEST(RelayBackoff, JitterStaysWithinAFifthOfTheDelay) {
  // The random word moves the factor from 0.8 to 1.2: 0 gives 1 s x 0.8 = 800 ms, the largest
  // gives 60 s x 1.2 = 72 s, and the middle leaves 10 s unchanged but for rounding.
  EXPECT_EQ(jittered(1s, 0), 800ms);
  EXPECT_EQ(jittered(60s, 0xffffffffU), 72s);
  auto mid = jittered(10s, 0x80000000U);
  EXPECT_GE(mid, 9999ms);
  EXPECT_LE(mid, 10001ms);
  EXPECT_EQ(kSigningLabel.size(), 23U);
}

} // namespace
} // namespace server::relay_client
