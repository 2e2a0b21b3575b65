#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "fixtures.h"
#include "log/log.h"
#include "server/security/fingerprint.h"
#include "server/security/tls_identity.h"
#include "util/files.h"

namespace {

using server::security::load_or_generate_identity;
using server::security::test::file_mode;
using server::security::test::read_text;
using server::security::test::TempDir;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> parse_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(cert);
}

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// A private key PEM protected by a passphrase, in one of the two forms OpenSSL writes.
enum class Form { Pkcs8, Traditional };
std::string encrypted_key_pem(const std::string& key_pem, Form form) {
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  char pass[] = "secret";
  const auto* cipher = EVP_aes_256_cbc();
  const int ok = form == Form::Pkcs8
                     ? PEM_write_bio_PKCS8PrivateKey(out, pkey, cipher, pass, 6, nullptr, nullptr)
                     : PEM_write_bio_PrivateKey_traditional(out, pkey, cipher,
                                                            reinterpret_cast<unsigned char*>(pass),
                                                            6, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string pem = ok == 1 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
  BIO_free(out);
  EVP_PKEY_free(pkey);
  return pem;
}

// Every entry of a folder with its contents, to see that nothing was touched.
std::map<std::string, std::string> listing(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out[e.path().filename()] = e.is_directory() ? "<folder>" : read_text(e.path());
  }
  return out;
}

class SecurityTlsIdentity : public ::testing::Test {
protected:
  std::filesystem::path tls() const { return dir_.path() / "data" / "tls"; }
  std::filesystem::path crt() const { return tls() / "server.crt"; }
  std::filesystem::path key() const { return tls() / "server.key"; }
  static std::filesystem::path aside(std::filesystem::path path) {
    path += ".unusable";
    return path;
  }
  void remove_asides() const {
    std::filesystem::remove(aside(crt()));
    std::filesystem::remove(aside(key()));
  }
  TempDir dir_;
};

