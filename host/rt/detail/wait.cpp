#include "rt/detail/wait.h"

#include <boost/asio/any_io_executor.hpp>

namespace rt::detail {

Waiter::~Waiter() {
  if (WaiterRegistry* reg = registry_.load(std::memory_order_acquire))
    reg->remove(this);
}

void WaitList::push_back(Waiter* w) {
  w->list_ = this;
  w->next_ = nullptr;
  w->prev_ = tail_;
  if (tail_ != nullptr) {
    tail_->next_ = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  ++size_;
}

void WaitList::remove(Waiter* w) {
  if (w->prev_ != nullptr) {
    w->prev_->next_ = w->next_;
  } else {
    head_ = w->next_;
  }
  if (w->next_ != nullptr) {
    w->next_->prev_ = w->prev_;
  } else {
    tail_ = w->prev_;
  }
  w->prev_ = w->next_ = nullptr;
  w->list_ = nullptr;
  --size_;
}

bool WaitList::wake_one() {
  Waiter* w = head_;
  if (w == nullptr)
    return false;
  remove(w);
  w->fire({});
  return true;
}

void WaitList::wake_all() {
  while (wake_one()) {
  }
}

void CancelWaiter::operator()(boost::asio::cancellation_type_t type) {
  using boost::asio::cancellation_type;
  if ((type & (cancellation_type::terminal | cancellation_type::partial |
               cancellation_type::total)) == cancellation_type::none) {
    return;
  }
  // The posted completion may free the waiter and with it the last reference to the state, so
  // hold the state for as long as its mutex is locked here.
  std::shared_ptr<void> keep = w->keep_;
  std::lock_guard lk(*w->mu_);
  WaitList* list = w->list_;
  if (list == nullptr)
    return; // already woken; the resumed coroutine handles it
  list->remove(w);
  w->fire(boost::asio::error::operation_aborted);
  if (list->on_cancel_ != nullptr)
    list->on_cancel_(list->on_cancel_ctx_);
}

boost::asio::execution_context::id WaiterRegistry::id;

WaiterRegistry::WaiterRegistry(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx) {}

void WaiterRegistry::add(Waiter* w) {
  std::lock_guard lk(mu_);
  if (shut_down_)
    return;
  w->registry_.store(this, std::memory_order_release);
  w->reg_prev_ = nullptr;
  w->reg_next_ = head_;
  if (head_ != nullptr)
    head_->reg_prev_ = w;
  head_ = w;
}

void WaiterRegistry::remove(Waiter* w) {
  std::lock_guard lk(mu_);
  if (w->registry_.load(std::memory_order_relaxed) != this)
    return;
  if (w->reg_prev_ != nullptr) {
    w->reg_prev_->reg_next_ = w->reg_next_;
  } else {
    head_ = w->reg_next_;
  }
  if (w->reg_next_ != nullptr)
    w->reg_next_->reg_prev_ = w->reg_prev_;
  w->reg_prev_ = w->reg_next_ = nullptr;
  w->registry_.store(nullptr, std::memory_order_release);
}

void WaiterRegistry::shutdown() {
  for (;;) {
    Waiter* w = nullptr;
    {
      std::lock_guard lk(mu_);
      shut_down_ = true;
      w = head_;
      if (w == nullptr)
        return;
      head_ = w->reg_next_;
      if (head_ != nullptr)
        head_->reg_prev_ = nullptr;
      w->reg_prev_ = w->reg_next_ = nullptr;
      w->registry_.store(nullptr, std::memory_order_release);
    }
    // The context's threads have stopped, so a waiter not parked any more has a posted
    // completion that the scheduler destroys after us; only parked ones are ours to destroy.
    std::shared_ptr<void> keep = w->keep_;
    bool parked = false;
    {
      std::lock_guard lk(*w->mu_);
      if (w->list_ != nullptr) {
        w->list_->remove(w);
        parked = true;
      }
    }
    if (parked)
      w->abandon();
  }
}

void register_waiter(const boost::asio::any_io_executor& ex, Waiter* w) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  boost::asio::use_service<WaiterRegistry>(ctx).add(w);
}

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

} // namespace rt::detail
