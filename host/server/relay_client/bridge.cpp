// The data connection: one tunnelled client connection, carried between a WebSocket to the relay
// and a TCP connection to our own gRPC port.
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/log.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "server/relay_client/await.h"
#include "server/relay_client/websocket.h"

namespace server::relay_client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Both directions run at once, so neither side's slowness holds back the other. When one
// direction ends it ends the other: the relay's end shuts our TCP connection, the server's end
// sends a close frame whose answer ends the WebSocket read (or the deadline does).
class Bridge {
public:
  Bridge(std::shared_ptr<WebSocket> ws, tcp::socket tcp, Duration close_limit)
      : ws_(std::move(ws)), tcp_(std::move(tcp)), close_limit_(close_limit) {}

  rt::Task<void> run() {
    using namespace asio::experimental::awaitable_operators;
    auto to_server = relay_to_server();
    auto to_relay = server_to_relay();
    co_await (std::move(to_server) && std::move(to_relay));
  }

private:
  rt::Task<void> relay_to_server() {
    for (;;) {
      auto read = co_await ws_->read();
      if (!read || !*read || (*read)->kind == WsFrame::Kind::Close)
        break;
      if ((*read)->kind != WsFrame::Kind::Binary || (*read)->payload.empty())
        continue;
      auto [ec, n] = co_await asio::async_write(tcp_, asio::buffer((*read)->payload), kAwait);
      if (ec || n == 0)
        break;
    }
    relay_done_ = true;
    boost::system::error_code ignored;
    // Reading is shut too, so the other direction's pending or next read ends at once.
    tcp_.shutdown(tcp::socket::shutdown_both, ignored);
    tcp_.cancel(ignored);
  }

  rt::Task<void> server_to_relay() {
    std::vector<char> buf(kBridgeChunk);
    while (!relay_done_) {
      auto [ec, n] = co_await tcp_.async_read_some(asio::buffer(buf), kAwait);
      if (ec || n == 0)
        break;
      auto sending = ws_->send_binary(std::string(buf.data(), n));
      auto sent = co_await std::move(sending);
      if (!sent)
        break;
    }
    ws_->set_deadline(Clock::now() + close_limit_);
    co_await ws_->close();
  }

  std::shared_ptr<WebSocket> ws_;
  tcp::socket tcp_;
  Duration close_limit_;
  bool relay_done_ = false;
};

rt::Task<std::expected<tcp::socket, boost::system::error_code>> connect_local(std::uint16_t port) {
  auto ex = co_await rt::this_executor;
  tcp::socket sock(ex);
  auto [ec] =
      co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kAwait);
  if (ec)
    co_return std::unexpected(ec);
  sock.set_option(tcp::no_delay(true), ec);
  if (ec)
    co_return std::unexpected(ec);
  co_return std::move(sock);
}

} // namespace

rt::Task<void> data_connection(std::string base_url, std::string conn_id, std::uint16_t port,
                               Options options) {
  const auto deadline = Clock::now() + options.handshake_limit;
  auto opening = open_websocket(base_url + "/v1/accept/" + conn_id, deadline, kMaxDataMessage);
  auto opened = co_await std::move(opening);
  if (!opened) {
    LOG_DEBUG("server::relay_client", "relay data connection ended",
              {{"err", logging::display(opened.error().to_string())}, {"conn_id", conn_id}});
    co_return;
  }
  std::shared_ptr<WebSocket> ws = std::move(*opened);
  auto connecting = rt::timeout(options.handshake_limit, connect_local(port));
  auto connected = co_await std::move(connecting);
  if (!connected || !*connected) {
    const std::string err = connected
                                ? "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                                      connected->error().message()
                                : "connecting to 127.0.0.1:" + std::to_string(port) + ": timed out";
    LOG_DEBUG("server::relay_client", "relay data connection ended",
              {{"err", logging::display(err)}, {"conn_id", conn_id}});
    co_return;
  }
  ws->set_deadline(Clock::time_point::max());
  Bridge bridge(std::move(ws), std::move(**connected), options.handshake_limit);
  co_await bridge.run();
}

} // namespace server::relay_client
