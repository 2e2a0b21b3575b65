// Stand-ins for what the screens read of the client core, under the core's QML names: the
// application services' scope flag and holders, and a scripted device feed. An operation is
// recorded in `calls`; the test ends it by emitting its signal.
#pragma once

#include <chrono>

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "client/core/connection_scope.h"
#include "client/core/proto_list_model.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/core/test/fake_session_service.h"
#include "client/core/workspace_state.h"
#include "client/screens/connection_settings.h"
#include "client/screens/test/phone_fake.h"
#include "varo/registry/v1/registry.pb.h"

namespace client::screens::test {

// The project folders' service, scripted as the session service is: each call waits for the
// test's answer, or answers from `autoReply`.
class FakeWorkspaceService : public core::WorkspaceService {
public:
  using Workspace = varo::workspace::v1::Workspace;
  core::test::UnaryScript<std::vector<Workspace>> lists;
  core::test::UnaryScript<Workspace> adds;
  core::test::UnaryScript<std::monostate> removes;
  QCoro::Task<core::Result<std::vector<Workspace>>> listWorkspaces() override {
    return lists.call({});
  }
  QCoro::Task<core::Result<std::vector<varo::workspace::v1::Worktree>>>
  listWorktrees(QString) override {
    co_return std::vector<varo::workspace::v1::Worktree>{};
  }
  QCoro::Task<core::Result<Workspace>> addWorkspace(QString localPath) override {
    return adds.call({localPath});
  }
  QCoro::Task<core::Done> removeWorkspace(QString path) override {
    return core::test::FakeSessionService::done(removes.call({path}));
  }
  void finishAll() {
    lists.finishAll();
    adds.finishAll();
    removes.finishAll();
  }
};

// The registry as the agents section sees it: the list, its flags, and the calls made.
class FakeRegistry : public QObject {
  Q_OBJECT
  Q_PROPERTY(QAbstractListModel* agents READ agentsModel CONSTANT)
  Q_PROPERTY(bool loading MEMBER loading NOTIFY changed)
  Q_PROPERTY(QString error MEMBER error NOTIFY changed)
  Q_PROPERTY(QStringList busyAgentIds MEMBER busyAgentIds NOTIFY changed)
  Q_PROPERTY(QAbstractListModel* installedAgents READ agentsModel CONSTANT)
  Q_PROPERTY(QAbstractListModel* terminalPresets READ presetsModel CONSTANT)
  Q_PROPERTY(bool presetsLoading MEMBER presetsLoading NOTIFY changed)
  Q_PROPERTY(QString presetsError MEMBER presetsError NOTIFY changed)
public:
  using QObject::QObject;
  core::ProtoListModel<varo::registry::v1::Agent> agents{[](const auto& a) { return a.id(); }};
  bool loading = false;
  QString error;
  QStringList busyAgentIds;
  core::ProtoListModel<varo::registry::v1::TerminalPreset> presets{
      [](const auto& p) { return p.id(); }};
  bool presetsLoading = false;
  QString presetsError;
  QStringList calls;
  QVariantMap saved; // the last preset sent to be saved
  QAbstractListModel* agentsModel() { return &agents; }
  QAbstractListModel* presetsModel() { return &presets; }
  Q_INVOKABLE void requestLoadTerminalPresets() { calls << "loadPresets"; }
  Q_INVOKABLE void requestSaveTerminalPreset(const QVariantMap& preset) {
    calls << "savePreset";
    saved = preset;
  }
  Q_INVOKABLE void requestDeleteTerminalPreset(const QString& id) { calls << "deletePreset " + id; }
  Q_INVOKABLE void requestLoadAgents() { calls << "load"; }
  Q_INVOKABLE void requestSyncAgents() { calls << "sync"; }
  Q_INVOKABLE void requestInstallAgent(const QString& id) { calls << "install " + id; }
  Q_INVOKABLE void requestUninstallAgent(const QString& id) { calls << "uninstall " + id; }
signals:
  void changed();
  void installAgentFinished(bool ok, const QString& error);
  void uninstallAgentFinished(bool ok, const QString& error);
  void saveTerminalPresetFinished(bool ok, const QString& error);
  void deleteTerminalPresetFinished(bool ok, const QString& error);
};

// A registry entry with a name, a version and a description.
inline varo::registry::v1::Agent registryAgent(const char* id, bool installed) {
  varo::registry::v1::Agent a;
  a.set_id(id);
  a.set_name(std::string("Agent ") + id);
  a.set_version("1.0.0");
  a.set_description("Writes code from a plain request and explains what it changed.");
  a.set_installed(installed);
  return a;
}

// A session of the list, updated `ago` before now.
inline varo::session::v1::Session listedSession(const std::string& id, const std::string& path,
                                                const std::string& title,
                                                std::chrono::seconds ago) {
  varo::session::v1::Session s;
  s.set_id(id);
  s.set_title(title);
  s.set_workspace_path(path);
  s.set_kind(varo::session::v1::SESSION_KIND_ACP);
  const auto now = std::chrono::system_clock::now() - ago;
  s.mutable_updated_at()->set_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  return s;
}

inline varo::workspace::v1::Workspace project(const std::string& path, const std::string& name) {
  varo::workspace::v1::Workspace w;
  w.set_workspace_path(path);
  w.set_name(name);
  return w;
}

// The application's services as the screens see them: the client core's own holders over scripted
// services, and recording stand-ins for the registry and, for the phone pages' tests
// (`scripted`), the per-session states.
class FakeServices : public core::ConnectionHolders {
  Q_OBJECT
  Q_PROPERTY(
      client::core::WorkspaceState* workspaces READ workspacesObject NOTIFY connectionScopeChanged)
  Q_PROPERTY(QObject* registry READ registryObject NOTIFY connectionScopeChanged)
  Q_PROPERTY(client::core::SessionListState* sessionList READ sessionListObject NOTIFY
                 connectionScopeChanged)
  Q_PROPERTY(QObject* sessionStates READ sessionStatesForViews NOTIFY connectionScopeChanged)
public:
  using core::ConnectionHolders::ConnectionHolders;
  ~FakeServices() override {
    sessionService->finishAll();
    workspaceService.finishAll();
  }
  // Real holders over a scripted session service, set by the tests that need them; they stand in
  // for the ones below whatever the scope says.
  core::SessionListState* realSessionList = nullptr;
  core::SessionStateStore* realSessionStates = nullptr;
  // The client core's own holders over scripted services.
  std::shared_ptr<core::test::FakeSessionService> sessionService =
      std::make_shared<core::test::FakeSessionService>();
  FakeWorkspaceService workspaceService;
  core::WorkspaceState workspaces{workspaceService};
  core::SessionStateStore sessionStates{sessionService, nullptr};
  // After the store: the list tells the store about sessions that go.
  core::SessionListState sessionList{*sessionService, &sessionStates, nullptr};
  // Per-session states whose values the test sets, for the phone pages' tests; shown to the views
  // instead of the store above while `scripted` is set.
  bool scripted = false;
  FakeSessionStates scriptedSessionStates;
  FakeRegistry registry;

