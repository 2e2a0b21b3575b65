/*
 * Turns gRPC statuses into the client's own error values and into the texts a person reads.
 * GrpcError::fromStatus() takes over code and message, and isConnectionLostError() decides whether
 * the failure means a lost connection. Both GrpcRequestException factories store that verdict
 * beside the original error; they differ in the text they show.
 */
#include "client/core/errors.h"

#include <array>

#include <grpcpp/support/status.h>

namespace client::core {

namespace {

// The code is the index into the table, so the order of the names must not change: 14 gives
// "UNAVAILABLE". Codes outside 0 to 16, such as -1 or 17, give "UNKNOWN".
const char* codeName(int code) {
  static constexpr std::array<const char*, 17> names = {
      "OK",
      "CANCELLED",
      "UNKNOWN",
      "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED",
      "NOT_FOUND",
      "ALREADY_EXISTS",
      "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION",
      "ABORTED",
      "OUT_OF_RANGE",
      "UNIMPLEMENTED",
      "INTERNAL",
      "UNAVAILABLE",
      "DATA_LOSS",
      "UNAUTHENTICATED",
  };
  return code >= 0 && code < static_cast<int>(names.size()) ? names[static_cast<size_t>(code)]
                                                            : "UNKNOWN";
}

// What grpc++ and its HTTP/2 transport write into status 2 when the transport broke, beside the
// texts other client libraries use for the same failures.
constexpr std::array<const char*, 7> kTransportTexts = {
    "HTTP/2 error",     "Connection is being forcefully terminated",
    "SocketException",  "Connection refused",
    "Connection reset", "Socket closed",
    "Stream removed",
};

} // namespace

GrpcError GrpcError::fromStatus(const grpc::Status& status) {
  GrpcError e{.code = static_cast<int>(status.error_code())};
  if (!status.error_message().empty()) {
    e.message = QString::fromStdString(status.error_message());
  }
  return e;
}

QString GrpcError::toString() const {
  // The message is filled in last, so that a "%1" inside it is not taken for a placeholder.
  return QStringLiteral("gRPC Error (code: %1, codeName: %2, message: %3)")
      .arg(code)
      .arg(QString::fromLatin1(codeName(code)))
      .arg(message.value_or(QStringLiteral("null")));
}

bool isConnectionLostError(const GrpcError& error) {
  const QString text = error.message.value_or(QString());
  switch (error.code) {
  case 4:
  case 14:
    return true;
  // Code 2 is also used for other failures, so the text decides, with case respected: "Connection
  // reset by peer" counts as lost, "bad input" does not. The same text under code 13 does not
  // count.
  case 2:
    for (const char* t : kTransportTexts) {
      if (text.contains(QLatin1String(t), Qt::CaseSensitive)) {
        return true;
      }
    }
    return false;
  default:
    return false;
  }
}

QString unreachableText(const QString& where) {
  return QStringLiteral("Could not reach the server at %1. Check that varo-cli serve runs there "
                        "and that this device can reach that address (the pairing URL names it; "
                        "--connect-host sets it).")
      .arg(where);
}

QString certificateMismatchText(const QString& where) {
  return QStringLiteral("The server at %1 answered, but its certificate is not the one the pairing "
                        "link names: the link is for another server, or this server's identity "
                        "changed (a new data folder, a reinstall). Pair again with a link from "
                        "that server.")
      .arg(where);
}

GrpcRequestException GrpcRequestException::certificateRefused(GrpcError error,
                                                              const QString& where) {
  // Braced values are evaluated left to right, so the error is examined before it is moved.
  return {certificateMismatchText(where), isConnectionLostError(error), std::move(error)};
}

GrpcRequestException GrpcRequestException::from(GrpcError error) {
  const bool lost = isConnectionLostError(error);
  // A lost connection gets the fixed text in place of the transport's wording. Otherwise the
  // message is shown, or, without one, the full form, such as "gRPC Error (code: 5, codeName:
  // NOT_FOUND, message: null)".
  QString text =
      lost ? QString::fromLatin1(kConnectionLostText) : error.message.value_or(error.toString());
  return {std::move(text), lost, std::move(error)};
}

} // namespace client::core
