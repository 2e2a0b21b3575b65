/*
 * Turns the module's two error types into text. SecurityError is visited by the alternative it
 * holds: to_string puts a fixed phrase before the carried detail, and causes returns that detail
 * alone. AuthError carries only a kind, so a switch picks one of three fixed sentences.
 */
#include "server/security/error.h"

namespace server::security {
namespace {

// Gathers the call operators of several lambdas in one object, so std::visit picks by the
// alternative's type. An alternative without a matching lambda does not compile.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };
// clang 16 does not deduce an aggregate's template arguments by itself.
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

} // namespace

std::string SecurityError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return "io error: " + e.error.message(); },
          [](const CertificateGeneration& e) {
            return "failed to generate certificate: " + e.error;
          },
          [](const InvalidCertificatePem&) { return std::string("invalid certificate PEM"); },
          [](const Base64& e) { return "failed to parse certificate PEM: " + e.error; },
          [](const Json& e) { return "failed to serialize pairing state: " + e.error; },
          [](const IdentityFile& e) { return "cannot use TLS file " + e.path + ": " + e.reason; },
      },
      value_);
}

std::vector<std::string> SecurityError::causes() const {
  using Texts = std::vector<std::string>;
  // InvalidCertificatePem carries no detail, hence the empty list; IdentityFile gives its reason
  // without the path.
  return std::visit(Overloaded{
                        [](const Io& e) { return Texts{e.error.message()}; },
                        [](const CertificateGeneration& e) { return Texts{e.error}; },
                        [](const InvalidCertificatePem&) { return Texts{}; },
                        [](const Base64& e) { return Texts{e.error}; },
                        [](const Json& e) { return Texts{e.error}; },
                        [](const IdentityFile& e) { return Texts{e.reason}; },
                    },
                    value_);
}

std::string AuthError::to_string() const {
  switch (kind_) {
  case Kind::PairingTokenExpired:
    return "pairing token expired";
  case Kind::InvalidPairingToken:
    return "invalid pairing token";
  // Leaves the switch for the shared return below, so the function returns a text on every path.
  case Kind::InvalidDeviceToken:
    break;
  }
  return "missing or invalid device token";
}

} // namespace server::security
