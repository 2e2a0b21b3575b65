/*
 * Checks the texts, kinds and cause lists of ServerError, the gRPC status an error becomes, and
 * the cut that quote_part makes. Most tests walk a table whose rows pair an input with the exact
 * text expected, so rewording a message means changing its row as well. FakeModuleError plays the
 * wrapped error where ServerError takes another module's failure; its text has a prefix and a
 * cause, which shows whether wrapping keeps both layers or flattens them.
 */
#include "server/error/error.h"
#include "server/error/quote.h"
#include "server/error/status.h"

#include "registry/index.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using server::ServerError;

// ENOENT's wording comes from the platform's C library, so the tests build their expected text
// from message() and do not spell it out.
const std::error_code kNotFound{ENOENT, std::generic_category()};

// Stands in for another module's error: a display text that repeats its prefix, and one cause.
struct FakeModuleError {
  // The fake is passed to the to_status template, so it must go on satisfying util::Error or these
  // tests stop compiling.
  enum class Kind { Parse };
  Kind kind() const { return Kind::Parse; }
  // The vector that causes() returns lives until the end of the full expression, long enough for
  // front() to be copied into the result.
  std::string to_string() const { return "failed to parse registry: " + causes().front(); }
  std::vector<std::string> causes() const { return {"expected value at line 1 column 1"}; }
};

// The rows show two shapes of cause list. Wrapping a module error gives its display text first and
// its own causes after it, so one FakeModuleError yields two entries. Database, io and
// already-running errors yield none, even though the first two carry a detail in their text.
TEST(ServerErrorTest, TextsKindsAndCauses) {
  struct Case {
    const char* name;
    ServerError error;
    ServerError::Kind kind;
    std::string display;
    std::vector<std::string> causes;
  };
  const std::string not_found = kNotFound.message();
  const std::vector<Case> cases = {
      {"invalid address",
       ServerError::invalid_address("invalid socket address syntax"),
       ServerError::Kind::InvalidAddress,
       "invalid server address: invalid socket address syntax",
       {"invalid socket address syntax"}},
      {"transport",
       ServerError::transport("bind failed"),
       ServerError::Kind::Transport,
       "server transport failed: bind failed",
       {"bind failed"}},
      {"registry",
       ServerError::registry_fetch(FakeModuleError{}),
       ServerError::Kind::RegistryFetch,
       "failed to fetch registry: failed to parse registry: expected value at line 1 column 1",
       {"failed to parse registry: expected value at line 1 column 1",
        "expected value at line 1 column 1"}},
      {"database",
       ServerError::database("FOREIGN KEY constraint failed"),
       ServerError::Kind::Database,
       "database error: FOREIGN KEY constraint failed",
       {}},
      {"database empty",
       ServerError::database(""),
       ServerError::Kind::Database,
       "database error: ",
       {}},
      {"io", ServerError::io(kNotFound), ServerError::Kind::Io, "io error: " + not_found, {}},
      {"io naming what it did",
       ServerError::io(kNotFound, "create /data/server.lock"),
       ServerError::Kind::Io,
       "io error: create /data/server.lock: " + not_found,
       {}},
      {"json",
       ServerError::json("invalid UTF-8"),
       ServerError::Kind::Json,
       "failed to serialize server status: invalid UTF-8",
       {"invalid UTF-8"}},
      {"already running",
       ServerError::already_running(),
       ServerError::Kind::AlreadyRunning,
       "varo server is already running",
       {}},
      {"security",
       ServerError::security(FakeModuleError{}),
       ServerError::Kind::Security,
       "security setup failed: failed to parse registry: expected value at line 1 column 1",
       {"failed to parse registry: expected value at line 1 column 1",
        "expected value at line 1 column 1"}},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ carries on after a mismatch, so the trace is what tells which row a failure
    // belongs to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.causes(), c.causes);
  }
  // 26 letters and 4 spaces: the length is pinned apart from the text compared above.
  EXPECT_EQ(ServerError::already_running().to_string().size(), 30u);
}

