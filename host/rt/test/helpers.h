// Test helpers: run a task to its end, start a child on the caller's strand with a cancellation
// signal the test controls, and let the strand run what is queued on it.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rt/oneshot.h"
#include "rt/runtime.h"

namespace rt::test {

// How a child task ended: its value, or the text of what it threw ("cancelled" for an abort).
template <class T> using Outcome = std::expected<T, std::string>;

inline std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == boost::asio::error::operation_aborted)
      return "cancelled";
    return se.what();
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "unknown";
}

// Runs `task` on the caller's own strand (so the test decides exactly what happens between its
// steps), cancellable through `signal`. The receiver yields how it ended.
template <class T>
rt::Task<rt::OneshotReceiver<Outcome<T>>> start_here(rt::Task<T> task,
                                                     boost::asio::cancellation_signal& signal) {
  auto [tx, rx] = rt::Oneshot<Outcome<T>>::create();
  auto ex = co_await boost::asio::this_coro::executor;
  auto wrapped = [](rt::Task<T> t) -> rt::Task<std::optional<T>> {
    co_return co_await std::move(t);
  };
  boost::asio::co_spawn(
      ex, wrapped(std::move(task)),
      boost::asio::bind_cancellation_slot(
          signal.slot(), [tx = std::make_shared<rt::OneshotSender<Outcome<T>>>(std::move(tx))](
                             std::exception_ptr e, std::optional<T> v) {
            if (e) {
              tx->send(std::unexpected(describe(e)));
            } else {
              tx->send(std::move(*v));
            }
          }));
  co_return std::move(rx);
}

// Lets everything already queued on the caller's strand run (a parked child reaches its wait).
inline rt::Task<void> settle(int rounds = 8) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i)
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

} // namespace rt::test
