#pragma once
// The error of every fallible operation of the security module: the TLS identity and the pairing
// files. Each kind has a fixed display text; start-up wraps one in ServerError::security.
//
//   auto id = server::security::load_or_generate_identity(dir);
//   if (!id) return std::unexpected(server::ServerError::security(id.error()));

#include "util/error.h"

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace server::security {

class SecurityError {
public:
  struct Io {
    std::error_code error;
    bool operator==(const Io&) const = default;
  };
  struct CertificateGeneration {
    std::string error;
    bool operator==(const CertificateGeneration&) const = default;
  };
  struct InvalidCertificatePem {
    bool operator==(const InvalidCertificatePem&) const = default;
  };
  struct Base64 {
    std::string error;
    bool operator==(const Base64&) const = default;
  };
  struct Json {
    std::string error;
    bool operator==(const Json&) const = default;
  };
  // An existing TLS file that must not be replaced and cannot be used: the start stops until
  // someone looks at it.
  struct IdentityFile {
    std::string path;
    std::string reason;
    bool operator==(const IdentityFile&) const = default;
  };
  using Variant =
      std::variant<Io, CertificateGeneration, InvalidCertificatePem, Base64, Json, IdentityFile>;
  enum class Kind { Io, CertificateGeneration, InvalidCertificatePem, Base64, Json, IdentityFile };

  // From any variant value: `SecurityError e = SecurityError::Base64{"..."};`
  template <class V>
  requires std::is_constructible_v<Variant, V&&> SecurityError(V&& value)
      : value_(std::forward<V>(value)) {} // NOLINT: implicit by design

  // Every operating-system failure of the security module is an Io error, so TRY passes one
  // on from the file helpers as it is.
  SecurityError(std::error_code error) : value_(Io{error}) {} // NOLINT: implicit by design

  static SecurityError io(std::error_code error) { return Io{error}; }
  static SecurityError certificate_generation(std::string error) {
    return CertificateGeneration{std::move(error)};
  }
  static SecurityError invalid_certificate_pem() { return InvalidCertificatePem{}; }
  static SecurityError base64(std::string error) { return Base64{std::move(error)}; }
  static SecurityError json(std::string error) { return Json{std::move(error)}; }
  static SecurityError identity_file(std::string path, std::string reason) {
    return IdentityFile{std::move(path), std::move(reason)};
  }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] const Variant& value() const { return value_; }
  // The display text of this error alone.
  [[nodiscard]] std::string to_string() const;
  // The display text of the error it carries, when it carries one.
  [[nodiscard]] std::vector<std::string> causes() const;

  bool operator==(const SecurityError&) const = default;

private:
  Variant value_;
};

static_assert(util::Error<SecurityError>);

// Why a presented token does not let its holder in; the texts are what the client is told.
class AuthError {
public:
  enum class Kind {
    PairingTokenExpired, // "pairing token expired"
    InvalidPairingToken, // "invalid pairing token"
    InvalidDeviceToken,  // "missing or invalid device token"
  };
  explicit AuthError(Kind kind) : kind_(kind) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }

  bool operator==(const AuthError&) const = default;

private:
  Kind kind_;
};

static_assert(util::Error<AuthError>);

} // namespace server::security
