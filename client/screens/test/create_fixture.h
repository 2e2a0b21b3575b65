// Builders of what the scripted registry and workspace services answer, for the creation form's
// tests and pictures.
#pragma once

#include <vector>

#include <QStringList>

#include "client/core/services.h"
#include "client/core/test/fake_registry_service.h"
#include "client/core/test/fake_workspace_service.h"

namespace client::screens::test {

using core::Result;
namespace rpb = varo::registry::v1;
namespace wpb = varo::workspace::v1;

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
