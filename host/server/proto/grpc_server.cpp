/*
 * Binds a TCP listener, accepts its connections on one thread, and hands each admitted socket to
 * grpc, which then owns the descriptor. start() builds the frame, the connection guard and the
 * grpc server, and starts the accepting thread last. That thread sleeps in poll on the listener
 * and an eventfd, asks the guard which connections have expired, and passes each new socket
 * through the guard before grpc sees it. The eventfd wakes it early, for a marked connection or
 * for shutdown. shutdown() takes things down in a fixed order: accepting thread, grpc server,
 * frame, mark callback, eventfd.
 */
#include "server/proto/grpc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <grpc/compression.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "log/log.h"
#include "server/proto/frame.h"
#include "server/proto/log_target.h"
#include "server/security/server_credentials.h"

namespace server::proto {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

} // namespace

// Tries the host as IPv4 first, then as IPv6; inet_pton takes numeric addresses only, so a name
// such as "localhost" ends as an invalid address. Whichever parse succeeds also sets the family
// and length that the socket and bind calls below use.
std::expected<Listener, ServerError> Listener::bind(const std::string& host, std::uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(ServerError::invalid_address("invalid socket address syntax"));
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(ServerError::io(last_error()));
  }
  // Lets a restarted server take its port back from connections still in TIME_WAIT; it does
  // not let two listeners share the port.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Read before the close, which may overwrite errno.
    auto error = last_error();
    ::close(fd);
    return std::unexpected(ServerError::io(error));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    auto error = last_error();
    ::close(fd);
    return std::unexpected(ServerError::io(error));
  }
  // The kernel's own answer, not the argument: with port 0 it has picked a free port, and callers
  // need that number. sin_port is in network byte order, hence ntohs.
  const std::uint16_t bound_port = bound.ss_family == AF_INET
                                       ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return Listener(fd, bound_port);
}

// The source is left with -1, which the destructor skips, so the descriptor is closed once.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

// Closes the socket held so far before taking the other's. Without the self check, a move onto
// itself would close the very descriptor it keeps.
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

GrpcServer::GrpcServer(Listener listener, std::unique_ptr<Frame> frame, ConnectionGuard guard,
                       std::shared_ptr<AuthenticatedPeers> peers)
    : listener_(std::move(listener)), frame_(std::move(frame)), guard_(std::move(guard)),
      peers_(std::move(peers)) {}

std::expected<std::unique_ptr<GrpcServer>, ServerError> GrpcServer::start(Listener listener,
                                                                          GrpcServerOptions o) {
  // One object shared by the frame, the guard and the server: the frame learns there which
  // connections carried an authenticated call, and the guard is built on the same record.
  auto peers = std::make_shared<AuthenticatedPeers>(o.stranger_calls);
  auto frame = std::make_unique<Frame>(
      std::move(o.routes),
      FrameOptions{.auth = o.auth,
                   .presence = o.presence,
                   .executor = o.executor,
                   .peers = peers,
                   .unauthenticated_decodes = o.unauthenticated_decodes,
                   .unauthenticated_decodes_per_address = o.unauthenticated_decodes_per_address,
                   .unauthenticated_request_bytes = o.unauthenticated_request_bytes,
                   .unauthenticated_request_deadline = o.unauthenticated_request_deadline,
                   .unauthenticated_request_grace = o.unauthenticated_request_grace,
                   .freed_memory_return_period = o.freed_memory_return_period});
  // Reads the port while the listener is still here; the next statement moves it away.
  ConnectionGuard guard(o.limits, peers, listener.port());
  std::unique_ptr<GrpcServer> server(
      new GrpcServer(std::move(listener), std::move(frame), std::move(guard), peers));

  grpc::ServerBuilder builder;
  // Has to be asked for before BuildAndStart(). The builder gets no listening port of its own, so
  // connections reach grpc only through this acceptor, with these credentials.
  server->acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      security::server_credentials(o.tls));
  builder.RegisterAsyncGenericService(server->frame_->service());
  auto queue = builder.AddCompletionQueue();
  // The transport lets through what the most generous service takes; each service checks its
  // own limit.
  builder.SetMaxReceiveMessageSize(static_cast<int>(server->frame_->largest_decode_limit()));
  // -1 lifts the limit on what is sent; only received messages are bounded.
  builder.SetMaxSendMessageSize(-1);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(o.min_ping_interval.count()));
  // The same period as the guard's own handshake deadline, so both come from one setting.
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(o.limits.handshake_deadline.count()));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(o.idle_timeout.count()));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams);
  // No compression either way: only identity is accepted or offered.
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
                             1 << GRPC_COMPRESS_NONE);
  server->server_ = builder.BuildAndStart();
  if (!server->server_) {
    return std::unexpected(ServerError::transport("failed to start the gRPC server"));
  }
  // The queue can be served only once the server is built and started.
  server->frame_->serve(std::move(queue), CallServing::default_threads());
  server->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->wake_fd_ < 0) {
    auto error = last_error();
    server->server_->Shutdown();
    return std::unexpected(ServerError::io(error));
  }
  // A connection marked for too many calls without a device token is closed at once, not at the
  // next deadline.
  peers->on_marked([fd = server->wake_fd_] {
    const std::uint64_t one = 1;
    (void)::write(fd, &one, sizeof(one));
  });
  // The thread holds a plain pointer; it stays valid because the destructor joins the thread
  // through shutdown(). Started last, when the acceptor and the eventfd it uses are set.
  server->acceptor_thread_ = std::thread([s = server.get()] {
    ::pthread_setname_np(::pthread_self(), "varo-accept");
    s->accept_loop();
  });
  return server;
}

