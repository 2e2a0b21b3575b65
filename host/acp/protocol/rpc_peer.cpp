#include "acp/protocol/rpc_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "rt/channel.h"
#include "rt/oneshot.h"
#include "rt/watch.h"

namespace acp::protocol {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "acp::protocol";
constexpr std::size_t kReadChunk = 64 * 1024;
// The session buffer must never refuse a message (the reader would stall or drop it).
constexpr std::size_t kUnbounded = std::size_t{1} << 40;

using OneshotPair = decltype(rt::Oneshot<Result<Json>>::create());
using AnswerTx = std::tuple_element_t<0, OneshotPair>;
using QueuePair = decltype(rt::BoundedQueue<SessionMessage>::create(1));
using WatchPair = decltype(rt::Watch<bool>::create(false));
using ClosedTx = std::tuple_element_t<0, WatchPair>;

void ignore_sigpipe_once() {
  static std::once_flag once;
  // A peer that goes away must surface as EPIPE on the write, not kill this process.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

} // namespace

std::string_view to_string(Direction d) {
  switch (d) {
  case Direction::Stdin:
    return "stdin";
  case Direction::Stdout:
    return "stdout";
  case Direction::Stderr:
    return "stderr";
  }
  return "stdout";
}

Handlers& Handlers::on_request(std::string method, RequestHandler h) {
  requests_.insert_or_assign(std::move(method), std::move(h));
  return *this;
}
Handlers& Handlers::on_notification(std::string method, NotificationHandler h) {
  notifications_.insert_or_assign(std::move(method), std::move(h));
  return *this;
}
Handlers& Handlers::fallback_request(FallbackRequestHandler h) {
  fallback_request_ = std::move(h);
  return *this;
}
Handlers& Handlers::fallback_notification(FallbackNotificationHandler h) {
  fallback_notification_ = std::move(h);
  return *this;
}
Handlers& Handlers::route_to_session(std::string method) {
  session_requests_.insert(std::move(method));
  return *this;
}

namespace detail {

struct SessionRoute {
  SessionRoute(std::string id, std::uint64_t token, std::weak_ptr<ConnectionState> owner,
               std::shared_ptr<ByteBudget> budget)
      : session_id(std::move(id)), token(token), owner(std::move(owner)),
        charge(std::move(budget)) {
    auto [tx, rx] = rt::BoundedQueue<SessionMessage>::create(kUnbounded);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    auto [dtx, drx] = rt::Watch<std::uint64_t>::create(0);
    discarded_tx.emplace(std::move(dtx));
    discarded_rx.emplace(std::move(drx));
  }

  // Weighs a message into the queue; false when the queue would then hold more than `limit`.
  bool admit(std::size_t bytes, std::size_t limit) {
    std::lock_guard lk(mu);
    if (queued + bytes > limit)
      return false;
    queued += bytes;
    charge.set(queued);
    return true;
  }
  void release(std::size_t bytes) {
    std::lock_guard lk(mu);
    queued -= std::min(queued, bytes);
    charge.set(queued);
  }

  std::string session_id;
  std::uint64_t token;
  std::weak_ptr<ConnectionState> owner;
  // The sender lives in the connection's routing table (a copy) and is dropped there.
  std::optional<std::tuple_element_t<0, QueuePair>> sender;
  std::optional<std::tuple_element_t<1, QueuePair>> receiver;
  // Guarded by the connection's `mu`: a load's replay is dropped as it arrives.
  SessionStream::UpdateFilter discarding;
  std::uint64_t discarded = 0;
  std::optional<rt::WatchSender<std::uint64_t>> discarded_tx; // reset when the connection ends
  std::optional<rt::WatchReceiver<std::uint64_t>> discarded_rx;

  std::mutex mu; // guards what waits in the queue
  std::size_t queued = 0;
  ByteCharge charge;
};

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  ConnectionState(rt::Executor executor, int read_fd, int write_fd, Handlers h, ConnectionOptions o)
      : ex(executor), write_strand(asio::make_strand(executor)), rfd(executor, read_fd),
        wfd(write_strand, write_fd), handlers(std::move(h)), options(std::move(o)),
        write_fd(write_fd), out_charge(options.budget) {
    // Direct writes must never block a caller's thread.
    ::fcntl(write_fd, F_SETFL, ::fcntl(write_fd, F_GETFL) | O_NONBLOCK);
    auto [tx, rx] = rt::Watch<bool>::create(false);
    closed_tx.emplace(std::move(tx));
    auto [atx, arx] = rt::Watch<std::uint64_t>::create(0);
    activity_tx.emplace(std::move(atx));
  }

