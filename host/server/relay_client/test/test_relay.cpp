// The test relay's WebSocket server: the one test translation unit with the WebSocket library.
#include "test_relay.h"

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>

#include "server/relay_client/config.h"
#include "varo/relay/v1/relay.pb.h"

namespace server::relay_client::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using varo::relay::v1::ControlMessage;

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so a broken connection is an ordinary branch in the coroutines below.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Ed25519 hashes internally, so no digest is named and the message is verified in one call. A
// public key of the wrong length yields a null key and therefore false. OpenSSL reports some
// failures as negative values, hence the comparison with 1.
bool verify_ed25519(const std::string& pubkey, const std::string& message,
                    const std::string& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(pubkey.data()),
                                  pubkey.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// One queued action for the host connection. `payload` is the message for data frames and the
// reason for Close; `code` is read for Close alone.
struct Out {
  enum class Kind { Binary, Text, Ping, Close, Drop };
  Kind kind;
  std::string payload;
  std::uint16_t code = 1000;
};

// Both ends of one bridged connection. The local socket takes the WebSocket's executor, so the two
// copying directions run on the relay's single thread and need no lock.
struct DataConn {
  explicit DataConn(tcp::socket s) : ws(std::move(s)), local(ws.get_executor()) {}
  websocket::stream<tcp::socket> ws;
  asio::local::stream_protocol::socket local;
};

} // namespace

struct TestRelay::State {
  // Declared first so that it goes last: every socket below belongs to it.
  asio::io_context ioc;
  // Set before the thread starts and not changed afterwards, which is why the handshake reads it
  // without the lock.
  RelayOptions options;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // Guards the records below, which the relay's thread fills in and the test's thread reads. One
  // condition variable serves every kind of wait.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::shared_ptr<HostConn>> hosts;
  std::vector<Hello> hellos;
  std::size_t ready = 0;
  std::size_t auth_failures = 0;
  std::vector<std::string> targets;
  std::vector<std::string> accepted;
  // Phone ends wait here until phone() takes them.
  std::map<std::string, util::UniqueFd> phones;
  // Weak, so an entry does not keep a finished connection alive; the session's coroutines own it.
  std::map<std::string, std::weak_ptr<DataConn>> data;

  // Changes the records under the lock and wakes all waiters, since they may be waiting for
  // different things. `f` must not call update() again: the mutex is not recursive.
  template <class F> void update(F f) {
    std::lock_guard lk(mu);
    f();
    cv.notify_all();
  }
};

struct HostConn::Impl : std::enable_shared_from_this<HostConn::Impl> {
  explicit Impl(tcp::socket s) : ws(std::move(s)) {}

  websocket::stream<tcp::socket> ws;
  // Guards the inbox alone, which the relay's thread fills and recv() empties.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Frame> inbox;
  // Only on the relay's thread:
  std::deque<Out> outbox;
  // True while a write_all() coroutine is running. Beast allows one outstanding write per stream,
  // so a second writer must not start.
  bool writing = false;

  void push(Frame f) {
    std::lock_guard lk(mu);
    inbox.push_back(std::move(f));
    cv.notify_all();
  }

  // Callable from any thread: the item is posted to the relay's thread, which alone touches the
  // outbox. The captured pointer keeps the connection alive until the item is queued, even if the
  // test has released its HostConn.
  void enqueue(Out out) {
    asio::post(ws.get_executor(), [self = shared_from_this(), out = std::move(out)]() mutable {
      self->outbox.push_back(std::move(out));
      if (!self->writing) {
        self->writing = true;
        asio::co_spawn(self->ws.get_executor(), self->write_all(), asio::detached);
      }
    });
  }

