// How this module's coroutines await socket operations: the error code comes back with the
// results instead of being thrown.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server::relay_client {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace server::relay_client
