// What the screens read of the client core, for the view tests: the application services' scope
// flag and the core's holders over scripted services, and a scripted device feed.
#pragma once

#include <chrono>

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "client/core/connection_scope.h"
#include "client/core/registry_state.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/core/test/fake_registry_service.h"
#include "client/core/test/fake_session_service.h"
#include "client/core/test/fake_workspace_service.h"
#include "client/core/workspace_state.h"
#include "client/screens/connection_settings.h"
#include "varo/registry/v1/registry.pb.h"

namespace client::screens::test {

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

// A session of the phone's list, in `workspace` ("" for a chat), run in `cwd`; `updated` in
// seconds since the epoch, 0: never.
inline varo::session::v1::Session phoneSession(const char* id, const char* title,
                                               const char* workspace, const char* cwd,
                                               std::int64_t updated) {
  varo::session::v1::Session s;
  s.set_id(id);
  s.set_title(title);
  s.set_agent_id("demo");
  s.set_workspace_path(workspace);
  s.set_cwd(cwd);
  if (updated > 0) {
    s.mutable_updated_at()->set_seconds(updated);
  }
  return s;
}

inline varo::workspace::v1::Workspace project(const std::string& path, const std::string& name) {
  varo::workspace::v1::Workspace w;
  w.set_workspace_path(path);
  w.set_name(name);
  return w;
}

// The application's services as the screens see them: the client core's own holders over
// scripted services.
class FakeServices : public core::ConnectionHolders {
  Q_OBJECT
public:
  explicit FakeServices(QObject* parent = nullptr) : core::ConnectionHolders(parent) {
    registryService.serveAgents({});
    registryService.servePresets({});
    workspaceService.serveWorktrees({});
  }
  ~FakeServices() override {
    sessionService->finishAll();
    workspaceService.finishAll();
    registryService.finishAll();
  }
  // Real holders over a scripted session service, set by the tests that need them; they stand in
  // for the ones below whatever the scope says.
  core::SessionListState* realSessionList = nullptr;
  core::SessionStateStore* realSessionStates = nullptr;
  // The client core's own holders over scripted services.
  std::shared_ptr<core::test::FakeSessionService> sessionService =
      std::make_shared<core::test::FakeSessionService>();
  core::test::FakeWorkspaceService workspaceService;
  core::test::FakeRegistryService registryService;
  core::WorkspaceState workspaces{workspaceService};
  core::RegistryState registry{registryService};
  core::SessionStateStore sessionStates{sessionService, nullptr};
  // After the store: the list tells the store about sessions that go.
  core::SessionListState sessionList{*sessionService, &sessionStates, nullptr};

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
  [[nodiscard]] core::RegistryState* registryObject() override {
    return open_ ? &registry : nullptr;
  }
  [[nodiscard]] core::WorkspaceState* workspacesObject() override {
    return open_ ? &workspaces : nullptr;
  }
  // Drive a session's state as the server would: loaded with `session` (its agent attached) and
  // its `messages`, and a turn that starts on it and carries `events` one by one. Each returns
  // once the state shows it.
  core::SessionState* loadSession(const varo::session::v1::Session& session,
                                  std::vector<varo::session::v1::Message> messages = {});
  void runTurn(const QString& sessionId, const std::vector<varo::session::v1::PromptEvent>& events);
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
