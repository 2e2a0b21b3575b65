// The two names every asynchronous function in the host uses: a `Task<T>` is a lazily started
// Asio coroutine yielding T, an `Executor` is where it runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace rt {

template <class T = void> using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

} // namespace rt
