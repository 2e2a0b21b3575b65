#include "server/security/tls_identity.h"

#include <memory>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "log/log.h"
#include "server/security/detail/files.h"
#include "server/security/fingerprint.h"
#include "server/security/log_target.h"
#include "util/files.h"
#include "util/try.h"

namespace server::security {

namespace {

template <class T, void (*Free)(T*)> struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The text of the most recent OpenSSL error (the queue is emptied), or `what` when there is none.
std::string openssl_error(std::string_view what) {
  std::string text;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  return text.empty() ? std::string(what) : fmt::format("{}: {}", what, text);
}

std::unexpected<SecurityError> gen_fail(std::string_view what) {
  return std::unexpected(SecurityError::certificate_generation(openssl_error(what)));
}

std::expected<std::string, SecurityError> bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) {
    return gen_fail("empty PEM output");
  }
  return std::string(data, static_cast<std::size_t>(len));
}

bool add_san(X509* cert) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) {
    return false;
  }
  for (const char* dns : {"varo.local", "localhost"}) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    if (name == nullptr || value == nullptr || ASN1_STRING_set(value, dns, -1) != 1) {
      GENERAL_NAME_free(name);
      ASN1_IA5STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, value);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      return false;
    }
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool set_random_serial(X509* cert) {
  BnPtr bn(BN_new());
  // 127 bits, top bit clear: a positive serial of at most 16 bytes.
  if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return false;
  }
  return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// A key that needs a passphrase was protected on purpose: it is never replaced, and the start
// stops until someone decides.
bool is_encrypted_key(std::string_view pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

// The bytes of an existing identity file, or why it cannot be read, naming the file.
std::expected<std::string, SecurityError> read_identity_file(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text) {
    return std::unexpected(SecurityError::identity_file(path.string(), text.error().message()));
  }
  return std::move(*text);
}

// Renames `path` to "<path>.unusable", or to "<path>.unusable.N" when that is taken, so that an
// earlier copy is never replaced. The new path.
std::expected<std::filesystem::path, std::error_code>
move_aside(const std::filesystem::path& path) {
  constexpr int kMaxCopies = 1000;
  for (int n = 0; n < kMaxCopies; ++n) {
    auto target = path;
    target += n == 0 ? std::string(".unusable") : fmt::format(".unusable.{}", n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without no-replace renames: a hard link refuses to replace as well.
      if (::link(path.c_str(), target.c_str()) == 0) {
        ::unlink(path.c_str());
        return target;
      }
    }
    if (errno != EEXIST) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Moves whatever is left of an identity that is about to be replaced out of the way, the key
// made private; the names it now has.
std::expected<std::vector<std::string>, SecurityError>
move_old_identity_aside(const std::filesystem::path& cert_path,
                        const std::filesystem::path& key_path) {
  std::vector<std::string> moved;
  for (const auto* path : {&cert_path, &key_path}) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
      continue;
    }
    auto target = TRY(move_aside(*path));
    if (path == &key_path) {
      TRY(detail::keep_private(target));
    }
    moved.push_back(target.filename().string());
  }
  return moved;
}

} // namespace

std::expected<GeneratedPair, SecurityError> generate_self_signed() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return gen_fail("failed to generate P-256 key");
  }
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !set_random_serial(cert.get())) {
    return gen_fail("failed to create certificate");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("varo.local"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return gen_fail("failed to set certificate name");
  }
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
    return gen_fail("failed to set certificate validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1 || !add_san(cert.get())) {
    return gen_fail("failed to set certificate key or names");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return gen_fail("failed to sign certificate");
  }
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return gen_fail("failed to render PEM");
  }
  auto cert_pem = TRY(bio_text(cert_bio.get()));
  auto key_pem = TRY(bio_text(key_bio.get()));
  return GeneratedPair{.cert_pem = std::move(cert_pem), .key_pem = std::move(key_pem)};
}

std::string identity_unusable_reason(const std::string& cert_pem, const std::string& key_pem) {
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!cert_bio || !key_bio) {
    return openssl_error("out of memory");
  }
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    return openssl_error("certificate does not parse");
  }
  // A null passphrase callback with an empty passphrase: an encrypted key is unusable here.
  char empty[] = "";
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, empty));
  if (!key) {
    return openssl_error("private key does not parse");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return openssl_error("private key does not match the certificate");
  }
  ERR_clear_error();
  return {};
}

std::expected<TlsIdentity, SecurityError>
load_or_generate_identity(const std::filesystem::path& tls_dir) {
  const auto cert_path = tls_dir / "server.crt";
  const auto key_path = tls_dir / "server.key";
  TRY(detail::keep_private(tls_dir));
  std::error_code ec;
  const bool cert_exists = std::filesystem::exists(std::filesystem::symlink_status(cert_path, ec));
  const bool key_exists = std::filesystem::exists(std::filesystem::symlink_status(key_path, ec));

  std::string reason = "certificate or key is missing";
  if (cert_exists && key_exists) {
    auto cert = TRY(read_identity_file(cert_path));
    auto key = TRY(read_identity_file(key_path));
    if (is_encrypted_key(key)) {
      return std::unexpected(SecurityError::identity_file(
          key_path.string(), "the private key is encrypted; the server needs it without a "
                             "passphrase (or moved away, and every device paired again)"));
    }
    auto fingerprint = certificate_fingerprint(cert);
    reason = fingerprint ? identity_unusable_reason(cert, key) : fingerprint.error().to_string();
    if (reason.empty()) {
      TRY(detail::keep_private(key_path));
      return TlsIdentity{.cert_pem = std::move(cert),
                         .key_pem = std::move(key),
                         .fingerprint = std::move(*fingerprint)};
    }
  }
  // A torn or foreign pair would otherwise block every start until someone deletes it by hand;
  // kept aside, it can still be put back.
  if (cert_exists || key_exists) {
    const auto moved = TRY(move_old_identity_aside(cert_path, key_path));
    LOG_WARN(kTarget,
             "existing TLS certificate or key is unusable; moved it aside and generating a new "
             "pair (paired devices must pair again)",
             {{"path", logging::display(tls_dir)},
              {"moved_aside", logging::display(fmt::format("{}", fmt::join(moved, ", ")))},
              {"error", logging::display(reason)}});
  }

  TRY(util::create_private_dirs(tls_dir));
  auto pair = TRY(generate_self_signed());
  TRY(util::write_file_atomic(cert_path, pair.cert_pem, util::FileAccess::Default));
  TRY(util::write_private_file_atomic(key_path, pair.key_pem));
  TRY(detail::keep_private(key_path));
  auto fingerprint = TRY(certificate_fingerprint(pair.cert_pem));
  return TlsIdentity{.cert_pem = std::move(pair.cert_pem),
                     .key_pem = std::move(pair.key_pem),
                     .fingerprint = std::move(fingerprint)};
}

} // namespace server::security
