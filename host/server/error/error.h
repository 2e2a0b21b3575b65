#pragma once
// The error of the server's top-level operations: start-up, the store, and the handlers that pass
// a store failure on. Each kind has a fixed display text; a kind that wraps another error keeps
// that error's display text and its causes, so the whole chain can still be printed.
//
//   std::expected<T, server::ServerError> r = ...;
//   if (!r) LOG_WARN("server::x", "failed", {{"error", r.error().to_string()}});
//   util::chain_of(r.error()).report();  // the display text, then "Caused by:" lines
//   return server::to_status(r.error());  // what an RPC handler answers (server/error/status.h)
//
// Its names live in `server`, not `server::error`, on purpose: every server module speaks this
// error, as it speaks the data folder's names (paths/).

#include "util/error.h"

#include <concepts>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace server {

// Another module's error as a ServerError keeps it: its display text and the texts beneath it.
// Held as text so that this bottom layer names none of the modules whose errors it carries.
struct WrappedError {
  std::string text;
  std::vector<std::string> causes; // outermost first

  bool operator==(const WrappedError&) const = default;

  // From a util::Error, or from an error that offers its one cause as source_text().
  template <class E>
  requires util::Error<E> || requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
    { e.source_text() } -> std::convertible_to<std::string>;
  }
  static WrappedError of(const E& error) {
    if constexpr (util::Error<E>) {
      return {error.to_string(), error.causes()};
    } else {
      return {error.to_string(), {error.source_text()}};
    }
  }
};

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
    WrappedError error; // a registry::RegistryError
    bool operator==(const RegistryFetch&) const = default;
  };
  struct Security {
    WrappedError error; // a server::security::SecurityError
    bool operator==(const Security&) const = default;
  };
  struct Database {
    std::string error; // display text of the underlying failure; no cause is kept
    bool operator==(const Database&) const = default;
  };
  struct Io {
    std::error_code error;
    // What was being done to what, e.g. "bind 127.0.0.1:50051"; empty when nothing says more.
    std::string what;
    bool operator==(const Io&) const = default;
  };
  struct Json {
    std::string error;
    bool operator==(const Json&) const = default;
  };
  struct AlreadyRunning {
    bool operator==(const AlreadyRunning&) const = default;
  };
  // What an RPC body refuses or fails with, in the exact words the client gets; the route turns
  // each into its status code (server::to_status).
  struct InvalidArgument {
    std::string message;
    bool operator==(const InvalidArgument&) const = default;
  };
  struct NotFound {
    std::string message;
    bool operator==(const NotFound&) const = default;
  };
  struct AlreadyExists {
    std::string message;
    bool operator==(const AlreadyExists&) const = default;
  };
  struct FailedPrecondition {
    std::string message;
    bool operator==(const FailedPrecondition&) const = default;
  };
  // A caller whose token does not let it in.
  struct Unauthenticated {
    std::string message;
    bool operator==(const Unauthenticated&) const = default;
  };
  struct Unimplemented {
    std::string message;
    bool operator==(const Unimplemented&) const = default;
  };
  // A failure of the server's own work, already described for the client.
  struct Internal {
    std::string message;
    bool operator==(const Internal&) const = default;
  };
  using Variant = std::variant<InvalidAddress, Transport, RegistryFetch, Security, Database, Io,
                               Json, AlreadyRunning, InvalidArgument, NotFound, AlreadyExists,
                               FailedPrecondition, Unimplemented, Internal, Unauthenticated>;
  enum class Kind {
    InvalidAddress,
    Transport,
    RegistryFetch,
    Security,
    Database,
    Io,
    Json,
    AlreadyRunning,
    InvalidArgument,
    NotFound,
    AlreadyExists,
    FailedPrecondition,
    Unimplemented,
    Internal,
    Unauthenticated
  };

  // From any variant value: `ServerError e = ServerError::Database{"..."};`
  template <class V>
  requires std::is_constructible_v<Variant, V&&> ServerError(V&& value)
      : value_(std::forward<V>(value)) {} // NOLINT: implicit by design

  static ServerError invalid_address(std::string error) { return InvalidAddress{std::move(error)}; }
  static ServerError transport(std::string error) { return Transport{std::move(error)}; }
  // From a registry::RegistryError, without tying this layer to the registry library.
  template <class E> static ServerError registry_fetch(const E& error) {
    return RegistryFetch{WrappedError::of(error)};
  }
  // From a server::security::SecurityError.
  template <util::Error E> static ServerError security(const E& error) {
    return Security{WrappedError::of(error)};
  }
  static ServerError database(std::string error) { return Database{std::move(error)}; }
  static ServerError io(std::error_code error, std::string what = {}) {
    return Io{error, std::move(what)};
  }
  static ServerError json(std::string error) { return Json{std::move(error)}; }
  static ServerError already_running() { return AlreadyRunning{}; }
  static ServerError invalid_argument(std::string message) {
    return InvalidArgument{std::move(message)};
  }
  static ServerError not_found(std::string message) { return NotFound{std::move(message)}; }
  static ServerError already_exists(std::string message) {
    return AlreadyExists{std::move(message)};
  }
  static ServerError failed_precondition(std::string message) {
    return FailedPrecondition{std::move(message)};
  }
  static ServerError unimplemented(std::string message = {}) {
    return Unimplemented{std::move(message)};
  }
  static ServerError internal(std::string message) { return Internal{std::move(message)}; }
  static ServerError unauthenticated(std::string message) {
    return Unauthenticated{std::move(message)};
  }
  // Another module's failure as the client sees it: its display text, behind `context` and ": "
  // when one is given.
  template <util::Error E> static ServerError internal(const E& error, std::string_view context) {
    return internal(with_context(context, error.to_string()));
  }
  template <util::Error E> static ServerError internal(const E& error) {
    return internal(error.to_string());
  }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] const Variant& value() const { return value_; }
  // The display text of this error alone.
  [[nodiscard]] std::string to_string() const;
  // Display texts of the errors beneath this one, outermost first (none for Database, Io and
  // AlreadyRunning, whose display text already holds all there is).
  [[nodiscard]] std::vector<std::string> causes() const;

  bool operator==(const ServerError&) const = default;

private:
  static std::string with_context(std::string_view context, std::string text);

  Variant value_;
};

static_assert(util::Error<ServerError>);

} // namespace server
