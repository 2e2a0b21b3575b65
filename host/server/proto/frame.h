// The service frame: one table of the methods it serves (path, kind, request decoding, the body
// to call), each service's part of it made by the module that owns the service (route.h binds
// one method in one line), and the one generic gRPC service that serves the table. It knows no
// service itself. For every
// call, in this order: the presence guard (held until the call is gone), the service by the name
// at the start of the path, the device-token check for every service but pairing (a call without
// a valid token counts against its connection's share of such calls), the method by
// the whole path, the compression check, for a call without a device token room for its request
// among what such calls, in all and from its peer's address, may have on their way in, then per
// kind the request decoding with the
// service's size limit and strict decoding, the operation, and the reply or the reply stream.
//
//   std::vector<server::proto::ServiceRoute> table{server::session::routes(engine), ...};
//   server::proto::Frame frame(std::move(table), {.auth = root.auth(),
//                                                 .presence = root.presence(),
//                                                 .executor = root.executor()});
//   builder.RegisterAsyncGenericService(frame.service());
//   auto queue = builder.AddCompletionQueue();
//   auto server = builder.BuildAndStart();
//   frame.serve(std::move(queue), server::proto::CallServing::default_threads());
//   ...
//   server->Shutdown(deadline);
//   frame.stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "rt/runtime.h"
#include "server/presence/presence.h"
#include "server/proto/connection_guard.h"
#include "server/proto/queue_call.h"
#include "server/security/auth.h"

