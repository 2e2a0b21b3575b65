// Shared fixtures of the security tests and of the modules built on it: a private temporary
// folder per test, a clock the test moves by hand, and a pairing state kept in that folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/security/pairing_files.h"
#include "server/security/pairing_state.h"
#include "test_support/file_mode.h"
#include "test_support/temp_dir.h"
#include "util/files.h"

namespace server::security::test {

using test_support::file_mode;

class TempDir : public test_support::TempDir {
public:
  TempDir() : test_support::TempDir("varo-security") {}
};

class ManualClock {
public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit ManualClock(std::int64_t unix_seconds)
      : now_(std::make_shared<std::atomic<TimePoint>>(TimePoint{} +
                                                      std::chrono::seconds(unix_seconds))) {}

  void advance(std::chrono::system_clock::duration d) { now_->store(now_->load() + d); }
  void set_unix(std::int64_t s) { now_->store(TimePoint{} + std::chrono::seconds(s)); }
  [[nodiscard]] TimePoint now() const { return now_->load(); }

  // A callable for the code under test; shares this clock's time.
  [[nodiscard]] auto fn() const {
    return [now = now_] { return now->load(); };
  }

private:
  std::shared_ptr<std::atomic<TimePoint>> now_;
};

// 64 lower-case hex digits: the form of every digest and token the server makes.
// A file's text, "" when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  return util::read_file(p).value_or("");
}

inline bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Presence as seen by a pairing state whose devices have no call open.
inline bool nobody_online(std::string_view) {
  return false;
}

// A pairing state kept in `dir` on `clock`, for tests that only need some host to pair with.
inline auto prepare_pairing_state(const std::filesystem::path& dir, const ManualClock& clock) {
  return server::security::PairingState::prepare(
      {.data_dir = dir, .connect_host = "h", .port = 1, .fingerprint = "f", .clock = clock.fn()});
}

// The pairing file a pairing state wrote into `dir`, as read back.
inline auto stored_pairing(const std::filesystem::path& dir) {
  return server::security::parse_stored_pairing(util::read_file(dir / "pairing.json").value_or(""));
}

// A pairing state in a fresh folder, and devices paired with it as Pair would pair them.
class PairedDevicesTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto state = prepare_pairing_state(dir_.path(), clock_);
    ASSERT_TRUE(state) << state.error().to_string();
    state_ = std::move(*state);
  }

  // The device token of a newly paired device named `name`; empty (and a failure) when the
  // pairing state refused it.
  std::string pair(std::string_view name) {
    auto token = state_->issue_device_token(stored_pairing(dir_.path()).value().token, name);
    if (!token) {
      ADD_FAILURE() << "pairing refused: " << token.error().to_string();
      return {};
    }
    return std::move(*token);
  }

  TempDir dir_;
  ManualClock clock_{1'700'000'000};
  std::shared_ptr<PairingState> state_;
};

} // namespace server::security::test
