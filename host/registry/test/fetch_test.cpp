/*
 * Drives fetch_registry against a local test HTTP server and checks which replies become an index
 * and which become an error. A test first gives the server a route, then calls the fixture's fetch
 * helper, which blocks on the shared runtime until the task ends. The parameterised cases vary the
 * reply alone, while the separate tests cover byte repair, log events and failures of the
 * connection or the clock. Errors fall into two kinds, told apart by kind() and by the opening
 * words of their text.
 */
#include "registry/fetch.h"

#include <gtest/gtest.h>

#include <ostream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/log.h"
#include "support.h"

namespace registry {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;

// Holds one agent with just the four required texts, so a case that uses it can fail only for
// reasons outside the JSON.
const std::string kValidIndex =
    R"({"version":"7","agents":[{"id":"a","name":"A","version":"1","description":"d"}]})";

// A loopback address where nothing listens.
std::string refused_url() {
  // The port is left at zero, so bind has the kernel choose a free one and getsockname reads it
  // back. Without listen, and with the socket closed again, a connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/registry.json";
}

class RegistryFetch : public ::testing::Test {
protected:
  // Runs one fetch to its end on the calling thread. The ten second default is for tests that
  // expect an answer; tests about delays pass a short limit instead.
  std::expected<RegistryIndex, RegistryError> fetch(const std::string& url,
                                                    std::chrono::milliseconds limit = 10s) {
    return runtime_.block_on(fetch_registry(FetchSettings{.url = url, .timeout = limit}));
  }

  rt::Runtime runtime_;
  test::HttpServer server_;
};

struct ReplyCase {
  const char* name;
  HttpReply reply;
  // Empty: the fetch succeeds; otherwise the whole display text of its error.
  std::string error;
  // True expects a Fetch error and makes error a prefix; false expects another kind and the exact
  // text.
  bool fetch_kind = false;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class RegistryFetchReplies : public RegistryFetch,
                             public ::testing::WithParamInterface<ReplyCase> {};

// A 500 reply with a valid index must succeed, while a 404 page fails as bad JSON at its first
// character, so a status check added to the fetch would break both cases.
TEST_P(RegistryFetchReplies, StatusIsNotExaminedAndTheBodyDecides) {
  const ReplyCase& c = GetParam();
  server_.route("/registry.json", c.reply);
  auto result = fetch(server_.url("/registry.json"), 2s);
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind() == registry::RegistryError::Kind::Fetch, c.fetch_kind);
  // The words after the prefix come from the transport, so they are not pinned here. Parse errors
  // are compared in full, position included.
  if (c.fetch_kind)
    EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << result.error().to_string();
  else
    EXPECT_EQ(result.error().to_string(), c.error);
}

// The column in missing_agents is that of the closing brace: {"version":"1"} has 15 characters. An
// empty body has nothing to point at and gives column 0. The truncated case carries a valid index,
// so its error must come from the broken transfer and not from the parser.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryFetchReplies,
    ::testing::Values(
        ReplyCase{"not_found_html",
                  {404, "<html><body>gone</body></html>"},
                  "failed to parse registry: expected value at line 1 column 1"},
        ReplyCase{"server_error_with_valid_index", {500, kValidIndex}, ""},
        ReplyCase{"empty_body",
                  {200, ""},
                  "failed to parse registry: EOF while parsing a value at line 1 column 0"},
        ReplyCase{"missing_agents",
                  {200, R"({"version":"1"})"},
                  "failed to parse registry: missing field `agents` at line 1 column 15"},
        ReplyCase{"truncated_body",
                  {200, kValidIndex, HttpReply::Mode::Truncated},
                  "failed to fetch registry: ",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryFetch, InvalidUtf8BecomesReplacementCharacters) {
  // The two bad bytes sit in an ordinary literal because a raw string would keep the backslashes
  // as text.
  server_.route("/r.json", {200, R"({"version":"1","agents":[{"id":"a","name":"x)"
                                 "\xff\xfe"
                                 R"(y",)"
                                 R"("version":"1","description":"d"}]})"});
  auto result = fetch(server_.url("/r.json"));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // Each bad byte gets its own U+FFFD, written EF BF BD in UTF-8, so two bytes in become six bytes
  // out between x and y.
  EXPECT_EQ(result->agents.at(0).name, "x\xef\xbf\xbd\xef\xbf\xbdy");
}

TEST_F(RegistryFetch, LogsTheAddressAndTheResult) {
  server_.route("/empty.json", {200, R"({"version":"v9","agents":[]})"});
  // Capturing has to begin before the fetch, or its first event would be missed.
  auto capture = logging::capture_for_tests();
  auto result = fetch(server_.url("/empty.json"));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(result->agents.empty());
  bool saw_start = false;
  bool saw_done = false;
  for (const auto& e : capture->events()) {
    if (e.target != "registry")
      continue;
    if (e.message == "fetching registry index") {
      saw_start = true;
      EXPECT_EQ(e.level, logging::Level::Debug);
      // The server's address differs between runs, so just the path is looked for.
      EXPECT_NE(e.field("url").find("/empty.json"), std::string::npos);
    }
    if (e.message == "registry fetched") {
      saw_done = true;
      EXPECT_EQ(e.level, logging::Level::Info);
      EXPECT_EQ(e.field("agents"), "0");
      EXPECT_NE(e.field("version").find("v9"), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_start);
  EXPECT_TRUE(saw_done);
}

// Five ways to get no complete reply, all of which must give the same error kind and prefix: a
// refused connection, silence, a stalled body, a malformed address and a scheme that is not HTTP.
TEST_F(RegistryFetch, NetworkFailuresAndTheTimeLimitAreFetchErrors) {
  server_.route("/silent", {200, kValidIndex, HttpReply::Mode::NoResponse});
  // Trailing spaces are legal after a JSON document, so the padding makes the body longer without
  // making it invalid. The failure therefore has to come from the time limit.
  server_.route("/stalls",
                {200, kValidIndex + std::string(5000, ' '), HttpReply::Mode::StallAfterHead});
  struct Case {
    const char* name;
    std::string url;
  };
  for (const Case& c :
       {Case{"refused", refused_url()}, Case{"accepts_but_never_answers", server_.url("/silent")},
        Case{"body_stalls_after_the_head", server_.url("/stalls")},
        Case{"bad_address", "http://[::1"}, Case{"not_http", "file:///etc/hostname"}}) {
    // The limit is short because two of the cases end by running into it; the server would
    // otherwise keep them waiting.
    auto result = fetch(c.url, 300ms);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().kind() == registry::RegistryError::Kind::Fetch) << c.name;
    EXPECT_TRUE(result.error().to_string().starts_with("failed to fetch registry: "))
        << c.name << ": " << result.error().to_string();
  }
}

} // namespace
} // namespace registry
