// Shared by the relay tests: a runtime, a log capture, a fixed key and control connections run
// in the background against the test relay.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "log/log.h"
#include "rt/runtime.h"
#include "server/relay_client/relay_client.h"
#include "test_relay.h"

namespace server::relay_client::test {

namespace rc = server::relay_client;

// Repeats `fill` 32 times as the seed, so equal fills give equal keys and a test that needs a
// second host passes another fill. The result is dereferenced unchecked because the seed length is
// fixed here.
inline rc::SigningKey test_key(char fill = '\x01') {
  return *rc::SigningKey::from_seed(std::string(32, fill));
}

// Seeded generator: the same `n` and `seed` give the same bytes on every run, so a failing
// transfer can be repeated.
inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out)
    c = static_cast<char>(gen());
  return out;
}

// Counts exact matches of the whole message text; a longer message that merely contains it does
// not count.
inline std::size_t count_lines(const logging::Capture& logs, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : logs.events())
    n += e.message == message;
  return n;
}

// The result points into `storage`, not into the capture, so it holds only until the caller
// changes or destroys that vector. Null when nothing matches.
inline const logging::CapturedEvent* find_event(const logging::Capture& logs,
                                                std::string_view message,
                                                std::vector<logging::CapturedEvent>& storage) {
  storage = logs.events();
  for (const auto& e : storage)
    if (e.message == message)
      return &e;
  return nullptr;
}

class RelayTest : public ::testing::Test {
protected:
  using Result = std::expected<void, rc::RelayError>;

  rt::JoinHandle<Result> start_control(const TestRelay& relay, std::uint16_t port = 9) {
    return rt::spawn(runtime.executor(),
                     rc::control_connection(relay.base_url(), port, key, options, limit));
  }

  // Blocks the test thread until the task ends. The outer error means the task itself failed and
  // is thrown; the inner one is the connection's own result, which tests inspect.
  Result finish(rt::JoinHandle<Result>& handle) {
    auto joined = runtime.block_on(handle.join());
    if (!joined)
      throw std::runtime_error("control connection task failed: " + joined.error().to_string());
    return *joined;
  }

  // Declared before the runtime, so the capture exists before the workers start and is destroyed
  // after the runtime is.
  std::unique_ptr<logging::Capture> logs = logging::capture_for_tests();
  rt::Runtime runtime{{.workers = 2}};
  rc::SigningKey key = test_key();
  rc::Options options;
  std::shared_ptr<rc::DataConnectionLimit> limit = std::make_shared<rc::DataConnectionLimit>(64);
};

} // namespace server::relay_client::test
