/*
 * Keeps a control connection to the relay and starts a tunnel task for each connection the relay
 * announces. maybe_start checks the URL and the key, spawn_with_key starts control_loop in the
 * background, and the loop runs control_connection again and again with a growing pause between
 * attempts. Within one attempt the order is fixed: hello, challenge, signed answer, ready, and
 * only then announcements, which go to IncomingHandler. The loop's attempts share one
 * DataConnectionLimit, whose permits travel with the tunnel tasks, so tunnels left from an earlier
 * control connection still count.
 */
#include "server/relay_client/relay_client.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "server/paths/paths.h"
#include "util/env.h"
#include "util/text.h"
#include "util/try.h"
#include "wire/decode.h"
#include "wire/relay_text.h"

namespace server::relay_client {
namespace {

constexpr const char* kTarget = "server::relay_client";

using varo::relay::v1::ControlMessage;

// Rethrowing is the only way to look inside an exception_ptr; what is not a std::exception has no
// text to give.
std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Both arguments are references held by a coroutine, so the caller must keep them alive until the
// task has been awaited.
rt::Task<std::expected<void, RelayError>> send(WebSocket& ws, const ControlMessage& msg) {
  auto sending = ws.send_binary(msg.SerializeAsString());
  co_return co_await std::move(sending);
}

// Holds the connection's place under the limit for as long as the bridge runs.
rt::Task<void> run_data_connection(std::string base_url, std::string conn_id, std::uint16_t port,
                                   Options options,
                                   [[maybe_unused]] DataConnectionLimit::Permit permit) {
  auto bridge = data_connection(std::move(base_url), std::move(conn_id), port, std::move(options));
  co_await std::move(bridge);
}

// Decides on each announcement of one control connection. It refers to the URL and options in
// control_connection's frame, so it must not outlive that coroutine.
class IncomingHandler {
public:
  IncomingHandler(const std::string& base_url, std::uint16_t port, const Options& options,
                  std::shared_ptr<DataConnectionLimit> limit)
      : base_url_(base_url), port_(port), options_(options), limit_(std::move(limit)) {}