  // Drains the outbox in order. An item queued while a write is suspended is picked up by the same
  // loop. Nothing suspends between the last empty check and clearing `writing`, so no item can
  // slip in unseen between them.
  asio::awaitable<void> write_all() {
    auto self = shared_from_this();
    while (!outbox.empty()) {
      Out out = std::move(outbox.front());
      outbox.pop_front();
      switch (out.kind) {
      case Out::Kind::Binary:
      case Out::Kind::Text: {
        ws.binary(out.kind == Out::Kind::Binary);
        // Errors are dropped here because a broken connection also ends the pending read, and
        // read_loop() reports that to the test.
        auto [ec, n] = co_await ws.async_write(asio::buffer(out.payload), kAwait);
        (void)ec;
        break;
      }
      case Out::Kind::Ping: {
        auto [ec] = co_await ws.async_ping({}, kAwait);
        (void)ec;
        break;
      }
      case Out::Kind::Close: {
        websocket::close_reason reason(static_cast<websocket::close_code>(out.code), out.payload);
        auto [ec] = co_await ws.async_close(reason, kAwait);
        (void)ec;
        break;
      }
      // Closes the socket under the WebSocket, so the host sees its stream end with no close
      // frame. Items queued before this one have already been written or have failed.
      case Out::Kind::Drop: {
        beast::error_code ignored;
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws.next_layer().close(ignored);
        break;
      }
      }
    }
    writing = false;
  }

  // Gives nothing for a text frame as well as for a closed or broken stream, so the handshake
  // treats them all as failure.
  asio::awaitable<std::optional<std::string>> read_binary() {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, kAwait);
    if (ec || ws.got_text())
      co_return std::nullopt;
    co_return beast::buffers_to_string(buf.data());
  }

  // Writes directly, past the outbox. A test using the automatic handshake should therefore call
  // wait_ready() before sending anything of its own, or two writes could overlap.
  asio::awaitable<void> write_now(const ControlMessage& msg) {
    ws.binary(true);
    std::string bytes = msg.SerializeAsString();
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), kAwait);
    (void)ec;
  }

  // The relay's side of the handshake; false when the host failed it.
  asio::awaitable<bool> handshake(TestRelay::State& st) {
    auto hello_bytes = co_await read_binary();
    ControlMessage hello;
    if (!hello_bytes || !hello.ParseFromString(*hello_bytes) || !hello.has_host_hello())
      co_return false;
    // Recorded before the signature is checked, so hellos() also lists hosts that go on to fail.
    st.update([&] {
      st.hellos.push_back({hello.host_hello().host_id(), hello.host_hello().pubkey()});
    });
    ControlMessage challenge;
    challenge.mutable_challenge()->set_nonce(st.options.nonce);
    co_await write_now(challenge);
    auto auth_bytes = co_await read_binary();
    ControlMessage auth;
    // The signed text is the label directly followed by the nonce, with no separator: by default,
    // the label and then "relay-nonce". The order of the conditions matters, as the signature is
    // read only from a message that parsed and is a HostAuth.
    const bool verified =
        auth_bytes && auth.ParseFromString(*auth_bytes) && auth.has_host_auth() &&
        verify_ed25519(hello.host_hello().pubkey(),
                       std::string(server::relay_client::kSigningLabel) + st.options.nonce,
                       auth.host_auth().signature());
    if (!verified) {
      st.update([&] { ++st.auth_failures; });
      co_return false;
    }
    ControlMessage ready;
    ready.mutable_host_ready();
    co_await write_now(ready);
    // Counted after the write, so a test woken by wait_ready() knows HostReady has already gone
    // out.
    st.update([&] { ++st.ready; });
    co_return true;
  }

  // Turns each incoming message into a Frame and ends with exactly one last frame: Close when the
  // host sent a close frame, End for any other error. Beast handles pings and pongs inside the
  // read, so they do not appear in the inbox.
  asio::awaitable<void> read_loop() {
    for (;;) {
      // A fresh buffer for each message, because async_read appends to what the buffer already
      // holds.
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws.async_read(buf, kAwait);
      if (ec == websocket::error::closed) {
        push({Frame::Kind::Close, std::string(ws.reason().reason.c_str())});
        co_return;
      }
      if (ec) {
        push({Frame::Kind::End, {}});
        co_return;
      }
      push({ws.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
            beast::buffers_to_string(buf.data())});
    }
  }
};

namespace {

// Copies message payloads to the phone as a plain byte stream. At the end it shuts down only the
// sending side, so the phone reads what is left and then end of file, and can still send.
asio::awaitable<void> relay_to_phone(std::shared_ptr<DataConn> dc) {
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await dc->ws.async_read(buf, kAwait);
    if (ec)
      break;
    auto [wec, wn] = co_await asio::async_write(dc->local, buf.data(), kAwait);
    if (wec)
      break;
  }
  beast::error_code ignored;
  dc->local.shutdown(asio::socket_base::shutdown_send, ignored);
}

