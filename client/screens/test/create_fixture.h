// Scripted registry and workspace services for the creation form's tests and pictures: listings
// answer at once with what the test put in.
#pragma once

#include <vector>

#include <QStringList>

#include "client/core/services.h"

namespace client::screens::test {

using core::Result;
namespace rpb = varo::registry::v1;
namespace wpb = varo::workspace::v1;

class Registry : public core::RegistryService {
public:
  QCoro::Task<Result<std::vector<rpb::Agent>>>
  listAgents(std::optional<std::chrono::milliseconds>) override {
    auto copy = agents; // a plain `co_return member` may move it out
    co_return copy;
  }
  QCoro::Task<Result<std::vector<rpb::TerminalPreset>>> listTerminalPresets() override {
    auto copy = presets; // a plain `co_return member` may move it out
    co_return copy;
  }
  std::vector<rpb::Agent> agents;
  std::vector<rpb::TerminalPreset> presets;
};

class Workspaces : public core::WorkspaceService {
public:
  QCoro::Task<Result<std::vector<wpb::Workspace>>> listWorkspaces() override {
    auto copy = workspaces; // a plain `co_return member` may move it out
    co_return copy;
  }
  QCoro::Task<Result<std::vector<wpb::Worktree>>> listWorktrees(QString path) override {
    asked << path;
    auto copy = worktrees; // a plain `co_return member` may move it out
    co_return copy;
  }
  std::vector<wpb::Workspace> workspaces;
  std::vector<wpb::Worktree> worktrees;
  QStringList asked;
};

inline rpb::Agent agent(const char* id, bool installed = true) {
  rpb::Agent a;
  a.set_id(id);
  a.set_name(std::string("Agent ") + id);
  a.set_installed(installed);
  return a;
}
inline rpb::TerminalPreset preset(const char* id, const char* command) {
  rpb::TerminalPreset p;
  p.set_id(id);
  p.set_name(id);
  p.set_command(command);
  return p;
}
inline wpb::Workspace project(const char* path) {
  wpb::Workspace w;
  w.set_workspace_path(path);
  return w;
}
inline wpb::Worktree worktree(const char* path, bool main = false) {
  wpb::Worktree w;
  w.set_worktree_path(path);
  w.set_is_main(main);
  return w;
}
} // namespace client::screens::test