  rt::Executor ex;
  rt::Executor write_strand;
  asio::posix::stream_descriptor rfd;
  asio::posix::stream_descriptor wfd;
  Handlers handlers;
  ConnectionOptions options;

  std::mutex mu;
  bool closing = false; // no new sends; run() is told to stop
  bool ran = false;
  std::optional<rt::Executor> run_executor;
  std::int64_t next_id = 1;
  struct Pending {
    AnswerTx tx;
    AnswerHook on_answer;
  };
  std::unordered_map<std::int64_t, Pending> pending;
  std::unordered_map<std::string, std::shared_ptr<SessionRoute>> sessions;
  std::uint64_t next_token = 1;
  std::unordered_map<std::uint64_t, std::optional<rt::JoinHandle<void>>> running;
  std::string out;
  int write_fd; // written directly (under mu) while no asynchronous write is in flight
  bool write_fd_closed = false;
  bool writing = false;
  bool write_failed = false;
  // Why writing failed; run() reports it as the end of the connection.
  std::optional<std::string> write_error;
  // The bound the peer went past, when it was cut off for that; run() reports it.
  std::optional<std::string> cut_off_reason;
  // What waits to be written and what is being written, charged to the peer's budget.
  std::size_t in_flight = 0;
  ByteCharge out_charge;
  // The length of the line whose message is being dispatched (read loop only).
  std::size_t line_bytes = 0;
  std::optional<ClosedTx> closed_tx;
  // Ticks whenever a request handler finishes or the writer runs dry.
  std::optional<rt::WatchSender<std::uint64_t>> activity_tx;

  void tick() {
    activity_tx->send_modify([](std::uint64_t& n) { ++n; });
  }