// The report opens with the error's display text and numbers the causes from 0, outermost first.
// With no causes, the "Caused by" block is left out altogether.
TEST(ServerErrorTest, ReportEndsAtTheDeepestCause) {
  EXPECT_EQ(util::chain_of(ServerError::security(FakeModuleError{})).report(),
            "security setup failed: failed to parse registry: expected value at line 1 column 1\n"
            "\nCaused by:\n"
            "    0: failed to parse registry: expected value at line 1 column 1\n"
            "    1: expected value at line 1 column 1");
  // A store failure has no cause: the chain ends at the error itself.
  EXPECT_EQ(util::chain_of(ServerError::database("disk I/O error")).report(),
            "database error: disk I/O error");
}

// The prefix appears twice because ServerError puts its own in front of the registry error's
// display text, which starts with the same words. The causes then peel off one layer at a time:
// the registry error's full text, then the bare "HTTP 404".
TEST(ServerErrorTest, RegistryErrorConvertsWithItsCause) {
  auto error = ServerError::registry_fetch(registry::RegistryError::fetch("HTTP 404"));
  EXPECT_EQ(error.to_string(), "failed to fetch registry: failed to fetch registry: HTTP 404");
  EXPECT_EQ(error.causes(),
            (std::vector<std::string>{"failed to fetch registry: HTTP 404", "HTTP 404"}));
}

// Both overloads of to_status are covered: the ServerError rows take the one that switches on the
// kind, the FakeModuleError row takes the template. They meet in internal_status, so the phrase is
// joined in the same way.
TEST(ServerErrorTest, HandlersAnswerInternalWithTheDisplayText) {
  struct Case {
    const char* name;
    grpc::Status status;
    std::string message;
  };
  const Case cases[] = {
      {"store failure alone", server::to_status(ServerError::database("no such table: x")),
       "database error: no such table: x"},
      {"behind the handler's phrase",
       server::to_status(ServerError::database("busy"), "failed to persist session"),
       "failed to persist session: database error: busy"},
      {"another module's error", server::to_status(FakeModuleError{}, "failed to sync registry"),
       "failed to sync registry: failed to parse registry: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(c.status.error_message(), c.message);
  }
}

// These kinds have no prefix of their own, unlike "database error: ", so the display text is the
// message exactly as given. The last row passes its phrase to ServerError::internal and not to
// to_status: the phrase is already part of the error's text, and the wrapped error leaves no cause
// behind.
TEST(ServerErrorTest, RefusalsKeepTheirWordsAndGetTheirCodes) {
  struct Case {
    ServerError error;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {ServerError::invalid_argument("session_id is required"), grpc::StatusCode::INVALID_ARGUMENT,
       "session_id is required"},
      {ServerError::not_found("session `x` not found"), grpc::StatusCode::NOT_FOUND,
       "session `x` not found"},
      {ServerError::already_exists("workspace already added"), grpc::StatusCode::ALREADY_EXISTS,
       "workspace already added"},
      {ServerError::failed_precondition("busy"), grpc::StatusCode::FAILED_PRECONDITION, "busy"},
      {ServerError::unimplemented(), grpc::StatusCode::UNIMPLEMENTED, ""},
      {ServerError::unauthenticated("invalid pairing token"), grpc::StatusCode::UNAUTHENTICATED,
       "invalid pairing token"},
      {ServerError::internal("failed to list"), grpc::StatusCode::INTERNAL, "failed to list"},
      {ServerError::internal(FakeModuleError{}, "failed to sync registry"),
       grpc::StatusCode::INTERNAL,
       "failed to sync registry: failed to parse registry: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto status = server::to_status(c.error);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(c.error.to_string(), c.message);
    EXPECT_TRUE(c.error.causes().empty());
  }
}

// The rows sit around the 256-byte limit: 256 bytes come back unchanged, while 257 lose one byte
// and gain three dots. In the last row the euro sign would fill bytes 256 to 258, so the cut moves
// back to 255 and the whole character goes.
TEST(Quoted, KeepsShortTextsAndCutsLongOnesOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC"; // three bytes
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + "..."},
      {std::string(100'000, 'a'), std::string(256, 'a') + "..."},
      // 255 bytes, then a character that would end past the limit.
      {std::string(255, 'a') + euro + "tail", std::string(255, 'a') + "..."},
  };
  for (const auto& c : cases) {
    // The size printed on failure identifies the row, since no two inputs have the same length.
    EXPECT_EQ(server::quote_part(c.text), c.quoted) << c.text.size();
  }
}

} // namespace
