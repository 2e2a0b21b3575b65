// The rows the views are given for listed records: each record as a map under names of our own
// (lower camel case, as the views read them), so the wire schema can change without the views
// following it. A record's key is named for its kind (agentId, presetId) where "id" would not do:
// a view's delegate reads each name as a required property, and QML refuses one named "id". Every
// row of a kind holds the same keys; a value the record does not carry is a null variant, never a
// missing key, so a list model can offer each key as a role.
//
//   QVariantMap row = sessionRow(session);
//   row.value("title").isNull();   // the session has no title
#pragma once

#include <QVariantMap>

#include "varo/registry/v1/registry.pb.h"
#include "varo/session/v1/session.pb.h"
#include "varo/workspace/v1/workspace.pb.h"

namespace client::core {

// id, agentId, cwd, title, workspacePath, isTerminal, createdAt and updatedAt (UTC dates).
[[nodiscard]] QVariantMap sessionRow(const varo::session::v1::Session& session);
// workspacePath, name.
[[nodiscard]] QVariantMap workspaceRow(const varo::workspace::v1::Workspace& workspace);
// worktreePath, branch, commit, isMain, locked, prunable.
[[nodiscard]] QVariantMap worktreeRow(const varo::workspace::v1::Worktree& worktree);
// agentId, name, version, description, repository, website, authors, license, icon, installed,
// updateAvailable, installedVersion.
[[nodiscard]] QVariantMap agentRow(const varo::registry::v1::Agent& agent);
// presetId, name, command, args (texts), env (texts by name).
[[nodiscard]] QVariantMap presetRow(const varo::registry::v1::TerminalPreset& preset);

} // namespace client::core
