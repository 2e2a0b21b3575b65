/*
 * Checks the server's status record in its forms: the JSON file, the one-line ready message, and
 * the parsed structure. Text tests work in memory from one sample record. File tests use a fixture
 * that gives each test an empty home directory, then write and read through the real path.
 * Failures are produced with real system conditions, such as a directory in place of the file, a
 * file size limit or a closed pipe, and are told apart by their error kind.
 */
#include "server/startup/status.h"

#include "server/paths/paths.h"
#include "test_support/file_mode.h"
#include "test_support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

server::startup::ServerStatus sample() {
  return {.pid = 4321,
          .host = "0.0.0.0",
          .connect_host = "192.168.1.20",
          .port = 50051,
          .pairing_url = "varo://pair?host=192.168.1.20&port=50051",
          .pair_expires_at = 1733000600,
          .started_by = "cli",
          .started_at = 1733000000,
          .demo = false};
}

class StatusFile : public testing::Test {
protected:
  // gtest builds a new fixture for each test, so VARO_HOME is pointed at a fresh directory before
  // the status path is used.
  void SetUp() override { ::setenv("VARO_HOME", dir_.path().c_str(), 1); }
  test_support::TempDir dir_{"varo-status"};
};

TEST(StatusText, FileAndReadyLineHaveTheKeysInOrder) {
  auto text = server::startup::status_file_text(sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n"
                   "  \"pid\": 4321,\n"
                   "  \"host\": \"0.0.0.0\",\n"
                   "  \"connect_host\": \"192.168.1.20\",\n"
                   "  \"port\": 50051,\n"
                   "  \"pairing_url\": \"varo://pair?host=192.168.1.20&port=50051\",\n"
                   "  \"pair_expires_at\": 1733000600,\n"
                   "  \"started_by\": \"cli\",\n"
                   "  \"started_at\": 1733000000,\n"
                   "  \"demo\": false\n"
                   "}\n");
  // The ready line holds the same fields as the file, with the event name and the "existing" flag
  // in front.
  auto line = server::startup::ready_line(sample(), true);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"event\":\"ready\",\"existing\":true,\"pid\":4321,\"host\":\"0.0.0.0\","
                   "\"connect_host\":\"192.168.1.20\",\"port\":50051,\"pairing_url\":\"varo://"
                   "pair?host=192.168.1.20&port=50051\",\"pair_expires_at\":1733000600,"
                   "\"started_by\":\"cli\",\"started_at\":1733000000,\"demo\":false}\n");
  // A line break inside a text stays escaped: the ready line is one line.
  auto odd = sample();
  odd.started_by = "a\nb";
  // The first line break found must also be the last character, so there is exactly one.
  EXPECT_EQ(server::startup::ready_line(odd, false)->find('\n'),
            server::startup::ready_line(odd, false)->size() - 1);
  EXPECT_EQ(server::startup::parse_server_status(*server::startup::status_file_text(odd)), odd);
}

TEST(StatusText, InvalidUtf8IsAJsonError) {
  auto s = sample();
  // The byte 0xff occurs nowhere in valid UTF-8, so the text cannot be expressed as JSON.
  s.connect_host = "\xff";
  ASSERT_FALSE(server::startup::status_file_text(s));
  EXPECT_EQ(server::startup::status_file_text(s).error().kind(), server::ServerError::Kind::Json);
}

TEST(StatusParse, AcceptsOrderExtrasAndMissingExpiry) {
  auto parsed = server::startup::parse_server_status(
      R"({"demo":true,"extra":[1,{"x":2}],"started_at":5,"started_by":"desktop","pairing_url":"u",)"
      R"("port":0,"connect_host":"localhost","host":"::","pid":1})");
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // A record without an expiry is accepted and reads as 0, unlike one without a pid, which is
  // refused below.
  EXPECT_EQ(parsed->pair_expires_at, 0u);
  EXPECT_EQ(parsed->host, "::");
  EXPECT_TRUE(parsed->demo);
  // The extra key is not carried into a ready line made from it.
  EXPECT_EQ(server::startup::ready_line(*parsed, true)->find("extra"), std::string::npos);
  EXPECT_NE(server::startup::ready_line(*parsed, true)->find("\"pair_expires_at\":0"),
            std::string::npos);
}

