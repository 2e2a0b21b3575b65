#include "server/proto/frame.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <grpcpp/support/slice.h>

#include "log/log.h"
#include "rt/channel.h"
#include "rt/freed_memory.h"
#include "rt/spawn_inline.h"
#include "rt/time.h"
#include "server/error/status.h"
#include "server/proto/log_target.h"

namespace server::proto {

namespace {

// The bytes of one received message, in one piece for the decoder.
std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) {
    return bytes;
  }
  bytes.reserve(buffer.Length());
  for (const auto& s : slices) {
    bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return bytes;
}

// The request path without a query: what routing compares.
std::string_view path_of(const std::string& method) {
  std::string_view path(method);
  if (auto q = path.find('?'); q != std::string_view::npos) {
    path = path.substr(0, q);
  }
  return path;
}

} // namespace

std::string_view to_string(Kind kind) {
  switch (kind) {
  case Kind::Unary:
    return "unary";
  case Kind::ServerStreaming:
    return "server-streaming";
  case Kind::Bidi:
    return "bidirectional";
  }
  return "unknown";
}

grpc::Status missing_request_message() {
  return {grpc::StatusCode::INTERNAL, "Missing request message."};
}

grpc::Status decoded_too_large(std::size_t found, std::size_t limit) {
  return {grpc::StatusCode::OUT_OF_RANGE,
          fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} "
                      "bytes",
                      found, limit)};
}

grpc::Status compressed_request(std::string_view encoding) {
  return {grpc::StatusCode::UNIMPLEMENTED,
          fmt::format("Content is compressed with `{}` which isn't supported", encoding)};
}

grpc::Status unimplemented() {
  return {grpc::StatusCode::UNIMPLEMENTED, ""};
}

grpc::Status too_many_unauthenticated() {
  return {grpc::StatusCode::RESOURCE_EXHAUSTED,
          "too many requests without a device token at once; try again shortly"};
}

grpc::Status unauthenticated_requests_full() {
  return {grpc::StatusCode::RESOURCE_EXHAUSTED,
          "too many requests without a device token on their way in; try again shortly"};
}

grpc::Status request_too_slow() {
  return {grpc::StatusCode::DEADLINE_EXCEEDED, "the request did not arrive in time"};
}

grpc::Status request_room_taken() {
  return {grpc::StatusCode::RESOURCE_EXHAUSTED,
          "the request had not arrived when its room was needed by another; try again shortly"};
}

namespace {

class CallState;

// What calls without a device token may hold at once, in all and per peer address: decodes
// running, or request bytes on their way in. A share is given back when dropped.
//
// A share taken with a way to end its call may be taken back for a newcomer when there is no
// room. At the newcomer's own address: the address's oldest call whose request has been on its
// way in longer than the grace (one sent at once has arrived long before), since everyone on a
// LAN may share an address (an IPv6 /64). In all: the oldest call of the address that holds the
// most, only for a newcomer whose address will still hold less than that one did. Addresses cost
// a stranger little (one command for an IPv4 one), so filling the room in all from many keeps
// nobody out: the person pairing from another address holds less than each of them, and holds
// too little to be taken from in turn.
class Allowance : public std::enable_shared_from_this<Allowance> {
public:
  using Clock = std::chrono::steady_clock;
  // Ends the call of a share taken back; called outside the allowance's lock.
  using Evict = std::function<void()>;

  class Held {
  public:
    Held(std::shared_ptr<Allowance> owner, std::string address, std::uint64_t id)
        : owner_(std::move(owner)), address_(std::move(address)), id_(id) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { (void)give_back(); }

    // Gives the share back now; false when it was taken back for another call before.
    bool give_back() {
      if (!owner_) {
        return true;
      }
      return std::exchange(owner_, nullptr)->release(address_, id_);
    }

  private:
    std::shared_ptr<Allowance> owner_;
    std::string address_;
    std::uint64_t id_;
  };
  using Share = std::unique_ptr<Held>;

