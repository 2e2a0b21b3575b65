/*
 * Builds the services and state holders of one connection on demand, and runs the steps that open,
 * probe and close it. A getter of the scope fills its empty slot or hands back what is there, and
 * the state getters go through the service getters first. Opening means closing the old scope,
 * connecting, settling a token, setting the new scope and listing agents, in that order; a failure
 * while settling closes again. Coroutines that need members after a wait check a QPointer first,
 * because the object may be gone by then.
 */
#include "client/core/connection_scope.h"

#include <QPointer>

#include "client/core/qml_request.h"

namespace client::core {

namespace {

std::unexpected<CoreError> applicationClosed() {
  return std::unexpected(CoreError::state(QStringLiteral("application closed")));
}

template <class Slot> Result<typename Slot::element_type*> lazy(Slot& slot, GrpcChannel& channel) {
  if (!slot) {
    auto made = Slot::element_type::create(channel);
    if (!made) {
      // The slot stays empty on failure, so the next call tries to create the service again.
      return std::unexpected(made.error());
    }
    slot = std::move(*made);
  }
  return slot.get();
}

} // namespace

Result<RegistryService*> ConnectionScope::registryService() {
  return lazy(registry_, channel_);
}
Result<DeviceService*> ConnectionScope::deviceService() {
  return lazy(devices_, channel_);
}
Result<SessionService*> ConnectionScope::sessionService() {
  return lazy(sessions_, channel_);
}
Result<WorkspaceService*> ConnectionScope::workspaceService() {
  return lazy(workspaces_, channel_);
}

Result<RegistryState*> ConnectionScope::registryState() {
  if (!registryState_) {
    auto service = registryService();
    if (!service) {
      return std::unexpected(service.error());
    }
    registryState_ = std::make_unique<RegistryState>(**service);
  }
  return registryState_.get();
}

Result<WorkspaceState*> ConnectionScope::workspaceState() {
  if (!workspaceState_) {
    auto service = workspaceService();
    if (!service) {
      return std::unexpected(service.error());
    }
    workspaceState_ = std::make_unique<WorkspaceState>(**service);
  }
  return workspaceState_.get();
}

Result<SessionStateStore*> ConnectionScope::sessionStateStore() {
  if (!sessionStateStore_) {
    auto service = sessionService();
    if (!service) {
      return std::unexpected(service.error());
    }
    // The store takes the shared pointer itself, not the raw one in `service`; the call above is
    // what guarantees that `sessions_` is filled by now.
    sessionStateStore_ = std::make_unique<SessionStateStore>(sessions_, store_);
  }
  return sessionStateStore_.get();
}

Result<SessionListState*> ConnectionScope::sessionListState() {
  if (!sessionListState_) {
    auto service = sessionService();
    if (!service) {
      return std::unexpected(service.error());
    }
    auto states = sessionStateStore();
    if (!states) {
      return std::unexpected(states.error());
    }
    sessionListState_ = std::make_unique<SessionListState>(**service, *states, store_);
  }
  return sessionListState_.get();
}

AppServices::AppServices(std::shared_ptr<PreferenceStore> prefs,
                         std::shared_ptr<CredentialStore> credentials,
                         GrpcChannel::Options channelOptions, ConnectionStore::Options storeOptions,
                         QObject* parent)
    : ConnectionHolders(parent), channel_(std::make_unique<GrpcChannel>(channelOptions)),
      history_(
          std::make_shared<ConnectionHistoryService>(std::move(prefs), std::move(credentials))) {
  // The store reaches the scope through this object, which outlives it.
  std::shared_ptr<ConnectionScopeOps> ops(std::shared_ptr<void>(), this);
  // `ops` shares no ownership: it is built from an empty shared_ptr, so it points at this object
  // but never deletes it. A weak_ptr taken from it would count as expired at once.
  store_ = std::make_shared<ConnectionStore>(history_, ops, std::move(storeOptions));
}

// The scope goes first because it refers to the channel and the store. It is reset directly, not
// through setScope, so no change signal leaves a half-destroyed object.
AppServices::~AppServices() {
  scope_.reset();
  channel_->setOnConnectionLost({});
}

// The signal comes after the swap, so a listener that reads the holders again gets those of the
// new scope. Null over null, as when closing twice, emits nothing.
void AppServices::setScope(std::unique_ptr<ConnectionScope> scope) {
  const bool changed = scope_ || scope;
  scope_ = std::move(scope);
  if (changed) {
    emit connectionScopeChanged();
  }
}

namespace {

// The holder, or null when no scope is open or it cannot be made.
template <class T> T* holderOrNull(ConnectionScope* scope, Result<T*> (ConnectionScope::*get)()) {
  if (!scope) {
    return nullptr;
  }
  // The error is dropped here; a failed creation looks the same to the caller as a closed scope.
  auto holder = (scope->*get)();
  return holder ? *holder : nullptr;
}

} // namespace

SessionListState* AppServices::sessionListObject() {
  return holderOrNull(scope_.get(), &ConnectionScope::sessionListState);
}

SessionStateStore* AppServices::sessionStatesObject() {
  return holderOrNull(scope_.get(), &ConnectionScope::sessionStateStore);
}

RegistryState* AppServices::registryObject() {
  return holderOrNull(scope_.get(), &ConnectionScope::registryState);
}

WorkspaceState* AppServices::workspacesObject() {
  return holderOrNull(scope_.get(), &ConnectionScope::workspaceState);
}

// Tries a stored token with one listing and answers it unchanged if that succeeds. Without one, or
// once it is refused, pairs with the pairing token and answers the new device token.
QCoro::Task<Result<QString>> AppServices::resolveDeviceToken(ServerConnectionConfig config) {
  if (config.hasDeviceToken()) {
    channel_->setDeviceToken(config.deviceToken);
    auto registry = RegistryService::create(*channel_);
    if (!registry) {
      co_return std::unexpected(registry.error());
    }
    QPointer<AppServices> self(this);
    auto task = (*registry)->listAgents();
    auto listed = co_await task;
    if (listed) {
      co_return *config.deviceToken;
    }
    const auto& failure = listed.error().request();
    // Only gRPC status 16 (UNAUTHENTICATED) leads on to pairing. Any other failure, say status 14,
    // is returned as it is, so a server that is merely unreachable does not cost the stored token.
    if (!failure || failure->grpcError().code != 16) {
      co_return std::unexpected(listed.error());
    }
    if (!self) {
      co_return applicationClosed();
    }
    // Takes the refused token off the channel before the pairing call uses it.
    channel_->setDeviceToken(std::nullopt);
  }
  auto pairing = PairingService::create(*channel_);
  if (!pairing) {
    co_return std::unexpected(pairing.error());
  }
  auto task = (*pairing)->pair(config.pairingToken, defaultDeviceName());
  co_return co_await task;
}

QCoro::Task<Result<QString>> AppServices::settleScope(ServerConnectionConfig config) {
  QPointer<AppServices> self(this);
  auto resolveTask = resolveDeviceToken(config);
  auto token = co_await resolveTask;
  if (!token) {
    co_return token;
  }
  if (!self) {
    co_return applicationClosed();
  }
  channel_->setDeviceToken(*token);
  // The scope is open, and announced, before the listing below has proved it. If that listing
  // fails, the scope is left in place here and openConnectionScope closes it.
  setScope(std::make_unique<ConnectionScope>(*channel_, store_.get()));
  auto registry = scope_->registryService();
  if (!registry) {
    co_return std::unexpected(registry.error());
  }
  auto listTask = (*registry)->listAgents();
  auto listed = co_await listTask;
  if (!listed) {
    co_return std::unexpected(listed.error());
  }
  co_return token;
}

QCoro::Task<Result<QString>> AppServices::openConnectionScope(ServerConnectionConfig config) {
  QPointer<AppServices> self(this);
  auto closeTask = closeConnectionScope();
  co_await closeTask;
  if (!self) {
    co_return applicationClosed();
  }
  QPointer<ConnectionStore> store(store_.get());
  // Set after the close above, which clears this handler. It holds a QPointer to the store, so a
  // loss reported after the store is gone does nothing.
  channel_->setOnConnectionLost([store](GrpcRequestException failure) -> QCoro::Task<void> {
    if (store) {
      auto task = store->handleConnectionLost(std::move(failure));
      co_await task;
    }
  });
  auto connectTask = channel_->connect(config);
  co_await connectTask;
  // Connecting may wait on the network, long enough for the application to close.
  if (!self) {
    co_return applicationClosed();
  }
  auto settleTask = settleScope(std::move(config));
  auto token = co_await settleTask;
  // `self` is checked again because the failure may be the "application closed" answer, with
  // nothing left to close. The caller gets the settling error, not the outcome of the close.
  if (!token && self) {
    auto failClose = closeConnectionScope();
    co_await failClose;
  }
  co_return token;
}

// The holders go first, while the channel is still there, and the loss handler is cleared before
// disconnecting, so a deliberate close is not reported to the store as a lost connection. No
// member is touched after the wait.
QCoro::Task<void> AppServices::closeConnectionScope() {
  VARO_CHECK_THREAD(this);
  setScope(nullptr);
  channel_->setOnConnectionLost({});
  auto task = channel_->disconnect();
  co_await task;
}

// Asks the open scope for one listing, limited to kProbeTimeout. It only reports the result: a
// failed probe leaves the scope open, and a closed scope is an error rather than a reason to open
// one.
QCoro::Task<Done> AppServices::probeConnectionScope() {
  if (!scope_) {
    co_return std::unexpected(CoreError::state(QStringLiteral("connection scope is closed")));
  }
  auto registry = scope_->registryService();
  if (!registry) {
    co_return std::unexpected(registry.error());
  }
  auto task = (*registry)->listAgents(kProbeTimeout);
  auto listed = co_await task;
  if (!listed) {
    co_return std::unexpected(listed.error());
  }
  co_return Done{};
}

} // namespace client::core
#include "moc_connection_scope.cpp"
