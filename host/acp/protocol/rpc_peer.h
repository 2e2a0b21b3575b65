// A JSON-RPC 2.0 peer over a pair of byte streams, one JSON object per line: the ACP transport for
// both roles (our client talking to an agent process, the demo agent talking to its client).
//
// Outgoing requests get increasing integer ids and are matched with their answers; incoming
// requests run concurrently, each as a task of its own, and are answered exactly once; incoming
// notifications run one after another in arrival order. Notifications whose params carry a
// "sessionId" for which a session stream is open go to that stream instead (arrival order kept,
// weighed in bytes against the session's and the agent's bounds), and so do requests of the
// methods named with Handlers::route_to_session, carrying what answers them. A session stream can
// discard the session's updates as they arrive (a history replayed by a load).
//
//   Handlers h;
//   h.on_request("initialize", [](Json params, Connection peer) -> rt::Task<Result<Json>> {...});
//   auto conn = Connection::create(ex, read_fd, write_fd, std::move(h), {.name = "varo"});
//   rt::spawn(ex, conn.run());
//   auto answer = co_await conn.request("session/new", params);   // Result<Json>
//
// Bad input never ends the connection: unparsable lines, batches (arrays), wrong "jsonrpc"
// members and malformed messages are logged and, when they look like a request, answered with the
// matching error (id null when the id is unknown); answers to unknown ids are logged and dropped.
// A line longer than `max_line_bytes` (64 MiB by default) ends the connection with an error,
// because the stream cannot be resynchronised safely. So does a peer that stops reading while
// lines for it keep coming: more than `max_queued_bytes` waiting behind the write in flight; and
// so does a peer whose messages for one session wait past `max_session_queue_bytes`, or that
// holds more than its byte budget (see byte_budget.h): the peer is cut off.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "acp/protocol/byte_budget.h"
#include "acp/protocol/json_rpc.h"
#include "acp/protocol/schema.h"
#include "rt/runtime.h"
#include "rt/watch.h"
#include "util/try.h"

namespace acp::protocol {

// Which way a line went, for line observers: "stdin" (written to the peer), "stdout" (read from
// the peer), "stderr" (the peer process's error output).
enum class Direction { Stdin, Stdout, Stderr };
[[nodiscard]] std::string_view to_string(Direction d);
using LineObserver = std::function<void(Direction, std::string_view line)>;

class Connection;
namespace detail {
struct ConnectionState;
struct SessionRoute;
} // namespace detail

// Sees the answer to one of our requests in the read loop, before any later line of the peer is
// dispatched (e.g. to open the stream of a session the answer names, ahead of its updates).
using AnswerHook = std::function<void(const Result<Json>& answer)>;

using RequestHandler = std::function<rt::Task<Result<Json>>(Json params, Connection peer)>;
using NotificationHandler = std::function<rt::Task<void>(Json params, Connection peer)>;
// Receives requests no handler claims; the method is passed along.
using FallbackRequestHandler =
    std::function<rt::Task<Result<Json>>(std::string method, Json params, Connection peer)>;
using FallbackNotificationHandler =
    std::function<rt::Task<void>(std::string method, Json params, Connection peer)>;

// Answers one request that the connection routed to a session stream (see
// Handlers::route_to_session). Answers once: later calls, and calls after the connection closed,
// do nothing. Dropping it unanswered answers "Internal error".
class Responder {
public:
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void answer(Result<Json> outcome);

private:
  friend struct detail::ConnectionState;
  Responder(std::weak_ptr<detail::ConnectionState> owner, RequestId id);
  std::weak_ptr<detail::ConnectionState> owner_;
  RequestId id_;
  bool answered_ = false;
};

// The handler chain of one connection. Without a fallback, unknown requests get "Method not found"
// and unknown notifications are logged at debug level and dropped.
class Handlers {
public:
  Handlers& on_request(std::string method, RequestHandler h);
  Handlers& on_notification(std::string method, NotificationHandler h);
  Handlers& fallback_request(FallbackRequestHandler h);
  Handlers& fallback_notification(FallbackNotificationHandler h);
  // Requests of this method whose params name a session with an open stream go to that stream,
  // in arrival order with the session's notifications, carrying a Responder for the stream's
  // reader to answer with; requests naming other sessions go to the handlers as usual.
  Handlers& route_to_session(std::string method);

private:
  friend class Connection;
  friend struct detail::ConnectionState;
  std::map<std::string, RequestHandler, std::less<>> requests_;
  std::map<std::string, NotificationHandler, std::less<>> notifications_;
  FallbackRequestHandler fallback_request_;
  FallbackNotificationHandler fallback_notification_;
  std::set<std::string, std::less<>> session_requests_;
};

// What the end of the peer's input means for requests still being answered.
enum class EndOfInput {
  // The peer is gone: abandon them (a client whose agent exited).
  AbortRequests,
  // The peer only stopped writing: finish them and deliver their answers before run() returns
  // (an agent on standard input, fed by a pipe that closes after the last request).
  AnswerRequests,
};

// What a connection holds for a peer that does not read: as much as it accepts in one line.
inline constexpr std::size_t kDefaultMaxQueuedBytes = LineSplitter::kDefaultMaxLine;

struct ConnectionOptions {
  std::string name = "acp";
  EndOfInput end_of_input = EndOfInput::AbortRequests;
  std::size_t max_line_bytes = LineSplitter::kDefaultMaxLine;
  // What may wait behind the write in flight; one line is always taken into an empty queue, so a
  // single message larger than this still goes out.
  std::size_t max_queued_bytes = kDefaultMaxQueuedBytes;
  // What may wait for one session's reader; a reader takes messages in as fast as they come, so
  // only a peer sending faster than memory is written gets there.
  std::size_t max_session_queue_bytes = kDefaultMaxQueuedBytes;
  // What everything held for this peer is charged to (both queues here, and what the owner
  // keeps on the peer's behalf); past it the peer is cut off. None: only the bounds above.
  std::shared_ptr<ByteBudget> budget;
  // Sees every line written to or read from the peer (e.g. agent debug logging). Written lines
  // are observed under the lock that orders the writes: it must not call into the connection.
  LineObserver observer;
};

// One message the peer addressed to a session; a routed request carries what answers it.
struct SessionMessage {
  std::string method;
  Json params;
  std::optional<Responder> responder;
  std::size_t bytes = 0; // the length of its line, what it was charged while it waited
};

// Everything the peer sends to one session, in arrival order. Dropping it stops the routing (a
// newer stream opened for the same session id stays untouched).
class SessionStream {
public:
  SessionStream(SessionStream&&) noexcept;
  SessionStream& operator=(SessionStream&&) noexcept;
  ~SessionStream();

