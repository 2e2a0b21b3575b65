// Time in tasks: `co_await rt::sleep(d)` and `co_await rt::timeout(d, task)`.
//
// timeout() runs the task beside a timer; when the timer wins the task is cancelled at its
// current wait and TimedOut is returned. A value the task managed to produce is never thrown
// away: if the task finished successfully, its value is returned even when the timer fired
// first. (A bare `a || b` select discards the loser's result, value or not.)
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/task.h"

namespace rt {

struct TimedOut {
  std::string to_string() const { return "timed out"; }
  bool operator==(const TimedOut&) const = default;
};

Task<void> sleep(std::chrono::steady_clock::duration d);

namespace detail {

template <class T> using TimeoutValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Gives the task a result type that is default-constructible, as co_spawn needs.
template <class T> Task<std::optional<TimeoutValue<T>>> as_optional(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

} // namespace detail

template <class T>
Task<std::expected<T, TimedOut>> timeout(std::chrono::steady_clock::duration d, Task<T> task) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto [order, error, value, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_optional<T>(std::move(task)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (!error) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, TimedOut>{};
    } else {
      co_return std::move(*value);
    }
  }
  if (order[0] == 1 && !timer_ec)
    co_return std::unexpected(TimedOut{});
  std::rethrow_exception(error);
}

} // namespace rt
