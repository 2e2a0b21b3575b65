#include "server/store/error.h"

#include "registry/index.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using server::ServerError;
using server::security::SecurityError;

// The expected texts are built from this code's own message(), so the tests do not depend on how
// the platform words it.
const std::error_code kNotFound{ENOENT, std::generic_category()};

// One row of the table: chain holds the expected causes, outermost first, and an empty chain also
// means that source() must return nothing.
struct ServerCase {
  const char* name;
  ServerError error;
  ServerError::Kind kind;
  std::string display;
  std::vector<std::string> chain;
};

// The registry row shows that the prefix is not deduplicated when the wrapped text already starts
// with it. The row with an empty database text shows that the prefix, including its trailing
// space, stays.
TEST(StoreErrorTest, ServerErrorTextsKindsAndSources) {
  const std::string not_found = kNotFound.message();
  const std::vector<ServerCase> cases = {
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
       ServerError::registry_fetch("failed to fetch registry: 404", {"HTTP 404"}),
       ServerError::Kind::RegistryFetch,
       "failed to fetch registry: failed to fetch registry: 404",
       {"failed to fetch registry: 404", "HTTP 404"}},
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
      {"io",
       ServerError::io(kNotFound),
       ServerError::Kind::Io,
       "io error: " + not_found,
       {not_found}},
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
      {"security io",
       ServerError::security(SecurityError::io(kNotFound)),
       ServerError::Kind::Security,
       "security setup failed: io error: " + not_found,
       {"io error: " + not_found, not_found}},
      {"security pem",
       ServerError::security(SecurityError::invalid_certificate_pem()),
       ServerError::Kind::Security,
       "security setup failed: invalid certificate PEM",
       {"invalid certificate PEM"}},
  };
  // The trace adds the row's name to a failure message, as the checks share the same lines for all
  // rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // kind() casts the variant's index, so this check also catches the Kind enum and the variant
    // list getting out of step.
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.source_chain(), c.chain);
    // source() must hold a value exactly when the chain has entries.
    EXPECT_EQ(c.error.source().has_value(), !c.chain.empty());
  }
  // The length is 4 + 1 + 6 + 1 + 2 + 1 + 7 + 1 + 7 = 30 characters, words and spaces together.
  EXPECT_EQ(ServerError::already_running().to_string().size(), 30u);
}

// Stands in for registry::RegistryError: a display text that repeats the prefix, and a source.
struct FakeRegistryError {
  // Has the two members that the constrained registry_fetch overload asks for, and its display
  // text already contains the source text.
  std::string to_string() const { return "failed to parse registry: " + source_text(); }
  std::string source_text() const { return "expected value at line 1 column 1"; }
};

// The call is only type-checked, never run. It ties the real registry type to the constraint,
// which error.h states without including the registry's header.
static_assert(requires(const registry::RegistryError& e) { ServerError::registry_fetch(e); },
              "the registry's error converts directly");

// The argument is no string, so the template overload is chosen. It stores to_string() as the
// error and source_text() as the single further cause, which gives a chain of two entries.
TEST(StoreErrorTest, RegistryFetchKeepsTheRegistryErrorAsItsSource) {
  auto error = ServerError::registry_fetch(FakeRegistryError{});
  EXPECT_EQ(error.to_string(),
            "failed to fetch registry: failed to parse registry: expected value at line 1 column 1");
  EXPECT_EQ(error.source_chain(),
            (std::vector<std::string>{"failed to parse registry: expected value at line 1 column 1",
                                      "expected value at line 1 column 1"}));
}

// Unlike ServerError, SecurityError exposes a single cause, so one optional per row is enough. The
// PEM row expects nullopt because that variant carries no value.
TEST(StoreErrorTest, SecurityErrorTextsAndSources) {
  struct Case {
    SecurityError error;
    std::string display;
    std::optional<std::string> source;
  };
  const std::vector<Case> cases = {
      {SecurityError::io(kNotFound), "io error: " + kNotFound.message(), kNotFound.message()},
      {SecurityError::certificate_generation("no entropy"),
       "failed to generate certificate: no entropy", "no entropy"},
      {SecurityError::invalid_certificate_pem(), "invalid certificate PEM", std::nullopt},
      {SecurityError::base64("bad padding"), "failed to parse certificate PEM: bad padding",
       "bad padding"},
      {SecurityError::json("unexpected end"), "failed to serialize pairing state: unexpected end",
       "unexpected end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.source(), c.source);
  }
}

TEST(StoreErrorTest, DebugFormNamesTheVariantAndQuotesItsValue) {
  EXPECT_EQ(ServerError::already_running().debug(), "AlreadyRunning");
  // The raw string holds a backslash and an n, not a line break: the real newline in the input
  // must come out escaped, as must the inner quotes.
  EXPECT_EQ(ServerError::database("a \"b\"\n").debug(), R"(Database("a \"b\"\n"))");
  EXPECT_EQ(ServerError::security(SecurityError::base64("x")).debug(), R"(Security(Base64("x")))");
  EXPECT_EQ(SecurityError::invalid_certificate_pem().debug(), "InvalidCertificatePem");
  // rfind with position 0 tests for a prefix. The rest of the text contains the platform's message
  // and is left unchecked.
  EXPECT_EQ(ServerError::io(kNotFound).debug().rfind("Io(", 0), 0u);
}

} // namespace
