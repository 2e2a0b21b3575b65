/*
 * Tests the device service against a pairing state and a presence tracker, with two paired
 * devices: the laptop at index 0 and the phone at index 1. Presence is driven by holding the
 * guards that begin returns, as destroying a guard ends that call. The watch tests read lists from
 * a two-worker runtime under a timeout, so a missing message fails the test instead of hanging it.
 */
#include <thread>

#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "server/devices/device_server.h"
#include "server/presence/presence.h"
#include "server/security/auth.h"
#include "server/security/hex.h"
#include "server/security/pairing_state.h"
#include "server/security/test/fixtures.h"

namespace {

using namespace std::chrono_literals;
using server::security::Metadata;
namespace pb = varo::pairing::v1;

class DevicesServer : public server::security::test::PairedDevicesTest {
protected:
  void SetUp() override {
    PairedDevicesTest::SetUp();
    // Advancing the clock after each pairing gives the laptop t0 and the phone t0 + 10 as pairing
    // times, and leaves the clock at t0 + 20 when a test starts.
    for (const char* name : {"laptop", "phone"}) {
      tokens_.push_back(pair(name));
      clock_.advance(10s);
    }
  }

  Metadata md(std::size_t device) const { return Metadata{"Bearer " + tokens_.at(device)}; }
  std::string hash(std::size_t device) const {
    return server::security::token_hash(tokens_.at(device));
  }

  std::shared_ptr<server::presence::ConnectionTracker> tracker_ =
      server::presence::ConnectionTracker::create();
  std::vector<std::string> tokens_;
};

// Generated protobuf messages have no operator==, so their fields are copied into a struct that
// can be compared.
struct Row {
  std::string name;
  std::uint64_t paired_at;
  std::uint64_t last_seen_at;
  bool current;
  bool online;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows(const pb::ListDevicesResponse& r) {
  std::vector<Row> out;
  for (const auto& d : r.devices()) {
    out.push_back({d.device_name(), d.paired_at(), d.last_seen_at(), d.current(), d.online()});
  }
  return out;
}

TEST_F(DevicesServer, ListShowsCallerCurrentOnlineAndLastSeen) {
  server::devices::DeviceServer devices(state_, tracker_);
  server::security::AuthInterceptor auth(state_);
  const std::uint64_t t0 = 1'700'000'000;

  auto guard = tracker_->begin(hash(1)); // the phone's own call is open
  // Passing authentication is what records a last-seen time: the phone gets t0 + 20, while the
  // laptop has not called and shows 0.
  ASSERT_TRUE(auth.call(md(1)));
  EXPECT_EQ(
      rows(devices.list_devices(md(1))),
      (std::vector<Row>{{"laptop", t0, 0, false, false}, {"phone", t0 + 10, t0 + 20, true, true}}));
  // Another caller sees the phone as not current; a caller without a token sees none current.
  EXPECT_EQ(rows(devices.list_devices(md(0)))[1].current, false);
  EXPECT_EQ(rows(devices.list_devices(md(0)))[0].current, true);
  for (const auto& r : rows(devices.list_devices(Metadata{}))) {
    EXPECT_FALSE(r.current);
  }
}

TEST_F(DevicesServer, WatchSendsTheWholeListOnEveryPresenceChange) {
  rt::Runtime runtime({.workers = 2});
  server::devices::DeviceServer devices(state_, tracker_);
  auto watcher = tracker_->begin(hash(0)); // the watching stream itself is an open call
  auto rx = devices.watch_devices(md(0), runtime.executor());

  auto next = [&]() -> std::vector<Row> {
    // rx is a parameter rather than a capture, because a coroutine lambda's captures live in the
    // closure object and not in the coroutine frame.
    auto r = runtime.block_on([](rt::Receiver<pb::ListDevicesResponse>& rx)
                                  -> rt::Task<std::optional<pb::ListDevicesResponse>> {
      auto got = co_await rt::timeout(10s, rx.recv());
      // A timeout and a closed channel both come out as nullopt here, and the caller reports
      // either as a failure.
      co_return got ? *got : std::nullopt;
    }(rx));
    EXPECT_TRUE(r);
    return r ? rows(*r) : std::vector<Row>{};
  };
  auto online = [](const std::vector<Row>& list) {
    std::vector<bool> out;
    for (const auto& r : list)
      out.push_back(r.online);
    return out;
  };

  // The first list comes without any presence change. Receiving it before the phone connects keeps
  // that change from being merged into it.
  const auto first = next();
  ASSERT_EQ(first.size(), 2U);
  EXPECT_TRUE(first[0].current);
  EXPECT_EQ(online(first), (std::vector<bool>{true, false}));
  {
    // The phone's two calls overlap and both end with this block; only the last one to go takes it
    // offline, so a single list follows.
    auto phone = tracker_->begin(hash(1));
    EXPECT_EQ(online(next()), (std::vector<bool>{true, true}));
    auto phone_again = tracker_->begin(hash(1)); // already online: no message
  }
  EXPECT_EQ(online(next()), (std::vector<bool>{true, false}));
  // Nothing else is waiting.
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(DevicesServer, WatchTaskEndsWhenTheClientIsGone) {
  rt::Runtime runtime({.workers = 2});
  server::devices::DeviceServer devices(state_, tracker_);
  // Taken after devices is built, so that its own reference is included and any rise comes from
  // the watch task.
  const auto baseline = state_.use_count();
  {
    // Declared before rx and so destroyed after it: the presence change then wakes the task when
    // the receiver is already gone.
    auto stream = tracker_->begin(hash(0));
    auto rx = devices.watch_devices(md(0), runtime.executor());
    auto first = runtime.block_on([](rt::Receiver<pb::ListDevicesResponse>& rx) -> rt::Task<bool> {
      co_return (co_await rt::timeout(10s, rx.recv())).has_value();
    }(rx));
    ASSERT_TRUE(first);
    EXPECT_GT(state_.use_count(), baseline); // the task holds the pairing state
  } // the receiver goes, then the stream's call ends, which moves the counter
  // The task notices at its next send and ends, letting go of what it held.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The task ends on a worker thread at a moment the test cannot see, so the count is polled.
  while (state_.use_count() > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(state_.use_count(), baseline);
}

} // namespace