namespace server::proto {

// The largest request message a service takes unless it says otherwise, and the session
// service's own limit.
inline constexpr std::size_t kDefaultDecodeLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kSessionDecodeLimit = 64 * 1024 * 1024;

enum class Kind { Unary, ServerStreaming, Bidi };

[[nodiscard]] std::string_view to_string(Kind kind);

// One encoded reply item, or the status that ends the call.
using EncodedItem = std::expected<grpc::ByteBuffer, grpc::Status>;

// A reply stream with its message type erased; dropping it drops the operation's receiver.
class ReplyStream {
public:
  virtual ~ReplyStream() = default;
  // The next item; nullopt once the stream has ended.
  virtual rt::Task<std::optional<EncodedItem>> next() = 0;
  // The items queued now, oldest first, without waiting: up to `max_items`, and no more once
  // `max_bytes` are reached (the first is taken whatever its size), and none after a status.
  // Empty when none is queued (or the stream has ended: see ended()).
  virtual std::deque<EncodedItem> try_take(std::size_t max_items, std::size_t max_bytes) = 0;
  // True once nothing more can come and nothing is queued.
  [[nodiscard]] virtual bool ended() const = 0;
};

// What an operation answered: the encoded unary reply or a reply stream, or a status.
using Outcome =
    std::expected<std::variant<grpc::ByteBuffer, std::unique_ptr<ReplyStream>>, grpc::Status>;

// The request side of a bidirectional call: decodes one message and hands it to the operation.
// The frame offers each message from grpc's read completion, so a keystroke reaches the
// operation without a hop through the runtime; only when the operation has no room does a task
// wait for it, and no further message is read meanwhile.
class InputSink {
public:
  enum class Offer {
    Taken,   // the operation has it
    Held,    // decoded, but the operation has no room yet: deliver_held() waits for it
    Refused, // it did not decode, or the operation no longer takes input
  };
  virtual ~InputSink() = default;
  virtual Offer offer(std::string_view bytes) = 0;
  // Hands over the message that offer() held; false once the operation no longer takes input.
  virtual rt::Task<bool> deliver_held() = 0;
};

struct CallInfo {
  security::Metadata metadata;
};

using Decoded = std::shared_ptr<google::protobuf::Message>;

struct Method {
  std::string name; // as in the service definition: "ListAuthMethods"
  Kind kind = Kind::Unary;
  // Unary and server-streaming methods: the request decoder and the operation.
  std::function<std::expected<Decoded, grpc::Status>(std::string_view bytes)> decode;
  std::function<rt::Task<Outcome>(Decoded request, CallInfo info)> call;
  // Bidirectional methods: the input that the layer feeds and the operation's answer.
  std::function<std::pair<std::unique_ptr<InputSink>, rt::Task<Outcome>>(CallInfo info)> open;
};

struct ServiceRoute {
  std::string name; // "varo.session.v1.SessionService"
  bool guarded = true;
  std::size_t decode_limit = kDefaultDecodeLimit;
  std::vector<Method> methods; // in the order of the service definition
};

// The frame's own status texts.
[[nodiscard]] grpc::Status missing_request_message();
[[nodiscard]] grpc::Status decoded_too_large(std::size_t found, std::size_t limit);
[[nodiscard]] grpc::Status compressed_request(std::string_view encoding);
[[nodiscard]] grpc::Status unimplemented();
[[nodiscard]] grpc::Status too_many_unauthenticated();
[[nodiscard]] grpc::Status unauthenticated_requests_full();
[[nodiscard]] grpc::Status request_too_slow();
[[nodiscard]] grpc::Status request_room_taken();

// Requests without a device token (pairing) that may be decoded at once, and one peer address's
// share of them. A slot is taken once a message has arrived whole and given back once it is
// decoded, so a body that trickles in holds none.
inline constexpr std::size_t kUnauthenticatedDecodes = 4;
inline constexpr std::size_t kUnauthenticatedDecodesPerAddress = 2;
// The request bytes that calls without a device token may have on their way in at once, in all
// and per peer address. A call reserves its service's limit before its request is read (grpc takes
// a message off the wire whole before the frame sees it) and gives it back once its request has
// ended, or the call has; a call that finds no room takes it from a call whose request has not
// arrived (see the grace below; in all, from the address that holds the most, when its own
// address holds less), else it is refused. The share is the address's, not the connection's:
// anyone can open connections, and a stranger's many must leave room for the person pairing from
// another address. A service served without device tokens therefore has a limit near the size
// of its requests (pairing: 1 KiB), far below these.
inline constexpr std::size_t kUnauthenticatedRequestBytes = 256 * 1024;
inline constexpr std::size_t kUnauthenticatedRequestBytesPerAddress = 32 * 1024;
// How long a call without a device token may take to send its whole request (the message and
// the end of the stream); a pairing request is a few hundred bytes.
inline constexpr std::chrono::milliseconds kUnauthenticatedRequestDeadline{5'000};
// How long such a call's request may be on its way in before the call may be ended to make
// room for another from its address when that has none left. A request sent at once has arrived
// long before; one trickled in holds room that others from the address need.
inline constexpr std::chrono::milliseconds kUnauthenticatedRequestGrace{1'000};
// How long after a call without a device token, or one that moved megabytes, ends the memory
// freed since is handed back to the system, and so how often at most: grpc takes a request off
// the wire whole and holds a reply's messages until they are sent, and the freed buffers of large
// requests and long replies would otherwise stay with the process.
inline constexpr std::chrono::milliseconds kFreedMemoryReturnPeriod{3'000};

struct FrameOptions {
  security::AuthInterceptor auth;
  presence::PresenceLayer presence;
  rt::Executor executor; // where operations and reply streams run
  // Learns which connections carried an authenticated call; none when nobody asks.
  std::shared_ptr<AuthenticatedPeers> peers;
  std::size_t unauthenticated_decodes = kUnauthenticatedDecodes;
  std::size_t unauthenticated_decodes_per_address = kUnauthenticatedDecodesPerAddress;
  std::size_t unauthenticated_request_bytes = kUnauthenticatedRequestBytes;
  std::size_t unauthenticated_request_bytes_per_address = kUnauthenticatedRequestBytesPerAddress;
  std::chrono::milliseconds unauthenticated_request_deadline = kUnauthenticatedRequestDeadline;
  std::chrono::milliseconds unauthenticated_request_grace = kUnauthenticatedRequestGrace;
  std::chrono::milliseconds freed_memory_return_period = kFreedMemoryReturnPeriod;
};

class Frame final {
public:
  Frame(std::vector<ServiceRoute> routes, FrameOptions options);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // What the server builder registers.
  [[nodiscard]] grpc::AsyncGenericService* service() { return &service_; }
  // Once the server is built: serves its calls from `queue` on `threads` threads.
  void serve(std::unique_ptr<grpc::ServerCompletionQueue> queue, std::size_t threads);
  // Once the server has shut down: ends the queue and its threads.
  void stop();

  // The largest decode limit of any service: what the transport itself must let through.
  [[nodiscard]] std::size_t largest_decode_limit() const;

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
  grpc::AsyncGenericService service_;
  std::optional<CallServing> serving_; // after the service: stopped before it goes
};

} // namespace server::proto