  // Waits until every request handler has answered and every answer has left for the peer.
  rt::Task<void> answer_outstanding_requests() {
    auto rx = activity_tx->subscribe();
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (running.empty() && !writing)
          co_return;
      }
      if (!co_await rx.changed())
        co_return;
    }
  }

  // ---- writing ----

  Result<void> enqueue(std::string line) {
    bool start = false;
    std::size_t overflowed = 0; // what would have waited, when that is past the bound
    {
      std::lock_guard lk(mu);
      if (closing || write_failed)
        return std::unexpected(RpcError::connection_closed());
      // Observed before the peer can see the line: under the lock that orders the writes, so lines
      // are observed in the order they are sent, and before run() can learn the peer has gone.
      if (options.observer)
        options.observer(Direction::Stdin, line);
      line.push_back('\n');
      std::string_view rest(line);
      // With no write in flight, try the descriptor at once: most lines fit into the pipe, and
      // handing them to the writer task would cost a thread hand-off each.
      if (!writing && !write_fd_closed) {
        ssize_t n;
        do {
          n = ::write(write_fd, rest.data(), rest.size());
        } while (n < 0 && errno == EINTR);
        // On a hard error the rest goes to the writer task, which meets the same error and
        // closes the connection.
        if (n > 0)
          rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (!rest.empty() && !out.empty() && out.size() + rest.size() > options.max_queued_bytes) {
        // A peer that reads nothing while we answer what it sends would make us hold every
        // answer; it is cut off instead, and what waited for it is given back at once.
        overflowed = out.size() + rest.size();
        std::string().swap(out);
        write_failed = true;
        write_error = fmt::format("the peer is not reading: more than {} bytes wait for it",
                                  options.max_queued_bytes);
      } else if (!rest.empty()) {
        out.append(rest);
        if (!writing) {
          writing = true;
          start = true;
        }
      }
      out_charge.set(out.size() + in_flight);
    }
    if (overflowed) {
      LOG_ERROR(kLogTarget, "the peer is not reading its input; closing the connection",
                {{"connection", logging::display(options.name)},
                 {"queued_bytes", static_cast<std::uint64_t>(overflowed)},
                 {"limit_bytes", static_cast<std::uint64_t>(options.max_queued_bytes)}});
      request_close();
      return std::unexpected(RpcError::connection_closed());
    }
    if (start) {
      asio::co_spawn(write_strand, write_loop(shared_from_this()), [](std::exception_ptr e) {
        if (e)
          LOG_ERROR(kLogTarget, "connection writer failed unexpectedly");
      });
    }
    return {};
  }

  static rt::Task<void> write_loop(std::shared_ptr<ConnectionState> self) {
    std::string batch;
    for (;;) {
      batch.clear();
      bool ran_dry = false;
      {
        std::lock_guard lk(self->mu);
        if (self->out.empty() || self->write_failed || !self->wfd.is_open()) {
          std::string().swap(self->out);
          self->writing = false;
          ran_dry = true;
        } else {
          batch.swap(self->out);
        }
        self->in_flight = batch.size();
        self->out_charge.set(self->out.size() + self->in_flight);
      }
      if (ran_dry) {
        self->tick();
        co_return;
      }
      auto [ec, n] = co_await asio::async_write(self->wfd, asio::buffer(batch),
                                                asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        LOG_DEBUG(kLogTarget, "connection write failed; closing",
                  {{"connection", logging::display(self->options.name)},
                   {"error", logging::display(ec.message())}});
        {
          std::lock_guard lk(self->mu);
          self->write_failed = true;
          if (!self->write_error) // a peer cut off for not reading keeps that as its reason
            self->write_error = ec.message();
        }
        self->request_close();
      }
    }
  }

  // ---- closing ----

  // For a peer past one of its bounds. Runs the close at once: call it under no lock.
  void cut_off_now(std::string reason) {
    {
      std::lock_guard lk(mu);
      if (closing)
        return;
      cut_off_reason = reason;
    }
    LOG_ERROR(
        kLogTarget, "the peer went past what is kept for it; closing the connection",
        {{"connection", logging::display(options.name)}, {"reason", logging::display(reason)}});
    request_close();
  }
  // What a request that the connection's end leaves unanswered fails with: why the peer was cut
  // off, when it was, so a caller can tell a person. Called under `mu`.
  RpcError closed_error() const {
    return cut_off_reason ? RpcError::internal_error(Json(*cut_off_reason))
                          : RpcError::connection_closed();
  }
  // The same from anywhere, under any lock.
  void cut_off(std::string reason) {
    asio::post(ex, [self = shared_from_this(), reason = std::move(reason)]() mutable {
      self->cut_off_now(std::move(reason));
    });
  }

  void request_close() {
    std::optional<rt::Executor> reader;
    {
      std::lock_guard lk(mu);
      if (closing)
        return;
      closing = true;
      reader = run_executor;
    }
    if (reader) {
      asio::post(*reader, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->rfd.cancel(ignored);
      });
    }
  }

  // Runs once, at the end of run(), on the reader's executor. Returns the request handlers it
  // aborted: run() waits for them, since they may still be using the connection's state (and
  // what its owner lent it, like the observer) until they reach their next suspension.
  std::vector<rt::JoinHandle<void>> finish() {
    std::unordered_map<std::int64_t, Pending> taken_pending;
    std::unordered_map<std::string, std::shared_ptr<SessionRoute>> taken_sessions;
    std::unordered_map<std::uint64_t, std::optional<rt::JoinHandle<void>>> taken_running;
    {
      std::lock_guard lk(mu);
      closing = true;
      run_executor.reset();
      taken_pending.swap(pending);
      taken_sessions.swap(sessions);
      taken_running.swap(running);
    }
    // Dropping an answer sender makes its requester see the connection as closed.
    taken_pending.clear();
    {
      std::lock_guard lk(mu);
      for (auto& [id, route] : taken_sessions) {
        route->sender.reset();
        route->discarded_tx.reset();
      }
    }
    std::vector<rt::JoinHandle<void>> aborted;
    for (auto& [id, handle] : taken_running) {
      if (handle) {
        handle->abort();
        aborted.push_back(std::move(*handle));
      }
    }
    boost::system::error_code ignored;
    rfd.close(ignored);
    asio::post(write_strand, [self = shared_from_this()] {
      std::lock_guard lk(self->mu); // no direct write may be using the number meanwhile
      self->write_fd_closed = true;
      boost::system::error_code ignored2;
      self->wfd.close(ignored2);
    });
    return aborted;
  }

  // ---- dispatch ----

  void handle(Malformed& m) {
    LOG_WARN(
        kLogTarget, "received an invalid JSON-RPC message",
        {{"connection", logging::display(options.name)}, {"error", logging::outside(m.reason)}});
    if (m.reply_id)
      (void)enqueue(
          encode_response(*m.reply_id, std::unexpected(RpcError::invalid_request(Json(m.reason)))));
  }

  void handle(Response& r) {
    std::optional<Pending> waiting;
    if (r.id.is_number_integer()) {
      std::lock_guard lk(mu);
      auto it = pending.find(r.id.get<std::int64_t>());
      if (it != pending.end()) {
        waiting.emplace(std::move(it->second));
        pending.erase(it);
      }
    }
    if (!waiting) {
      LOG_WARN(
          kLogTarget, "received an answer to an unknown request id",
          {{"connection", logging::display(options.name)}, {"id", logging::outside(r.id.dump())}});
      return;
    }
    if (waiting->on_answer)
      waiting->on_answer(r.outcome);
    // A requester that stopped waiting has dropped its receiver; nothing to do then.
    (void)waiting->tx.send(std::move(r.outcome));
  }

  void handle(Request& r) {
    auto self = shared_from_this();
    std::uint64_t token;
    {
      std::lock_guard lk(mu);
      if (closing)
        return;
      if (route_request(r))
        return;
      token = next_token++;
      running.emplace(token, std::nullopt);
    }
    auto handle = rt::spawn(ex, serve_request(self, token, std::move(r)));
    std::lock_guard lk(mu);
    // The task may already have finished and removed its entry; its handle is then not needed.
    if (auto it = running.find(token); it != running.end())
      it->second.emplace(std::move(handle));
  }

  static rt::Task<void> serve_request(std::shared_ptr<ConnectionState> self, std::uint64_t token,
                                      Request r) {
    Result<Json> outcome = std::unexpected(RpcError::internal_error());
    try {
      if (auto it = self->handlers.requests_.find(r.method); it != self->handlers.requests_.end()) {
        outcome = co_await it->second(std::move(r.params), Connection(self));
      } else if (self->handlers.fallback_request_) {
        outcome = co_await self->handlers.fallback_request_(r.method, std::move(r.params),
                                                            Connection(self));
      } else {
        LOG_DEBUG(kLogTarget, "no handler for request",
                  {{"connection", logging::display(self->options.name)},
                   {"method", logging::outside(r.method)}});
        outcome = std::unexpected(RpcError::method_not_found(r.method));
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        self->forget(token);
        throw; // aborted with its connection: no answer can go out any more
      }
      outcome = std::unexpected(RpcError::internal_error(Json(e.what())));
    } catch (const std::exception& e) {
      LOG_ERROR(kLogTarget, "request handler failed",
                {{"connection", logging::display(self->options.name)},
                 {"method", logging::outside(r.method)},
                 {"error", logging::display(std::string(e.what()))}});
      outcome = std::unexpected(RpcError::internal_error(Json(e.what())));
    }
    (void)self->enqueue(encode_response(r.id, outcome));
    self->forget(token);
  }

  void forget(std::uint64_t token) {
    std::optional<rt::JoinHandle<void>> mine;
    {
      std::lock_guard lk(mu);
      if (auto it = running.find(token); it != running.end()) {
        mine = std::move(it->second);
        running.erase(it);
      }
    }
    tick();
  }

  // Hands a request for a session with an open stream to that stream (see route_to_session), so
  // it is taken in after everything the peer sent the session before it. Called under `mu`.
  bool route_request(Request& r) {
    if (!handlers.session_requests_.contains(r.method) || !r.params.is_object())
      return false;
    auto sid = r.params.find("sessionId");
    if (sid == r.params.end() || !sid->is_string())
      return false;
    auto it = sessions.find(sid->get_ref<const std::string&>());
    if (it == sessions.end() || !it->second->sender)
      return false;
    auto& route = *it->second;
    if (!route.admit(line_bytes, options.max_session_queue_bytes)) {
      cut_off(session_queue_full());
      return true; // dropped unanswered: the connection ends
    }
    SessionMessage msg{r.method, std::move(r.params), Responder(weak_from_this(), r.id),
                       line_bytes};
    if (route.sender->try_send(std::move(msg)))
      return true;
    route.release(line_bytes);
    r.params = std::move(msg.params); // try_send moves only on success
    msg.responder->answered_ = true;  // the handlers answer it after all
    return false;
  }

  // Notifications are handled in arrival order, so a slow handler delays the next message.
  // Takes the message by reference: a by-value argument built inside a co_await operand is one
  // of the temporaries GCC 12 can mishandle.
  rt::Task<void> handle_notification(Notification& n) {
    if (n.params.is_object()) {
      auto sid = n.params.find("sessionId");
      if (sid != n.params.end() && sid->is_string()) {
        std::lock_guard lk(mu);
        if (auto it = sessions.find(sid->get_ref<const std::string&>()); it != sessions.end()) {
          auto& route = it->second;
          if (route->discarding && n.method == "session/update" && route->discarding(n.params)) {
            route->discarded_tx->send(++route->discarded);
            co_return;
          }
          if (route->sender && !route->admit(line_bytes, options.max_session_queue_bytes)) {
            cut_off(session_queue_full());
            co_return;
          }
          SessionMessage msg{std::move(n.method), std::move(n.params), std::nullopt, line_bytes};
          if (route->sender && route->sender->try_send(std::move(msg)))
            co_return;
          if (route->sender)
            route->release(line_bytes);
          // try_send moves only on success: the message is still ours.
          n.method = std::move(msg.method);
          n.params = std::move(msg.params);
        }
      }
    }
    try {
      if (auto it = handlers.notifications_.find(n.method); it != handlers.notifications_.end()) {
        co_await it->second(std::move(n.params), Connection(shared_from_this()));
      } else if (handlers.fallback_notification_) {
        co_await handlers.fallback_notification_(n.method, std::move(n.params),
                                                 Connection(shared_from_this()));
      } else {
        LOG_DEBUG(kLogTarget, "no handler for notification; dropped",
                  {{"connection", logging::display(options.name)},
                   {"method", logging::outside(n.method)}});
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted)
        throw;
      LOG_ERROR(kLogTarget, "notification handler failed",
                {{"connection", logging::display(options.name)},
                 {"method", logging::outside(n.method)},
                 {"error", logging::display(std::string(e.what()))}});
    } catch (const std::exception& e) {
      LOG_ERROR(kLogTarget, "notification handler failed",
                {{"connection", logging::display(options.name)},
                 {"method", logging::outside(n.method)},
                 {"error", logging::display(std::string(e.what()))}});
    }
  }

  void handle(Notification&) {} // unreachable: notifications go through handle_notification

  std::string session_queue_full() const {
    return fmt::format("the agent sent more to one session than the server takes in at once "
                       "({} MiB)",
                       options.max_session_queue_bytes >> 20);
  }
};

} // namespace detail