  Allowance(std::size_t size, std::size_t per_address, std::chrono::milliseconds grace = {})
      : size_(size), per_address_(per_address), grace_(grace) {}

  // Nothing when `amount` does not fit in what is left, in all or of the address's share, and
  // no share may be taken back for it. `evict` ends the share's call if it is taken back; a
  // share without one never is.
  Share try_take(const std::string& address, std::size_t amount, Evict evict = {}) {
    std::vector<Evict> ended;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      auto mine = by_address_.try_emplace(address).first;
      auto victims = make_room(mine, amount, now);
      if (!victims) {
        if (mine->second.shares.empty()) {
          by_address_.erase(mine);
        }
        return nullptr;
      }
      for (auto& [at, share] : *victims) {
        ended.push_back(std::move(share->second.evict));
        drop_locked(at, share);
      }
      id = next_id_++;
      mine->second.shares.emplace(id, Entry{amount, now, std::move(evict)});
      mine->second.held += amount;
      taken_ += amount;
      for (auto& [at, share] : *victims) {
        if (at != mine && at->second.shares.empty()) {
          by_address_.erase(at);
        }
      }
    }
    for (auto& end : ended) {
      end();
    }
    return std::make_unique<Held>(shared_from_this(), address, id);
  }

private:
  struct Entry {
    std::size_t amount;
    Clock::time_point since;
    Evict evict;
  };
  struct Address {
    std::size_t held = 0;
    std::map<std::uint64_t, Entry> shares; // oldest first
  };
  using Addresses = std::map<std::string, Address, std::less<>>;
  using Victim = std::pair<Addresses::iterator, std::map<std::uint64_t, Entry>::iterator>;

  // The oldest share of `at` that may be taken back and was taken at least `age` ago.
  static std::optional<Victim> oldest(Addresses::iterator at, Clock::time_point now,
                                      std::chrono::milliseconds age) {
    for (auto it = at->second.shares.begin(); it != at->second.shares.end(); ++it) {
      if (it->second.evict && now - it->second.since >= age) {
        return Victim{at, it};
      }
    }
    return std::nullopt;
  }

  // The shares to take back so that `amount` fits for `mine` (none when it fits already), or
  // nothing when it cannot be made to fit. One share at most is taken back for each bound: the
  // shares taken back are all a request of the one service served without device tokens, so
  // one makes room for another.
  std::optional<std::vector<Victim>> make_room(Addresses::iterator mine, std::size_t amount,
                                               Clock::time_point now) {
    if (amount > per_address_ || amount > size_) {
      return std::nullopt;
    }
    std::vector<Victim> victims;
    std::size_t held = mine->second.held;
    std::size_t free = size_ - taken_;
    if (amount > per_address_ - held) {
      auto slow = oldest(mine, now, grace_);
      if (!slow || amount > per_address_ - held + slow->second->second.amount) {
        return std::nullopt;
      }
      held -= slow->second->second.amount;
      free += slow->second->second.amount;
      victims.push_back(*slow);
    }
    if (amount > free) {
      std::optional<Victim> victim;
      for (auto at = by_address_.begin(); at != by_address_.end(); ++at) {
        if (at == mine || (victim && at->second.held <= victim->first->second.held)) {
          continue;
        }
        if (auto share = oldest(at, now, {})) {
          victim = share;
        }
      }
      if (!victim || held + amount >= victim->first->second.held ||
          amount > free + victim->second->second.amount) {
        return std::nullopt;
      }
      victims.push_back(*victim);
    }
    return victims;
  }

  void drop_locked(Addresses::iterator at, std::map<std::uint64_t, Entry>::iterator share) {
    at->second.held -= share->second.amount;
    taken_ -= share->second.amount;
    at->second.shares.erase(share);
  }

  // False when the share was taken back already.
  bool release(const std::string& address, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto at = by_address_.find(address);
    if (at == by_address_.end()) {
      return false;
    }
    auto share = at->second.shares.find(id);
    const bool held = share != at->second.shares.end();
    if (held) {
      drop_locked(at, share);
    }
    if (at->second.shares.empty()) {
      by_address_.erase(at);
    }
    return held;
  }

