#pragma once
// Errors of the server's top-level operations (start-up, the store, handlers that pass a store
// failure on) and of the security module. Each variant has a fixed display text; variants that
// wrap another error expose it as their source so that a chain of causes can be printed.
//
//   std::expected<T, server::ServerError> r = ...;
//   if (!r) LOG_WARN("server::x", "failed", {{"error", r.error().to_string()}});

#include <concepts>
#include <optional>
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
  using Variant = std::variant<Io, CertificateGeneration, InvalidCertificatePem, Base64, Json>;
  enum class Kind { Io, CertificateGeneration, InvalidCertificatePem, Base64, Json };

  // From any variant value: `SecurityError e = SecurityError::Base64{"..."};`
  template <class V>
  requires std::is_constructible_v<Variant, V&&> SecurityError(V&& value)
      : value_(std::forward<V>(value)) {} // NOLINT: implicit by design

  static SecurityError io(std::error_code error) { return Io{error}; }
  static SecurityError certificate_generation(std::string error) {
    return CertificateGeneration{std::move(error)};
  }
  static SecurityError invalid_certificate_pem() { return InvalidCertificatePem{}; }
  static SecurityError base64(std::string error) { return Base64{std::move(error)}; }
  static SecurityError json(std::string error) { return Json{std::move(error)}; }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] const Variant& value() const { return value_; }
  // Display text.
  [[nodiscard]] std::string to_string() const;
  // Variant name with the carried value in parentheses: `Base64("bad byte")`.
  [[nodiscard]] std::string debug() const;
  // Display text of the wrapped error, if this variant wraps one.
  [[nodiscard]] std::optional<std::string> source() const;

  bool operator==(const SecurityError&) const = default;

private:
  Variant value_;
};

} // namespace server::security

namespace server {

class ServerError {
public:
  struct InvalidAddress {
    std::string error; // the address parser's message
    bool operator==(const InvalidAddress&) const = default;
  };
  struct Transport {
    std::string error; // the gRPC server's message
    bool operator==(const Transport&) const = default;
  };
  struct RegistryFetch {
    std::string error;                // the registry error's display text
    std::vector<std::string> sources; // the registry error's own causes, outermost first
    bool operator==(const RegistryFetch&) const = default;
  };
  struct Security {
    security::SecurityError error;
    bool operator==(const Security&) const = default;
  };
  struct Database {
    std::string error; // display text of the underlying failure; no source is kept
    bool operator==(const Database&) const = default;
  };
  struct Io {
    std::error_code error;
    bool operator==(const Io&) const = default;
  };
  struct Json {
    std::string error;
    bool operator==(const Json&) const = default;
  };
  struct AlreadyRunning {
    bool operator==(const AlreadyRunning&) const = default;
  };
  using Variant = std::variant<InvalidAddress, Transport, RegistryFetch, Security, Database, Io,
                               Json, AlreadyRunning>;
  enum class Kind {
    InvalidAddress,
    Transport,
    RegistryFetch,
    Security,
    Database,
    Io,
    Json,
    AlreadyRunning
  };

  // From any variant value: `ServerError e = ServerError::Database{"..."};`
  template <class V>
  requires std::is_constructible_v<Variant, V&&> ServerError(V&& value)
      : value_(std::forward<V>(value)) {} // NOLINT: implicit by design

  static ServerError invalid_address(std::string error) { return InvalidAddress{std::move(error)}; }
  static ServerError transport(std::string error) { return Transport{std::move(error)}; }
  static ServerError registry_fetch(std::string error, std::vector<std::string> sources = {}) {
    return RegistryFetch{std::move(error), std::move(sources)};
  }
  // From a registry::RegistryError (or anything with its display and source texts), without
  // tying the store to the registry library.
  template <class E>
  requires requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
    { e.source_text() } -> std::convertible_to<std::string>;
  }
  static ServerError registry_fetch(const E& error) {
    return RegistryFetch{error.to_string(), {error.source_text()}};
  }
  static ServerError security(security::SecurityError error) { return Security{std::move(error)}; }
  static ServerError database(std::string error) { return Database{std::move(error)}; }
  static ServerError io(std::error_code error) { return Io{error}; }
  static ServerError json(std::string error) { return Json{std::move(error)}; }
  static ServerError already_running() { return AlreadyRunning{}; }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] const Variant& value() const { return value_; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug() const;
  // Display text of the wrapped error, if this variant wraps one.
  [[nodiscard]] std::optional<std::string> source() const;
  // Display texts of the causes below this error, outermost first (empty for Database and
  // AlreadyRunning).
  [[nodiscard]] std::vector<std::string> source_chain() const;

  bool operator==(const ServerError&) const = default;

private:
  Variant value_;
};

} // namespace server
