/*
 * Checks, for one error of each listed factory, the kind, the full text and the list of causes. A
 * single table drives one loop.
 */
#include "server/security/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using server::security::SecurityError;

TEST(SecurityErrorTest, TextsKindsAndCauses) {
  // The message for this code depends on the platform, so the expected texts below are built from
  // message() and not spelled out.
  const std::error_code not_found{ENOENT, std::generic_category()};
  struct Case {
    SecurityError error;
    SecurityError::Kind kind;
    std::string display;
    std::vector<std::string> causes;
  };
  // The causes hold just the underlying detail, without the prefix of the full text. The path of a
  // TLS file appears in the text but not in the causes, and an error without a detail has an empty
  // list.
  const std::vector<Case> cases = {
      {SecurityError::io(not_found),
       SecurityError::Kind::Io,
       "io error: " + not_found.message(),
       {not_found.message()}},
      {SecurityError::certificate_generation("no entropy"),
       SecurityError::Kind::CertificateGeneration,
       "failed to generate certificate: no entropy",
       {"no entropy"}},
      {SecurityError::invalid_certificate_pem(),
       SecurityError::Kind::InvalidCertificatePem,
       "invalid certificate PEM",
       {}},
      {SecurityError::base64("bad padding"),
       SecurityError::Kind::Base64,
       "failed to parse certificate PEM: bad padding",
       {"bad padding"}},
      {SecurityError::json("unexpected end"),
       SecurityError::Kind::Json,
       "failed to serialize pairing state: unexpected end",
       {"unexpected end"}},
      {SecurityError::identity_file("/d/tls/server.key", "Permission denied"),
       SecurityError::Kind::IdentityFile,
       "cannot use TLS file /d/tls/server.key: Permission denied",
       {"Permission denied"}},
  };
  for (const auto& c : cases) {
    // Adds the expected text to a failure's output, which tells the rows apart.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.causes(), c.causes);
  }
}

} // namespace