  const std::size_t size_;
  const std::size_t per_address_;
  const std::chrono::milliseconds grace_;
  std::mutex mutex_;
  std::size_t taken_ = 0;
  std::uint64_t next_id_ = 0;
  Addresses by_address_;
};

// The request side of a bidirectional call while it is open: dropping the last reference ends
// the operation's input. `address` names the peer of a call without a device token, whose
// messages each take a decode slot, and `reserved` its share of the request bytes; none for the
// others.
struct Input {
  std::unique_ptr<InputSink> sink;
  std::size_t limit;
  std::optional<std::string> address;
  Allowance::Share reserved;
};

// The open calls of each device token, so that a token that stops being valid ends them.
class LiveCalls : public std::enable_shared_from_this<LiveCalls> {
  using Map = std::multimap<std::string, std::weak_ptr<CallState>, std::less<>>;

public:
  // Keeps a call listed for as long as it lives.
  class Entry {
  public:
    Entry(std::shared_ptr<LiveCalls> owner, Map::iterator it) : owner_(std::move(owner)), it_(it) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      std::lock_guard lock(owner_->mutex_);
      owner_->calls_.erase(it_);
    }

  private:
    std::shared_ptr<LiveCalls> owner_;
    Map::iterator it_;
  };

  std::unique_ptr<Entry> add(const std::string& token_hash, std::weak_ptr<CallState> call) {
    std::lock_guard lock(mutex_);
    return std::make_unique<Entry>(shared_from_this(), calls_.emplace(token_hash, std::move(call)));
  }

  void revoke(const std::vector<std::string>& token_hashes);

private:
  std::mutex mutex_;
  Map calls_;
};

} // namespace

struct Frame::Shared {
  std::vector<ServiceRoute> routes;
  FrameOptions options;
  std::shared_ptr<Allowance> decodes = std::make_shared<Allowance>(
      options.unauthenticated_decodes, options.unauthenticated_decodes_per_address);
  std::shared_ptr<Allowance> request_bytes = std::make_shared<Allowance>(
      options.unauthenticated_request_bytes, options.unauthenticated_request_bytes_per_address,
      options.unauthenticated_request_grace);
  std::shared_ptr<LiveCalls> live = std::make_shared<LiveCalls>();
  // grpc takes a request off the wire whole, in many small buffers: without returning them, a
  // few strangers sending large bodies leave the process holding hundreds of megabytes.
  std::shared_ptr<rt::FreedMemory> freed =
      rt::FreedMemory::create(options.freed_memory_return_period);
};

namespace {

// How many reply items the call takes from the stream at once: items that wait behind the write
// in flight. A client that reads slowly still holds the stream's feeder back, only this much
// later.
inline constexpr std::size_t kWriteAhead = 64;
inline constexpr std::size_t kWriteAheadBytes = 256 * 1024;
// A call that moved this much through grpc's buffers (a long reply streamed, a large history
// sent, a large request taken) asks for the freed memory to be handed back once it is over: the
// buffers and the reply's items go with the call, after the work that produced them has ended.
inline constexpr std::size_t kLargeCallBytes = 4 * 1024 * 1024;

// What a call's tasks share with its reactor. Every grpc operation on the reactor goes through
// here under the lock, so none is started once the call is finished, and none after the reactor
// is gone. The lock is recursive because grpc may run a reaction inline.
//
// A reply stream is drained by whoever starts the next write: grpc's completion of the write
// before, for as long as the stream has items queued, taking all that are queued at once (so
// the feeder is woken once per batch, not per item), and the call's task only once the stream
// has run dry and the next item has to be waited for. Only one of the two takes items at a
// time, so they leave in order.
class CallState {
public:
  // Where draining stands after a step: a write is in flight, the stream is dry (the task waits
  // for its next item), or the call is over.
  enum class Drain { Writing, Dry, Done };

