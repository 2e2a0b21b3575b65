/*
 * Checks when a pairing token is replaced and what the replacement leaves in the status file, the
 * log and the pairing state. The fixture points VARO_HOME at a temporary directory, builds a
 * pairing state on a clock the tests set by hand, and writes a first status record. Tests then
 * move the clock and either call the rotation step directly or let the background task run it.
 */
#include "server/startup/rotation.h"

#include "log/log.h"
#include "rt/runtime.h"
#include "server/paths/paths.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class Rotation : public testing::Test {
protected:
  void SetUp() override {
    ::setenv("VARO_HOME", dir_.path().c_str(), 1);
    // The clock reads now_ through this, so the fixture must outlive whatever still asks the
    // pairing state for the time. now_ is atomic because the rotation task may read it from a
    // runtime thread while the test changes it.
    auto state = server::security::PairingState::prepare(
        {.data_dir = dir_.path(),
         .connect_host = "10.0.0.2",
         .port = 50051,
         .fingerprint = "ab",
         .clock = [this] { return Clock::time_point(std::chrono::seconds(now_.load())); }});
    ASSERT_TRUE(state);
    pairing_ = *state;
    status_ = server::startup::ServerStatus{
        .pid = 7,
        .host = "0.0.0.0",
        .connect_host = "10.0.0.2",
        .port = 50051,
        .pairing_url = pairing_->pair_url(),
        .pair_expires_at = server::startup::unix_seconds(pairing_->pair_expires_at()),
        .started_by = "desktop",
        .started_at = 1'000'000,
        .demo = false};
    ASSERT_TRUE(server::startup::write_server_status(status_));
  }

  test_support::TempDir dir_{"varo-rotation"};
  std::atomic<std::int64_t> now_{1'000'000};
  std::shared_ptr<server::security::PairingState> pairing_;
  server::startup::ServerStatus status_;
};

TEST_F(Rotation, RotatesBeforeTheTokenLapsesAndRewritesTheStatus) {
  // Fresh (600 s left): nothing.
  EXPECT_FALSE(server::startup::rotate_pairing_once(*pairing_, status_));
  // 61 s left: still more than one period.
  now_ = 1'000'000 + 539;
  EXPECT_FALSE(server::startup::rotate_pairing_once(*pairing_, status_));
  // 59 s left: the next check would come after expiry, so rotate now.
  now_ = 1'000'000 + 541;
  auto capture = logging::capture_for_tests();
  EXPECT_TRUE(server::startup::rotate_pairing_once(*pairing_, status_));

  // The outer value() requires a successful read, the inner one a record that exists; either
  // throws and fails the test otherwise.
  const auto written = server::startup::read_server_status().value().value();
  EXPECT_NE(written.pairing_url, status_.pairing_url);
  EXPECT_EQ(written.pairing_url, pairing_->pair_url());
  // The new lifetime counts from the moment of rotation, not from the old expiry: 1,000,000 + 541
  // + 600 = 1,001,141.
  EXPECT_EQ(written.pair_expires_at, 1'000'000u + 541u + 600u);
  // With the two rotated fields put back, the record must equal the old one, so no other field may
  // change.
  auto rest = written;
  rest.pairing_url = status_.pairing_url;
  rest.pair_expires_at = status_.pair_expires_at;
  EXPECT_EQ(rest, status_);

  // The URL and its QR code reach the console only.
  bool announced = false;
  std::size_t qr_lines = 0;
  for (const auto& e : capture->events()) {
    if (e.message == "new pairing URL available") {
      announced = true;
      EXPECT_EQ(e.reach, logging::Reach::ConsoleOnly);
    } else if (e.message.starts_with("  ") && e.target == "server") {
      ++qr_lines;
      EXPECT_EQ(e.reach, logging::Reach::ConsoleOnly);
    }
  }
  EXPECT_TRUE(announced);
  EXPECT_GT(qr_lines, 10u);
}

TEST_F(Rotation, WithoutARecordNothingIsWritten) {
  // 700 s is past the 600 s lifetime, so the token does rotate; only the file must stay as it was.
  now_ = 1'000'000 + 700;
  ASSERT_TRUE(server::startup::rotate_pairing_once(*pairing_, std::nullopt));
  EXPECT_EQ(server::startup::read_server_status().value().value(), status_);
}

TEST_F(Rotation, TheTaskChecksAtOnceAndThenPeriodically) {
  rt::Runtime runtime;
  now_ = 1'000'000 + 700; // already expired: the first, immediate check rotates
  server::startup::spawn_pairing_rotation(runtime.executor(), pairing_, status_, 20ms);
  // The new URL in memory and the one on disk come from separate steps, so the wait needs both to
  // agree and to differ from the original.
  ASSERT_TRUE(test_support::eventually([&] {
    return server::startup::read_server_status().value()->pairing_url == pairing_->pair_url() &&
           pairing_->pair_url() != status_.pairing_url;
  }));
  const auto first = pairing_->pair_url();
  // The first rotation set the expiry to 1,000,000 + 700 + 600, so this leaves zero seconds and a
  // later periodic check must rotate again.
  now_ = 1'000'000 + 700 + 600;
  EXPECT_TRUE(test_support::eventually([&] {
    return pairing_->pair_url() != first &&
           server::startup::read_server_status().value()->pairing_url == pairing_->pair_url();
  }));
  runtime.shutdown();
}

} // namespace
