/*
 * Checks certificate fingerprints against the openssl command line, then the refusal of broken PEM
 * and the strict base64 decoder. Each fingerprint test starts from a newly generated certificate
 * and derives its variants by editing the PEM text. The openssl and sha256sum programs must be on
 * the path.
 */
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "server/security/fingerprint.h"
#include "server/security/tls_identity.h"
#include "util/base64.h"

namespace {

using server::security::certificate_fingerprint;
using server::security::SecurityError;

// Returns what the command writes to standard output, or an empty string when the pipe cannot be
// opened. The exit status is not looked at, so callers have to judge the text.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buf[256];
  // fgets stops at a newline or a full buffer; appending joins longer lines again.
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    out += buf;
  }
  ::pclose(pipe);
  return out;
}

// The DER digest as the openssl command line computes it: an implementation independent of ours.
std::string openssl_fingerprint(const std::filesystem::path& pem_file) {
  auto out = run("openssl x509 -in '" + pem_file.string() + "' -outform der | sha256sum");
  // sha256sum prints the digest, blanks and a file name, so the text before the first blank is the
  // digest.
  return out.substr(0, out.find(' '));
}

// Replaces from left to right. The search text must not be empty, or the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // Continuing after the inserted text keeps it from being matched again; otherwise turning "\n"
  // into "\n\n" would never finish.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

class SecurityFingerprint : public ::testing::Test {
protected:
  void SetUp() override {
    auto pair = server::security::generate_self_signed();
    // A fatal failure here keeps the test body from running with an empty PEM.
    ASSERT_TRUE(pair) << pair.error().to_string();
    pem_ = pair->cert_pem;
  }
  std::string pem_;
  server::security::test::TempDir dir_;
};

TEST_F(SecurityFingerprint, LayoutVariantsMatchOpensslDigestOfDer) {
  const auto file = dir_.path() / "server.crt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(file) << pem_;
  const auto expected = openssl_fingerprint(file);
  // Stops when no digest came back, for example because sha256sum could not run.
  ASSERT_TRUE(server::security::test::is_hex64(expected)) << expected;

  // Body lines between the markers, re-joined into one line.
  std::string one_line_body;
  {
    // The body starts after the first line and ends right before the END marker. Its last newline
    // is included and removed with the others.
    auto begin = pem_.find('\n') + 1;
    auto end = pem_.find("-----END ");
    one_line_body = "-----BEGIN CERTIFICATE-----\n" +
                    replace_all(pem_.substr(begin, end - begin), "\n", "") +
                    "\n-----END CERTIFICATE-----\n";
  }
  struct Case {
    const char* name;
    std::string text;
  };
  // These variants change only line ends and blanks, so the DER bytes and hence the digest must
  // stay the same.
  const Case cases[] = {
      {"plain LF", pem_},
      {"CRLF", replace_all(pem_, "\n", "\r\n")},
      {"blank lines", replace_all(pem_, "\n", "\n\n")},
      {"CRLF blank lines", replace_all(pem_, "\n", "\r\n\r\n  \r\n")},
      {"indented", replace_all(pem_, "\n", "\n    ")},
      {"tab indented, trailing blanks", replace_all(pem_, "\n", " \t\n\t")},
      {"no final newline", pem_.substr(0, pem_.size() - 1)},
      {"body on one line", one_line_body},
      {"leading text lines blank", "\n\n" + pem_},
  };
  for (const auto& c : cases) {
    auto fp = certificate_fingerprint(c.text);
    ASSERT_TRUE(fp) << c.name << ": " << fp.error().to_string();
    EXPECT_EQ(*fp, expected) << c.name;
  }
}

TEST_F(SecurityFingerprint, MalformedPemIsRefusedWithItsKind) {
  const auto body_start = pem_.find('\n') + 1;
  std::string stray = pem_;
  // '*' is outside the base64 alphabet.
  stray[body_start + 10] = '*';
  std::string unpadded = pem_;
  {
    // Shorten the body by one character so that the length is no longer a multiple of four.
    const auto end = unpadded.find("\n-----END ");
    // The found position is the newline before the END marker, so one less is the last body
    // character.
    unpadded.erase(end - 1, 1);
  }
  std::string not_utf8 = pem_;
  // The byte 0xff cannot occur in UTF-8. The expected kind is the PEM one, not the base64 one.
  not_utf8.insert(body_start, "\xff");

  struct Case {
    const char* name;
    std::string text;
    SecurityError::Kind kind;
  };
  // No body at all is a PEM error, while an undecodable body is a base64 error. A lower-case BEGIN
  // line is not taken as a marker, so its dashes end up in the body and fail to decode.
  const Case cases[] = {
      {"only markers", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
       SecurityError::Kind::InvalidCertificatePem},
      {"markers and blanks", "-----BEGIN CERTIFICATE-----\r\n   \r\n-----END CERTIFICATE-----",
       SecurityError::Kind::InvalidCertificatePem},
      {"empty", "", SecurityError::Kind::InvalidCertificatePem},
      {"not UTF-8", not_utf8, SecurityError::Kind::InvalidCertificatePem},
      {"stray character", stray, SecurityError::Kind::Base64},
      {"truncated body", unpadded, SecurityError::Kind::Base64},
      {"lower-case marker is body", replace_all(pem_, "-----BEGIN ", "-----begin "),
       SecurityError::Kind::Base64},
  };
  for (const auto& c : cases) {
    auto fp = certificate_fingerprint(c.text);
    ASSERT_FALSE(fp) << c.name;
    EXPECT_EQ(fp.error().kind(), c.kind) << c.name << ": " << fp.error().to_string();
    if (c.kind == SecurityError::Kind::Base64) {
      // Only the prefix is checked, as the rest is the decoder's own detail.
      EXPECT_TRUE(fp.error().to_string().starts_with("failed to parse certificate PEM: "))
          << fp.error().to_string();
    } else {
      EXPECT_EQ(fp.error().to_string(), "invalid certificate PEM");
    }
  }
}

TEST(SecurityBase64, StrictDecodingTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out; // nullopt: refused
  };
  // Unused trailing bits must be zero. In "Zg==" the g is 32, or 100000: its top two bits finish
  // the 'f' and the other four are zero. In "Zh==" the h is 33, or 100001, which leaves a set bit,
  // so it is refused.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"Zg", std::nullopt},        // padding required
      {"Zg=", std::nullopt},       // incomplete padding
      {"Zh==", std::nullopt},      // non-canonical trailing bits
      {"Zm9=", std::nullopt},      // non-canonical trailing bits
      {"Z===", std::nullopt},      // too much padding
      {"Zg==Zg==", std::nullopt},  // padding before the end
      {"Zm=v", std::nullopt},      // data after padding
      {"Zm9v YmFy", std::nullopt}, // blank inside
      {"Zm9-", std::nullopt},      // URL-safe alphabet is not accepted
      {"Zm9_", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = util::base64_decode(c.in);
    // An empty input decodes to an empty string, which is a success and differs from a refusal.
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
}

} // namespace
