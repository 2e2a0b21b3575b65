#include "server/startup/serve.h"

#include <csignal>

#include "log/log.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "server/demo/demo.h"
#include "server/paths/paths.h"
#include "server/proto/grpc_server.h"
#include "server/relay_client/relay_client.h"
#include "server/server.h"
#include "server/startup/banner.h"
#include "server/startup/connect_host.h"
#include "server/startup/log_target.h"
#include "server/startup/rotation.h"
#include "server/startup/shutdown.h"
#include "util/try.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace server::startup {

namespace {

constexpr int kBacklog = 128;
// How long the stop step that disconnects the agents may take.
constexpr std::chrono::milliseconds kDisconnectLimit{3000};
// How long a --ready-json start waits for a starting server to write server.json.
constexpr std::chrono::milliseconds kExistingStatusWait{3000};
// How long open calls may run on once the server stops.
constexpr std::chrono::milliseconds kGrpcGrace{500};

// errno is read before anything else can change it.
ServerError last_io_error(std::string_view doing, const std::string& where) {
  const std::error_code error(errno, std::system_category());
  return ServerError::io(error, std::string(doing) + where);
}

ServerError tls_error(std::string_view what) {
  std::string text(what);
  const unsigned long code = ::ERR_get_error();
  if (code != 0) {
    char buf[256];
    ::ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ::ERR_clear_error();
  return ServerError::transport(std::move(text));
}

void remove_status_file() {
  std::error_code ignored;
  std::filesystem::remove(server_status_path(), ignored);
}

// The store is open and the services are built on it: the relay (its pairing info goes into the
// security state prepared next).
rt::Task<std::expected<void, ServerError>> start_relay(security::PrepareOptions& security,
                                                       std::uint16_t port) {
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
  const std::string where = address.text();
  util::UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return std::unexpected(last_io_error("socket for ", where));
  }
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(last_io_error("set SO_REUSEADDR for ", where));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    return std::unexpected(last_io_error("bind ", where));
  }
  if (::listen(fd.get(), kBacklog) != 0) {
    return std::unexpected(last_io_error("listen on ", where));
  }
  BoundListener out{std::move(fd), {}};
  out.local.length = sizeof out.local.storage;
  if (::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&out.local.storage),
                    &out.local.length) != 0) {
    return std::unexpected(last_io_error("read the bound address of ", where));
  }
  return out;
}

std::expected<void, ServerError> check_tls_config(const security::TlsServerConfig& config) {
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> ctx(::SSL_CTX_new(::TLS_server_method()),
                                                          &::SSL_CTX_free);
  if (!ctx) {
    return std::unexpected(tls_error("cannot create a TLS context"));
  }
  std::unique_ptr<BIO, decltype(&::BIO_free)> cert_bio(
      ::BIO_new_mem_buf(config.cert_pem.data(), static_cast<int>(config.cert_pem.size())),
      &::BIO_free);
  std::unique_ptr<X509, decltype(&::X509_free)> cert(
      cert_bio ? ::PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &::X509_free);
  if (!cert || ::SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) {
    return std::unexpected(tls_error("the server certificate cannot be used"));
  }
  std::unique_ptr<BIO, decltype(&::BIO_free)> key_bio(
      ::BIO_new_mem_buf(config.key_pem.data(), static_cast<int>(config.key_pem.size())),
      &::BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key(
      key_bio ? ::PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &::EVP_PKEY_free);
  if (!key || ::SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return std::unexpected(tls_error("the server key cannot be used"));
  }
  if (::SSL_CTX_check_private_key(ctx.get()) != 1) {
    return std::unexpected(tls_error("the server key does not match its certificate"));
  }
  return {};
}

rt::Task<std::expected<void, ServerError>> serve_with_connect_host(SocketAddress listen,
                                                                   std::string connect_host,
                                                                   ServeStatusOptions options) {
  auto ex = co_await rt::this_executor;
  // OpenSSL 3 sets itself up on first use; there is no process-wide provider to select.

  install_shutdown_signals();
  // A reader of the ready line that has gone away is an error to report, not a reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  // Bound before any disk work: a busy port fails here and the store is never touched.
  CO_TRY_ASSIGN(auto listener, bind_listener(listen));
  const std::uint16_t port = listener.local.port();
  const bool demo = demo::enabled();

  ServerOptions server_options;
  server_options.security.connect_host = connect_host;
  server_options.security.port = port;
  server_options.security.demo = demo;
  server_options.services = ServiceOptions{.demo = demo};
  server_options.after_store = [port](const db::Db&, security::PrepareOptions& security) {
    return start_relay(security, port);
  };
  auto root = co_await Server::prepare(std::move(server_options));
  if (!root) {
    co_return std::unexpected(root.error());
  }
  const auto& security = root->security();

  // The transport must accept the identity before anyone is told the server is up.
  const auto tls = security.tls_config();
  CO_TRY(check_tls_config(tls));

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

  auto adopted = proto::Listener::adopt(std::move(listener.fd), port);
  auto grpc = proto::GrpcServer::start(std::move(adopted), {.tls = tls,
                                                            .auth = root->auth(),
                                                            .presence = root->presence(),
                                                            .executor = root->executor(),
                                                            .routes = root->routes()});
  if (!grpc) {
    remove_status_file();
    co_return std::unexpected(grpc.error());
  }

  // grpc serves until the process stops it.
  co_await shutdown_signal(options.parent_pid);

  remove_status_file();
  LOG_INFO(kTarget, "server stopped; terminating terminal sessions and agent processes");
  root->kill_terminals();
  auto done = co_await rt::timeout(kDisconnectLimit, root->disconnect_agents());
  if (!done) {
    LOG_WARN(kTarget, "timed out disconnecting agent processes during shutdown",
             {{"timeout_ms", static_cast<std::uint64_t>(kDisconnectLimit.count())}});
  }
  (*grpc)->shutdown(kGrpcGrace);
  co_return std::expected<void, ServerError>{};
}

rt::Task<std::expected<void, ServerError>> run_with_options(RunOptions options) {
  auto lock = try_acquire_server_lock();
  if (!lock) {
    co_return std::unexpected(lock.error());
  }
  if (std::holds_alternative<HeldElsewhere>(*lock)) {
    if (!options.ready_json) {
      co_return std::unexpected(ServerError::already_running());
    }
    co_return co_await answer_for_running_server(kExistingStatusWait);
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
  auto result =
      co_await serve_with_connect_host(*address, std::move(host), std::move(status_options));
  held.fd.reset();
  co_return result;
}

} // namespace server::startup
