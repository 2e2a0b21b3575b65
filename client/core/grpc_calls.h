// How a stub call runs: on the client channel a wrapper was built with, its operations completed
// on the channel's call queue and its result handed from the queue's thread to the Qt thread,
// every failure converted to a `GrpcRequestException` and a lost connection reported to the
// channel before the caller sees it.
//
//   auto reply = co_await unaryCall<pb::ListResponse>(channel, [&](auto* ctx, const auto& req,
//       auto* cq) { return stub->PrepareAsyncList(ctx, req, cq); }, pb::ListRequest{});
//   ResponseStream<pb::SessionEvent> events = serverStream<pb::SessionEvent>(channel, ...);
//   events.listen(this, [](const auto& e) { ... }, [](auto failure) { ... });
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"

namespace client::core {

using LossReporter = std::function<QCoro::Task<void>(GrpcRequestException)>;

namespace detail {

// The calls running on one grpc channel. Its owner cancels them together when the channel is
// replaced, and keeps the channel until none is left: a context can hold the last reference to
// its channel, which is then released on the owner's thread, not in the middle of the call
// queue's completions.
class CallRegistry {
public:
  // Registers one call for as long as it lives, with what stops it. Declared before the call's
  // context in the object that holds both, so the context has let go of the channel when the
  // call is counted out.
  class Ticket {
  public:
    Ticket() = default;
    Ticket(std::shared_ptr<CallRegistry> registry, std::function<void()> cancel)
        : registry_(std::move(registry)) {
      if (registry_) {
        id_ = registry_->add(std::move(cancel));
      }
    }
    Ticket(Ticket&& other) noexcept
        : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        registry_ = std::move(other.registry_);
        id_ = std::exchange(other.id_, 0);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

  private:
    void release() {
      if (registry_) {
        registry_->remove(id_);
        registry_.reset();
      }
    }
    std::shared_ptr<CallRegistry> registry_;
    std::uint64_t id_ = 0;
  };

  // Cancels every running call and every call registered from now on; any thread.
  void cancelAll() {
    std::vector<std::function<void()>> running;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (const auto& [id, cancel] : calls_) {
        running.push_back(cancel);
      }
    }
    for (const auto& cancel : running) {
      cancel();
    }
  }

  [[nodiscard]] std::size_t running() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

private:
  std::uint64_t add(std::function<void()> cancel) {
    bool closed = false;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++nextId_;
      closed = closed_;
      calls_.emplace(id, cancel);
    }
    if (closed) {
      cancel(); // a context cancelled before its call starts cancels the call when it does
    }
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    calls_.erase(id);
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::function<void()>> calls_;
  std::uint64_t nextId_ = 0;
  bool closed_ = false;
};

// Lets the calls of one kind through one at a time, in the order they asked; used on the Qt
// thread only (a stop too is requested there).
class OneAtATime : public std::enable_shared_from_this<OneAtATime> {
public:
  // Having the turn; letting go of it lets the next waiting call through.
  class Turn {
  public:
    explicit Turn(std::shared_ptr<OneAtATime> owner) : owner_(std::move(owner)) {}
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

  private:
    void release() {
      if (auto owner = std::exchange(owner_, nullptr)) {
        owner->passOn();
      }
    }
    std::shared_ptr<OneAtATime> owner_;
  };