  void handle(const rt::Executor& ex, const std::string& conn_id) {
    // The relay is trusted to move bytes, not to choose what goes into our URLs.
    if (!valid_conn_id(conn_id)) {
      // Logs the length alone, since the id may hold any bytes of any length up to the message
      // limit.
      LOG_WARN(kTarget, "relay sent an invalid connection id; ignored", {{"len", conn_id.size()}});
      return;
    }
    auto permit = limit_->try_acquire();
    // With a cap of 2 and four announcements in a row, the third is refused with a warning and the
    // fourth silently. The next one that gets a place clears the flag, so a later run of refusals
    // warns again.
    if (!permit) {
      // One warning per run of refusals, so that a flood cannot flood the log as well.
      if (!refusing_)
        LOG_WARN(kTarget, "relay data connection limit reached; incoming connection ignored",
                 {{"limit", limit_->max()}});
      refusing_ = true;
      return;
    }
    refusing_ = false;
    // The task gets its own copies of the URL, id and options, because it may run on after this
    // handler and its control connection are gone.
    rt::spawn(ex, run_data_connection(base_url_, conn_id, port_, options_, std::move(*permit)));
  }

private:
  const std::string& base_url_;
  std::uint16_t port_;
  const Options& options_;
  std::shared_ptr<DataConnectionLimit> limit_;
  bool refusing_ = false;
};

} // namespace

// Takes a place only while the count is below the maximum. A failed exchange reloads `n`, so the
// limit is tested again with the fresh count; adding first and checking afterwards could briefly
// exceed it. A maximum of 0 refuses everything.
std::optional<DataConnectionLimit::Permit> DataConnectionLimit::try_acquire() {
  std::size_t n = in_use_.load();
  do {
    if (n >= max_)
      return std::nullopt;
  } while (!in_use_.compare_exchange_weak(n, n + 1));
  // The permit shares ownership of the limit, so the counter outlives every permit. This needs the
  // limit itself to be held by a shared_ptr; otherwise shared_from_this throws.
  return Permit(shared_from_this());
}

// Describes a frame for error texts. Payload text is quoted because it comes from the relay;
// binary data is given by size only.
std::string frame_text(const WsFrame& frame) {
  switch (frame.kind) {
  case WsFrame::Kind::Binary:
    return fmt::format("Binary({} bytes)", frame.payload.size());
  case WsFrame::Kind::Text:
    return fmt::format("Text({})", util::quoted_debug(frame.payload));
  case WsFrame::Kind::Close:
    return fmt::format("Close({}, {})", frame.close_code, util::quoted_debug(frame.payload));
  }
  return "Unknown";
}

// A read has three outcomes: an error, an empty optional when the connection has ended, or a
// frame. An end is a protocol error here, though it is a normal finish once the host is ready.
// Taking the shared_ptr by value keeps the socket alive while the task is suspended.
rt::Task<std::expected<ControlMessage, RelayError>> expect_control(std::shared_ptr<WebSocket> ws) {
  auto read = co_await ws->read();
  if (!read)
    co_return std::unexpected(std::move(read.error()));
  if (!*read)
    co_return std::unexpected(RelayError::protocol("relay closed during handshake"));
  co_return read_handshake_frame(**read);
}

std::expected<ControlMessage, RelayError> read_handshake_frame(const WsFrame& frame) {
  if (frame.kind != WsFrame::Kind::Binary)
    return std::unexpected(
        RelayError::protocol("unexpected frame during handshake: " + frame_text(frame)));
  ControlMessage msg;
  if (auto decoded = wire::decode(frame.payload, msg); !decoded)
    return std::unexpected(RelayError::protocol(decoded.error().to_string()));
  // Zero bytes are a valid protobuf message with no field set, so a successful decode does not yet
  // prove that there is a kind.
  if (msg.msg_case() == ControlMessage::MSG_NOT_SET)
    return std::unexpected(RelayError::protocol("empty control frame"));
  return msg;
}

rt::Task<std::expected<void, RelayError>>
control_connection(std::string base_url, std::uint16_t port, SigningKey key, Options options,
                   std::shared_ptr<DataConnectionLimit> limit) {
  // A relay that never answers must not hold the attempt forever.
  auto handshake_deadline = Clock::now() + options.handshake_limit;
  auto opening = open_websocket(base_url + "/v1/host", handshake_deadline, kMaxControlMessage);
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<WebSocket> ws = std::move(*opened);

  ControlMessage hello;
  // The id follows from the key sent beside it, so the relay can recompute it from `pubkey`.
  hello.mutable_host_hello()->set_host_id(host_id_for_pubkey(key.public_key()));
  hello.mutable_host_hello()->set_pubkey(key.public_key());
  CO_TRY(co_await send(*ws, hello));

  auto expect_challenge = expect_control(ws);
  CO_TRY_ASSIGN(auto challenge, co_await std::move(expect_challenge));
  if (!challenge.has_challenge())
    co_return std::unexpected(
        RelayError::protocol("expected challenge, got " + wire::kind_text(challenge)));
  // The signed bytes are the 23-byte label followed directly by the nonce. The label ties the
  // signature to this purpose, and any change to it or to the order breaks authentication.
  std::string to_sign(kSigningLabel);
  to_sign += challenge.challenge().nonce();
  ControlMessage auth;
  auth.mutable_host_auth()->set_signature(key.sign(to_sign));
  CO_TRY(co_await send(*ws, auth));

  auto expect_ready = expect_control(ws);
  CO_TRY_ASSIGN(auto ready, co_await std::move(expect_ready));
  if (!ready.has_host_ready())
    co_return std::unexpected(
        RelayError::protocol("expected ready, got " + wire::kind_text(ready)));
  LOG_INFO(kTarget, "relay control connection established");

  // Replaces the handshake deadline, a single point in time that covered every step so far, with
  // the limit for an established connection.
  ws->set_deadline(Clock::now() + options.frame_limit, options.frame_limit);
  IncomingHandler incoming(base_url, port, options, std::move(limit));
  auto ex = co_await rt::this_executor;
  for (;;) {
    auto read = co_await ws->read();
    if (!read)
      co_return std::unexpected(std::move(read.error()));
    if (!*read)
      co_return std::expected<void, RelayError>{};
    const WsFrame& frame = **read;
    if (frame.kind == WsFrame::Kind::Close)
      co_return std::expected<void, RelayError>{};
    // Text frames are skipped here, while the same frame during the handshake is an error.
    if (frame.kind != WsFrame::Kind::Binary)
      continue;
    ControlMessage msg;
    if (!wire::decode(frame.payload, msg))
      co_return std::unexpected(RelayError::protocol("undecodable control frame from relay"));
    // Other message kinds are ignored without ending the connection.
    if (msg.has_incoming_conn())
      incoming.handle(ex, msg.incoming_conn().conn_id());
  }
}

rt::Task<void> control_loop(std::string base_url, std::uint16_t port, SigningKey key,
                            Options options) {
  // Empty functions are filled in once, before the loop, since calling an empty std::function
  // throws.
  if (!options.random)
    options.random = secure_random_u32;
  if (!options.sleep)
    options.sleep = [](Duration d) { return rt::sleep(d); };
  auto limit = std::make_shared<DataConnectionLimit>(options.max_data_connections);
  Duration delay = options.first_delay;
  for (;;) {
    const auto started = options.clock();
    std::optional<RelayError> failed;
    std::exception_ptr thrown;
    try {
      auto attempt = control_connection(base_url, port, key, options, limit);
      auto ended = co_await std::move(attempt);
      if (!ended)
        failed = std::move(ended.error());
    } catch (...) {
      thrown = std::current_exception();
    }
    // co_await is not allowed inside a catch block, so the exception is carried out here before
    // the cancellation state is asked. Cancellation must leave the loop; swallowing it would make
    // the task reconnect instead of stopping.
    if (thrown) {
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none)
        std::rethrow_exception(thrown);
      // Whatever went wrong in one attempt, the next one still comes.
      failed = RelayError::protocol(error_text(thrown));
    }
    if (failed)
      LOG_DEBUG(kTarget, "relay control connection failed",
                {{"err", logging::display(failed->to_string())}});
    else
      LOG_DEBUG(kTarget, "relay control connection closed");
    // Measures the whole attempt, handshake included. After 30 s or more by default, even a delay
    // that had grown to 60 s starts again at 1 s.
    if (options.clock() - started >= options.stable_after)
      delay = options.first_delay;
    const Duration pause = jittered(delay, options.random());
    auto sleeping = options.sleep(pause);
    co_await std::move(sleeping);
    // Doubling comes after the sleep, so the first retry waits about 1 s, followed by 2, 4, 8, 16,
    // 32 and then 60. Jitter changes only the pause, never the stored delay: 60 s becomes 48 to 72
    // s.
    delay = std::min(delay * 2, options.max_delay);
  }
}

