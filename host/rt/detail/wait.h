// The one waiting mechanism under every primitive of the kit.
//
// A primitive keeps its state behind a std::mutex together with one or more WaitLists. An
// operation that cannot proceed parks a Waiter on a list; whoever changes the state wakes waiters
// by unlinking them and calling fire(), which queues the completion on the waiter's own executor
// (never inline in the waker's call stack). It is queued as a continuation: woken from a worker,
// the waiter runs on that worker once the waker yields, instead of costing a wake-up of another
// thread. A cancellation request unlinks a waiter that is still parked and completes it with
// operation_aborted; once a waiter has been woken, cancellation no longer touches it and the
// resumed coroutine decides (see cancelled() below).
//
// Waiters are also known to a service of their execution context, so that a context shutting
// down destroys parked coroutines instead of leaking them in the lists of live primitives.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/task.h"

namespace rt::detail {

class WaitList;
class WaiterRegistry;

class Waiter {
public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Posts the completion. The caller has unlinked the waiter; afterwards the waiter belongs to
  // the posted completion and must not be touched.
  virtual void fire(boost::system::error_code ec) = 0;

  // What the waiter waits for, when one list holds several kinds (reader or writer).
  int tag() const { return tag_; }

protected:
  Waiter(std::mutex* mu, int tag) : mu_(mu), tag_(tag) {}
  virtual ~Waiter();
  // Destroys the waiter and its handler without running it (context shutdown).
  virtual void abandon() = 0;

private:
  friend class WaitList;
  friend class WaiterRegistry;
  friend struct CancelWaiter;

  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  WaitList* list_ = nullptr; // non-null while parked; guarded by *mu_

  Waiter* reg_prev_ = nullptr;
  Waiter* reg_next_ = nullptr;
  std::atomic<WaiterRegistry*> registry_{nullptr}; // written under the registry's mutex

  std::mutex* mu_;
  int tag_;

protected:
  // Keeps the primitive's state (and so *mu_) alive while the waiter exists.
  std::shared_ptr<void> keep_;
};

// FIFO of parked waiters. Every member is called with the owning primitive's mutex held.
class WaitList {
public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  Waiter* front() const { return head_; }

  void push_back(Waiter* w);
  void remove(Waiter* w);

  // Unlinks the first waiter and completes it successfully; false when none was parked.
  bool wake_one();
  void wake_all();

  // Called (mutex held) after a waiter left the list because it was cancelled, for primitives
  // whose parked waiters can block the ones behind them.
  void on_cancel(void (*fn)(void*), void* ctx) {
    on_cancel_ = fn;
    on_cancel_ctx_ = ctx;
  }

private:
  friend struct CancelWaiter;

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
  void (*on_cancel_)(void*) = nullptr;
  void* on_cancel_ctx_ = nullptr;
};

// Tracks the parked waiters of one execution context and destroys them when it shuts down.
class WaiterRegistry : public boost::asio::execution_context::service {
public:
  static boost::asio::execution_context::id id;

  explicit WaiterRegistry(boost::asio::execution_context& ctx);

  void add(Waiter* w);
  void remove(Waiter* w);

private:
  void shutdown() override;

  std::mutex mu_;
  Waiter* head_ = nullptr;
  bool shut_down_ = false;
};

// Installed in a waiter's cancellation slot.
struct CancelWaiter {
  Waiter* w;
  void operator()(boost::asio::cancellation_type_t type);
};

void register_waiter(const boost::asio::any_io_executor& ex, Waiter* w);

template <class Handler> class WaitOp final : public Waiter {
public:
  WaitOp(Handler&& h, std::shared_ptr<void> keep, std::mutex* mu, int tag)
      : Waiter(mu, tag), handler_(std::move(h)) {
    keep_ = std::move(keep);
  }

  void fire(boost::system::error_code ec) override {
    auto ex = boost::asio::get_associated_executor(handler_);
    boost::asio::defer(ex, [self = std::unique_ptr<WaitOp>(this), ec]() mutable {
      self->clear_slot();
      Handler h(std::move(self->handler_));
      self.reset();
      std::move(h)(ec);
    });
  }

  void install_cancellation() {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected())
      slot.template emplace<CancelWaiter>(CancelWaiter{this});
  }

  Handler& handler() { return handler_; }

private:
  void clear_slot() {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected())
      slot.clear();
  }

  void abandon() override {
    clear_slot();
    delete this;
  }

  Handler handler_;
};

template <class Ready> struct InitiateWait {
  std::shared_ptr<void> keep;
  std::mutex* mu;
  WaitList* list;
  Ready ready;
  int tag;

  template <class Handler> void operator()(Handler&& handler) {
    using Op = WaitOp<std::decay_t<Handler>>;
    auto* op = new Op(std::move(handler), std::move(keep), mu, tag);
    register_waiter(boost::asio::get_associated_executor(op->handler()), op);
    bool now = false;
    {
      std::lock_guard lk(*mu);
      if (ready()) {
        now = true;
      } else {
        op->install_cancellation();
        list->push_back(op);
      }
    }
    if (now)
      op->fire({});
  }
};

// Parks the caller on `list` unless `ready()` (called with *mu held) holds. Completes with no
// error when woken (or ready), with operation_aborted when cancelled while parked.
template <class Ready, class Token = const boost::asio::use_awaitable_t<>&>
auto async_wait(std::shared_ptr<void> keep, std::mutex& mu, WaitList& list, Ready ready,
                int tag = 0, Token&& token = boost::asio::use_awaitable) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      InitiateWait<Ready>{std::move(keep), &mu, &list, std::move(ready), tag}, token);
}

[[noreturn]] void throw_aborted();

// A wait can be woken and then cancelled before its coroutine runs again (a select whose other
// branch won, a timeout that fired). Such a coroutine must not consume what woke it, or the
// value would be lost with the discarded branch; it leaves the value in place and throws.
// Used as `if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))`: a
// nested awaitable would not do, since co_awaiting one throws by itself once cancelled.
inline bool cancelled(const boost::asio::cancellation_state& cs) {
  return cs.cancelled() != boost::asio::cancellation_type::none;
}

} // namespace rt::detail
