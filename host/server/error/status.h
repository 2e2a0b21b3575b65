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
// one. The refusals of a body keep their words and get their codes: InvalidArgument 3, NotFound
// 5, AlreadyExists 6, FailedPrecondition 9, Unimplemented 12, Internal 13, Unauthenticated 16. The
// route calls this once, where it calls the body; nothing below the route builds a status.

#include "server/error/error.h"
#include "util/error.h"

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

namespace server {

[[nodiscard]] grpc::Status internal_status(std::string_view context, const std::string& text);

[[nodiscard]] grpc::Status to_status(const ServerError& error, std::string_view context = {});

// For server::security::SecurityError and every other module error alike.
template <util::Error E>
[[nodiscard]] grpc::Status to_status(const E& error, std::string_view context = {}) {
  return internal_status(context, error.to_string());
}

} // namespace server
