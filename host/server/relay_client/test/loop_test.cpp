/*
 * Tests what surrounds a single control connection: the loop that reconnects with growing delays,
 * and maybe_start, which reads the settings and key and starts the client. The loop takes its
 * sleep, random source and clock from the options, so the tests replace them and compare exact
 * delays without waiting for them. SleepRecorder collects those delays on the loop's side while
 * the test polls it from its own thread. The MaybeStart tests work through environment variables
 * and a temporary home folder, and check the result, the log and the key file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "support.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"
#include "util/files.h"

namespace server::relay_client::test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
namespace fs = std::filesystem;

// The loop's sleeps, recorded instead of slept; after `block_after` of them the loop waits
// for good, so the test reads a fixed sequence.
class SleepRecorder {
public:
  // The default limit is never reached, so every sleep returns at once. With a limit of 9, the
  // ninth sleep is recorded and then blocks, which leaves exactly nine entries to compare.
  explicit SleepRecorder(std::size_t block_after = SIZE_MAX) : block_after_(block_after) {}

  // The returned function keeps a pointer to this recorder, which therefore has to outlive every
  // loop using it.
  std::function<rt::Task<void>(rc::Duration)> fn() {
    return [this](rc::Duration d) -> rt::Task<void> {
      std::size_t n;
      {
        // The count is copied out under the lock and the lock released before the co_await, so the
        // mutex is never held while the task is suspended.
        std::lock_guard lk(mu_);
        sleeps_.push_back(d);
        n = sleeps_.size();
      }
      if (n >= block_after_)
        co_await rt::sleep(std::chrono::hours(1));
    };
  }

  // Returns a copy, as the loop may append to the vector at any moment.
  std::vector<rc::Duration> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

  bool wait_for(std::size_t n) {
    return eventually([&] { return sleeps().size() >= n; });
  }

private:
  mutable std::mutex mu_;
  std::vector<rc::Duration> sleeps_;
  std::size_t block_after_;
};

std::vector<std::int64_t> in_ms(const std::vector<rc::Duration>& ds) {
  std::vector<std::int64_t> out;
  for (auto d : ds)
    out.push_back(std::chrono::round<std::chrono::milliseconds>(d).count());
  return out;
}

using ControlLoop = RelayTest;

TEST_F(ControlLoop, BackoffDoublesToAMinuteWithJitter) {
  struct Case {
    std::uint32_t r;
    std::vector<std::int64_t> ms;
  };
  // Before jitter the delays are 1, 2, 4, 8, 16 and 32 s, then 60 s instead of 64. The two random
  // words scale them by 0.8 and 1.2. Since the jitter comes after the cap, the longest sleep is 72
  // s, not 60.
  const Case cases[] = {
      {0, {800, 1600, 3200, 6400, 12800, 25600, 48000, 48000, 48000}},
      {0xffffffffU, {1200, 2400, 4800, 9600, 19200, 38400, 72000, 72000, 72000}},
  };
  // Nothing listens on this port, so each attempt fails at connecting and leads straight to the
  // next delay.
  const std::string unreachable = "ws://127.0.0.1:" + std::to_string(unused_port());
  for (const auto& c : cases) {
    SleepRecorder recorder(c.ms.size());
    options.sleep = recorder.fn();
    options.random = [r = c.r] { return r; };
    auto loop = rt::spawn(runtime.executor(), rc::control_loop(unreachable, 9, key, options));
    ASSERT_TRUE(recorder.wait_for(c.ms.size()));
    loop.abort();
    EXPECT_EQ(in_ms(recorder.sleeps()), c.ms);
  }
  std::vector<logging::CapturedEvent> events;
  auto* failed = find_event(*logs, "relay control connection failed", events);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->field("err").starts_with("cannot connect to 127.0.0.1:"));
}

TEST_F(ControlLoop, AConnectionThatLastedResetsTheDelay) {
  // The loop's clock stands still unless the test moves it, so real time spent connecting cannot
  // count as a long connection. The lambda shares ownership, which keeps the value alive for as
  // long as the options are in use.
  auto now = std::make_shared<std::atomic<rc::Clock::time_point>>(rc::Clock::time_point{});
  options.clock = [now] { return now->load(); };
  options.random = [] { return 0U; };
  SleepRecorder recorder;
  options.sleep = recorder.fn();
  TestRelay relay;
  auto loop = rt::spawn(runtime.executor(), rc::control_loop(relay.base_url(), 9, key, options));
  // Three short connections, one that lasts 30 s by the loop's clock, one short one again.
  for (std::size_t i = 0; i < 5; ++i) {
    // The order matters: wait until the connection is ready, move the clock, close, then wait for
    // the sleep that follows. The 30 s thus fall within the fourth connection alone.
    ASSERT_TRUE(relay.wait_ready(i + 1));
    if (i == 3)
      now->store(now->load() + 30s);
    relay.host(i)->close();
    ASSERT_TRUE(recorder.wait_for(i + 1));
  }
  loop.abort();
  // With the factor at 0.8, the fourth delay falls back to 800 ms where it would have been 6400,
  // and the fifth doubles from there.
  EXPECT_EQ(in_ms(recorder.sleeps()), (std::vector<std::int64_t>{800, 1600, 3200, 800, 1600}));
  EXPECT_EQ(count_lines(*logs, "relay control connection closed"), 5U);
}

TEST_F(ControlLoop, BadInputFromTheRelayCostsOneAttemptOnly) {
  // Real sleeps are used here, so the delays are made tiny to keep the three attempts quick.
  options.first_delay = 1ms;
  options.max_delay = 2ms;
  TestRelay relay;
  auto loop = rt::spawn(runtime.executor(), rc::control_loop(relay.base_url(), 9, key, options));
  ASSERT_TRUE(relay.wait_ready(1));
  relay.host(0)->send_binary("\xff");
  ASSERT_TRUE(relay.wait_ready(2));
  // The text frame is ignored and the drop counts as a normal end. The log therefore shows one
  // failure, from the first connection, and one close, from the second.
  relay.host(1)->send_text("nonsense");
  relay.host(1)->drop();
  ASSERT_TRUE(relay.wait_ready(3));
  loop.abort();
  std::vector<logging::CapturedEvent> events;
  auto* failed = find_event(*logs, "relay control connection failed", events);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->field("err"), "undecodable control frame from relay");
  EXPECT_EQ(count_lines(*logs, "relay control connection closed"), 1U);
}

// maybe_start reads its settings from the environment; each case sets its own.
class MaybeStart : public RelayTest {
protected:
  // Points VARO_HOME at this test's own folder, where key_path expects the key, and clears any URL
  // inherited from the environment.
  void SetUp() override {
    ::setenv("VARO_HOME", home.path().c_str(), 1);
    ::unsetenv("VARO_RELAY_URL");
  }
  // The environment is shared by the whole process, so both variables are removed before another
  // test runs.
  void TearDown() override {
    ::unsetenv("VARO_HOME");
    ::unsetenv("VARO_RELAY_URL");
  }

  // Keeps an unset variable apart from one set to an empty string, since both have to mean that no
  // relay is wanted.
  std::optional<rc::RelayPairInfo> start(const std::optional<std::string>& url) {
    if (url)
      ::setenv("VARO_RELAY_URL", url->c_str(), 1);
    else
      ::unsetenv("VARO_RELAY_URL");
    return rc::maybe_start(runtime.executor(), 9, options);
  }

  std::size_t relay_lines() const {
    std::size_t n = 0;
    for (const auto& e : logs->events())
      n += e.target == "server::relay_client";
    return n;
  }

  // Declared before key_path, which is built from it.
  test_support::TempDir home{"varo-relay-home"};
  fs::path key_path = home.path() / "relay_key";
};

TEST_F(MaybeStart, NoUrlMeansNoRelayAndNoLine) {
  for (const std::optional<std::string>& url :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"  \t "}, std::optional<std::string>{"/"}}) {
    EXPECT_FALSE(start(url)) << url.value_or("<unset>");
  }
  // Having no relay is an ordinary setup, so it must leave neither a log line nor a key file
  // behind.
  EXPECT_EQ(relay_lines(), 0U);
  EXPECT_FALSE(fs::exists(key_path));
}

TEST_F(MaybeStart, UrlsOtherThanWebSocketDisableTheRelay) {
  for (const char* url :
       {"http://relay.example", "https://relay.example", "tcp://127.0.0.1:9", "relay.example"}) {
    EXPECT_FALSE(start(url)) << url;
  }
  EXPECT_EQ(count_lines(*logs, "relay disabled: unusable relay URL"), 4U);
  // The URL is judged before the key is touched, so a bad one does not create a key.
  EXPECT_FALSE(fs::exists(key_path));
}

TEST_F(MaybeStart, WrongSizedKeyDisablesTheRelayAndStaysAsItIs) {
  for (std::size_t size : {31U, 33U}) {
    const std::string contents = random_bytes(size);
    ASSERT_TRUE(util::write_private_file_atomic(key_path, contents));
    // The URL itself is usable, so only the key can be the reason for the refusal.
    EXPECT_FALSE(start("ws://127.0.0.1:9")) << size;
    EXPECT_EQ(util::read_file(key_path).value_or("?"), contents);
  }
  std::vector<logging::CapturedEvent> events;
  auto* line = find_event(*logs, "relay disabled: cannot load or create relay key", events);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, logging::Level::Warn);
  EXPECT_EQ(line->field("err"), key_path.string() + " is not a 32-byte key");
  EXPECT_EQ(count_lines(*logs, "relay disabled: cannot load or create relay key"), 2U);
}

TEST_F(MaybeStart, ConnectsWithANewKeyAndKeepsItsHostIdAcrossStarts) {
  TestRelay relay;
  // The added blanks and slashes must be gone from the address that is reported, logged and
  // connected to.
  auto first = start("  " + relay.base_url() + "//  ");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->relay, relay.base_url());
  EXPECT_EQ(first->host_id.size(), 26U);
  EXPECT_EQ(fs::file_size(key_path), 32U);
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777U, 0600U);
  // The relay has recorded a hello and a target only once a host has connected, so wait before
  // indexing them.
  ASSERT_TRUE(relay.wait_ready(1));
  EXPECT_EQ(relay.hellos()[0].host_id, first->host_id);
  EXPECT_EQ(relay.targets()[0], "/v1/host");

  std::vector<logging::CapturedEvent> events;
  auto* starting = find_event(*logs, "relay client starting", events);
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->field("relay"), "\"" + relay.base_url() + "\"");
  EXPECT_EQ(starting->field("host_id"), "\"" + first->host_id + "\"");

  // The key file from the first start is still there, so the second client must load it and
  // announce the same host id. Nothing has ended the first client, hence the wait for a second
  // ready connection.
  auto second = start(relay.base_url());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->host_id, first->host_id);
  ASSERT_TRUE(relay.wait_ready(2));
  EXPECT_EQ(relay.hellos()[1].host_id, first->host_id);
}

} // namespace
} // namespace server::relay_client::test