// ---- Responder
// -------------------------------------------------------------------------------------

Responder::Responder(std::weak_ptr<detail::ConnectionState> owner, RequestId id)
    : owner_(std::move(owner)), id_(std::move(id)) {}

Responder::Responder(Responder&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::move(other.id_)),
      answered_(std::exchange(other.answered_, true)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    Responder old(std::move(*this));
    owner_ = std::move(other.owner_);
    id_ = std::move(other.id_);
    answered_ = std::exchange(other.answered_, true);
  }
  return *this;
}

Responder::~Responder() {
  if (!answered_)
    answer(std::unexpected(RpcError::internal_error(Json("request dropped unanswered"))));
}

void Responder::answer(Result<Json> outcome) {
  if (std::exchange(answered_, true))
    return;
  if (auto owner = owner_.lock())
    (void)owner->enqueue(encode_response(id_, outcome));
}

// ---- SessionStream
// -------------------------------------------------------------------------------

SessionStream::SessionStream(std::shared_ptr<detail::SessionRoute> route)
    : route_(std::move(route)) {}
SessionStream::SessionStream(SessionStream&&) noexcept = default;
SessionStream& SessionStream::operator=(SessionStream&& other) noexcept {
  if (this != &other) {
    SessionStream old(std::move(*this));
    route_ = std::move(other.route_);
  }
  return *this;
}