// Sends each chunk it reads as one message of at most 65536 bytes, so 100000 bytes from the phone
// take at least two. Message boundaries mean nothing to the receiver. When the phone ends, the
// close handshake also ends the read in relay_to_phone().
asio::awaitable<void> phone_to_relay(std::shared_ptr<DataConn> dc) {
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] = co_await dc->local.async_read_some(asio::buffer(buf), kAwait);
    if (ec || n == 0)
      break;
    auto [wec, wn] = co_await dc->ws.async_write(asio::buffer(buf.data(), n), kAwait);
    if (wec)
      break;
  }
  auto [ec] = co_await dc->ws.async_close(websocket::close_code::normal, kAwait);
  (void)ec;
}

asio::awaitable<void> data_session(TestRelay::State& st, tcp::socket sock,
                                   http::request<http::empty_body> req, std::string conn_id) {
  auto dc = std::make_shared<DataConn>(std::move(sock));
  auto [ec] = co_await dc->ws.async_accept(req, kAwait);
  if (ec)
    co_return;
  // The pair stands in for a phone's connection: sv[0] goes to the bridge, which owns it from
  // assign() on, and sv[1] is kept for the test.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    co_return;
  dc->local.assign(asio::local::stream_protocol(), sv[0]);
  dc->ws.binary(true);
  // All three records change in one update, so a test that finds the id in accepted() can also
  // take its phone.
  st.update([&] {
    st.accepted.push_back(conn_id);
    st.phones[conn_id] = util::UniqueFd(sv[1]);
    st.data[conn_id] = dc;
  });
  using namespace asio::experimental::awaitable_operators;
  auto inbound = relay_to_phone(dc);
  auto outbound = phone_to_relay(dc);
  // Waits for both directions, so one side finishing does not cut off bytes still on their way in
  // the other.
  co_await (std::move(inbound) && std::move(outbound));
}

// Reads the upgrade request as plain HTTP first, because the target decides what the connection
// is. The parsed request is then handed to async_accept, which must not read it from the socket
// again.
asio::awaitable<void> session(TestRelay::State& st, tcp::socket sock) {
  beast::flat_buffer buf;
  http::request<http::empty_body> req;
  auto [ec, n] = co_await http::async_read(sock, buf, req, kAwait);
  if (ec)
    co_return;
  std::string target(req.target());
  // Recorded before routing, so targets() also shows requests that are answered with 404 or fail
  // to upgrade.
  st.update([&] { st.targets.push_back(target); });
  constexpr std::string_view kAccept = "/v1/accept/";
  if (target == "/v1/host") {
    auto impl = std::make_shared<HostConn::Impl>(std::move(sock));
    auto [aec] = co_await impl->ws.async_accept(req, kAwait);
    if (aec)
      co_return;
    // Published before the handshake so that a test running it by hand can reach the connection.
    // With the automatic handshake, host() may thus return before the host is ready.
    st.update([&] { st.hosts.push_back(std::make_shared<HostConn>(impl)); });
    if (st.options.auto_handshake) {
      const bool accepted = co_await impl->handshake(st);
      if (!accepted) {
        auto [cec] = co_await impl->ws.async_close(websocket::close_code::policy_error, kAwait);
        (void)cec;
        co_return;
      }
    }
    // Starts only after the handshake, whose frames were consumed by read_binary(). With
    // auto_handshake the inbox therefore begins with the first frame after HostAuth; without it,
    // with the HostHello.
    co_await impl->read_loop();
  } else if (target.starts_with(kAccept)) {
    // The id is whatever follows the prefix: "/v1/accept/c1" gives "c1".
    co_await data_session(st, std::move(sock), std::move(req), target.substr(kAccept.size()));
  } else {
    http::response<http::empty_body> res(http::status::not_found, req.version());
    auto [wec, wn] = co_await http::async_write(sock, res, kAwait);
    (void)wec;
  }
}

// Gives each connection its own coroutine, so a test that stalls one handshake does not hold up
// later connections.
asio::awaitable<void> accept_loop(TestRelay::State& st) {
  for (;;) {
    auto [ec, sock] = co_await st.acceptor.async_accept(kAwait);
    if (ec)
      co_return;
    asio::co_spawn(st.ioc, session(st, std::move(sock)), asio::detached);
  }
}

} // namespace

