/*
 * Renders the two error types as text by visiting their variants. Each type has a display text for
 * users, a debug form that names the variant, and access to the causes beneath it. ServerError
 * builds on SecurityError: its Security variant nests the inner error's text in all three.
 * ServerError::source is derived from source_chain, so the two cannot disagree about whether a
 * cause exists.
 */
#include "server/store/error.h"

#include "util/text.h"

#include <fmt/format.h>

namespace {

// Merges several lambdas into one visitor; the using declaration makes their call operators
// overload one another. std::visit needs a match for every alternative, so a variant added without
// a lambda here stops the build.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };

// Quoted, with quotes, backslashes and control characters escaped, so a debug form can be read
// back unambiguously.
std::string quoted(std::string_view text) {
  return util::quoted_debug(text, util::NulEscape::Braced);
}

// Doubled braces are fmt's escape for literal ones. On Linux, ENOENT in the generic category
// gives: Error { category: "generic", code: 2, message: "No such file or directory" }.
std::string io_debug(const std::error_code& error) {
  return fmt::format("Error {{ category: {}, code: {}, message: {} }}",
                     quoted(error.category().name()), error.value(), quoted(error.message()));
}

} // namespace

namespace server::security {

// std::visit requires the lambdas to return one type. The fixed text is therefore wrapped in
// std::string, since a bare literal would return const char* beside the others' std::string.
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
      },
      value_);
}

std::string SecurityError::debug() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return "Io(" + io_debug(e.error) + ")"; },
          [](const CertificateGeneration& e) {
            return "CertificateGeneration(" + quoted(e.error) + ")";
          },
          [](const InvalidCertificatePem&) { return std::string("InvalidCertificatePem"); },
          [](const Base64& e) { return "Base64(" + quoted(e.error) + ")"; },
          [](const Json& e) { return "Json(" + quoted(e.error) + ")"; },
      },
      value_);
}

// The return type is spelled out on each lambda because the branches would otherwise deduce
// std::string and nullopt_t, which std::visit does not accept together. Only InvalidCertificatePem
// has nothing to report.
std::optional<std::string> SecurityError::source() const {
  return std::visit(
      Overloaded{
          [](const Io& e) -> std::optional<std::string> { return e.error.message(); },
          [](const CertificateGeneration& e) -> std::optional<std::string> { return e.error; },
          [](const InvalidCertificatePem&) -> std::optional<std::string> { return std::nullopt; },
          [](const Base64& e) -> std::optional<std::string> { return e.error; },
          [](const Json& e) -> std::optional<std::string> { return e.error; },
      },
      value_);
}

} // namespace server::security

namespace server {

// The wrapped text is appended as it is, so prefixes can pile up: a security error around an I/O
// error reads "security setup failed: io error: " and then the system's message.
std::string ServerError::to_string() const {
  return std::visit(
      Overloaded{
          [](const InvalidAddress& e) { return "invalid server address: " + e.error; },
          [](const Transport& e) { return "server transport failed: " + e.error; },
          [](const RegistryFetch& e) { return "failed to fetch registry: " + e.error; },
          [](const Security& e) { return "security setup failed: " + e.error.to_string(); },
          [](const Database& e) { return "database error: " + e.error; },
          [](const Io& e) { return "io error: " + e.error.message(); },
          [](const Json& e) { return "failed to serialize server status: " + e.error; },
          [](const AlreadyRunning&) { return std::string("varo server is already running"); },
      },
      value_);
}

// Debug forms nest as well: Security calls the inner debug() without quoting it, giving
// Security(Base64("x")), while plain text values are quoted and escaped.
std::string ServerError::debug() const {
  return std::visit(
      Overloaded{
          [](const InvalidAddress& e) { return "InvalidAddress(" + quoted(e.error) + ")"; },
          [](const Transport& e) { return "Transport(" + quoted(e.error) + ")"; },
          [](const RegistryFetch& e) { return "RegistryFetch(" + quoted(e.error) + ")"; },
          [](const Security& e) { return "Security(" + e.error.debug() + ")"; },
          [](const Database& e) { return "Database(" + quoted(e.error) + ")"; },
          [](const Io& e) { return "Io(" + io_debug(e.error) + ")"; },
          [](const Json& e) { return "Json(" + quoted(e.error) + ")"; },
          [](const AlreadyRunning&) { return std::string("AlreadyRunning"); },
      },
      value_);
}

// Starts below this error: its own display text is not part of the chain. Database yields an empty
// chain although it carries text, because that text already appears in to_string().
std::vector<std::string> ServerError::source_chain() const {
  return std::visit(Overloaded{
                        [](const InvalidAddress& e) { return std::vector<std::string>{e.error}; },
                        [](const Transport& e) { return std::vector<std::string>{e.error}; },
                        [](const RegistryFetch& e) {
                          // The registry error comes first and its own causes follow in their
                          // given order, so error "A" with sources {"B", "C"} gives A, B, C.
                          std::vector<std::string> chain{e.error};
                          chain.insert(chain.end(), e.sources.begin(), e.sources.end());
                          return chain;
                        },
                        [](const Security& e) {
                          // At most two levels: the security error's display text, then the text
                          // it wraps. An I/O failure gives "io error: X" and then "X";
                          // InvalidCertificatePem stops after the first entry.
                          std::vector<std::string> chain{e.error.to_string()};
                          if (auto deeper = e.error.source()) {
                            chain.push_back(std::move(*deeper));
                          }
                          return chain;
                        },
                        [](const Database&) { return std::vector<std::string>{}; },
                        [](const Io& e) { return std::vector<std::string>{e.error.message()}; },
                        [](const Json& e) { return std::vector<std::string>{e.error}; },
                        [](const AlreadyRunning&) { return std::vector<std::string>{}; },
                    },
                    value_);
}

std::optional<std::string> ServerError::source() const {
  auto chain = source_chain();
  // front() on an empty vector is undefined, so variants without a cause must leave here.
  if (chain.empty()) {
    return std::nullopt;
  }
  // chain is a local about to be destroyed, so its first string can be moved out instead of
  // copied.
  return std::move(chain.front());
}

} // namespace server