  explicit CallState(QueueCall* reactor) : reactor_(reactor) {
    auto [wtx, wrx] = rt::BoundedQueue<bool>::create(1);
    dry_ = std::move(wtx);
    drys_.emplace(std::move(wrx));
  }

  // The receiver that tells the task that drains the reply stream that it ran dry (false: the
  // call is gone).
  rt::Receiver<bool> take_dry() { return std::move(*drys_); }

  void open_input(std::shared_ptr<Input> input) {
    std::lock_guard lk(mu_);
    if (live_locked()) {
      input_side_ = std::move(input);
    }
  }
  // The request side; none once it is closed or the call is over.
  std::shared_ptr<Input> input() {
    std::lock_guard lk(mu_);
    return input_side_;
  }
  // The client half-closed, or a message failed the checks: whoever still holds the input is
  // about to let it go.
  void close_input() {
    std::lock_guard lk(mu_);
    input_side_.reset();
  }
  // Starts the task that waits for the operation to make room for a held message. Started under
  // the lock, so that the read it starts once done cannot lead to the next such task being
  // listed before this one.
  void deliver(const rt::Executor& ex, rt::Task<void> task) {
    std::lock_guard lk(mu_);
    input_ = rt::spawn(ex, std::move(task));
    if (finished_ || input_side_ == nullptr) {
      input_.abort();
    }
  }

  bool start_read() {
    std::lock_guard lk(mu_);
    if (finished_ || reactor_ == nullptr) {
      return false;
    }
    read_buf_.Clear();
    reactor_->StartRead(&read_buf_);
    return true;
  }
  // The buffer of the read that completed last; only the reader touches it.
  grpc::ByteBuffer& read_buffer() { return read_buf_; }
  // Whether the call has moved kLargeCallBytes or more (requests read, replies written).
  bool carried_much() {
    std::lock_guard lk(mu_);
    return carried_ >= kLargeCallBytes;
  }
  void count_read(std::size_t bytes) {
    std::lock_guard lk(mu_);
    carried_ += bytes;
  }

  // Sends the headers and writes whatever the stream already has.
  Drain start_stream(std::shared_ptr<ReplyStream> stream) {
    std::lock_guard lk(mu_);
    if (!live_locked()) {
      return Drain::Done;
    }
    stream_ = std::move(stream);
    reactor_->StartSendInitialMetadata();
    return drain_locked();
  }

  // The item the task waited for once the stream ran dry (nullopt: the stream ended).
  Drain write_waited(std::optional<EncodedItem> item) {
    std::lock_guard lk(mu_);
    if (!live_locked()) {
      return Drain::Done;
    }
    if (!item) {
      finish_locked(grpc::Status::OK);
      return Drain::Done;
    }
    batch_.push_back(std::move(*item));
    return drain_locked();
  }

  void write_done(bool ok) {
    std::lock_guard lk(mu_);
    writing_ = false;
    if (!ok) {
      // The call is gone: the stream is dropped, so its feeder learns it.
      failed_ = true;
      drop_stream_locked();
      (void)dry_.try_send(false);
      driver_.abort();
      return;
    }
    if (!live_locked()) {
      return;
    }
    if (drain_locked() == Drain::Dry) {
      (void)dry_.try_send(true);
    }
  }

  void reply_and_finish(grpc::ByteBuffer message) {
    std::lock_guard lk(mu_);
    if (finished_ || reactor_ == nullptr) {
      return;
    }
    finished_ = true;
    carried_ += message.Length();
    in_flight_ = std::move(message);
    reactor_->StartWriteAndFinish(&in_flight_, grpc::WriteOptions(), grpc::Status::OK);
    end_input_locked();
  }

  void finish(const grpc::Status& status) {
    std::lock_guard lk(mu_);
    if (finished_ || reactor_ == nullptr) {
      return;
    }
    finish_locked(status);
  }

