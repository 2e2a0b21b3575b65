#include "server/startup/serve.h"

#include <csignal>

#include "log/log.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "server/paths/paths.h"
#include "server/relay_client/relay_client.h"
#include "server/startup/banner.h"
#include "server/startup/connect_host.h"
#include "server/startup/rotation.h"
#include "server/startup/shutdown.h"
#include "util/try.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace server {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kTarget = "server";
constexpr int kBacklog = 128;

ServerError last_io_error() {
  return ServerError::io(std::error_code(errno, std::system_category()));
}

std::string openssl_error(std::string_view what) {
  std::string text(what);
  const unsigned long code = ::ERR_get_error();
  if (code != 0) {
    char buf[256];
    ::ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ::ERR_clear_error();
  return text;
}

void remove_status_file() {
  std::error_code ignored;
  std::filesystem::remove(server_status_path(), ignored);
}

// The store is open: what is built on it, then the relay (its pairing info goes into the
// security state prepared next).
rt::Task<std::expected<void, ServerError>>
after_store(const db::Db& db, security::PrepareOptions& security,
            std::function<rt::Task<std::expected<void, ServerError>>(const db::Db&, bool)> build,
            std::uint16_t port, bool demo) {
  if (build) {
    CO_TRY(co_await build(db, demo));
  }
  security.relay = relay_client::maybe_start(co_await rt::this_executor, port);
  co_return std::expected<void, ServerError>{};
}

void show_banner(const std::vector<BannerLine>& lines) {
  for (const auto& line : lines) {
    if (line.secret) {
      LOG_CONSOLE_INFO(kTarget, line.text);
    } else {
      LOG_INFO(kTarget, line.text);
    }
  }
}

// A server that holds its bound listener and serves nothing: connections wait in the backlog.
class ListenerOnly final : public Serving {
public:
  explicit ListenerOnly(BoundListener listener) : listener_(std::move(listener)) {}
  rt::Task<std::expected<void, std::string>> wait() override {
    boost::asio::steady_timer forever(co_await rt::this_executor,
                                      boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return std::expected<void, std::string>{};
  }

private:
  BoundListener listener_;
};

// The status of the server that holds the lock, once it names a live process. A server that is
// still starting may show a dead predecessor's file for a moment: wait for its own, briefly.
rt::Task<std::expected<void, ServerError>>
answer_for_running_server(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::optional<ServerError> last_json;
  for (;;) {
    auto read = read_server_status();
    if (!read && read.error().kind() == ServerError::Kind::Io) {
      co_return std::unexpected(read.error());
    }
    last_json.reset();
    if (!read) {
      last_json = read.error();
    } else if (*read && process_exists((*read)->pid)) {
      co_return write_ready_json(**read, true);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    co_await rt::sleep(std::chrono::milliseconds(50));
  }
  if (last_json) {
    co_return std::unexpected(*last_json);
  }
  co_return std::unexpected(ServerError::already_running());
}

} // namespace

std::expected<BoundListener, ServerError> bind_listener(const SocketAddress& address) {
  util::UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return std::unexpected(last_io_error());
  }
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(last_io_error());
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    return std::unexpected(last_io_error());
  }
  BoundListener out{std::move(fd), {}};
  out.local.length = sizeof out.local.storage;
  if (::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&out.local.storage),
                    &out.local.length) != 0) {
    return std::unexpected(last_io_error());
  }
  return out;
}

