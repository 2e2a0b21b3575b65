// JSON-RPC 2.0 vocabulary of the ACP wire: error objects, message shapes and the line framing.
//
// ACP sends one JSON object per line. `LineSplitter` cuts a byte stream into lines with a hard cap,
// `classify` sorts a parsed line into request, notification or response (or says why it is none).
//
//   acp::protocol::RpcError::method_not_found("fs/read_text_file").to_json()
//   // {"code":-32601,"message":"Method not found","data":{"method":"fs/read_text_file"}}
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace acp::protocol {

using Json = nlohmann::json;

// Error codes the protocol gives a meaning to.
namespace codes {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kRequestCancelled = -32800;
inline constexpr int kAuthRequired = -32000;
inline constexpr int kResourceNotFound = -32002;
} // namespace codes

// The number as a T when it is an integer T holds exactly (an integral float like 2.0 counts);
// nothing for a fraction, a value out of T's range, a boolean or a non-number. Every integer read
// from a peer goes through here: a plain conversion wraps, truncates or is undefined.
template <std::integral T> [[nodiscard]] std::optional<T> exact_integer(const Json& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::nullopt;
  } else if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return std::in_range<T>(n) ? std::optional<T>(static_cast<T>(n)) : std::nullopt;
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return std::in_range<T>(n) ? std::optional<T>(static_cast<T>(n)) : std::nullopt;
  } else if (v.is_number_float()) {
    // long double holds every 64-bit integer exactly, so the range check is exact too.
    const long double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d ||
        d < static_cast<long double>(std::numeric_limits<T>::min()) ||
        d > static_cast<long double>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(d);
  }
  return std::nullopt;
}

// How much of an unknown method's name the "Method not found" answer echoes.
inline constexpr std::size_t kEchoedMethodBytes = 256;

// A JSON-RPC error object; also the error of every fallible call of this library.
struct RpcError {
  int code = codes::kInternalError;
  std::string message;
  std::optional<Json> data;

  static RpcError parse_error(std::optional<Json> data = std::nullopt);
  static RpcError invalid_request(std::optional<Json> data = std::nullopt);
  // Echoes the method in its data, cut to kEchoedMethodBytes between characters: a peer may name
  // megabyte-long methods as often as it likes.
  static RpcError method_not_found(std::string_view method);
  static RpcError invalid_params(std::optional<Json> data = std::nullopt);
  static RpcError internal_error(std::optional<Json> data = std::nullopt);
  static RpcError resource_not_found(std::optional<std::string> uri = std::nullopt);
  // The peer went away (or the connection was closed) before an answer arrived.
  static RpcError connection_closed();

  [[nodiscard]] Json to_json() const;
  // Reads an error object; anything malformed becomes an internal error describing it.
  [[nodiscard]] static RpcError from_json(const Json& j);
  // "Internal error: unhandled message", "Method not found: {"method":"x"}".
  [[nodiscard]] std::string to_string() const;

  bool operator==(const RpcError&) const = default;
};

template <class T> using Result = std::expected<T, RpcError>;

// A request id: number, text or null (null only in answers to unreadable requests).
using RequestId = Json;

struct Request {
  RequestId id;
  std::string method;
  Json params; // null when absent
};
struct Notification {
  std::string method;
  Json params;
};
struct Response {
  RequestId id;
  Result<Json> outcome;
};
// Why a parsed line is no message we can act on; `reply_id` is set when the sender deserves an
// "Invalid request" answer (a request-shaped object), null id included.
struct Malformed {
  std::string reason;
  std::optional<RequestId> reply_id;
};
using Message = std::variant<Request, Notification, Response, Malformed>;

// Sorts one parsed JSON value. Arrays (batches), non-objects, a missing or wrong "jsonrpc" member,
// a bad id or method and answers carrying both or neither of result/error are Malformed.
[[nodiscard]] Message classify(Json&& value);

// Encoders: one line each, without the trailing newline.
[[nodiscard]] std::string encode_request(std::int64_t id, std::string_view method,
                                         const Json& params);
[[nodiscard]] std::string encode_notification(std::string_view method, const Json& params);
[[nodiscard]] std::string encode_response(const RequestId& id, const Result<Json>& outcome);

// How deeply arrays and objects may nest in a message. Deeper values are refused before they are
// parsed: copying or printing a value recurses once per level, and an agent must not be able to
// exhaust the stack with a long line of brackets.
inline constexpr std::size_t kMaxNesting = 128;

// Parses one JSON text in a single pass that gives up at the first array or object nested deeper
// than `limit`; a discarded value when the text is no JSON or nests too deeply.
[[nodiscard]] Json parse_within(std::string_view text, std::size_t limit = kMaxNesting);

// Whether no array or object inside a parsed value nests deeper than `limit`. Walks without
// recursing, for values that did not come through parse_within.
[[nodiscard]] bool depth_within(const Json& value, std::size_t limit = kMaxNesting);

// Cuts a byte stream into lines ("\n", with one "\r" before it dropped). A line longer than the cap
// is a hard error: the stream is not resynchronised.
class LineSplitter {
public:
  static constexpr std::size_t kDefaultMaxLine = std::size_t{64} << 20; // 64 MiB

  explicit LineSplitter(std::size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  // Appends bytes; complete lines are passed to `on_line(std::string_view)`. Returns false once the
  // pending (unterminated) line exceeds the cap; the splitter is then unusable.
  template <class F> bool feed(std::string_view bytes, F&& on_line);
  // The unterminated rest at end of input, if any.
  [[nodiscard]] std::optional<std::string> finish();
  [[nodiscard]] std::size_t max_line() const { return max_line_; }

private:
  std::size_t max_line_;
  std::string pending_;
};

template <class F> bool LineSplitter::feed(std::string_view bytes, F&& on_line) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + bytes.size() > max_line_) {
        pending_.clear();
        return false;
      }
      pending_.append(bytes);
      return true;
    }
    std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    if (pending_.size() + piece.size() > max_line_) {
      pending_.clear();
      return false;
    }
    if (pending_.empty()) {
      if (!piece.empty() && piece.back() == '\r')
        piece.remove_suffix(1);
      on_line(piece);
    } else {
      pending_.append(piece);
      if (!pending_.empty() && pending_.back() == '\r')
        pending_.pop_back();
      on_line(std::string_view(pending_));
      pending_.clear();
    }
  }
  return true;
}

} // namespace acp::protocol