  // The client went away: the operation and the reply stream are dropped at their next
  // suspension point, so whoever feeds the stream sees it closed.
  void cancel() { end(grpc::Status::CANCELLED); }

  // Ends the call from our side (its device token stopped being valid) the same way.
  void end(const grpc::Status& status) {
    std::lock_guard lk(mu_);
    driver_.abort();
    end_input_locked();
    drop_stream_locked();
    if (!finished_ && reactor_ != nullptr) {
      finished_ = true;
      reactor_->Finish(status);
    }
  }

  void done() {
    std::lock_guard lk(mu_);
    reactor_ = nullptr;
  }

  bool finished() {
    std::lock_guard lk(mu_);
    return finished_;
  }

  void set_driver(rt::JoinHandle<void> driver) {
    std::lock_guard lk(mu_);
    driver_ = std::move(driver);
    if (finished_ || failed_) {
      driver_.abort();
    }
  }

private:
  bool live_locked() const { return !finished_ && !failed_ && reactor_ != nullptr; }

  void finish_locked(const grpc::Status& status) {
    finished_ = true;
    drop_stream_locked();
    reactor_->Finish(status);
    end_input_locked();
    // A write completion that ends the stream finishes here while the task waits for the
    // stream to run dry: it would wait for good, holding this state and the stream's receiver.
    (void)dry_.try_send(false);
  }

  // The request side of a bidirectional call may wait for room that no one will make.
  void end_input_locked() {
    input_.abort();
    input_side_.reset();
  }

  void drop_stream_locked() {
    batch_.clear();
    stream_.reset();
  }

  // Starts the next write unless one is in flight, taking a new batch from the stream when the
  // last one is written. A status ends the call once every item before it is written.
  Drain drain_locked() {
    if (writing_) {
      return Drain::Writing;
    }
    if (batch_.empty() && stream_) {
      batch_ = stream_->try_take(kWriteAhead, kWriteAheadBytes);
    }
    if (batch_.empty()) {
      if (stream_ && !stream_->ended()) {
        return Drain::Dry;
      }
      finish_locked(grpc::Status::OK);
      return Drain::Done;
    }
    auto next = std::move(batch_.front());
    batch_.pop_front();
    if (!next) {
      finish_locked(next.error());
      return Drain::Done;
    }
    writing_ = true;
    in_flight_ = std::move(*next);
    carried_ += in_flight_.Length();
    reactor_->StartWrite(&in_flight_);
    return Drain::Writing;
  }