TEST_F(SecurityTlsIdentity, GeneratedCertificateHasTheNamesKeyAndValidity) {
  auto id = load_or_generate_identity(tls());
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_TRUE(server::security::test::is_hex64(id->fingerprint));
  EXPECT_EQ(read_text(crt()), id->cert_pem);
  EXPECT_EQ(read_text(key()), id->key_pem);
  EXPECT_TRUE(id->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(id->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));

  auto cert = parse_cert(id->cert_pem);
  ASSERT_TRUE(cert);
  // Self-signed by a P-256 key.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
  char group[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  // Names, in order.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> dns;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    ASSERT_EQ(n->type, GEN_DNS);
    dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                     ASN1_STRING_length(n->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(dns, (std::vector<std::string>{"varo.local", "localhost"}));

  // Validity 1975-01-01 .. 4096-01-01.
  ASN1_TIME* lo = ASN1_TIME_new();
  ASN1_TIME* hi = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(lo, "19750101000000Z");
  ASN1_TIME_set_string_X509(hi, "40960101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert.get()), lo), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert.get()), hi), 0);
  ASN1_TIME_free(lo);
  ASN1_TIME_free(hi);
}

TEST_F(SecurityTlsIdentity, FileModesAndReuseAcrossStarts) {
  const mode_t old_mask = ::umask(022);
  auto first = load_or_generate_identity(tls());
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(file_mode(key()), 0600U);
  EXPECT_EQ(file_mode(crt()), 0644U); // the default mode of a new file under umask 022

  // A widened key and folder are narrowed again; the certificate's mode is left as the owner
  // set it.
  ASSERT_EQ(::chmod(key().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(tls().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(crt().c_str(), 0640), 0);
  auto second = load_or_generate_identity(tls());
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(second->cert_pem, first->cert_pem);
  EXPECT_EQ(second->key_pem, first->key_pem);
  EXPECT_EQ(file_mode(key()), 0600U);
  EXPECT_EQ(file_mode(tls()), 0700U);
  EXPECT_EQ(file_mode(crt()), 0640U);

  // No temporary files are left next to the pair.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tls())) {
    ++entries;
  }
  EXPECT_EQ(entries, 2U);
}

TEST_F(SecurityTlsIdentity, MissingHalfRegeneratesBoth) {
  auto first = load_or_generate_identity(tls());
  ASSERT_TRUE(first);

  struct Case {
    const char* name;
    std::filesystem::path remove;
  };
  for (const Case& c : {Case{"key missing", key()}, Case{"certificate missing", crt()}}) {
    SCOPED_TRACE(c.name);
    remove_asides();
    const auto before = load_or_generate_identity(tls());
    ASSERT_TRUE(before);
    std::filesystem::remove(c.remove);
    auto after = load_or_generate_identity(tls());
    ASSERT_TRUE(after);
    EXPECT_NE(after->fingerprint, before->fingerprint);
    EXPECT_NE(read_text(key()), before->key_pem);
    EXPECT_EQ(file_mode(key()), 0600U);
    // The half that was there is kept beside the new pair.
    const bool key_left = c.remove != key();
    EXPECT_EQ(read_text(aside(key_left ? key() : crt())),
              key_left ? before->key_pem : before->cert_pem);
  }
}

TEST_F(SecurityTlsIdentity, UnusablePairIsReplacedWithAWarning) {
  auto original = load_or_generate_identity(tls());
  ASSERT_TRUE(original);
  auto other = server::security::generate_self_signed();
  ASSERT_TRUE(other);

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  };
  const Case cases[] = {
      {"truncated key", original->cert_pem, original->key_pem.substr(0, 60)},
      {"empty key", original->cert_pem, ""},
      {"key of another certificate", original->cert_pem, other->key_pem},
      {"certificate in the key file", original->cert_pem, original->cert_pem},
      {"truncated certificate", original->cert_pem.substr(0, 100), original->key_pem},
      {"certificate without body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
       original->key_pem},
      {"key in the certificate file", original->key_pem, original->key_pem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_asides();
    write(crt(), c.cert);
    write(key(), c.key);
    auto capture = logging::capture_for_tests("warn");
    auto id = load_or_generate_identity(tls());
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_NE(id->fingerprint, original->fingerprint);
    EXPECT_TRUE(capture->contains("existing TLS certificate or key is unusable"));
    EXPECT_TRUE(capture->contains("server.key.unusable"));
    EXPECT_TRUE(
        server::security::identity_unusable_reason(read_text(crt()), read_text(key())).empty());
    // The old pair is moved aside, not lost: a mistake can still be undone by hand.
    EXPECT_EQ(read_text(aside(crt())), c.cert);
    EXPECT_EQ(read_text(aside(key())), c.key);
    EXPECT_EQ(file_mode(aside(key())), 0600U);
    // The warning names the problem, never the key material.
    for (const auto& line : capture->lines()) {
      EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    }
  }
}

TEST_F(SecurityTlsIdentity, AnEarlierAsideCopyIsNeverReplaced) {
  auto original = load_or_generate_identity(tls());
  ASSERT_TRUE(original);
  write(key(), "torn once");
  ASSERT_TRUE(load_or_generate_identity(tls()));
  write(key(), "torn twice");
  ASSERT_TRUE(load_or_generate_identity(tls()));
  EXPECT_EQ(read_text(aside(key())), "torn once");
  EXPECT_EQ(read_text(tls() / "server.key.unusable.1"), "torn twice");
  EXPECT_EQ(read_text(aside(crt())), original->cert_pem);
}

TEST_F(SecurityTlsIdentity, EncryptedOrUnreadableKeyStopsTheStartAndStaysInPlace) {
  auto original = load_or_generate_identity(tls());
  ASSERT_TRUE(original);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::filesystem::path path; // the file the error names
    std::string reason;         // a part of its text
  };
  std::vector<Case> cases = {
      {"PKCS#8 key with a passphrase",
       [&] { write(key(), encrypted_key_pem(original->key_pem, Form::Pkcs8)); }, key(),
       "encrypted"},
      {"traditional key with a passphrase",
       [&] { write(key(), encrypted_key_pem(original->key_pem, Form::Traditional)); }, key(),
       "encrypted"},
      {"folder in place of the key",
       [&] {
         std::filesystem::remove(key());
         std::filesystem::create_directory(key());
       },
       key(), std::error_code(EISDIR, std::generic_category()).message()},
      {"folder in place of the certificate",
       [&] {
         std::filesystem::remove(crt());
         std::filesystem::create_directory(crt());
       },
       crt(), std::error_code(EISDIR, std::generic_category()).message()},
  };
  if (::geteuid() != 0) { // root reads any file whatever its mode
    cases.push_back({"key without read permission", [&] { ::chmod(key().c_str(), 0200); }, key(),
                     std::error_code(EACCES, std::generic_category()).message()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tls());
    ASSERT_TRUE(load_or_generate_identity(tls()));
    c.spoil();
    const auto before = listing(tls());
    auto id = load_or_generate_identity(tls());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), server::security::SecurityError::Kind::IdentityFile);
    const auto text = id.error().to_string();
    EXPECT_TRUE(text.starts_with("cannot use TLS file " + c.path.string() + ": ")) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(listing(tls()), before);
    ::chmod(key().c_str(), 0600);
  }
}

TEST_F(SecurityTlsIdentity, ALinkInPlaceOfTheKeyIsNeverFollowedToChangeAMode) {
  auto original = load_or_generate_identity(tls());
  ASSERT_TRUE(original);
  const auto elsewhere = dir_.path() / "elsewhere.key";
  std::filesystem::rename(key(), elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  std::filesystem::create_symlink(elsewhere, key());

  auto capture = logging::capture_for_tests("warn");
  auto id = load_or_generate_identity(tls());
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->fingerprint, original->fingerprint);
  EXPECT_EQ(file_mode(elsewhere), 0644U);
  EXPECT_TRUE(capture->contains("symbolic link"));
}

TEST_F(SecurityTlsIdentity, UncreatableFolderIsAnIoError) {
  std::ofstream(dir_.path() / "file") << "x";
  auto id = load_or_generate_identity(dir_.path() / "file" / "tls");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), server::security::SecurityError::Kind::Io);
  EXPECT_TRUE(id.error().to_string().starts_with("io error: ")) << id.error().to_string();
}

} // namespace
