#include "client/core/workspace_state.h"

#include "client/core/grpc_request.h"
#include "client/core/list_rows.h"
#include "client/core/qml_request.h"
#include "client/core/services.h"
#include "client/core/state_guard.h"

namespace client::core {

void WorkspaceState::requestLoadWorkspaces() {
  VARO_CHECK_THREAD(this);
  startRequest(this, &WorkspaceState::loadWorkspacesFinished, loadWorkspaces());
}

void WorkspaceState::requestAddWorkspace(const QString& localPath) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &WorkspaceState::addWorkspaceFinished, addWorkspace(localPath),
               [](const Workspace& w) { return QString::fromStdString(w.workspace_path()); });
}

void WorkspaceState::requestRemoveWorkspace(const QString& workspacePath) {
  VARO_CHECK_THREAD(this);
  startRequest(this, &WorkspaceState::removeWorkspaceFinished, removeWorkspace(workspacePath));
}

WorkspaceState::WorkspaceState(WorkspaceService& service, QObject* parent)
    : QObject(parent), service_(service),
      workspaces_([](const Workspace& w) { return w.workspace_path(); }, workspaceRow),
      worktrees_([](const Worktree& w) { return w.worktree_path(); }, worktreeRow) {}

WorkspaceState::~WorkspaceState() = default;

QCoro::Task<Done> WorkspaceState::loadWorkspaces() {
  QPointer<WorkspaceState> self(this);
  using List = std::vector<Workspace>;
  auto task = runGrpcRequest<List>(
      [self] { return live(self) ? self->service_.listWorkspaces() : gone<List>(); },
      guarded(self, &WorkspaceState::setError),
      {.setLoading = guarded(self, &WorkspaceState::setLoading), .deferStart = true});
  Result<std::optional<List>> listed = co_await task;
  if (!listed) {
    co_return std::unexpected(listed.error());
  }
  if (*listed && live(self)) {
    setWorkspaces(std::move(**listed));
  }
  co_return Done{};
}

QCoro::Task<void> WorkspaceState::loadWorktrees(QString workspacePath) {
  QPointer<WorkspaceState> self(this);
  if (!live(self)) {
    co_return;
  }
  worktreesPath_ = workspacePath;
  setWorktrees({});
  setWorktreesLoading(true);
  auto task = service_.listWorktrees(workspacePath);
  Result<std::vector<Worktree>> listed = co_await task;
  if (!live(self) || worktreesPath_ != workspacePath) {
    co_return;
  }
  setWorktrees(listed ? std::move(*listed) : std::vector<Worktree>{});
  setWorktreesLoading(false);
}

QCoro::Task<Result<WorkspaceState::Workspace>> WorkspaceState::addWorkspace(QString localPath) {
  QPointer<WorkspaceState> self(this);
  if (!live(self)) {
    co_return std::unexpected(holderGone());
  }
  auto task = service_.addWorkspace(localPath);
  Result<Workspace> added = co_await task;
  if (added && live(self)) {
    std::vector<Workspace> next = workspaces();
    next.push_back(*added);
    setWorkspaces(std::move(next));
  }
  co_return added;
}

QCoro::Task<Done> WorkspaceState::removeWorkspace(QString workspacePath) {
  QPointer<WorkspaceState> self(this);
  if (!live(self)) {
    co_return std::unexpected(holderGone());
  }
  auto task = service_.removeWorkspace(workspacePath);
  Done removed = co_await task;
  if (removed && live(self)) {
    const std::string path = workspacePath.toStdString();
    std::vector<Workspace> next;
    for (const auto& w : workspaces()) {
      if (w.workspace_path() != path) {
        next.push_back(w);
      }
    }
    setWorkspaces(std::move(next));
  }
  co_return removed;
}

void WorkspaceState::setWorkspaces(std::vector<Workspace> list) {
  workspaces_.replace(std::move(list));
  emit workspacesChanged();
}

void WorkspaceState::setWorktrees(std::vector<Worktree> list) {
  worktrees_.replace(std::move(list));
  emit worktreesChanged();
}

void WorkspaceState::setLoading(bool on) {
  if (loading_ != on) {
    loading_ = on;
    emit loadingChanged();
  }
}

void WorkspaceState::setError(std::optional<QString> error) {
  if (error_ != error) {
    error_ = std::move(error);
    emit errorChanged();
  }
}

void WorkspaceState::setWorktreesLoading(bool on) {
  if (worktreesLoading_ != on) {
    worktreesLoading_ = on;
    emit worktreesLoadingChanged();
  }
}

} // namespace client::core
#include "moc_workspace_state.cpp"