SessionStream::~SessionStream() {
  if (!route_)
    return;
  if (auto owner = route_->owner.lock()) {
    std::lock_guard lk(owner->mu);
    auto it = owner->sessions.find(route_->session_id);
    if (it != owner->sessions.end() && it->second->token == route_->token)
      owner->sessions.erase(it);
  }
}

const std::string& SessionStream::session_id() const {
  return route_->session_id;
}

rt::Task<std::optional<SessionMessage>> SessionStream::next() {
  auto message = co_await route_->receiver->recv();
  if (message)
    route_->release(message->bytes);
  co_return message;
}

std::optional<SessionMessage> SessionStream::try_next() {
  auto message = route_->receiver->try_recv();
  if (message)
    route_->release(message->bytes);
  return message;
}

void SessionStream::discard_updates(UpdateFilter filter) {
  if (auto owner = route_->owner.lock()) {
    std::lock_guard lk(owner->mu);
    route_->discarding = std::move(filter);
  }
}

rt::WatchReceiver<std::uint64_t> SessionStream::discarded() const {
  return *route_->discarded_rx;
}

std::optional<std::string> SessionStream::cut_off_reason() const {
  auto owner = route_->owner.lock();
  if (!owner)
    return std::nullopt;
  std::lock_guard lk(owner->mu);
  return owner->cut_off_reason;
}

