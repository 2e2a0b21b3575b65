#include "acp/protocol/byte_budget.h"

#include <fmt/format.h>

namespace acp::protocol {

namespace {

std::size_t mib(std::size_t bytes) {
  return bytes >> 20;
}

} // namespace

std::shared_ptr<ByteBudget> ByteBudget::create(std::size_t limit,
                                               std::shared_ptr<ByteBudget> total) {
  return std::shared_ptr<ByteBudget>(new ByteBudget(limit, std::move(total)));
}

const std::shared_ptr<ByteBudget>& ByteBudget::all_agents() {
  static const auto total = create(kDefaultTotalBudgetBytes);
  return total;
}

void ByteBudget::change(std::size_t grow, std::size_t shrink) {
  if (grow == shrink)
    return;
  // Growth is added before shrinkage is taken off, so the count never wraps below zero.
  const std::size_t mine = held_.fetch_add(grow) + grow;
  held_.fetch_sub(shrink);
  std::size_t all = 0;
  if (total_) {
    all = total_->held_.fetch_add(grow) + grow;
    total_->held_.fetch_sub(shrink);
  }
  if (grow <= shrink)
    return;
  if (mine - shrink > limit_)
    trip(fmt::format("the agent sent more than the server keeps for one agent ({} MiB)",
                     mib(limit_)));
  else if (total_ && all - shrink > total_->limit_)
    trip(fmt::format("the agents together sent more than the server keeps for all agents "
                     "({} MiB)",
                     mib(total_->limit_)));
}

void ByteBudget::on_exceeded(Hook hook) {
  std::string reason;
  {
    std::lock_guard lock(mu_);
    if (!tripped_) {
      hook_ = std::move(hook);
      return;
    }
    reason = reason_;
  }
  if (hook)
    hook(std::move(reason));
}

bool ByteBudget::exceeded() const {
  std::lock_guard lock(mu_);
  return tripped_;
}

void ByteBudget::trip(std::string reason) {
  Hook hook;
  {
    std::lock_guard lock(mu_);
    if (tripped_)
      return;
    tripped_ = true;
    reason_ = reason;
    hook = std::move(hook_);
  }
  if (hook)
    hook(std::move(reason));
}

ByteCharge& ByteCharge::operator=(ByteCharge&& o) noexcept {
  if (this != &o) {
    set(0);
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void ByteCharge::set(std::size_t bytes) {
  if (budget_ && bytes != bytes_)
    budget_->change(bytes > bytes_ ? bytes - bytes_ : 0, bytes < bytes_ ? bytes_ - bytes : 0);
  bytes_ = bytes;
}

} // namespace acp::protocol