  std::recursive_mutex mu_;
  QueueCall* reactor_;
  bool finished_ = false;
  grpc::ByteBuffer read_buf_;
  grpc::ByteBuffer in_flight_;
  bool writing_ = false;
  bool failed_ = false;
  std::size_t carried_ = 0;
  std::shared_ptr<ReplyStream> stream_;
  std::deque<EncodedItem> batch_;
  rt::Sender<bool> dry_{rt::BoundedQueue<bool>::create(1).first};
  std::optional<rt::Receiver<bool>> drys_;
  std::shared_ptr<Input> input_side_;
  rt::JoinHandle<void> driver_;
  rt::JoinHandle<void> input_;
};

// Sends the operation's answer: the unary reply, or the reply stream's items. The task waits
// for the stream's next item only while the stream is dry; otherwise grpc's write completions
// take them.
rt::Task<void> send_outcome(std::shared_ptr<CallState> st, Outcome outcome) {
  if (!outcome) {
    st->finish(outcome.error());
    co_return;
  }
  if (auto* reply = std::get_if<grpc::ByteBuffer>(&*outcome)) {
    st->reply_and_finish(std::move(*reply));
    co_return;
  }
  std::shared_ptr<ReplyStream> stream = std::move(std::get<std::unique_ptr<ReplyStream>>(*outcome));
  auto dry = st->take_dry();
  auto drain = st->start_stream(stream);
  for (;;) {
    if (drain == CallState::Drain::Done) {
      co_return;
    }
    if (drain == CallState::Drain::Writing) {
      auto more = co_await dry.recv();
      if (!more || !*more) {
        co_return; // dropping the stream tells its feeder
      }
    }
    auto item = co_await stream->next();
    drain = st->write_waited(std::move(item));
  }
}

// Unary and server-streaming calls, once the request is read: the operation and its answer.
rt::Task<void> answer(std::shared_ptr<CallState> st,
                      [[maybe_unused]] std::shared_ptr<const Frame::Shared> keep,
                      const Method& method, Decoded request, CallInfo info) {
  auto outcome = co_await method.call(std::move(request), std::move(info));
  co_await send_outcome(st, std::move(outcome));
}

// Waits for the operation to take the message it had no room for, and only then reads the
// next one, so a handler that does not read holds the client back.
rt::Task<void> deliver_held(std::shared_ptr<CallState> st, std::shared_ptr<Input> input) {
  const bool taken = co_await input->sink->deliver_held();
  input.reset();
  if (taken) {
    (void)st->start_read();
  } else {
    st->close_input();
  }
}

rt::Task<void> drive_bidi(std::shared_ptr<CallState> st, rt::Task<Outcome> operation) {
  auto outcome = co_await std::move(operation);
  co_await send_outcome(st, std::move(outcome));
}

// Ends a call without a device token whose request has not arrived whole by the deadline, so a
// stranger's trickle holds the transport's buffers only that long.
rt::Task<void> request_deadline(std::weak_ptr<CallState> call, std::chrono::milliseconds deadline) {
  co_await rt::sleep(deadline);
  if (auto st = call.lock()) {
    st->finish(request_too_slow());
  }
}

// A task of the call must end with the call finished, whatever it threw.
rt::Task<void> guarded(std::shared_ptr<CallState> st, rt::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    if (!st->finished()) {
      (void)rt::detail::task_failed(std::current_exception()); // logs it
    }
    st->finish({grpc::StatusCode::INTERNAL, "internal error"});
  }
}