RelayPairInfo spawn_with_key(const rt::Executor& ex, std::string base_url, std::uint16_t port,
                             SigningKey key, Options options) {
  // The id must be taken before the key is moved into the loop. The loop likewise gets a copy of
  // `base_url`, which is still needed for the result.
  std::string host_id = host_id_for_pubkey(key.public_key());
  LOG_INFO(kTarget, "relay client starting", {{"relay", base_url}, {"host_id", host_id}});
  rt::spawn(ex, control_loop(base_url, port, std::move(key), std::move(options)));
  return RelayPairInfo{std::move(base_url), std::move(host_id)};
}

std::optional<RelayPairInfo> maybe_start(const rt::Executor& ex, std::uint16_t port,
                                         Options options) {
  auto base_url = base_url_from(util::env_var("VARO_RELAY_URL"));
  if (!base_url)
    return std::nullopt;
  // Only the verdict is used; the string itself goes on. Checking here turns a hopeless URL into
  // one warning instead of endless retries.
  if (auto url = parse_ws_url(*base_url); !url) {
    LOG_WARN(kTarget, "relay disabled: unusable relay URL",
             {{"err", logging::display(url.error().to_string())}});
    return std::nullopt;
  }
  // Comes after the URL checks, so a host without a usable relay URL never gets a key file.
  auto key = load_or_create_key(server::varo_dir() / "relay_key");
  if (!key) {
    LOG_WARN(kTarget, "relay disabled: cannot load or create relay key",
             {{"err", logging::display(key.error().to_string())}});
    return std::nullopt;
  }
  return spawn_with_key(ex, std::move(*base_url), port, std::move(*key), std::move(options));
}

} // namespace server::relay_client
