#include "client/core/grpc_channel.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/client_interceptor.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <qcoro/qcoroabstractsocket.h>

namespace client::core {

namespace {

// grpc needs some root certificate before a TLS handshake starts, even with chain checks off;
// trust comes from the pin alone. This one's key was thrown away.
constexpr const char* kPlaceholderRoot = R"(-----BEGIN CERTIFICATE-----
MIIBpTCCAUugAwIBAgIUZ5hy5uodXH/ioQoXORd81bGesgYwCgYIKoZIzj0EAwIw
JzElMCMGA1UEAwwcdmFybyBjbGllbnQgcGxhY2Vob2xkZXIgcm9vdDAgFw0yNjEy
MTQxNjExNThaGA8yMTI2MTEyMDE2MTE1OFowJzElMCMGA1UEAwwcdmFybyBjbGll
bnQgcGxhY2Vob2xkZXIgcm9vdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABDM5
E4PC4sJRqYhphxCOCfZH0SGmogB50F9s+d0xS1YhhGzWiDULv2fNNCyRYl9ZixRQ
EScakttKlvwcBtv2eyujUzBRMB0GA1UdDgQWBBS3weB8+FO7sOTw728/VQJmweZN
WDAfBgNVHSMEGDAWgBS3weB8+FO7sOTw728/VQJmweZNWDAPBgNVHRMBAf8EBTAD
AQH/MAoGCCqGSM49BAMCA0gAMEUCIQCRqq25c1NdLngApkDqDEDbFFtmnvwtK9hb
+M21ydtrUgIgfJTV4wCqAnYWQnfN7VHwcXqLJtS3fKEWd+RaEFhZZKg=
-----END CERTIFICATE-----
)";

class PinVerifier : public grpc::experimental::ExternalCertificateVerifier {
public:
  PinVerifier(QString pin, std::shared_ptr<detail::PinCheck> check)
      : pin_(std::move(pin)), check_(std::move(check)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    const auto cert = request->peer_cert();
    const auto fp = certificateFingerprint(std::string(cert.data(), cert.size()));
    const bool accepted = fp && *fp == pin_;
    check_->refused = !accepted;
    *sync_status =
        accepted ? grpc::Status::OK
                 : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "certificate pin mismatch");
    return true;
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

private:
  QString pin_;
  std::shared_ptr<detail::PinCheck> check_;
};

std::shared_ptr<grpc::ChannelCredentials> credentials(const ServerConnectionConfig& config,
                                                      std::shared_ptr<detail::PinCheck> check) {
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<PinVerifier>(
          normalizeCertificateFingerprint(config.certificateFingerprint), std::move(check)));
  options.set_certificate_provider(
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(kPlaceholderRoot));
  options.watch_root_certs();
  return grpc::experimental::TlsCredentials(options);
}

ChannelState toState(grpc_connectivity_state s) {
  switch (s) {
  case GRPC_CHANNEL_IDLE:
    return ChannelState::Idle;
  case GRPC_CHANNEL_CONNECTING:
    return ChannelState::Connecting;
  case GRPC_CHANNEL_READY:
    return ChannelState::Ready;
  case GRPC_CHANNEL_TRANSIENT_FAILURE:
    return ChannelState::TransientFailure;
  case GRPC_CHANNEL_SHUTDOWN:
    return ChannelState::Shutdown;
  }
  return ChannelState::Shutdown;
}

// grpc (1.51) drops, without ever closing it, a connection whose hand-shake completes after its
// channel went: it lives on, unreachable, until the process ends. A retired channel is therefore
// kept until its connection attempt has ended, as it is for its calls.
bool stillConnecting(grpc::Channel& channel) {
  return channel.GetState(false) == GRPC_CHANNEL_CONNECTING;
}

} // namespace

bool detail::RetiredChannel::releasable() const {
  return calls->running() == 0 && channel.use_count() == 1 && !stillConnecting(*channel);
}

namespace detail {

// The device token as grpc's threads read it when a call starts.
struct TokenBox {
  mutable std::mutex mutex;
  std::optional<QString> token;
  std::optional<QString> get() const {
    std::lock_guard lock(mutex);
    return token;
  }
  void set(std::optional<QString> t) {
    std::lock_guard lock(mutex);
    token = std::move(t);
  }
};

namespace {

class AuthInterceptor : public grpc::experimental::Interceptor {
public:
  explicit AuthInterceptor(std::shared_ptr<TokenBox> token) : token_(std::move(token)) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      const auto token = token_->get();
      if (token && !token->isEmpty()) {
        methods->GetSendInitialMetadata()->insert(
            {"authorization", "Bearer " + token->toStdString()});
      }
    }
    methods->Proceed();
  }

private:
  std::shared_ptr<TokenBox> token_;
};

class AuthInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
public:
  explicit AuthInterceptorFactory(std::shared_ptr<TokenBox> token) : token_(std::move(token)) {}
  grpc::experimental::Interceptor*
  CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new AuthInterceptor(token_);
  }

private:
  std::shared_ptr<TokenBox> token_;
};

} // namespace

// Follows the connectivity of the current channel on a thread of its own that sleeps until grpc
// completes a watch: a watch has no deadline, so nothing wakes the process while the state
// holds. A stopped watch cannot be withdrawn from grpc; it ends when its channel changes state
// or is destroyed (the state then becomes shutdown), and the thread drops it then. The thread
// holds no reference to any channel, so the last one is never released there.
class StateWatcher {
public:
  using Report = std::function<void(std::uint64_t watch, ChannelState)>;

  explicit StateWatcher(Report report) : report_(std::move(report)) {}

  // Follows `channel` under the number `watch` until `stop`; the caller keeps the channel alive
  // until then. The first report is the state of the moment.
  static void start(const std::shared_ptr<StateWatcher>& self, std::uint64_t watch,
                    grpc::Channel* channel) {
    std::lock_guard lock(self->mutex_);
    if (!self->thread_.joinable()) {
      // The thread's own reference: it may outlive the owner while a channel held elsewhere
      // keeps a stopped watch open.
      self->thread_ = std::thread([self] { self->run(); });
    }
    self->current_ = new Watch{watch, channel};
    self->follow(*self->current_);
  }

  // Once this returns, the watch that ran reports nothing more.
  void stop() {
    std::lock_guard lock(mutex_);
    current_ = nullptr;
  }

  // Stops reporting and ends the thread once every watch has ended. Waits for that up to
  // `limit` when `wait`; a thread still waiting then (a channel held elsewhere) is let go.
  void close(bool wait, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    current_ = nullptr;
    report_ = nullptr;
    if (!thread_.joinable()) {
      return;
    }
    cq_.Shutdown();
    if (wait && ended_.wait_for(lock, limit, [this] { return finished_; })) {
      lock.unlock();
      thread_.join();
    } else {
      thread_.detach();
    }
  }

private:
  struct Watch {
    std::uint64_t number;
    grpc::Channel* channel;
  };

  // Reports the state of the moment and asks grpc for the next change; under the lock.
  void follow(Watch& watch) {
    const auto state = watch.channel->GetState(false);
    watch.channel->NotifyOnStateChange(state, gpr_inf_future(GPR_CLOCK_REALTIME), &cq_, &watch);
    report_(watch.number, toState(state));
  }

  void run() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      auto* watch = static_cast<Watch*>(tag);
      std::lock_guard lock(mutex_);
      if (watch == current_) {
        follow(*watch);
      } else {
        delete watch;
      }
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  Report report_;
  // Owned by grpc's pending watch once started; freed here when that completes.
  Watch* current_ = nullptr;
  grpc::CompletionQueue cq_;
  std::thread thread_;
  bool finished_ = false;
};

namespace {

// For the rest of the process: better kept than released under a call that still runs.
void keepForever(std::vector<RetiredChannel> channels) {
  static auto* const kept = new std::vector<RetiredChannel>();
  std::move(channels.begin(), channels.end(), std::back_inserter(*kept));
}

std::size_t orphanedCount = 0;

// The retired channels of holders that went before their calls ended, on the thread the holders
// lived on (whose event loop lets the calls end), each released there once it is releasable.
// It checks only while it keeps something, and goes once it keeps nothing.
class OrphanedChannels : public QObject {
public:
  OrphanedChannels(std::vector<RetiredChannel> channels, QObject* parent)
      : QObject(parent), kept_(std::move(channels)) {
    orphanedCount += kept_.size();
    check_.setInterval(std::chrono::milliseconds(50));
    QObject::connect(&check_, &QTimer::timeout, this, &OrphanedChannels::release);
    check_.start();
  }
  OrphanedChannels(const OrphanedChannels&) = delete;
  OrphanedChannels& operator=(const OrphanedChannels&) = delete;
  // With the application's object, when its event loop can no longer end the calls.
  ~OrphanedChannels() override {
    orphanedCount -= kept_.size();
    keepForever(std::move(kept_));
  }

private:
  void release() {
    const auto before = kept_.size();
    std::erase_if(kept_, [](const RetiredChannel& r) { return r.releasable(); });
    orphanedCount -= before - kept_.size();
    if (kept_.empty()) {
      check_.stop();
      deleteLater();
    }
  }