std::expected<void, std::string> check_tls_config(const security::TlsServerConfig& config) {
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> ctx(::SSL_CTX_new(::TLS_server_method()),
                                                          &::SSL_CTX_free);
  if (!ctx) {
    return std::unexpected(openssl_error("cannot create a TLS context"));
  }
  std::unique_ptr<BIO, decltype(&::BIO_free)> cert_bio(
      ::BIO_new_mem_buf(config.cert_pem.data(), static_cast<int>(config.cert_pem.size())),
      &::BIO_free);
  std::unique_ptr<X509, decltype(&::X509_free)> cert(
      cert_bio ? ::PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &::X509_free);
  if (!cert || ::SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) {
    return std::unexpected(openssl_error("the server certificate cannot be used"));
  }
  std::unique_ptr<BIO, decltype(&::BIO_free)> key_bio(
      ::BIO_new_mem_buf(config.key_pem.data(), static_cast<int>(config.key_pem.size())),
      &::BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key(
      key_bio ? ::PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &::EVP_PKEY_free);
  if (!key || ::SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return std::unexpected(openssl_error("the server key cannot be used"));
  }
  if (::SSL_CTX_check_private_key(ctx.get()) != 1) {
    return std::unexpected(openssl_error("the server key does not match its certificate"));
  }
  return {};
}

ServeHooks unwired_hooks() {
  ServeHooks hooks;
  hooks.demo_enabled = [] { return false; };
  hooks.start_grpc = [](BoundListener listener, const security::TlsServerConfig&,
                        Server&) -> std::expected<std::unique_ptr<Serving>, ServerError> {
    LOG_WARN(kTarget, "this build has no gRPC services yet; connections are not answered");
    return std::make_unique<ListenerOnly>(std::move(listener));
  };
  return hooks;
}

rt::Task<std::expected<void, ServerError>> serve_with_connect_host(SocketAddress listen,
                                                                   std::string connect_host,
                                                                   ServeStatusOptions options,
                                                                   ServeHooks hooks) {
  auto ex = co_await rt::this_executor;
  // OpenSSL 3 sets itself up on first use; there is no process-wide provider to select.

  install_shutdown_signals();
  // A reader of the ready line that has gone away is an error to report, not a reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  // Bound before any disk work: a busy port fails here and the store is never touched.
  CO_TRY_ASSIGN(auto listener, bind_listener(listen));
  const std::uint16_t port = listener.local.port();
  const bool demo = hooks.demo_enabled ? hooks.demo_enabled() : false;

  ServerOptions server_options;
  server_options.security.connect_host = connect_host;
  server_options.security.port = port;
  server_options.security.demo = demo;
  server_options.after_store = [build = hooks.build_services, port,
                                demo](const db::Db& db, security::PrepareOptions& security) {
    return after_store(db, security, build, port, demo);
  };
  auto root = co_await Server::prepare(std::move(server_options));
  if (!root) {
    co_return std::unexpected(root.error());
  }
  const auto& security = root->security();

  // The transport must accept the identity before anyone is told the server is up.
  const auto tls = security.tls_config();
  if (auto ok = check_tls_config(tls); !ok) {
    co_return std::unexpected(ServerError::transport(ok.error()));
  }

  // A token reused from an earlier run may be about to lapse; replacing it now, before it is
  // published, keeps the rotation task's first check from racing the first status write.
  security.pairing()->rotate_if_expired(kPairingRotationPeriod);

  const ServerStatus status{
      .pid = static_cast<std::uint32_t>(::getpid()),
      .host = listen.ip_text(),
      .connect_host = connect_host,
      .port = port,
      .pairing_url = security.pair_url(),
      .pair_expires_at = unix_seconds(security.pair_expires_at()),
      .started_by = options.started_by,
      .started_at = options.started_at,
      .demo = demo,
  };
  spawn_pairing_rotation(ex, security.pairing(), status);

  CO_TRY(write_server_status(status));
  if (options.ready_json) {
    if (auto r = write_ready_json(status, false); !r) {
      remove_status_file();
      co_return std::unexpected(r.error());
    }
  }
  show_banner(startup_summary_lines(connect_host, port, demo, security.pair_url(),
                                    security.pair_expires_at(), security.fingerprint()));

  if (!hooks.start_grpc) {
    hooks.start_grpc = unwired_hooks().start_grpc;
  }
  auto serving = hooks.start_grpc(std::move(listener), tls, *root);
  if (!serving) {
    remove_status_file();
    co_return std::unexpected(serving.error());
  }

  auto outcome = co_await ((*serving)->wait() || shutdown_signal(options.parent_pid));

  remove_status_file();
  LOG_INFO(kTarget, "server stopped; terminating terminal sessions and agent processes");
  if (hooks.kill_terminals) {
    hooks.kill_terminals();
  }
  if (hooks.disconnect_agents) {
    auto done = co_await rt::timeout(hooks.disconnect_limit, hooks.disconnect_agents());
    if (!done) {
      LOG_WARN(kTarget, "timed out disconnecting agent processes during shutdown",
               {{"timeout_ms", static_cast<std::uint64_t>(hooks.disconnect_limit.count())}});
    }
  }
  serving->reset();
  if (outcome.index() == 0 && !std::get<0>(outcome)) {
    co_return std::unexpected(ServerError::transport(std::get<0>(outcome).error()));
  }
  co_return std::expected<void, ServerError>{};
}

rt::Task<std::expected<void, ServerError>> run_with_options(RunOptions options, ServeHooks hooks) {
  auto lock = try_acquire_server_lock();
  if (!lock) {
    co_return std::unexpected(lock.error());
  }
  if (std::holds_alternative<HeldElsewhere>(*lock)) {
    if (!options.ready_json) {
      co_return std::unexpected(ServerError::already_running());
    }
    co_return co_await answer_for_running_server(hooks.existing_status_wait);
  }
  ServerLock held = std::move(std::get<ServerLock>(*lock));

  auto address = parse_socket_address(options.host, options.port);
  if (!address) {
    co_return std::unexpected(ServerError::invalid_address(address.error()));
  }
  auto host = connect_host(options.host, options.connect_host);
  ServeStatusOptions status_options{
      .started_by = options.started_by,
      .parent_pid = options.parent_pid,
      .started_at = unix_seconds(std::chrono::system_clock::now()),
      .ready_json = options.ready_json,
  };
  auto result = co_await serve_with_connect_host(*address, std::move(host),
                                                 std::move(status_options), std::move(hooks));
  held.fd.reset();
  co_return result;
}

} // namespace server
