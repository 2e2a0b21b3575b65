// A scripted stand-in for `WorkspaceService`, scripted as the session service is: each call is
// recorded with its arguments and waits for the test's answer, or answers from `autoReply`;
// `serve` makes the listings answer at once.
//
//   FakeWorkspaceService service;
//   WorkspaceState workspaces(service);
//   service.serve({project}, {});            // every listing answers at once from now on
//   workspaces.requestAddWorkspace("/p");
//   service.adds.last().fail(9, "refused");  // resumes the waiting add right here
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include <QStringList>

#include "client/core/services.h"
#include "client/core/test/fake_session_service.h"

namespace client::core::test {

class FakeWorkspaceService : public WorkspaceService {
public:
  using Workspace = varo::workspace::v1::Workspace;
  using Worktree = varo::workspace::v1::Worktree;
  UnaryScript<std::vector<Workspace>> lists;
  UnaryScript<std::vector<Worktree>> worktreeLists;
  UnaryScript<Workspace> adds;
  UnaryScript<std::monostate> removes;

  QCoro::Task<Result<std::vector<Workspace>>> listWorkspaces() override { return lists.call({}); }
  QCoro::Task<Result<std::vector<Worktree>>> listWorktrees(QString workspacePath) override {
    return worktreeLists.call({workspacePath});
  }
  QCoro::Task<Result<Workspace>> addWorkspace(QString localPath) override {
    return adds.call({localPath});
  }
  QCoro::Task<Done> removeWorkspace(QString path) override {
    return FakeSessionService::done(removes.call({path}));
  }

  // Every listing of the projects, and of any project's worktrees, answers at once from now on.
  void serveWorkspaces(std::vector<Workspace> workspaces) {
    lists.autoReply = [workspaces](const QStringList&) {
      return std::optional<Result<std::vector<Workspace>>>(workspaces);
    };
  }
  void serveWorktrees(std::vector<Worktree> worktrees) {
    worktreeLists.autoReply = [worktrees](const QStringList&) {
      return std::optional<Result<std::vector<Worktree>>>(worktrees);
    };
  }
  // The projects whose worktrees were asked for, in order.
  [[nodiscard]] QStringList worktreesAsked() const {
    QStringList out;
    for (const auto& c : worktreeLists.calls) {
      out << c.args.value(0);
    }
    return out;
  }

  void finishAll() {
    lists.finishAll();
    worktreeLists.finishAll();
    adds.finishAll();
    removes.finishAll();
  }
};

} // namespace client::core::test
