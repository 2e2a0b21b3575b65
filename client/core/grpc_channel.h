// The client's one holder of the gRPC connection to a server: pins the server's self-signed
// certificate by its SHA-256, sends the device token with every call, goes through the relay
// tunnel when the server cannot be reached directly, and reports a lost connection once at a
// time. A channel that is replaced or dropped has its calls cancelled and is kept until they,
// and a connection attempt it made, have ended: the call queue's thread never releases the last
// reference to a channel. Every
// channel's calls complete on one call queue, whose thread sleeps until an operation completes.
// Nothing here waits for a call on the Qt thread: a call's end may need that thread's event loop
// (an awaiting coroutine, a view holding a stream), so a holder that goes hands the channels
// still in use to a keeper that releases them there later.
//
//   GrpcChannel channel;
//   co_await channel.connect(config);
//   channel.setDeviceToken(token);
//   auto stubChannel = channel.clientChannel();   // what service wrappers are built on
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QTimer>
#include <grpcpp/channel.h>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"
#include "client/core/grpc_calls.h"
#include "client/core/pairing_link.h"
#include "client/core/tunnel_bridge.h"

namespace client::core {

// Lower-case hexadecimal SHA-256 of a certificate's DER bytes; the certificate given as PEM.
[[nodiscard]] std::optional<QString> certificateFingerprint(const std::string& pem);

// Connectivity as a grpc channel reports it.
enum class ChannelState { Idle, Connecting, Ready, TransientFailure, Shutdown };

namespace detail {
struct TokenBox;
class StateWatcher;

// A channel replaced or let go, kept while a call runs on it or a service still holds it.
struct RetiredChannel {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<CallRegistry> calls;
  // Nobody else holds the channel, no call runs on it and no connection attempt is under way:
  // releasing it here is its end.
  [[nodiscard]] bool releasable() const;
};
} // namespace detail

class GrpcChannel : public QObject {
  Q_OBJECT
public:
  using ConnectionLostHandler = std::function<QCoro::Task<void>(GrpcRequestException)>;

  struct Options {
    std::chrono::milliseconds directConnectTimeout{1500};
  };

  explicit GrpcChannel(QObject* parent = nullptr);
  GrpcChannel(Options options, QObject* parent = nullptr);
  ~GrpcChannel() override;

  QCoro::Task<void> connect(ServerConnectionConfig config);
  QCoro::Task<void> disconnect();

  [[nodiscard]] bool hasClientChannel() const { return channel_ != nullptr; }
  // The channel of the moment with the loss report; "gRPC channel not connected" without one.
  [[nodiscard]] Result<ClientChannel> clientChannel();

  [[nodiscard]] std::optional<QString> deviceToken() const;
  void setDeviceToken(std::optional<QString> token);

  void setOnConnectionLost(ConnectionLostHandler handler) {
    onConnectionLost_ = std::move(handler);
  }
  [[nodiscard]] bool hasConnectionLostHandler() const { return bool(onConnectionLost_); }

  // Tells the handler about a lost connection, at most one report at a time.
  QCoro::Task<void> notifyConnectionLost(GrpcRequestException failure);

  [[nodiscard]] TunnelBridge* tunnel() const { return tunnel_.get(); }
  // Replaced channels still kept for their calls.
  [[nodiscard]] std::size_t retiredChannels() const { return retired_.size(); }
  // Channels whose holder went before their calls ended, kept until they have, process-wide.
  [[nodiscard]] static std::size_t orphanedChannels();
  // How long the destructor waits for the threads of a channel without calls to end.
  static constexpr std::chrono::milliseconds kRetireWait{5000};

signals:
  // Every change the connection-state watch saw, on the Qt thread.
  void connectionStateChanged(client::core::ChannelState state);

private:
  QCoro::Task<bool> directReachable(const ServerConnectionConfig& config);
  void watchConnectionState();
  void stopWatch();
  // A report of the watch numbered `watch`.
  void onState(std::uint64_t watch, ChannelState state);
  // Cancels the calls of the current channel and keeps it until they have ended.
  void retire();
  void releaseRetired();

  using Retired = detail::RetiredChannel;

  Options options_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<detail::CallRegistry> calls_;
  std::shared_ptr<detail::OneAtATime> historyLoads_;
  std::shared_ptr<detail::PinCheck> pin_;
  // Shared by every channel this object connects, from the first connect to its destruction.
  std::shared_ptr<detail::CallQueue> queue_;
  std::vector<Retired> retired_;
  QTimer retiredCheck_;
  std::shared_ptr<detail::TokenBox> token_;
  ConnectionLostHandler onConnectionLost_;
  bool notifying_ = false;
  std::optional<ChannelState> lastState_;
  std::unique_ptr<TunnelBridge> tunnel_;
  std::shared_ptr<detail::StateWatcher> watcher_;
  // The number of the watch of the current channel; 0 while none runs.
  std::uint64_t watch_ = 0;
  std::uint64_t watches_ = 0;
};

} // namespace client::core