  [[nodiscard]] bool hasOpenConnectionScope() const override { return open_; }
  [[nodiscard]] core::SessionListState* sessionListObject() override {
    if (realSessionList != nullptr)
      return realSessionList;
    return open_ ? &sessionList : nullptr;
  }
  [[nodiscard]] core::SessionStateStore* sessionStatesObject() override {
    if (realSessionStates != nullptr)
      return realSessionStates;
    return open_ ? &sessionStates : nullptr;
  }
  [[nodiscard]] core::WorkspaceState* workspacesObject() override {
    return open_ ? &workspaces : nullptr;
  }
  QObject* sessionStatesForViews() {
    if (scripted && realSessionStates == nullptr && open_)
      return &scriptedSessionStates;
    return sessionStatesObject();
  }
  QObject* registryObject() { return open_ ? &registry : nullptr; }
  // Both lists answer at once from now on (as a server would that has them at hand).
  void serve(std::vector<varo::session::v1::Session> sessions,
             std::vector<varo::workspace::v1::Workspace> projects);
  void setOpen(bool on) {
    open_ = on;
    emit connectionScopeChanged();
  }

private:
  bool open_ = false;
};

// Each watch is kept until the test answers it.
class FakeDeviceFeed : public DeviceFeed {
public:
  struct Watch {
    std::function<void(std::vector<DeviceRow>)> onList;
    std::function<void(int)> onError;
    std::function<void()> onEnd;
    bool cancelled = false;
  };
  bool open = true;
  std::vector<std::shared_ptr<Watch>> watches;

  bool available() const override { return open; }
  std::function<void()> watch(std::function<void(std::vector<DeviceRow>)> onList,
                              std::function<void(int)> onError,
                              std::function<void()> onEnd) override {
    auto w =
        std::make_shared<Watch>(Watch{std::move(onList), std::move(onError), std::move(onEnd)});
    watches.push_back(w);
    return [w] { w->cancelled = true; };
  }
  Watch& last() { return *watches.back(); }
};

} // namespace client::screens::test
