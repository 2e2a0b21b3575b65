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
  // Every budget up the chain counts the change; the first one it takes past its limit names the
  // reason. Growth is added before shrinkage is taken off, so no count wraps below zero.
  const ByteBudget* over = nullptr;
  for (ByteBudget* budget = this; budget; budget = budget->total_.get()) {
    const std::size_t now = budget->held_.fetch_add(grow) + grow;
    budget->held_.fetch_sub(shrink);
    if (grow > shrink && !over && now - shrink > budget->limit_)
      over = budget;
  }
  if (!over)
    return;
  // Only the chain's root counts other agents: below it, every budget is this agent's own.
  if (over == this || over->total_)
    trip(fmt::format("the agent sent more than the server keeps for one agent ({} MiB)",
                     mib(over->limit_)));
  else
    trip(fmt::format("the agents together sent more than the server keeps for all agents "
                     "({} MiB)",
                     mib(over->limit_)));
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
