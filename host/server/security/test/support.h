// Shared fixtures of the security tests: a private temporary folder per test, a clock the
// test moves by hand, and a pairing state kept in that folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

#include "server/security/pairing_files.h"
#include "server/security/pairing_state.h"
#include "util/files.h"
#include "test_support/temp_dir.h"

namespace security_test {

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
inline bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 07777U;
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

} // namespace security_test