  std::vector<RetiredChannel> kept_;
  QTimer check_;
};

} // namespace

void keepOrphaned(std::vector<RetiredChannel> channels) {
  auto* app = QCoreApplication::instance();
  if (app && QThread::currentThread() == app->thread()) {
    new OrphanedChannels(std::move(channels), app); // owned by the application; goes by itself
  } else {
    keepForever(std::move(channels));
  }
}

std::size_t orphaned() {
  return orphanedCount;
}

} // namespace detail

std::optional<QString> certificateFingerprint(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) {
    return std::nullopt;
  }
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) {
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) {
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  const bool ok =
      EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) {
    return std::nullopt;
  }
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(digestLen)).toHex());
}

GrpcChannel::GrpcChannel(QObject* parent) : GrpcChannel(Options{}, parent) {}

GrpcChannel::GrpcChannel(Options options, QObject* parent)
    : QObject(parent), options_(options), token_(std::make_shared<detail::TokenBox>()) {
  retiredCheck_.setInterval(std::chrono::milliseconds(50));
  QObject::connect(&retiredCheck_, &QTimer::timeout, this, &GrpcChannel::releaseRetired);
}

GrpcChannel::~GrpcChannel() {
  stopWatch();
  retire();
  // Every call was cancelled, but its end may wait for this thread's event loop (a coroutine
  // awaiting it, a view still holding its stream): waiting here would freeze the window for as
  // long as the wait lasts. The channels still in use go to a keeper on this thread instead.
  const bool released = retired_.empty();
  if (!released) {
    detail::keepOrphaned(std::exchange(retired_, {}));
  }
  // The watches of the channels released here end with them; a channel kept elsewhere keeps its
  // watch, and the watcher's thread, until it goes.
  if (watcher_) {
    watcher_->close(released, kRetireWait);
  }
  if (queue_) {
    // A call still held elsewhere keeps the queue, and its thread, until it goes.
    queue_->close(kRetireWait);
  }
}

std::size_t GrpcChannel::orphanedChannels() {
  return detail::orphaned();
}

void GrpcChannel::retire() {
  if (!channel_) {
    return;
  }
  calls_->cancelAll();
  retired_.push_back({std::move(channel_), std::move(calls_)});
  channel_.reset();
  calls_.reset();
  releaseRetired();
}

void GrpcChannel::releaseRetired() {
  // Only a channel nobody else holds: a service object may still start a call on it.
  std::erase_if(retired_, [](const Retired& r) { return r.releasable(); });
  if (retired_.empty()) {
    retiredCheck_.stop();
  } else if (!retiredCheck_.isActive()) {
    retiredCheck_.start();
  }
}

std::optional<QString> GrpcChannel::deviceToken() const {
  return token_->get();
}

void GrpcChannel::setDeviceToken(std::optional<QString> token) {
  token_->set(std::move(token));
}

Result<ClientChannel> GrpcChannel::clientChannel() {
  if (!channel_) {
    return std::unexpected(CoreError::state(QStringLiteral("gRPC channel not connected")));
  }
  QPointer<GrpcChannel> self(this);
  std::weak_ptr<detail::CallRegistry> calls = calls_;
  LossReporter report = [self, calls](GrpcRequestException failure) -> QCoro::Task<void> {
    // A channel gone or replaced meanwhile has nobody to tell: the connection of the moment
    // is not the one that was lost.
    const bool current = self && !calls.expired() && self->calls_ == calls.lock();
    return current ? self->notifyConnectionLost(std::move(failure))
                   : []() -> QCoro::Task<void> { co_return; }();
  };
  return ClientChannel{channel_, std::move(report), calls_, historyLoads_, queue_, pin_};
}

QCoro::Task<bool> GrpcChannel::directReachable(const ServerConnectionConfig& config) {
  QTcpSocket socket;
  socket.connectToHost(config.host, static_cast<quint16>(config.port));
  const bool ok = co_await qCoro(socket).waitForConnected(options_.directConnectTimeout);
  socket.abort();
  co_return ok;
}