void GrpcServer::accept_loop() {
  pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopped_.load()) {
    // The guard's next deadline bounds the sleep: 250 ms left gives a timeout of 250, no deadline
    // gives -1, which waits until a descriptor is ready.
    const auto wait = guard_.until_next_deadline();
    const int timeout = wait ? static_cast<int>(wait->count()) : -1;
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      LOG_ERROR(kTarget, "listener poll failed", {{"error", std::strerror(errno)}});
      return;
    }
    // shutdown() sets the flag before it writes to the eventfd, so a wake from there is seen here
    // and nothing more is accepted.
    if (stopped_.load()) {
      return;
    }
    // Reading resets the counter, however many writes it has gathered; left unread, it would make
    // every later poll return at once.
    if (fds[1].revents != 0) {
      std::uint64_t wakes = 0;
      (void)::read(wake_fd_, &wakes, sizeof(wakes));
    }
    // grpc owns the connection's descriptor: shutting the socket down makes it see the end and
    // close it.
    for (const int fd : guard_.expired()) {
      ::shutdown(fd, SHUT_RDWR);
    }
    // One connection per round is enough: poll reports the listener again while others wait, and
    // deadlines are checked in between.
    if (fds[0].revents != 0) {
      accept_one();
    }
  }
}

void GrpcServer::accept_one() {
  const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
      return;
    }
    LOG_WARN(kTarget, "failed to accept connection", {{"error", std::strerror(errno)}});
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory: give the open calls a moment to end.
      ::poll(nullptr, 0, 50);
    }
    return;
  }
  // Admitting one connection may cost others their place. Those belong to grpc already, so they
  // are shut down, not closed; a refused newcomer has not been handed over and is closed here.
  auto admission = guard_.admit(fd);
  for (const int victim : admission.shut_down) {
    ::shutdown(victim, SHUT_RDWR);
  }
  if (!admission.admitted) {
    ::close(fd);
    return;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
  params.listener_fd = listener_.fd();
  params.fd = fd;
  acceptor_->HandleNewConnection(&params);
}

void GrpcServer::shutdown(std::chrono::milliseconds grace) {
  // Only the first call does the work, so the destructor may follow an explicit shutdown.
  if (stopped_.exchange(true)) {
    return;
  }
  // Without this write the thread could sleep in poll with no timeout, and the join below would
  // hang.
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) {
    (void)::write(wake_fd_, &one, sizeof(one));
  }
  if (acceptor_thread_.joinable()) {
    acceptor_thread_.join();
  }
  // Null when start() gave up before the server was built.
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + grace);
    server_->Wait();
  }
  // Every call has ended with the server: nothing starts an operation on the queue any more.
  frame_->stop();
  // The callback holds the eventfd's number, so it is dropped before the close; a later write
  // could otherwise hit an unrelated descriptor that reused the number.
  peers_->on_marked({});
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

// Also cleans up after a start() that failed halfway, which is why shutdown() checks each part
// before touching it.
GrpcServer::~GrpcServer() {
  shutdown(std::chrono::milliseconds(0));
}

} // namespace server::proto
