// The one translation unit that holds the WebSocket and TLS library: it costs minutes and
// gigabytes to compile, so nothing else includes it.
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "rt/runtime.h"
#include "server/relay_client/await.h"
#include "server/relay_client/websocket.h"

namespace server::relay_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Shared by every wss connection: the system's trusted roots, peers always verified.
asio::ssl::context& tls_context() {
  // Built on the first call and kept for the life of the process. If setup throws, the static
  // stays unbuilt and the next call tries again.
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Instances must be owned by a shared_ptr, because arm() calls weak_from_this(). One timer guards
// whichever operation is pending: when it expires, on_timer() sets timed_out_ and closes the
// socket, and the pending await then comes back with an error.
template <class Stream>
class BeastWebSocket final : public WebSocket,
                             public std::enable_shared_from_this<BeastWebSocket<Stream>> {
public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  explicit BeastWebSocket(const rt::Executor& ex)
      : ws_(make_stream(ex)), resolver_(ex), timer_(ex) {}

  // Sets no time limit of its own, so a deadline has to be armed beforehand. The first step that
  // fails ends the coroutine, and the object is then of no further use.
  rt::Task<std::expected<void, RelayError>> open(WsUrl url, std::size_t max_message) {
    auto [rec, endpoints] = co_await resolver_.async_resolve(url.host, url.port, kAwait);
    if (rec)
      co_return std::unexpected(failure("cannot resolve " + url.host, rec));
    auto [cec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, kAwait);
    if (cec)
      co_return std::unexpected(failure("cannot connect to " + url.host + ":" + url.port, cec));
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), cec);
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      boost::system::error_code ip_ec;
      // Parsing serves only as a test: an error means the host is a name, so SNI is sent for it.
      asio::ip::make_address(url.host, ip_ec);
      // Server name indication carries host names only, never address literals.
      if (ip_ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
        co_return std::unexpected(RelayError::io("TLS with " + url.host, "cannot set SNI"));
      // Needed besides verify_peer, which checks the chain but not that the certificate belongs to
      // this host. It has to be set before the handshake that uses it.
      tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
      auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAwait);
      if (tec)
        co_return std::unexpected(failure("TLS with " + url.host, tec));
    }
    // A longer message makes async_read fail, which read() reports as an error.
    ws_.read_message_max(max_message);
    ws_.binary(true);
    // Control frames are handled inside a pending read, so pings extend the deadline only while
    // someone is reading. The raw this is sound because ws_ is a member and holds the callback.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { activity(); });
    // parse_ws_url() strips the brackets from an IPv6 host, and the Host header needs them back:
    // "::1" with port "80" gives "[::1]:80".
    const bool v6 = url.host.find(':') != std::string::npos;
    std::string host_header = (v6 ? "[" + url.host + "]" : url.host) + ":" + url.port;
    auto [hec] = co_await ws_.async_handshake(host_header, url.target, kAwait);
    if (hec)
      co_return std::unexpected(failure("WebSocket upgrade at " + url.host, hec));
    co_return std::expected<void, RelayError>{};
  }

  // Replaces both values and restarts the timer. A grace of zero keeps the deadline fixed, and
  // time_point::max() switches it off.
  void set_deadline(Clock::time_point deadline, Duration grace) override {
    deadline_ = deadline;
    grace_ = grace;
    arm();
  }

  rt::Task<std::expected<std::optional<WsFrame>, RelayError>> read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, kAwait);
    // timed_out_ is tested first in each branch, so a connection cut by the timer is never
    // mistaken for an orderly end by the relay.
    if (!timed_out_ && ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      co_return WsFrame{WsFrame::Kind::Close, std::string(reason.reason.c_str()),
                        static_cast<std::uint16_t>(reason.code)};
    }
    // The stream ended without a close frame, which callers see as an empty optional rather than
    // an error.
    if (!timed_out_ && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated))
      co_return std::nullopt;
    if (ec || timed_out_)
      co_return std::unexpected(failure("reading from relay", ec));
    // Only a complete message or a control frame counts as activity; sending does not move the
    // deadline.
    activity();
    co_return WsFrame{ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                      beast::buffers_to_string(buf.data())};
  }

  // The string is taken by value so that it lives in the coroutine frame until the write has
  // finished with its buffer.
  rt::Task<std::expected<void, RelayError>> send_binary(std::string bytes) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), kAwait);
    if (ec || timed_out_)
      co_return std::unexpected(failure("writing to relay", ec));
    co_return std::expected<void, RelayError>{};
  }

  rt::Task<void> close() override {
    // A failed close leaves nothing to do: the connection is dropped right after.
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kAwait);
    (void)ec;
  }