// ---- Connection
// ------------------------------------------------------------------------------------

Connection Connection::create(rt::Executor ex, int read_fd, int write_fd, Handlers handlers,
                              ConnectionOptions options) {
  ignore_sigpipe_once();
  auto budget = options.budget;
  auto state = std::make_shared<detail::ConnectionState>(ex, read_fd, write_fd, std::move(handlers),
                                                         std::move(options));
  if (budget)
    budget->on_exceeded([weak = std::weak_ptr(state)](std::string reason) {
      if (auto self = weak.lock())
        self->cut_off(std::move(reason));
    });
  return Connection(std::move(state));
}

rt::Executor Connection::executor() const {
  return state_->ex;
}

rt::Task<Result<void>> Connection::run() {
  auto st = state_;
  {
    auto ex = co_await asio::this_coro::executor;
    std::lock_guard lk(st->mu);
    if (st->ran)
      co_return std::unexpected(RpcError::internal_error(Json("connection already ran")));
    st->ran = true;
    if (!st->closing)
      st->run_executor = ex;
  }
  LineSplitter splitter(st->options.max_line_bytes);
  std::vector<char> buffer(kReadChunk);
  std::vector<std::pair<Message, std::size_t>> batch; // with the length of its line
  auto collect = [&](std::string_view line) {
    if (st->options.observer)
      st->options.observer(Direction::Stdout, line);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos)
      return; // blank lines carry nothing
    Json value = parse_within(line);
    if (value.is_discarded()) {
      LOG_WARN(
          kLogTarget, "received a line that is not JSON",
          {{"connection", logging::display(st->options.name)}, {"line", logging::outside(line)}});
      (void)st->enqueue(encode_response(Json(nullptr), std::unexpected(RpcError::parse_error())));
      return;
    }
    batch.emplace_back(classify(std::move(value)), line.size());
  };
  // Messages are acted on in arrival order; only notifications are awaited.
  auto dispatch = [&]() -> rt::Task<void> {
    for (auto& entry : batch) {
      auto& m = entry.first;
      st->line_bytes = entry.second;
      if (auto* note = std::get_if<Notification>(&m))
        co_await st->handle_notification(*note);
      else
        std::visit([&](auto& x) { st->handle(x); }, m);
    }
    batch.clear();
  };

  Result<void> outcome;
  try {
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (st->closing)
          break;
      }
      auto [ec, n] = co_await st->rfd.async_read_some(asio::buffer(buffer),
                                                      asio::as_tuple(asio::use_awaitable));
      if (n > 0 && !splitter.feed(std::string_view(buffer.data(), n), collect)) {
        LOG_ERROR(kLogTarget, "incoming line exceeds the size limit; closing the connection",
                  {{"connection", logging::display(st->options.name)},
                   {"limit_bytes", static_cast<std::uint64_t>(splitter.max_line())}});
        outcome = std::unexpected(RpcError::internal_error(
            Json(fmt::format("incoming line exceeds the limit of {} bytes", splitter.max_line()))));
        batch.clear();
        break;
      }
      co_await dispatch();
      if (ec == asio::error::eof) {
        if (auto rest = splitter.finish()) {
          collect(*rest);
          co_await dispatch();
        }
        if (st->options.end_of_input == EndOfInput::AnswerRequests)
          co_await st->answer_outstanding_requests();
        break;
      }
      if (ec == asio::error::operation_aborted)
        break; // close() or the caller's cancellation
      if (ec) {
        outcome = std::unexpected(RpcError::internal_error(
            Json(fmt::format("reading from the peer failed: {}", ec.message()))));
        break;
      }
    }
  } catch (const std::exception& e) {
    // Only cancellation of this loop's own caller lands here (a notification handler's wait
    // was interrupted); the connection ends like any close.
    LOG_DEBUG(kLogTarget, "connection loop interrupted",
              {{"connection", logging::display(st->options.name)},
               {"error", logging::display(std::string(e.what()))}});
  }
  {
    std::lock_guard lk(st->mu);
    // A close that a failed write asked for is that transport error, not an orderly end.
    if (outcome && st->cut_off_reason)
      outcome = std::unexpected(RpcError::internal_error(Json(*st->cut_off_reason)));
    else if (outcome && st->write_error)
      outcome = std::unexpected(RpcError::internal_error(
          Json(fmt::format("writing to the peer failed: {}", *st->write_error))));
  }
  auto handlers = st->finish();
  // A cancelled run() still waits for its handlers: they end at their next suspension.
  co_await asio::this_coro::reset_cancellation_state();
  for (auto& handler : handlers)
    (void)co_await handler.join();
  st->closed_tx->send(true);
  co_return outcome;
}

