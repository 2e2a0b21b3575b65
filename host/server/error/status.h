#pragma once
// The one mapping from the server's own failures to the gRPC status an RPC handler answers.
// Only handlers include this header, so gRPC stays out of everything the store and the security
// files pull in.
//
//   if (!rows) co_return std::unexpected(server::to_status(rows.error()));
//   // 13 "database error: no such table: sessions"
//   if (!row) co_return std::unexpected(server::to_status(row.error(), "failed to persist
//   session"));
//   // 13 "failed to persist session: database error: ..."
//
// Every failure of the server's own work (a store failure, a security file, I/O, JSON) answers 13
// (INTERNAL) with the error's display text, behind the handler's phrase and ": " when it gives
// one. The other codes a handler answers (3, 5, 6, 9, 16) come from its own checks of the
// request and of state, never from one of these errors.

#include "util/error.h"

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

namespace server {

[[nodiscard]] grpc::Status internal_status(std::string_view context, const std::string& text);

// For ServerError, server::security::SecurityError and every other module error alike.
template <util::Error E>
[[nodiscard]] grpc::Status to_status(const E& error, std::string_view context = {}) {
  return internal_status(context, error.to_string());
}

} // namespace server