private:
  static Stream make_stream(const rt::Executor& ex) {
    if constexpr (kTls)
      return Stream(ex, tls_context());
    else
      return Stream(ex);
  }

  // After a timeout the error code only tells of the closed socket, so the flag decides the kind
  // of error and ec is ignored.
  RelayError failure(const std::string& what, const boost::system::error_code& ec) const {
    if (timed_out_)
      return RelayError::timed_out(what + ": timed out");
    return RelayError::io(what, ec.message());
  }

  void activity() {
    if (grace_ > Duration::zero())
      deadline_ = Clock::now() + grace_;
  }

  // Activity only moves deadline_; the timer catches up lazily when it fires early.
  void arm() {
    if (deadline_ == Clock::time_point::max()) {
      timer_.cancel();
      return;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and returns,
    // leaving one live wait.
    timer_.expires_at(deadline_);
    // A weak pointer keeps the timer from prolonging the connection's life: once the last owner
    // lets go, the handler finds nothing to lock.
    timer_.async_wait([weak = this->weak_from_this()](const boost::system::error_code& ec) {
      if (ec)
        return;
      if (auto self = weak.lock())
        self->on_timer();
    });
  }

  void on_timer() {
    // A handler already queued when the deadline was switched off can no longer be cancelled and
    // still arrives without an error.
    if (deadline_ == Clock::time_point::max())
      return;
    // With a grace of 30 s, a timer armed for second 30 and activity at second 20, deadline_ is
    // 50: the timer fires at 30 and is armed again for 50.
    if (Clock::now() < deadline_) {
      arm();
      return;
    }
    timed_out_ = true;
    boost::system::error_code ignored;
    // A name lookup does not use the socket, so closing the socket alone would leave it pending.
    resolver_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  Stream ws_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Duration grace_ = Duration::zero();
  bool timed_out_ = false;
};

template <class Stream>
rt::Task<std::expected<std::shared_ptr<WebSocket>, RelayError>>
open_as(WsUrl url, Clock::time_point deadline, std::size_t max_message) {
  auto ex = co_await rt::this_executor;
  auto ws = std::make_shared<BeastWebSocket<Stream>>(ex);
  // Armed before open() so that one deadline covers lookup, connect and both handshakes. It
  // remains armed after success, so the caller must set the next one.
  ws->set_deadline(deadline, Duration::zero());
  auto opening = ws->open(std::move(url), max_message);
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return std::unexpected(std::move(opened.error()));
  co_return std::shared_ptr<WebSocket>(std::move(ws));
}

} // namespace

// The scheme picks the stream type here, once; callers see only the WebSocket interface. A
// malformed URL fails before any network work.
rt::Task<std::expected<std::shared_ptr<WebSocket>, RelayError>>
open_websocket(std::string url, Clock::time_point deadline, std::size_t max_message) {
  auto parsed = parse_ws_url(url);
  if (!parsed)
    co_return std::unexpected(std::move(parsed.error()));
  if (parsed->tls) {
    auto opening = open_as<TlsStream>(std::move(*parsed), deadline, max_message);
    co_return co_await std::move(opening);
  }
  auto opening = open_as<PlainStream>(std::move(*parsed), deadline, max_message);
  co_return co_await std::move(opening);
}

} // namespace server::relay_client
