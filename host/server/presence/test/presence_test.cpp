/*
 * Follows the change counter and the online state as guards are created, moved and destroyed. Most
 * of the checks rely on scopes: a closing brace ends calls, and the counter is read before and
 * after it. The last test does the same from several threads at once and expects an empty map.
 */
#include <thread>

#include <gtest/gtest.h>

#include "server/presence/presence.h"
#include "server/security/hex.h"

namespace {

using server::presence::ConnectionTracker;
using server::presence::PresenceLayer;
using server::security::Metadata;

TEST(PresenceTracker, CounterMovesOnlyWhenADeviceGoesOnlineOrOffline) {
  auto tracker = ConnectionTracker::create();
  EXPECT_EQ(tracker->changes(), 0U);
  {
    auto a1 = tracker->begin("a");
    EXPECT_EQ(tracker->changes(), 1U);
    EXPECT_TRUE(tracker->is_online("a"));
    {
      auto a2 = tracker->begin("a"); // second stream of the same device
      auto b = tracker->begin("b");
      // Only "b" moved the counter, from 1 to 2; the second call of "a" raised its count without a
      // transition.
      EXPECT_EQ(tracker->changes(), 2U);
    }
    EXPECT_EQ(tracker->changes(), 3U); // b went offline; a still has a1
    EXPECT_TRUE(tracker->is_online("a"));
    EXPECT_FALSE(tracker->is_online("b"));
  }
  EXPECT_EQ(tracker->changes(), 4U);
  EXPECT_FALSE(tracker->is_online("a"));
  tracker->end("never-seen"); // no effect
  EXPECT_EQ(tracker->changes(), 4U);
}

TEST(PresenceTracker, GuardsMoveAndReleaseOnce) {
  auto tracker = ConnectionTracker::create();
  std::optional<server::presence::PresenceGuard> held;
  {
    auto g = tracker->begin("a");
    // The moved-from g is destroyed at the brace and must not end the call that held now owns.
    held.emplace(std::move(g));
  }
  EXPECT_TRUE(tracker->is_online("a"));
  auto other = tracker->begin("b");
  *held = std::move(other); // releases "a", takes over "b"
  EXPECT_FALSE(tracker->is_online("a"));
  EXPECT_TRUE(tracker->is_online("b"));
  held.reset();
  EXPECT_FALSE(tracker->is_online("b"));
  // The four changes are "a" online, "b" online, "a" offline through the assignment, and "b"
  // offline through the reset.
  EXPECT_EQ(tracker->changes(), 4U);
}

TEST(PresenceTracker, LayerCountsEveryBearerCallAndNothingElse) {
  auto tracker = ConnectionTracker::create();
  PresenceLayer layer(tracker);
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    bool counted;
  };
  // No token here was ever paired, so the counted cases show that presence does not depend on a
  // token being accepted. The scheme must be spelled "Bearer", while spaces around the value are
  // tolerated.
  const Case cases[] = {
      {"no header", std::nullopt, false},
      {"malformed header", "bearer x", false},
      {"unknown token", "Bearer unknown", true},
      {"any token", " Bearer abc ", true},
  };
  for (const auto& c : cases) {
    const auto before = tracker->changes();
    {
      auto guard = layer.enter(Metadata{c.authorization});
      EXPECT_EQ(guard.has_value(), c.counted) << c.name;
      if (guard) {
        EXPECT_EQ(guard->token_hash(),
                  server::presence::bearer_token_hash(Metadata{c.authorization}));
        EXPECT_TRUE(tracker->is_online(guard->token_hash()));
      }
    }
    // A counted call adds 2, one for coming online and one for going offline when the guard left
    // its scope.
    EXPECT_EQ(tracker->changes(), before + (c.counted ? 2 : 0)) << c.name;
  }
  EXPECT_EQ(server::presence::bearer_token_hash(Metadata{"Bearer abc"}),
            server::security::token_hash("abc"));
}

TEST(PresenceTracker, ConcurrentCallsLeaveNoEntriesBehind) {
  auto tracker = ConnectionTracker::create();
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the checks below
    // run after all calls have ended.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // A few shared devices and a stream of distinct refused tokens.
          auto shared = tracker->begin("device-" + std::to_string(i % 3));
          // Thread and loop number make each name unique, so 8 * 2000 = 16,000 hashes come and go
          // once, while the three shared ones overlap between threads.
          auto distinct = tracker->begin("refused-" + std::to_string(t) + "-" + std::to_string(i));
        }
      });
    }
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(tracker->is_online("device-" + std::to_string(i)));
  }
  EXPECT_EQ(tracker->online_count(), 0U);
  // Every online transition has a matching offline one.
  EXPECT_EQ(tracker->changes() % 2, 0U);
}

} // namespace