  // The turn, once every call that asked earlier has let go of its own; none when `stop` is
  // requested first (the call then never starts).
  QCoro::Task<std::optional<Turn>> take(std::stop_token stop) {
    auto self = shared_from_this(); // kept while this call waits
    if (!busy_) {
      busy_ = true;
      co_return Turn(std::move(self));
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->promise.start();
    QFuture<bool> given = waiter->promise.future();
    waiting_.push_back(waiter);
    std::stop_callback leave(stop, [waiter] { waiter->settle(false); });
    const bool mine = co_await given;
    if (!mine) {
      co_return std::nullopt;
    }
    co_return Turn(std::move(self));
  }

  [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }

private:
  struct Waiter {
    QPromise<bool> promise;
    bool settled = false;
    void settle(bool given) {
      if (!settled) {
        settled = true;
        promise.addResult(given);
        promise.finish();
      }
    }
  };

  void passOn() {
    while (!waiting_.empty()) {
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      if (!next->settled) {
        next->settle(true); // the turn goes to it: still busy
        return;
      }
    }
    busy_ = false;
  }

  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

} // namespace detail

namespace detail {

// What runs when one operation on a call queue completes; the queue's thread runs it once and
// deletes it.
class QueueTag {
public:
  QueueTag() = default;
  QueueTag(const QueueTag&) = delete;
  QueueTag& operator=(const QueueTag&) = delete;
  virtual ~QueueTag() = default;
  virtual void completed(bool ok) = 0;
};

template <class F> class FunctionTag final : public QueueTag {
public:
  explicit FunctionTag(F then) : then_(std::move(then)) {}
  void completed(bool ok) override { then_(ok); }

private:
  F then_;
};

// The tag of one operation: `then(ok)` runs on the queue's thread once it completes. What it
// captures (the call's state) lives until then, so a call's state is freed only after the last
// of its operations came back.
template <class F> void* tag(F then) {
  return static_cast<QueueTag*>(new FunctionTag<F>(std::move(then)));
}

// The completion queue a client channel's calls run on, and the one thread that takes what
// completes from it. The thread blocks on the queue with no deadline: it runs only when an
// operation has completed, and nothing wakes the process while no call is busy (grpc's callback
// interface would poll its own queue from several threads every second).
class CallQueue : public std::enable_shared_from_this<CallQueue> {
public:
  // Counts a call in for as long as it lives: the queue is shut down only once none is left, so
  // no operation ever starts on a queue that was shut down. Empty when the queue was closing
  // already: the call must not start.
  class Admission {
  public:
    Admission() = default;
    explicit Admission(std::shared_ptr<CallQueue> queue) : queue_(std::move(queue)) {}
    Admission(Admission&& other) noexcept : queue_(std::move(other.queue_)) {}
    Admission& operator=(Admission&& other) noexcept {
      if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
      }
      return *this;
    }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() { release(); }

    explicit operator bool() const { return queue_ != nullptr; }
    [[nodiscard]] grpc::CompletionQueue* cq() const { return &queue_->cq_; }

  private:
    void release() {
      if (auto queue = std::exchange(queue_, nullptr)) {
        queue->leave();
      }
    }
    std::shared_ptr<CallQueue> queue_;
  };

  // A queue whose thread runs.
  static std::shared_ptr<CallQueue> start() {
    auto queue = std::make_shared<CallQueue>();
    // The thread's own reference: a call still running when the owner lets go keeps the queue.
    queue->thread_ = std::thread([queue] { queue->run(); });
    return queue;
  }

  CallQueue() = default;
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;
  ~CallQueue() = default;

  [[nodiscard]] Admission admit() {
    std::lock_guard lock(mutex_);
    if (closing_) {
      return {};
    }
    ++live_;
    return Admission(shared_from_this());
  }

