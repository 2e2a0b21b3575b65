// Scope operations that answer as the test scripts them, under a real `ConnectionStore`: every
// open is recorded with its configuration and answers from `openResults` in order, then with a
// device token; with `holdOpens` set it waits in `opens` until the test answers it.
//
//   auto scopes = std::make_shared<ScriptedScopes>();
//   ConnectionStore store(history, scopes);
//   scopes->holdOpens = true;
//   store.requestConnect(url);                   // connecting() is true meanwhile
//   scopes->opens.last().reply("device-token");  // the store is connected from here on
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/core/connection_store.h"
#include "client/core/test/fake_session_service.h"
#include "client/core/test/memory_stores.h"

namespace client::core::test {

class ScriptedScopes : public ConnectionScopeOps {
public:
  QCoro::Task<Result<QString>> openConnectionScope(ServerConnectionConfig config) override {
    opened.push_back(config);
    open = true;
    Result<QString> result = QStringLiteral("device-token");
    if (holdOpens) {
      auto task = opens.call({QStringLiteral("%1:%2").arg(config.host).arg(config.port)});
      result = co_await task;
    } else if (!openResults.empty()) {
      result = openResults.front();
      openResults.erase(openResults.begin());
    }
    if (!result) {
      open = false;
    }
    co_return result;
  }
  QCoro::Task<void> closeConnectionScope() override {
    ++closes;
    open = false;
    co_return;
  }
  // Fails while no scope is open; otherwise answers from the `answerOnProbe`th probe on (0:
  // never), and as a lost connection before.
  QCoro::Task<Done> probeConnectionScope() override {
    ++probes;
    if (!open) {
      co_return std::unexpected(CoreError::state(QStringLiteral("connection scope is closed")));
    }
    if (answerOnProbe > 0 && probes >= answerOnProbe) {
      co_return Done{};
    }
    co_return std::unexpected(CoreError(lost()));
  }
  static GrpcRequestException lost() {
    return GrpcRequestException::from(GrpcError{14, QStringLiteral("unreachable")});
  }

  std::vector<ServerConnectionConfig> opened;
  std::vector<Result<QString>> openResults;
  bool holdOpens = false;
  // The held opens ("host:port"); answered by the test, or failed by `opens.finishAll()`.
  UnaryScript<QString> opens;
  bool open = false;
  int closes = 0;
  int probes = 0;
  int answerOnProbe = 0;
};

// A real store over scripted scope operations and a history in memory, for what reads the
// store: `connect` connects at once, `remember` leaves a server in the history, and
// `bumpReconnectGeneration` runs one lost connection that comes back.
struct ScriptedStore {
  static inline const QString kUrl = QStringLiteral(
      "varo://pair?host=10.0.0.2&port=50051&authority=varo&fingerprint=ab12&token=t1");

  std::shared_ptr<ScriptedScopes> scopes = std::make_shared<ScriptedScopes>();
  std::shared_ptr<ConnectionHistoryService> history = std::make_shared<ConnectionHistoryService>(
      std::make_shared<MemoryPrefs>(), std::make_shared<MemoryCredentials>());
  ConnectionStore store{
      history, scopes, ConnectionStore::Options{.reconnectDelays = {std::chrono::milliseconds(0)}}};

  // Connected to `url` (its open answering at once, whatever `holdOpens` says); false when the
  // connection failed.
  bool connect(const QString& url = kUrl) {
    const bool held = std::exchange(scopes->holdOpens, false);
    const bool ok = QCoro::waitFor(store.connect(*PairingLink::parse(url), url)).has_value();
    scopes->holdOpens = held;
    return ok && store.connected();
  }
  // A server connected to before: in the history, newest first.
  void remember(const QString& url) {
    const auto link = PairingLink::parse(url);
    (void)QCoro::waitFor(
        history->saveSuccessfulConnection(*link, QStringLiteral("device-token"), url));
    (void)QCoro::waitFor(store.loadConnectionHistory());
  }
  void bumpReconnectGeneration() {
    if (!store.connected()) {
      connect();
    }
    scopes->answerOnProbe = scopes->probes + 1;
    (void)QCoro::waitFor(store.handleConnectionLost(ScriptedScopes::lost()));
  }
  // The scopes opened so far, as "host:port".
  [[nodiscard]] QStringList opens() const {
    QStringList out;
    for (const auto& c : scopes->opened) {
      out << QStringLiteral("%1:%2").arg(c.host).arg(c.port);
    }
    return out;
  }
};

} // namespace client::core::test