  [[nodiscard]] const std::string& session_id() const;
  // The next message; nullopt once the connection has ended and everything buffered was read.
  // Cancellation-safe: a cancelled wait loses no message.
  rt::Task<std::optional<SessionMessage>> next();
  // The next message if one is buffered; never waits.
  std::optional<SessionMessage> try_next();
  // While set, the session's updates (`session/update` notifications) whose params it accepts
  // are dropped as they arrive instead of being buffered; requests still come through. Each one
  // dropped bumps discarded(). Called under the connection's lock: it must not call into it.
  using UpdateFilter = std::function<bool(const Json& params)>;
  void discard_updates(UpdateFilter filter);
  // How many updates were dropped so far; false from changed() once the connection ended.
  [[nodiscard]] rt::WatchReceiver<std::uint64_t> discarded() const;
  // Why the connection ended, when it cut the peer off (Connection::cut_off_reason).
  [[nodiscard]] std::optional<std::string> cut_off_reason() const;

private:
  friend class Connection;
  explicit SessionStream(std::shared_ptr<detail::SessionRoute> route);
  std::shared_ptr<detail::SessionRoute> route_;
};

// A cheap, copyable handle; every copy drives the same connection.
class Connection {
public:
  // Takes ownership of both descriptors (they may be the same pipe's two ends or a socket twice
  // dup'ed). `ex` runs the reader, the writer and the request handlers.
  [[nodiscard]] static Connection create(rt::Executor ex, int read_fd, int write_fd,
                                         Handlers handlers, ConnectionOptions options = {});

  // The message loop: reads until the input ends (success), a transport error (a failed read or
  // write) or an over-long line (that error), or close(). On the way out every pending request
  // fails with RpcError::connection_closed(), every session stream ends, running request handlers
  // are aborted and waited for (none touches the connection or its observer after run() returns)
  // and both descriptors are closed. Call once, from a coroutine running on a strand (rt::spawn and
  // Runtime::block_on provide one): close() reaches the pending read through it. Cancelling it
  // closes the connection.
  [[nodiscard]] rt::Task<Result<void>> run();

  // Sends a request and waits for its answer (no time limit of its own: wrap in rt::timeout).
  // A caller that stops waiting (timeout) abandons the answer; it is dropped quietly on arrival.
  // `on_answer` sees the answer first (see AnswerHook), even when the caller stopped waiting.
  [[nodiscard]] rt::Task<Result<Json>> request(std::string_view method, Json params,
                                               AnswerHook on_answer = {}) const;
  template <class Response, class Params>
  [[nodiscard]] rt::Task<Result<Response>> request_as(std::string_view method, const Params& params,
                                                      AnswerHook on_answer = {}) const;

  // Queues a notification; fails only when the connection is closed.
  [[nodiscard]] Result<void> notify(std::string_view method, const Json& params) const;

  // Starts routing the peer's notifications for this session id to a new stream (replacing an
  // older stream for the same id, which then ends). Fails when the connection is closed.
  [[nodiscard]] Result<SessionStream> open_session(std::string session_id) const;

  // Ends the connection: run() returns, pending requests fail. Idempotent.
  void close() const;
  // Ends the connection because the peer went past one of its bounds; run() fails with `reason`,
  // which cut_off_reason() gives from then on. Safe under any lock: the close is posted.
  void cut_off(std::string reason) const;
  [[nodiscard]] std::optional<std::string> cut_off_reason() const;
  [[nodiscard]] bool is_closed() const;
  // Resolves once the connection has fully ended (run() finished its clean-up).
  rt::Task<void> closed() const;
  [[nodiscard]] const std::string& name() const;
  // The executor given at creation: work on behalf of this connection is started there.
  [[nodiscard]] rt::Executor executor() const;

  bool operator==(const Connection& o) const { return state_ == o.state_; }

private:
  friend struct detail::ConnectionState;
  explicit Connection(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ConnectionState> state_;
};

template <class Response, class Params>
rt::Task<Result<Response>> Connection::request_as(std::string_view method, const Params& params,
                                                  AnswerHook on_answer) const {
  Json value = to_value(params);
  CO_TRY_ASSIGN(auto answer, co_await request(method, std::move(value), std::move(on_answer)));
  co_return parse<Response>(answer);
}

} // namespace acp::protocol
