#include "rt/detail/inline_start.h"

#include <atomic>
#include <utility>

namespace rt::detail {
namespace {

std::atomic<std::uint64_t> next_start{1};
thread_local InlineStart* innermost = nullptr;

} // namespace

InlineStart::InlineStart(Executor workers)
    : workers_(std::move(workers)), id_(next_start.fetch_add(1, std::memory_order_relaxed)),
      outer_(innermost) {
  innermost = this;
}

InlineStart::~InlineStart() {
  innermost = outer_;
  auto workers = boost::asio::require(workers_, boost::asio::execution::blocking.never);
  for (auto& fn : queued_)
    workers.execute(std::move(fn));
}

void InlineStart::run() {
  while (!queued_.empty()) {
    auto fn = std::move(queued_.front());
    queued_.pop_front();
    fn();
  }
}

InlineStart* InlineStart::find(std::uint64_t id) {
  for (InlineStart* start = innermost; start != nullptr; start = start->outer_) {
    if (start->id_ == id)
      return start;
  }
  return nullptr;
}

} // namespace rt::detail