TEST(StatusParse, RefusesMalformedRecords) {
  const std::string good = *server::startup::status_file_text(sample());
  // Changes only the first match. "50051" also appears in the pairing URL, but the port field
  // comes earlier in the file, so the URL stays intact. A text that is not found makes
  // std::string::replace throw, so a stale case cannot pass unnoticed.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Numbers are refused instead of being cut to fit: 70000 is above 65535, and 4294967296 is 2^32,
  // which would wrap to pid 0.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"port beyond 16 bits", replace("50051", "70000")},
      {"negative pid", replace("4321", "-4321")},
      {"pid beyond 32 bits", replace("4321", "4294967296")},
      {"fractional port", replace("50051", "50051.5")},
      {"demo as text", replace("false", "\"false\"")},
      {"pid missing", replace("\"pid\": 4321,", "")},
      {"host twice", replace("\"host\": \"0.0.0.0\",", "\"host\": \"a\", \"host\": \"b\",")},
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"trailing garbage", good + "x"},
      {"not an object", "[]"},
  };
  for (const auto& [name, text] : cases) {
    auto r = server::startup::parse_server_status(text);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), server::ServerError::Kind::Json) << name;
  }
  // The message names the expected type, so a reader of the log can tell which record was
  // malformed.
  EXPECT_NE(
      server::startup::parse_server_status("[]").error().to_string().find("struct ServerStatus"),
      std::string::npos);
  // Trailing white space is fine.
  EXPECT_TRUE(server::startup::parse_server_status(good + "\n \n"));
}

TEST(UnixSeconds, DropsTheFractionAndClampsAtTheEpoch) {
  using namespace std::chrono;
  // 100.9 s becomes 100, without rounding up.
  EXPECT_EQ(server::startup::unix_seconds(system_clock::time_point(milliseconds(100'900))), 100u);
  // The result is unsigned, so a time before the epoch would turn into a huge number if it were
  // not held at 0.
  EXPECT_EQ(server::startup::unix_seconds(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(server::startup::unix_seconds(system_clock::time_point(milliseconds(-100))), 0u);
}

TEST_F(StatusFile, WritesPrivatelyAndReadsBack) {
  const auto path = server::server_status_path();
  // A missing file is a successful read with no record, not an error.
  EXPECT_EQ(server::startup::read_server_status().value(), std::nullopt);
  // An older file with loose permissions is replaced, not kept.
  std::ofstream(path) << "old";
  fs::permissions(path, fs::perms(0644));
  ASSERT_TRUE(server::startup::write_server_status(sample()));
  EXPECT_EQ(test_support::file_mode(path), 0600u);
  EXPECT_EQ(server::startup::read_server_status().value(), sample());
  // Nothing but server.json is left in the folder.
  std::size_t entries = 0;
  // A temporary file left behind by the write would show up as a second entry.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(StatusFile, ReadFailuresHaveTheirKinds) {
  const auto path = server::server_status_path();
  // An existing but empty file is a malformed record, which differs from a missing file.
  std::ofstream(path) << "";
  EXPECT_EQ(server::startup::read_server_status().error().kind(), server::ServerError::Kind::Json);
  fs::remove(path);
  // A directory at the path exists but cannot be read as a file, which gives an input/output
  // error.
  fs::create_directory(path);
  EXPECT_EQ(server::startup::read_server_status().error().kind(), server::ServerError::Kind::Io);
}

TEST_F(StatusFile, FailedWriteLeavesTheOldFile) {
  ASSERT_TRUE(server::startup::write_server_status(sample()));
  // No write can put a byte into the replacement (a file size limit stops the superuser too,
  // where folder modes would not).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error the code can return.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit none = saved;
  // Only the soft limit drops to zero. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto changed = sample();
  changed.port = 1;
  // The result is kept and checked only after the limit and the signal action are restored,
  // because a failed ASSERT leaves the function at once and would carry both into later tests.
  auto r = server::startup::write_server_status(changed);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), server::ServerError::Kind::Io);
  // The old record with port 50051 must still be readable, so a failed write may not touch the
  // existing file.
  EXPECT_EQ(server::startup::read_server_status().value(), sample());
}

TEST(ReadyLine, IsWrittenWholeToTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The line is far smaller than a pipe's buffer, so the write finishes although nobody is reading
  // yet.
  ASSERT_TRUE(server::startup::write_ready_json(sample(), false, fds[1]));
  ::close(fds[1]);
  std::string got;
  char buf[1024];
  // Reads until end of file, which arrives because the only write end was closed above; with it
  // open, the last read would block.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  EXPECT_EQ(got, *server::startup::ready_line(sample(), false));

  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The default action of SIGPIPE would end the test process before the write could return its
  // error.
  auto* previous = std::signal(SIGPIPE, SIG_IGN);                      // as serve has it
  auto r = server::startup::write_ready_json(sample(), false, fds[1]); // reader gone: EPIPE
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), server::ServerError::Kind::Io);
}

} // namespace