  // Admits no call from now on and shuts the queue down once the calls it has are gone; the
  // owner's only call. With none left, waits for the thread to take the last completions (up to
  // `limit`); a thread still running then, or kept by a call held elsewhere, is let go and ends
  // once the last call has.
  void close(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    closing_ = true;
    shutDownIfIdleLocked();
    if (!thread_.joinable()) {
      return;
    }
    if (shutDown_ && ended_.wait_for(lock, limit, [this] { return finished_; })) {
      lock.unlock();
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  // Whether the thread has taken the queue's last completion and left.
  [[nodiscard]] bool ended() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

private:
  void leave() {
    std::lock_guard lock(mutex_);
    --live_;
    shutDownIfIdleLocked();
  }

  void shutDownIfIdleLocked() {
    if (closing_ && live_ == 0 && !shutDown_) {
      shutDown_ = true;
      cq_.Shutdown();
    }
  }

  void run() {
    void* got = nullptr;
    bool ok = false;
    // Returns false only once the queue is shut down and every operation has come back.
    while (cq_.Next(&got, &ok)) {
      std::unique_ptr<QueueTag> done(static_cast<QueueTag*>(got));
      done->completed(ok);
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    ended_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t live_ = 0;
  bool closing_ = false;
  bool shutDown_ = false;
  bool finished_ = false;
  grpc::CompletionQueue cq_;
  std::thread thread_;
};

// What the certificate check of a channel's hand-shakes found last; any thread.
struct PinCheck {
  explicit PinCheck(QString w) : where(std::move(w)) {}
  // The server as the pairing link names it, "host:port".
  const QString where;
  std::atomic<bool> refused{false};
};

// How a call fails that asks a queue already closing: as a call cancelled by the client.
inline grpc::Status closedQueueStatus() {
  return {grpc::StatusCode::CANCELLED, "Cancelled"};
}

} // namespace detail

// What a stub is built on: the client channel of the moment, the calls running on it and the
// report of lost connections (which does nothing once the channel is no longer the current one).
struct ClientChannel {
  std::shared_ptr<grpc::Channel> channel;
  LossReporter reportLoss;
  std::shared_ptr<detail::CallRegistry> calls;
  // A session's history comes whole in one reply of up to kMaxReplyBytes; the channel takes one
  // such reply at a time, so two never share its transport's room.
  std::shared_ptr<detail::OneAtATime> historyLoads;
  // Where the calls' operations complete; calls asked once it is closing fail as cancelled.
  std::shared_ptr<detail::CallQueue> queue;
  // Tells a server that showed another certificate from one that could not be reached.
  std::shared_ptr<const detail::PinCheck> pin;

  [[nodiscard]] detail::CallQueue::Admission admit() const {
    return queue ? queue->admit() : detail::CallQueue::Admission();
  }
};

namespace detail {

inline QCoro::Task<GrpcRequestException> convertAndReport(LossReporter report, grpc::Status status,
                                                          std::shared_ptr<const PinCheck> pin) {
  auto error = GrpcError::fromStatus(status);
  // grpc fails a refused hand-shake as any connection that did not come about.
  auto failure = pin && error.code == grpc::StatusCode::UNAVAILABLE && pin->refused
                     ? GrpcRequestException::certificateRefused(std::move(error), pin->where)
                     : GrpcRequestException::from(std::move(error));
  if (report) {
    co_await report(failure);
  }
  co_return failure;
}

} // namespace detail

namespace detail {

// One unary call's state, shared by its caller and its operation until both are done with it.
template <class Req, class Resp> struct UnaryCall {
  CallQueue::Admission admission; // first: counted out once all else is gone
  CallRegistry::Ticket ticket;    // let go of after the context
  grpc::ClientContext ctx;
  Req request;
  Resp response;
  grpc::Status status;
  // Lives in the call's memory, which the context frees: gone before it.
  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader;
};

} // namespace detail

struct UnaryOptions {
  // The call's own deadline.
  std::optional<std::chrono::milliseconds> deadline;
  // A limit on the client's clock: the call is cancelled and fails with status 4 and this text.
  std::optional<std::chrono::milliseconds> clientLimit;
  QString clientLimitText;
  // Cancels the call when requested (on the Qt thread); it then fails with status 1.
  std::stop_token stop;
};

// `start(ctx, request, cq)` prepares the call on a stub's PrepareAsync interface.
template <class Resp, class Req, class Start>
QCoro::Task<Result<Resp>> unaryCall(ClientChannel channel, Start start, Req request,
                                    UnaryOptions options = {}) {
  auto call = std::make_shared<detail::UnaryCall<Req, Resp>>();
  call->request = std::move(request);
  std::shared_ptr<grpc::ClientContext> ctx(call, &call->ctx);
  call->ticket =
      detail::CallRegistry::Ticket(channel.calls, [weak = std::weak_ptr<grpc::ClientContext>(ctx)] {
        if (auto c = weak.lock()) {
          c->TryCancel();
        }
      });
  if (options.deadline) {
    ctx->set_deadline(std::chrono::system_clock::now() + *options.deadline);
  }
  auto promise = std::make_shared<QPromise<grpc::Status>>();
  QFuture<grpc::Status> future = promise->future();
  promise->start();
  call->admission = channel.admit();
  if (call->admission) {
    call->reader = start(ctx.get(), call->request, call->admission.cq());
    call->reader->StartCall();
    call->reader->Finish(&call->response, &call->status, detail::tag([promise, call](bool) {
      promise->addResult(call->status);
      promise->finish();
    }));
  } else {
    promise->addResult(detail::closedQueueStatus());
    promise->finish();
  }
  std::unique_ptr<QTimer> limit;
  auto limited = std::make_shared<bool>(false);
  if (options.clientLimit) {
    limit = std::make_unique<QTimer>();
    limit->setSingleShot(true);
    QObject::connect(limit.get(), &QTimer::timeout, [ctx, limited] {
      *limited = true;
      ctx->TryCancel();
    });
    limit->start(*options.clientLimit);
  }
  std::optional<std::stop_callback<std::function<void()>>> stopping;
  if (options.stop.stop_possible()) {
    stopping.emplace(options.stop, std::function<void()>([ctx] { ctx->TryCancel(); }));
  }
  grpc::Status status = co_await future;
  limit.reset();
  stopping.reset();
  if (*limited) {
    // Raised by the client itself: not reported as a lost connection.
    co_return std::unexpected(CoreError(
        GrpcRequestException::from(GrpcError{.code = 4, .message = options.clientLimitText})));
  }
  if (status.ok()) {
    co_return std::move(call->response);
  }
  GrpcRequestException failure =
      co_await detail::convertAndReport(channel.reportLoss, status, channel.pin);
  co_return std::unexpected(CoreError(std::move(failure)));
}

// The largest reply message a call takes: what the server may send in one (a session's whole
// history in its OpenSession reply, up to its session service's 64 MiB), not grpc's default of
// 4 MiB.
inline constexpr int kMaxReplyBytes = 64 * 1024 * 1024;

// What a channel's transport may hold of incoming messages at once: one reply of the largest size
// beside what the channel's other calls have in flight. The transport holds more than the reply
// while it takes one in (the frames read ahead within the window it granted, the message as it is
// put together); with only 16 MiB beside it, a reply of 63 MiB was refused as "Buffers full" when
// the client's thread fell behind its socket.
inline constexpr std::size_t kChannelBufferBytes = 2 * std::size_t{kMaxReplyBytes};

// How many items a response stream holds for the Qt side before it stops reading from the
// server (the server's sends then wait on the transport's flow control), and how many the Qt side
// takes in one event before it lets the event loop run again.
inline constexpr std::size_t kStreamItemsHeld = 64;
inline constexpr std::size_t kStreamItemsPerEvent = 16;

namespace detail {

// What a response stream hands to the Qt thread: items in order, then one end.
template <class T> struct StreamState : std::enable_shared_from_this<StreamState<T>> {
  using Event = std::variant<T, grpc::Status>;
  // The reader's next read, to start (true) or to give up (false: the stream was cancelled).
  using ReadOn = std::function<void(bool)>;
  CallRegistry::Ticket ticket; // first: let go of last, after the context
  std::mutex mutex;
  std::deque<Event> queue;
  bool drainScheduled = false;
  bool cancelled = false;
  ReadOn paused; // held while the queue is full
  std::condition_variable pausedSet;
  QPointer<QObject> context;
  std::function<void(const T&)> onItem;
  std::function<void(std::optional<GrpcRequestException>)> onDone;
  grpc::ClientContext ctx;
  LossReporter reportLoss;
  std::shared_ptr<const PinCheck> pin;

  // A state registered with the channel's calls.
  static std::shared_ptr<StreamState> create(const ClientChannel& channel) {
    auto state = std::make_shared<StreamState>();
    state->reportLoss = channel.reportLoss;
    state->pin = channel.pin;
    // Ended with the channel, silently, as a listener's own cancellation.
    state->ticket = CallRegistry::Ticket(channel.calls, [weak = std::weak_ptr<StreamState>(state)] {
      if (auto s = weak.lock()) {
        s->cancel();
      }
    });
    return state;
  }

  // An item or the end with no read to hold back (the reader's end, a test's script); any thread.
  void push(Event event) {
    std::lock_guard lock(mutex);
    if (cancelled) {
      return;
    }
    queue.push_back(std::move(event));
    scheduleLocked();
  }

  // An item from the reader, and its next read: started at once while the Qt side holds fewer
  // than kStreamItemsHeld items, else once it has taken half of them; any thread.
  void push(T item, ReadOn readOn) {
    bool more = false;
    {
      std::lock_guard lock(mutex);
      if (!cancelled) {
        queue.push_back(std::move(item));
        scheduleLocked();
        if (queue.size() >= kStreamItemsHeld) {
          paused = std::move(readOn);
          pausedSet.notify_all();
          return;
        }
        more = true;
      }
    }
    readOn(more);
  }

  // Off the Qt thread: whether the reader came to hold back for the Qt side within `limit`.
  [[nodiscard]] bool waitUntilPaused(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return pausedSet.wait_for(lock, limit, [this] { return bool(paused); });
  }

  [[nodiscard]] std::size_t queued() {
    std::lock_guard lock(mutex);
    return queue.size();
  }

  void scheduleLocked() {
    if (drainScheduled || !context || queue.empty()) {
      return;
    }
    drainScheduled = true;
    std::weak_ptr<StreamState> weak = this->shared_from_this();
    QMetaObject::invokeMethod(
        context.data(),
        [weak] {
          if (auto self = weak.lock()) {
            self->drain();
          }
        },
        Qt::QueuedConnection);
  }

  // Qt thread: up to kStreamItemsPerEvent items, then the rest in a later event, so timers and
  // input are served between the batches of a long burst.
  void drain() {
    for (std::size_t taken = 0;; ++taken) {
      Event event;
      ReadOn resume;
      {
        std::lock_guard lock(mutex);
        drainScheduled = false;
        if (cancelled || queue.empty()) {
          return;
        }
        if (taken == kStreamItemsPerEvent) {
          scheduleLocked();
          return;
        }
        event = std::move(queue.front());
        queue.pop_front();
        if (paused && queue.size() <= kStreamItemsHeld / 2) {
          resume = std::exchange(paused, nullptr);
        }
      }
      if (resume) {
        resume(true);
      }
      if (auto* item = std::get_if<T>(&event)) {
        if (onItem) {
          onItem(*item);
        }
        continue;
      }
      finish(this->shared_from_this(), std::get<grpc::Status>(std::move(event)));
      return;
    }
  }

  // Stops delivery and cancels the call; any thread.
  void cancel() {
    ReadOn resume;
    {
      std::lock_guard lock(mutex);
      cancelled = true;
      queue.clear();
      resume = std::exchange(paused, nullptr);
    }
    ctx.TryCancel();
    if (resume) {
      resume(false);
    }
  }

  static QCoro::Task<void> finish(std::shared_ptr<StreamState> self, grpc::Status status) {
    std::optional<GrpcRequestException> failure;
    if (!status.ok()) {
      failure = co_await convertAndReport(self->reportLoss, status, self->pin);
    }
    bool deliver = false;
    {
      std::lock_guard lock(self->mutex);
      deliver = !self->cancelled && self->context;
    }
    if (deliver && self->onDone) {
      self->onDone(std::move(failure));
    }
  }
};

// The reading half of a response stream on the call queue: one read at a time, each started
// once the Qt side has room for what it brings; the status asked for once the reads have ended
// (or the Qt side gave up on them, the call then cancelled). Its operations hold it.
template <class Msg, class T>
class StreamReader final : public std::enable_shared_from_this<StreamReader<Msg, T>> {
public:
  StreamReader(std::shared_ptr<StreamState<T>> state, std::function<T(Msg&&)> convert,
               CallQueue::Admission admission)
      : admission_(std::move(admission)), state_(std::move(state)), convert_(std::move(convert)) {}

  void begin(std::unique_ptr<grpc::ClientAsyncReader<Msg>> reader) {
    reader_ = std::move(reader);
    reader_->StartCall(tag([self = this->shared_from_this()](bool) {}));
    read();
  }

private:
  void read() {
    reader_->Read(&msg_, tag([self = this->shared_from_this()](bool ok) { self->onRead(ok); }));
  }
  void onRead(bool ok) {
    if (!ok) {
      finish();
      return;
    }
    auto item = convert_(std::exchange(msg_, Msg()));
    state_->push(std::move(item), [self = this->shared_from_this()](bool more) {
      if (more) {
        self->read();
      } else {
        self->finish(); // cancelled: the call has ended
      }
    });
  }
  void finish() {
    reader_->Finish(&status_, tag([self = this->shared_from_this()](bool) {
      self->state_->push(self->status_);
    }));
  }

  CallQueue::Admission admission_; // first: counted out once all else is gone
  std::shared_ptr<StreamState<T>> state_;
  std::function<T(Msg&&)> convert_;
  Msg msg_;
  grpc::Status status_;
  // Lives in the call's memory, which the state's context frees: gone before it.
  std::unique_ptr<grpc::ClientAsyncReader<Msg>> reader_;
};

} // namespace detail

// The Qt side of a server stream. Items and the end arrive on the listening object's thread and
// stop once that object is gone (which cancels the call) or the stream was cancelled; the end
// carries the converted failure, none when the server ended the stream normally.
template <class T> class ResponseStream {
public:
  using State = detail::StreamState<T>;
  ResponseStream() = default;
  explicit ResponseStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void listen(QObject* context, std::function<void(const T&)> onItem,
              std::function<void(std::optional<GrpcRequestException>)> onDone) {
    std::lock_guard lock(state_->mutex);
    state_->context = context;
    state_->onItem = std::move(onItem);
    state_->onDone = std::move(onDone);
    state_->scheduleLocked();
    // A listener that goes away takes the call with it: nobody would read what it still sends.
    std::weak_ptr<State> weak = state_;
    QObject::connect(context, &QObject::destroyed, [weak] {
      if (auto state = weak.lock()) {
        state->cancel();
      }
    });
  }

  // Stops delivery and cancels the call.
  void cancel() {
    if (state_) {
      state_->cancel();
    }
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  [[nodiscard]] std::shared_ptr<State> state() const { return state_; }

private:
  std::shared_ptr<State> state_;
};

// `start(ctx, request, cq)` prepares the call on a stub's PrepareAsync interface; exactly one
// request message is sent.
template <class T, class Msg = T, class Req, class Start>
ResponseStream<T> serverStream(
    ClientChannel channel, Start start, Req request,
    std::function<T(Msg&&)> convert = [](Msg&& m) { return std::move(m); }) {
  auto state = detail::StreamState<T>::create(channel);
  auto admission = channel.admit();
  if (!admission) {
    state->push(detail::closedQueueStatus());
    return ResponseStream<T>(std::move(state));
  }
  auto* cq = admission.cq();
  auto reader = std::make_shared<detail::StreamReader<Msg, T>>(state, std::move(convert),
                                                               std::move(admission));
  reader->begin(start(&state->ctx, request, cq));
  return ResponseStream<T>(std::move(state));
}

} // namespace client::core
