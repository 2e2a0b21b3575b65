// How failures reach the client's state holders and views.
//
// Every failed server call arrives as one `GrpcRequestException` value: the text to show, whether
// the failure means that the connection is gone, and the status as grpc reported it. The other
// failures of the client core (a state that forbids the operation, a malformed text, a child
// process) are `CoreError`s of their own kind; operations answer `Result<T>`.
//
//   Result<QString> token = co_await scopes.openConnectionScope(config);
//   if (!token && token.error().request()) showError(token.error().request()->message());
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <QString>

namespace grpc {
class Status;
}

namespace client::core {

// A gRPC failure as the library reported it.
struct GrpcError {
  int code = 0;
  std::optional<QString> message; // none when the status carries no text

  static GrpcError fromStatus(const grpc::Status& status);
  // "gRPC Error (code: N, codeName: NAME, message: TEXT)": the text of an error without a message.
  [[nodiscard]] QString toString() const;
};

[[nodiscard]] bool isConnectionLostError(const GrpcError& error);

inline constexpr const char* kConnectionLostText = "Server connection lost. Please reconnect.";
// A connect that never reached the server at `where` ("host:port").
[[nodiscard]] QString unreachableText(const QString& where);
// A server at `where` ("host:port") answered with a certificate other than the pairing link's.
[[nodiscard]] QString certificateMismatchText(const QString& where);

class GrpcRequestException {
public:
  static GrpcRequestException from(GrpcError error);
  // A call that failed because the server at `where` showed another certificate than the pinned
  // one: as unreachable as any failed connection, and said so.
  static GrpcRequestException certificateRefused(GrpcError error, const QString& where);

  [[nodiscard]] const QString& message() const { return message_; }
  [[nodiscard]] bool isConnectionLost() const { return connectionLost_; }
  [[nodiscard]] const GrpcError& grpcError() const { return grpcError_; }

private:
  GrpcRequestException(QString message, bool lost, GrpcError error)
      : message_(std::move(message)), connectionLost_(lost), grpcError_(std::move(error)) {}
  QString message_;
  bool connectionLost_;
  GrpcError grpcError_;
};

class CoreError {
public:
  enum class Kind {
    Request, // a failed server call: see request()
    State,   // the object is not in a state that allows the operation
    Format,  // a text that does not have the expected form
    Process, // a child process failed or could not be started
    Io,      // a file or socket operation failed
  };

  CoreError(GrpcRequestException e) // NOLINT: a request failure is a core error as it is
      : kind_(Kind::Request), text_(e.message()), request_(std::move(e)) {}
  CoreError(Kind kind, QString text) : kind_(kind), text_(std::move(text)) {}
  static CoreError state(QString text) { return {Kind::State, std::move(text)}; }
  static CoreError format(QString text) { return {Kind::Format, std::move(text)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const QString& text() const { return text_; }
  [[nodiscard]] std::string to_string() const { return text_.toStdString(); }
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
  [[nodiscard]] const std::optional<GrpcRequestException>& request() const { return request_; }

private:
  Kind kind_;
  QString text_;
  std::optional<GrpcRequestException> request_;
};

template <class T> using Result = std::expected<T, CoreError>;
using Done = Result<void>;

} // namespace client::core