class Call final : public QueueCall {
public:
  explicit Call(std::shared_ptr<const Frame::Shared> shared)
      : shared_(std::move(shared)), state_(std::make_shared<CallState>(this)) {}

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() override { deadline_.abort(); }

private:
  void OnArrived() override {
    auto& ctx = context();
    const auto metadata = security::Metadata::from(ctx.client_metadata());
    guard_ = shared_->options.presence.enter(metadata);
    route(&ctx, metadata);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      state_->count_read(state_->read_buffer().Length());
    }
    if (single_) {
      read_single(ok);
    } else {
      read_input(ok);
    }
  }
  void OnWriteDone(bool ok) override { state_->write_done(ok); }
  void OnCancel() override { state_->cancel(); }
  void OnDone() override {
    state_->done();
    if (stranger_ || state_->carried_much()) {
      shared_->freed->return_later(shared_->options.executor);
    }
    delete this;
  }

  void route(grpc::GenericServerContext* ctx, const security::Metadata& metadata) {
    const auto path = path_of(ctx->method());
    // A path under a service's name passes that service's token check before its method is
    // looked at, even when it names no method.
    const ServiceRoute* service = nullptr;
    for (const auto& s : shared_->routes) {
      if (path.size() >= s.name.size() + 2 && path[0] == '/' &&
          path.substr(1, s.name.size()) == s.name && path[s.name.size() + 1] == '/') {
        service = &s;
        break;
      }
    }
    if (service == nullptr) {
      if (admit_stranger(ctx)) {
        state_->finish(unimplemented());
      }
      return;
    }
    if (service->guarded) {
      // Listed before the check, so that a token revoked after it still finds this call.
      if (guard_) {
        live_ = shared_->live->add(guard_->token_hash(), state_);
      }
      if (auto ok = shared_->options.auth.call(metadata); !ok) {
        if (admit_stranger(ctx)) {
          state_->finish(to_status(ServerError::unauthenticated(ok.error().to_string())));
        }
        return;
      }
      if (shared_->options.peers) {
        shared_->options.peers->add(ctx->peer());
      }
    } else if (!admit_stranger(ctx)) {
      return;
    }
    const Method* method = nullptr;
    const auto suffix = path.substr(service->name.size() + 2);
    for (const auto& m : service->methods) {
      if (m.name == suffix) {
        method = &m;
        break;
      }
    }
    if (method == nullptr) {
      state_->finish(unimplemented());
      return;
    }
    auto encoding = ctx->client_metadata().find("grpc-encoding");
    if (encoding != ctx->client_metadata().end() && encoding->second != "identity") {
      state_->finish(
          compressed_request(std::string_view(encoding->second.data(), encoding->second.size())));
      return;
    }
    std::optional<std::string> address;
    if (!service->guarded) {
      address = peer_address(ctx->peer());
    }
    start(*method, service->decode_limit, CallInfo{metadata}, std::move(address));
  }

  void start(const Method& method, std::size_t limit, CallInfo info,
             std::optional<std::string> address) {
    const auto& ex = shared_->options.executor;
    Allowance::Share reserved;
    if (address) {
      reserved = shared_->request_bytes->try_take(*address, limit,
                                                  [call = std::weak_ptr<CallState>(state_)] {
                                                    if (auto st = call.lock()) {
                                                      st->finish(request_room_taken());
                                                    }
                                                  });
      if (!reserved) {
        state_->finish(unauthenticated_requests_full());
        return;
      }
    }
    if (method.kind == Kind::Bidi) {
      auto [sink, operation] = method.open(std::move(info));
      state_->open_input(std::make_shared<Input>(
          Input{std::move(sink), limit, std::move(address), std::move(reserved)}));
      state_->set_driver(rt::spawn(ex, guarded(state_, drive_bidi(state_, std::move(operation)))));
      (void)state_->start_read();
      return;
    }
    if (address) {
      deadline_ = rt::spawn(
          ex, request_deadline(state_, shared_->options.unauthenticated_request_deadline));
    }
    single_.emplace(
        Single{&method, limit, std::move(info), std::move(address), std::move(reserved), nullptr});
    (void)state_->start_read();
  }

  // A call without a valid device token counts against its connection's share; false when it
  // was refused for it (the connection is then closed).
  bool admit_stranger(grpc::GenericServerContext* ctx) {
    stranger_ = true;
    const auto& peers = shared_->options.peers;
    if (peers && !peers->admit_stranger_call(ctx->peer())) {
      state_->finish(too_many_unauthenticated());
      return false;
    }
    return true;
  }

  // A decode slot for a message of a call without a device token; nothing for the others.
  // False when the call was turned away for want of one.
  bool take_slot(const std::optional<std::string>& address, Allowance::Share& slot) {
    if (!address) {
      return true;
    }
    slot = shared_->decodes->try_take(*address, 1);
    return slot != nullptr;
  }

  // Unary and server-streaming calls read their request inside grpc's callbacks: every message
  // is decoded (the first one is the request), and the operation starts once the client has sent
  // all of it, on this grpc thread up to its first wait: a body that answers at once (a lookup
  // read in place) answers from here, as a plain callback service would, without a hand-over to
  // a worker and back.
  void read_single(bool ok) {
    auto& call = *single_;
    if (ok) {
      const auto& buffer = state_->read_buffer();
      if (buffer.Length() > call.limit) {
        state_->finish(decoded_too_large(buffer.Length(), call.limit));
        return;
      }
      Allowance::Share slot;
      if (!take_slot(call.address, slot)) {
        state_->finish(too_many_unauthenticated());
        return;
      }
      auto decoded = call.method->decode(flatten(buffer));
      slot.reset();
      if (!decoded) {
        state_->finish(decoded.error());
        return;
      }
      if (!call.first) {
        call.first = std::move(*decoded);
      }
      (void)state_->start_read();
      return;
    }
    deadline_.abort();
    // A call whose room was taken as its request ended is being ended: its operation must not
    // run for a client that is told it was not.
    const bool kept = call.reserved == nullptr || call.reserved->give_back();
    call.reserved.reset();
    if (state_->finished()) {
      return;
    }
    if (!kept) {
      state_->finish(request_room_taken());
      return;
    }
    if (!call.first) {
      state_->finish(missing_request_message());
      return;
    }
    auto driver =
        rt::spawn_inline(shared_->options.executor,
                         guarded(state_, answer(state_, shared_, *call.method,
                                                std::move(call.first), std::move(call.info))));
    state_->set_driver(std::move(driver));
  }

  // Each message of a bidirectional call is handed to the operation here, and the next one is
  // read once the operation has it. A message that fails the frame's checks ends the input.
  void read_input(bool ok) {
    auto input = state_->input();
    if (!input) {
      return;
    }
    if (!ok) {
      state_->close_input();
      return;
    }
    const auto& buffer = state_->read_buffer();
    if (buffer.Length() > input->limit) {
      LOG_WARN(kTarget, "request stream message too large; ending input",
               {{"found", buffer.Length()}, {"limit", input->limit}});
      state_->close_input();
      return;
    }
    Allowance::Share slot;
    if (!take_slot(input->address, slot)) {
      state_->finish(too_many_unauthenticated());
      return;
    }
    const auto offered = input->sink->offer(flatten(buffer));
    slot.reset();
    switch (offered) {
    case InputSink::Offer::Taken:
      (void)state_->start_read();
      return;
    case InputSink::Offer::Held:
      state_->deliver(shared_->options.executor,
                      guarded(state_, deliver_held(state_, std::move(input))));
      return;
    case InputSink::Offer::Refused:
      state_->close_input();
      return;
    }
  }

  struct Single {
    const Method* method;
    std::size_t limit;
    CallInfo info;
    std::optional<std::string> address; // the peer of a call without a device token
    Allowance::Share reserved;          // its share of the request bytes, until they are in
    Decoded first;
  };

  std::shared_ptr<const Frame::Shared> shared_;
  std::shared_ptr<CallState> state_;
  std::optional<presence::PresenceGuard> guard_;
  std::unique_ptr<LiveCalls::Entry> live_;
  std::optional<Single> single_;
  rt::JoinHandle<void> deadline_;
  bool stranger_ = false; // no valid device token
};