QCoro::Task<void> GrpcChannel::connect(ServerConnectionConfig config) {
  QPointer<GrpcChannel> self(this);
  stopWatch();
  retire();
  if (tunnel_) {
    tunnel_->close();
    tunnel_.reset();
  }
  setDeviceToken(std::nullopt);

  QString host = config.host;
  int port = config.port;
  if (config.hasRelay()) {
    const bool direct = co_await directReachable(config);
    if (!self) {
      co_return;
    }
    if (!direct) {
      // Any failure here leaves the configured address: the call then fails as unreachable.
      auto bridge = TunnelBridge::start(*config.relayUrl, *config.relayHostId);
      if (bridge) {
        tunnel_ = std::move(*bridge);
        host = QStringLiteral("127.0.0.1");
        port = tunnel_->port();
      }
    }
  }

  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(config.authority.toStdString());
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, config.authority.toStdString());
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 300'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 20'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A fresh channel object per connection: grpc would otherwise share one subchannel between
  // connections to the same address, so a stale connection could outlive `connect`.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(kMaxReplyBytes);
  // grpc checks a reply's size only once the whole message is in, buffering all the server
  // announces; a bound on what the channel's transport may hold makes it cancel a call whose
  // reply grows past that instead.
  grpc::ResourceQuota quota("varo-client-channel");
  quota.Resize(kChannelBufferBytes);
  args.SetResourceQuota(quota);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<detail::AuthInterceptorFactory>(token_));
  const QString target = QStringLiteral("%1:%2").arg(host).arg(port);
  // Named as the link names it, also when the tunnel carries the connection.
  pin_ =
      std::make_shared<detail::PinCheck>(QStringLiteral("%1:%2").arg(config.host).arg(config.port));
  channel_ = grpc::experimental::CreateCustomChannelWithInterceptors(
      target.toStdString(), credentials(config, pin_), args, std::move(interceptors));
  calls_ = std::make_shared<detail::CallRegistry>();
  historyLoads_ = std::make_shared<detail::OneAtATime>();
  if (!queue_) {
    queue_ = detail::CallQueue::start();
  }
  watchConnectionState();
}

QCoro::Task<void> GrpcChannel::disconnect() {
  stopWatch();
  lastState_.reset();
  retire();
  setDeviceToken(std::nullopt);
  if (tunnel_) {
    tunnel_->close();
    tunnel_.reset();
  }
  co_return;
}

QCoro::Task<void> GrpcChannel::notifyConnectionLost(GrpcRequestException failure) {
  if (!failure.isConnectionLost() || notifying_) {
    co_return;
  }
  notifying_ = true;
  QPointer<GrpcChannel> self(this);
  if (onConnectionLost_) {
    auto handler = onConnectionLost_;
    co_await handler(std::move(failure));
  }
  if (self) {
    self->notifying_ = false;
  }
}

void GrpcChannel::watchConnectionState() {
  stopWatch();
  lastState_.reset();
  if (!watcher_) {
    // Called under the watcher's lock, which `stopWatch` takes: once that returns, no report of
    // the stopped watch is posted, and this object is alive for every one posted before.
    watcher_ = std::make_shared<detail::StateWatcher>([this](std::uint64_t watch, ChannelState s) {
      QMetaObject::invokeMethod(
          this, [this, watch, s] { onState(watch, s); }, Qt::QueuedConnection);
    });
  }
  watch_ = ++watches_;
  detail::StateWatcher::start(watcher_, watch_, channel_.get());
}

void GrpcChannel::stopWatch() {
  if (watcher_) {
    watcher_->stop();
  }
  watch_ = 0;
}

void GrpcChannel::onState(std::uint64_t watch, ChannelState state) {
  // A stopped watch's reports may still be queued behind a reconnect: taken for the new
  // connection's, its last "ready" followed by the new channel's "idle" would read as a loss.
  if (watch == 0 || watch != watch_) {
    return;
  }
  const auto previous = lastState_;
  lastState_ = state;
  emit connectionStateChanged(state);
  if (previous == ChannelState::Ready &&
      (state == ChannelState::Idle || state == ChannelState::TransientFailure)) {
    auto failure = GrpcRequestException::from(
        GrpcError{.code = 14, .message = QStringLiteral("Transport connection lost")});
    notifyConnectionLost(std::move(failure)); // nobody waits for this report
  }
}

} // namespace client::core
#include "moc_grpc_channel.cpp"
