// The application's objects and the scope "connection" that holds the objects of one
// connection: opening it connects the channel, settles the device token (stored, or by pairing
// anew) and proves it with one registry listing; closing it deletes what it holds and
// disconnects.
//
//   AppServices services(prefs, credentials);     // setupAppDependencies
//   co_await services.store().connect(link, url);
//   if (services.hasOpenConnectionScope()) services.scope()->sessionService();
#pragma once

#include <memory>

#include <QObject>

#include "client/core/connection_history.h"
#include "client/core/connection_store.h"
#include "client/core/grpc_channel.h"
#include "client/core/registry_state.h"
#include "client/core/services.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/core/workspace_state.h"

namespace client::core {

// The objects of one connection, made when first asked for and deleted with the scope, in the
// reverse order of their members: the holders before the services they call.
class ConnectionScope {
public:
  // `store` gives the state holders the reconnect counter; null: they never reload on reconnect.
  explicit ConnectionScope(GrpcChannel& channel, ConnectionStore* store = nullptr)
      : channel_(channel), store_(store) {}
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

  Result<RegistryService*> registryService();
  Result<DeviceService*> deviceService();
  Result<SessionService*> sessionService();
  Result<WorkspaceService*> workspaceService();
  Result<RegistryState*> registryState();
  Result<WorkspaceState*> workspaceState();
  Result<SessionStateStore*> sessionStateStore();
  Result<SessionListState*> sessionListState();

private:
  GrpcChannel& channel_;
  ConnectionStore* store_;
  std::unique_ptr<RegistryService> registry_;
  std::unique_ptr<DeviceService> devices_;
  // Shared with the per-session states, whose answers may still be on their way when they go.
  std::shared_ptr<SessionService> sessions_;
  std::unique_ptr<WorkspaceService> workspaces_;
  // After the services, so they go first.
  std::unique_ptr<RegistryState> registryState_;
  std::unique_ptr<WorkspaceState> workspaceState_;
  std::unique_ptr<SessionStateStore> sessionStateStore_;
  // After the store: the list tells the store about sessions that go, so it goes first.
  std::unique_ptr<SessionListState> sessionListState_;
};

// What the screens read of the scope "connection": whether one is open, and the holders of the
// open one (null while none is). The application's services are these, and so are a view test's
// over scripted services.
class ConnectionHolders : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasOpenConnectionScope READ hasOpenConnectionScope NOTIFY connectionScopeChanged)
  // The holders of the open connection, made when first read; null while no scope is open.
  Q_PROPERTY(client::core::SessionListState* sessionList READ sessionListObject NOTIFY
                 connectionScopeChanged)
  Q_PROPERTY(client::core::SessionStateStore* sessionStates READ sessionStatesObject NOTIFY
                 connectionScopeChanged)
  Q_PROPERTY(
      client::core::RegistryState* registry READ registryObject NOTIFY connectionScopeChanged)
  Q_PROPERTY(
      client::core::WorkspaceState* workspaces READ workspacesObject NOTIFY connectionScopeChanged)
public:
  using QObject::QObject;
  [[nodiscard]] virtual bool hasOpenConnectionScope() const = 0;
  [[nodiscard]] virtual SessionListState* sessionListObject() = 0;
  [[nodiscard]] virtual SessionStateStore* sessionStatesObject() = 0;
  [[nodiscard]] virtual RegistryState* registryObject() = 0;
  [[nodiscard]] virtual WorkspaceState* workspacesObject() = 0;

signals:
  // The scope "connection" was opened or closed; its holders are other objects now.
  void connectionScopeChanged();
};

class AppServices : public ConnectionHolders, public ConnectionScopeOps {
  Q_OBJECT
  Q_PROPERTY(client::core::ConnectionStore* store READ storeObject CONSTANT)
public:
  AppServices(std::shared_ptr<PreferenceStore> prefs, std::shared_ptr<CredentialStore> credentials,
              GrpcChannel::Options channelOptions = {}, ConnectionStore::Options storeOptions = {},
              QObject* parent = nullptr);
  ~AppServices() override;

  [[nodiscard]] GrpcChannel& channel() { return *channel_; }
  [[nodiscard]] ConnectionStore& store() { return *store_; }
  [[nodiscard]] ConnectionHistoryService& history() { return *history_; }
  [[nodiscard]] bool hasOpenConnectionScope() const override { return scope_ != nullptr; }
  [[nodiscard]] ConnectionScope* scope() { return scope_.get(); }
  [[nodiscard]] ConnectionStore* storeObject() { return store_.get(); }
  [[nodiscard]] SessionListState* sessionListObject() override;
  [[nodiscard]] SessionStateStore* sessionStatesObject() override;
  [[nodiscard]] RegistryState* registryObject() override;
  [[nodiscard]] WorkspaceState* workspacesObject() override;

  QCoro::Task<Result<QString>> openConnectionScope(ServerConnectionConfig config) override;
  QCoro::Task<void> closeConnectionScope() override;
  QCoro::Task<Done> probeConnectionScope() override;

  static inline constexpr std::chrono::milliseconds kProbeTimeout{3000};

private:
  void setScope(std::unique_ptr<ConnectionScope> scope);
  QCoro::Task<Result<QString>> resolveDeviceToken(ServerConnectionConfig config);
  QCoro::Task<Result<QString>> settleScope(ServerConnectionConfig config);

  std::unique_ptr<GrpcChannel> channel_;
  std::shared_ptr<ConnectionHistoryService> history_;
  std::shared_ptr<ConnectionStore> store_;
  std::unique_ptr<ConnectionScope> scope_;
};

} // namespace client::core