void LiveCalls::revoke(const std::vector<std::string>& token_hashes) {
  std::vector<std::shared_ptr<CallState>> calls;
  {
    std::lock_guard lock(mutex_);
    for (const auto& hash : token_hashes) {
      for (auto [it, end] = calls_.equal_range(hash); it != end; ++it) {
        if (auto call = it->second.lock()) {
          calls.push_back(std::move(call));
        }
      }
    }
  }
  // Outside the lock: a call that finishes inline leaves the list on its way out.
  for (const auto& call : calls) {
    call->end({grpc::StatusCode::UNAUTHENTICATED,
               security::AuthError(security::AuthError::Kind::InvalidDeviceToken).to_string()});
  }
}

} // namespace

Frame::Frame(std::vector<ServiceRoute> routes, FrameOptions options)
    : shared_(std::make_shared<Shared>(Shared{std::move(routes), std::move(options)})) {
  shared_->options.auth.on_revoked(
      [live = std::weak_ptr<LiveCalls>(shared_->live)](const std::vector<std::string>& hashes) {
        if (auto calls = live.lock()) {
          calls->revoke(hashes);
        }
      });
}

void Frame::serve(std::unique_ptr<grpc::ServerCompletionQueue> queue, std::size_t threads) {
  serving_.emplace(
      service_, std::move(queue), [shared = shared_] { return new Call(shared); }, threads);
}

void Frame::stop() {
  if (serving_) {
    serving_->stop();
  }
}

std::size_t Frame::largest_decode_limit() const {
  std::size_t largest = kDefaultDecodeLimit;
  for (const auto& s : shared_->routes) {
    largest = std::max(largest, s.decode_limit);
  }
  return largest;
}

} // namespace server::proto
