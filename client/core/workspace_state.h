// The registered project folders of the connected server and the git worktrees of the folder
// asked for last. One per connection, in the connection scope; nothing loads until a screen
// asks.
//
//   WorkspaceState workspaces(workspaceService);
//   co_await workspaces.loadWorkspaces();            // failures land in error()
//   co_await workspaces.loadWorktrees(path);         // failures show as no worktrees
//   auto added = co_await workspaces.addWorkspace(localPath);   // failures come back
#pragma once

#include <optional>
#include <vector>

#include <QObject>
#include <QVariant>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "client/core/errors.h"
#include "client/core/proto_list_model.h"
#include "varo/workspace/v1/workspace.pb.h"

namespace client::core {

class WorkspaceService;

class WorkspaceState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QAbstractListModel* workspaces READ workspacesModel CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
  Q_PROPERTY(QAbstractListModel* worktrees READ worktreesModel CONSTANT)
  Q_PROPERTY(bool worktreesLoading READ worktreesLoading NOTIFY worktreesLoadingChanged)

public:
  using Workspace = varo::workspace::v1::Workspace;
  using Worktree = varo::workspace::v1::Worktree;

  // The service must outlive this object.
  explicit WorkspaceState(WorkspaceService& service, QObject* parent = nullptr);
  ~WorkspaceState() override;

  [[nodiscard]] const std::vector<Workspace>& workspaces() const { return workspaces_.items(); }
  [[nodiscard]] QAbstractListModel* workspacesModel() { return &workspaces_; }
  [[nodiscard]] bool loading() const { return loading_; }
  [[nodiscard]] const std::optional<QString>& error() const { return error_; }
  [[nodiscard]] QString errorText() const { return error_.value_or(QString()); }
  [[nodiscard]] const std::vector<Worktree>& worktrees() const { return worktrees_.items(); }
  [[nodiscard]] QAbstractListModel* worktreesModel() { return &worktrees_; }
  [[nodiscard]] bool worktreesLoading() const { return worktreesLoading_; }

  // Starts after the current event has been handled; a failed request shows in error() and the
  // list stays. Other failures are returned.
  QCoro::Task<Done> loadWorkspaces();
  // The latest folder asked for wins; any failure shows as an empty list.
  QCoro::Task<void> loadWorktrees(QString workspacePath);
  QCoro::Task<Result<Workspace>> addWorkspace(QString localPath);
  QCoro::Task<Done> removeWorkspace(QString workspacePath);
  // The views' forms: each returns at once and ends with its own signal,
  // `<operation>Finished(ok, error)`, an add's with the folder of the workspace added.
  Q_INVOKABLE void requestLoadWorkspaces();
  Q_INVOKABLE void requestAddWorkspace(const QString& localPath);
  Q_INVOKABLE void requestRemoveWorkspace(const QString& workspacePath);

signals:
  void workspacesChanged();
  void loadingChanged();
  void errorChanged();
  void worktreesChanged();
  void worktreesLoadingChanged();
  void loadWorkspacesFinished(bool ok, const QString& error);
  void addWorkspaceFinished(bool ok, const QString& error, const QString& workspacePath);
  void removeWorkspaceFinished(bool ok, const QString& error);

private:
  void setWorkspaces(std::vector<Workspace> list);
  void setWorktrees(std::vector<Worktree> list);
  void setLoading(bool on);
  void setError(std::optional<QString> error);
  void setWorktreesLoading(bool on);

  WorkspaceService& service_;
  ProtoListModel<Workspace> workspaces_;
  bool loading_ = false;
  std::optional<QString> error_;
  ProtoListModel<Worktree> worktrees_;
  bool worktreesLoading_ = false;
  std::optional<QString> worktreesPath_;
};

} // namespace client::core