rt::Task<Result<Json>> Connection::request(std::string_view method, Json params,
                                           AnswerHook on_answer) const {
  auto st = state_;
  auto [tx, rx] = rt::Oneshot<Result<Json>>::create();
  std::int64_t id;
  {
    std::lock_guard lk(st->mu);
    if (st->closing)
      co_return std::unexpected(st->closed_error());
    id = st->next_id++;
    st->pending.emplace(id, detail::ConnectionState::Pending{std::move(tx), std::move(on_answer)});
  }
  if (auto sent = st->enqueue(encode_request(id, method, params)); !sent) {
    std::lock_guard lk(st->mu);
    st->pending.erase(id);
    co_return std::unexpected(sent.error());
  }
  // A caller that stops waiting leaves the entry in place: the late answer then finds it and is
  // dropped quietly instead of being reported as an answer to an unknown id.
  auto answer = co_await rx.recv();
  if (!answer) {
    std::lock_guard lk(st->mu);
    co_return std::unexpected(st->closed_error());
  }
  co_return std::move(*answer);
}

Result<void> Connection::notify(std::string_view method, const Json& params) const {
  return state_->enqueue(encode_notification(method, params));
}

Result<SessionStream> Connection::open_session(std::string session_id) const {
  auto st = state_;
  std::lock_guard lk(st->mu);
  if (st->closing)
    return std::unexpected(RpcError::connection_closed());
  auto route =
      std::make_shared<detail::SessionRoute>(session_id, st->next_token++, st, st->options.budget);
  auto [it, inserted] = st->sessions.try_emplace(std::move(session_id), route);
  if (!inserted) {
    it->second->sender.reset(); // the older stream ends after what it has buffered
    it->second = route;
  }
  return SessionStream(std::move(route));
}

void Connection::close() const {
  state_->request_close();
}

void Connection::cut_off(std::string reason) const {
  state_->cut_off(std::move(reason));
}

std::optional<std::string> Connection::cut_off_reason() const {
  std::lock_guard lk(state_->mu);
  return state_->cut_off_reason;
}

bool Connection::is_closed() const {
  std::lock_guard lk(state_->mu);
  return state_->closing;
}

rt::Task<void> Connection::closed() const {
  auto rx = state_->closed_tx->subscribe();
  while (!rx.borrow()) {
    if (!co_await rx.changed())
      co_return;
  }
}

const std::string& Connection::name() const {
  return state_->options.name;
}

} // namespace acp::protocol