// The predicate is checked before waiting, so a frame already queued is returned at once, and
// again after each wake-up.
std::optional<Frame> HostConn::recv(std::chrono::milliseconds patience) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, patience, [&] { return !impl_->inbox.empty(); }))
    return std::nullopt;
  Frame f = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return f;
}

void HostConn::send_binary(std::string bytes) {
  impl_->enqueue({Out::Kind::Binary, std::move(bytes)});
}
void HostConn::send_text(std::string text) {
  impl_->enqueue({Out::Kind::Text, std::move(text)});
}
void HostConn::send_incoming(const std::string& conn_id) {
  ControlMessage msg;
  msg.mutable_incoming_conn()->set_conn_id(conn_id);
  send_binary(msg.SerializeAsString());
}
void HostConn::ping() {
  impl_->enqueue({Out::Kind::Ping, {}});
}
void HostConn::close(std::uint16_t code, std::string reason) {
  impl_->enqueue({Out::Kind::Close, std::move(reason), code});
}
void HostConn::drop() {
  impl_->enqueue({Out::Kind::Drop, {}});
}

// Port 0 lets the system pick a free port, so tests can run side by side. The socket listens
// before the constructor returns, so a host may connect immediately. The accept loop is spawned
// before run(), which would return at once if it had no work.
TestRelay::TestRelay(RelayOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  asio::co_spawn(state_->ioc, accept_loop(*state_), asio::detached);
  // A plain pointer is enough: the destructor joins the thread before it releases the state.
  state_->thread = std::thread([st = state_.get()] { st->ioc.run(); });
}

// Stopping abandons whatever is pending instead of waiting for open connections. After the join no
// other thread uses the state, and coroutines still suspended are destroyed with the io_context.
TestRelay::~TestRelay() {
  state_->ioc.stop();
  state_->thread.join();
}

std::string TestRelay::base_url() const {
  return "ws://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

// The connection's socket belongs to the relay's io_context, so the returned pointer must not
// outlive the relay.
std::shared_ptr<HostConn> TestRelay::host(std::size_t i, std::chrono::milliseconds patience) {
  std::unique_lock lk(state_->mu);
  if (!state_->cv.wait_for(lk, patience, [&] { return state_->hosts.size() > i; }))
    return nullptr;
  return state_->hosts[i];
}

std::vector<TestRelay::Hello> TestRelay::hellos() const {
  std::lock_guard lk(state_->mu);
  return state_->hellos;
}

std::size_t TestRelay::ready_count() const {
  std::lock_guard lk(state_->mu);
  return state_->ready;
}

std::size_t TestRelay::auth_failures() const {
  std::lock_guard lk(state_->mu);
  return state_->auth_failures;
}

// Counts handshakes since the relay started, not open connections: after a reconnect, wait for 2.
bool TestRelay::wait_ready(std::size_t n, std::chrono::milliseconds patience) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, patience, [&] { return state_->ready >= n; });
}

std::vector<std::string> TestRelay::targets() const {
  std::lock_guard lk(state_->mu);
  return state_->targets;
}

std::vector<std::string> TestRelay::accepted() const {
  std::lock_guard lk(state_->mu);
  return state_->accepted;
}

// Moves the descriptor out and erases the entry, so a second call for the same id waits out its
// patience and returns nothing unless the host has connected with that id again.
std::optional<Peer> TestRelay::phone(const std::string& conn_id,
                                     std::chrono::milliseconds patience) {
  std::unique_lock lk(state_->mu);
  auto present = [&] { return state_->phones.contains(conn_id); };
  if (!state_->cv.wait_for(lk, patience, present))
    return std::nullopt;
  Peer p(std::move(state_->phones[conn_id]));
  state_->phones.erase(conn_id);
  return p;
}

// The socket is closed on the relay's thread, where its reads and writes run. For an unknown id or
// a connection that has already ended, the weak pointer is empty and nothing happens.
void TestRelay::drop_data(const std::string& conn_id) {
  std::weak_ptr<DataConn> weak;
  {
    std::lock_guard lk(state_->mu);
    weak = state_->data[conn_id];
  }
  asio::post(state_->ioc, [weak] {
    if (auto dc = weak.lock()) {
      beast::error_code ignored;
      dc->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      dc->ws.next_layer().close(ignored);
    }
  });
}

} // namespace server::relay_client::test
